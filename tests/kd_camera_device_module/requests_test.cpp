// Local keywords of the get and set requests, and frames streamed from the
// emulated camera into the application's buffer: "arm", polls, per-frame
// waits, "stop", metadata and 12-bit packed frames.
#include "camera_module_fixture.h"
#include "thread_wait.h"

#include <atomic>
#include <functional>
#include <future>

namespace kd_camera_test {
namespace {

// 64 pixels by 8 lines at 2 bytes a pixel are 1024 bytes, the slot size that "arm" works out for
// this camera. Test buffers are multiples of it, because "arm" refuses any other size.
constexpr std::size_t frame_bytes = 64 * 8 * 2;  // the emulated camera's default frame

// Until start() has run, `camera` and `handle` are null, so a test calls it first. A test that
// needs several cameras plugs and opens them itself.
class Requests_test : public Camera_module_test {
protected:
    // The ASSERT_ macros need a function that returns void, so the camera and the handle are left
    // in members instead of being returned.
    void start(const Camera_options& options = camera_at(2, "KD-0001"))
    {
        // The camera is plugged before the module is loaded, so it is already there when the ids
        // are listed.
        camera = &bus->plug(options);
        load();
        // The list puts a comma after an id, so one camera gives "KD-0001,". A second camera on
        // the bus would fail this comparison.
        ASSERT_EQ(device_ids(), options.id + ",");
        handle = open(options.id);
        ASSERT_NE(handle, nullptr);
    }

    // The module writes frames straight into this memory and polls return pointers into it. The
    // vector must therefore not be resized or destroyed before "stop" or the close.
    Answer arm(std::vector<unsigned char>& buffer)
    {
        return set(handle, "arm", buffer.data(), buffer.size(), 64);
    }

    // Frames the camera sent until the module has handled them all: every
    // chunk handed out, and each of the module's eight data requests pending
    // again (a filled one is submitted again once its chunk is taken in).
    void emit(int count)
    {
        camera->emit_frames(count);
        // An empty queue alone is not enough: the last chunk may be handed out and still be in the
        // module's hands, with its request not yet back among the eight. The condition can hold
        // only while the module is armed.
        ASSERT_TRUE(Emulated_camera::wait_until(
            [&] { return camera->chunks_queued() == 0 && camera->pending_requests(0x83) == 8; }));
    }

    unsigned char* wait_per_frame()
    {
        // The value 1 is neither null nor a slot address, so a null result shows that the module
        // stored null and did not just leave the variable alone.
        unsigned char* frame = reinterpret_cast<unsigned char*>(1);
        // The size 21 is the keyword's 20 characters and its NUL. The call succeeds even when no
        // frame comes; the null pointer alone tells that.
        EXPECT_EQ(table.get_data(handle, "image_wait_per_frame", 21, &frame, sizeof frame, nullptr, 0), 0);
        return frame;
    }

    // Taken from the reference that plug() returns; the fixture does not delete it. It stays the
    // same camera when the module is closed and loaded again.
    Emulated_camera* camera = nullptr;
    // A test that closes the camera and opens it again must store the new handle here, since arm()
    // and wait_per_frame() use this member.
    void* handle = nullptr;
};

TEST_F(Requests_test, LocalKeywordsAnswerInsideTheModule)
{
    start();
    // Opening may have sent commands of its own, so the count is compared with this start value
    // and not with zero.
    std::size_t sent = camera->commands().size();
    // A text that does not fit is cut, still ends in NUL, and gives 15. "USB 2.0" needs 8 bytes: a
    // size of 8 gives 0, a size of 4 leaves "USB". Words after the keyword are ignored.
    struct Case {
        const char* command;
        // Counts the NUL too, so "off" needs 4 bytes and 3 leave "of".
        std::size_t response_size;
        int result;
        const char* text;
    } cases[] = {
        {"usb_speed", 8, 0, "USB 2.0"},
        {"usb_speed", 4, 15, "USB"},
        {"usb_speed extra words", 64, 0, "USB 2.0"},
        {"image_poll_timeout_ms", 64, 0, "0"},
        {"image_metadata", 64, 0, "off"},
        {"image_metadata", 2, 15, "o"},
        {"image_metadata", 3, 15, "of"},
        {"image_metadata", 4, 0, "off"},
    };
    for (const auto& c : cases) {
        Answer a = get(handle, c.command, c.response_size);
        EXPECT_EQ(a.result, c.result) << c.command << " " << c.response_size;
        EXPECT_EQ(a.text, c.text) << c.command << " " << c.response_size;
    }
    // No response buffer at all gives 16, which is told apart from the 15 for a buffer that is too
    // short.
    EXPECT_EQ(table.get_data(handle, "usb_speed", 10, nullptr, 0, nullptr, 0), 16);
    EXPECT_EQ(table.get_data(handle, "image_metadata", 15, nullptr, 0, nullptr, 0), 16);
    EXPECT_EQ(camera->commands().size(), sent) << "none of these reaches the camera";

    jvk_test_clear();
    // For the frame keywords the data pointer is where the slot address goes, so null is refused
    // with 6. A null handle below gives the same 6, and just the logged text tells the two apart.
    EXPECT_EQ(table.get_data(handle, "image_poll", 11, nullptr, 0, nullptr, 0), 6);
    EXPECT_TRUE(logged(error, "tried to get image_poll with a null pointer"));
    EXPECT_EQ(table.get_data(handle, "image_wait_per_frame", 21, nullptr, 0, nullptr, 0), 6);
    EXPECT_TRUE(logged(error, "tried to get image_wait_per_frame with a null pointer"));
    EXPECT_EQ(table.get_data(nullptr, "usb_speed", 10, nullptr, 0, nullptr, 0), 6);
    EXPECT_TRUE(logged(error, "Specified a NULL JVK kaveric_dunomic camera object handle!"));
    // The set message has a space where the get message has an underscore, so the two expected
    // texts differ on purpose and cannot share one constant.
    EXPECT_EQ(table.set_data(nullptr, "stop", 5, nullptr, 0, nullptr, 0), 6);
    EXPECT_TRUE(logged(error, "Specified a NULL JVK kaveric dunomic camera object handle!"));
}

TEST_F(Requests_test, SettingsKeepTheirValueWithoutData)
{
    start();
    EXPECT_EQ(set_text(handle, "image_poll_timeout_ms", "250"), 0);
    EXPECT_TRUE(logged(trace, "image poll timeout set to 250"));
    EXPECT_EQ(get(handle, "image_poll_timeout_ms").text, "250");
    jvk_test_clear();
    // The call reports 0 although nothing was set. The log line and the unchanged 250 are the only
    // signs that the value was refused.
    EXPECT_EQ(table.set_data(handle, "image_poll_timeout_ms", 22, nullptr, 4, nullptr, 0), 0);
    EXPECT_TRUE(logged(error, "Unable to set image_poll_timeout_ms with a null data value"));
    EXPECT_EQ(get(handle, "image_poll_timeout_ms").text, "250");
    // A value without its NUL is read only within its stated size.
    char digits[3] = {'4', '2', '7'};
    // Two of the three digits are within the stated size, so "427" is read as 42.
    EXPECT_EQ(table.set_data(handle, "image_poll_timeout_ms", 22, digits, 2, nullptr, 0), 0);
    EXPECT_EQ(get(handle, "image_poll_timeout_ms").text, "42");

    // Just the exact text "on" switches metadata on; other values switch it off. The sequence runs
    // on, off, off, on, off: the repeated "on" is there so that the final "off" has something to
    // switch off.
    struct Case {
        const char* value;
        const char* answer;
    } metadata[] = {{"on", "on"}, {"ON", "off"}, {"on ", "off"}, {"on", "on"}, {"off", "off"}};
    for (const auto& c : metadata) {
        EXPECT_EQ(set_text(handle, "image_metadata", c.value), 0);
        EXPECT_EQ(get(handle, "image_metadata").text, c.answer) << c.value;
    }
    EXPECT_EQ(table.set_data(handle, "image_metadata", 15, nullptr, 0, nullptr, 0), 0);
    EXPECT_TRUE(logged(error, "Unable to set image_metadata with a null data value"));
    // This keyword takes a binary 32-bit integer, unlike the poll time-out, which is sent as text.
    // A valid pointer with a stated size of 0 is treated like a null one.
    std::int32_t bytes = 4096;
    EXPECT_EQ(table.set_data(handle, "dev_bytes_per_frame", 20, &bytes, 0, nullptr, 0), 0);
    EXPECT_TRUE(logged(error, "Unable to set dev_bytes_per_frame with a null data value"));
    EXPECT_EQ(table.set_data(handle, "dev_bytes_per_frame", 20, &bytes, 2, nullptr, 0), 0)
        << "a value shorter than 32 bits counts as missing";
}

TEST_F(Requests_test, BytesPerFrameFromTheCameraQueries)
{
    start();
    Answer a = get(handle, "acquisition_bytes_per_frame");
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.text, "1024");
    auto commands = camera->commands();
    // Without three commands, `commands.end() - 3` below would point before the start of the
    // vector.
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
              (std::vector<std::string>{"image_width", "image_height", "pixel_size"}));
    // "1024" takes 5 bytes with its NUL, so 4 are too few.
    EXPECT_EQ(get(handle, "acquisition_bytes_per_frame", 4).result, 15);
    set_text(handle, "image_metadata", "on");
    // The 1024 bytes of pixels plus 16384 bytes for the tag region in front of them.
    EXPECT_EQ(get(handle, "acquisition_bytes_per_frame").text, "17408");
    // The widths below are checked against plain pixel sizes, so the tag region must not be added.
    set_text(handle, "image_metadata", "off");

    // What the camera answers is read as a decimal number and never
    // overflows: a nonsense or huge answer gives a frame of 0 bytes.
    struct Case {
        // Leading space, a plus sign and trailing letters are accepted: " +32xyz" gives 32 * 8 * 2
        // = 512. No digits, a minus sign or too many digits give 0. 2147483647 fits 32 bits
        // itself, but its product with 8 and 2 does not, so it gives 0 as well.
        const char* width;
        const char* text;
    } cases[] = {{" +32xyz", "512"}, {"abc", "0"}, {"-64", "0"}, {"99999999999999999999", "0"}, {"2147483647", "0"}};
    for (const auto& c : cases) {
        camera->set_reply("image_width", c.width);
        EXPECT_EQ(get(handle, "acquisition_bytes_per_frame").text, c.text) << c.width;
    }
    // A reply that does not fit the query's 256-byte buffer fails the query.
    camera->set_reply("image_width", std::string(300, '1'));
    // Here the get itself fails, unlike the unreadable numbers above, which succeed with a size of
    // 0.
    EXPECT_EQ(get(handle, "acquisition_bytes_per_frame").result, 6);
}

// start() expects exactly one id in the list, so this test plugs and opens both cameras itself.
// With both open at once, an answer taken from the wrong port would show.
TEST_F(Requests_test, UsbSpeedOfTheCamerasPort)
{
    Camera_options full = camera_at(2, "KD-FULL");
    full.speed = Usb_speed::full;
    Camera_options super = camera_at(3, "KD-SUPER");
    super.speed = Usb_speed::super;
    bus->plug(full);
    bus->plug(super);
    load();
    device_ids();
    void* a = open("KD-FULL");
    void* b = open("KD-SUPER");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(get(a, "usb_speed").text, "USB 1.1");
    EXPECT_EQ(get(b, "usb_speed").text, "USB 3.0");
}

TEST_F(Requests_test, ArmedFramesArriveInTheSlots)
{
    start();
    std::vector<unsigned char> buffer(3 * frame_bytes, 0xEE);
    set_text(handle, "image_poll_timeout_ms", "2000");
    // The commands from here on are compared exactly, so those of the opening and listing must be
    // left out.
    std::size_t sent = camera->commands().size();
    Answer a = arm(buffer);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.text, "ok");
    auto commands = camera->commands();
    // The three dimension queries come before the camera's own "arm", because the slot size has to
    // be known, and the buffer checked against it, before frames start to arrive.
    EXPECT_EQ(std::vector<std::string>(commands.begin() + std::ptrdiff_t(sent), commands.end()),
              (std::vector<std::string>{"image_width", "image_height", "pixel_size", "arm"}));
    EXPECT_TRUE(logged(information, "arm response is ok"));
    EXPECT_TRUE(camera->streaming());
    EXPECT_TRUE(Emulated_camera::wait_until([&] { return camera->pending_requests(0x83) == 8; }))
        << "eight data requests of 16384 bytes";
    EXPECT_EQ(camera->last_request_length(0x83), 16384);

    camera->emit_frames(1);
    unsigned char* frame = poll(handle);
    ASSERT_EQ(frame, buffer.data());
    EXPECT_TRUE(slot_holds_frame(frame, *camera, 0));

    // Frame 1 goes to the second slot although it is fetched with the other keyword: polls and
    // per-frame waits take from one common sequence of slots.
    camera->emit_frames(1);
    frame = wait_per_frame();
    ASSERT_EQ(frame, buffer.data() + frame_bytes);
    EXPECT_TRUE(slot_holds_frame(frame, *camera, 1));

    // A complete frame that is not taken before "stop" is not handed out.
    emit(1);
    a = set(handle, "stop", nullptr, 0, 64);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.text, "ok");
    EXPECT_FALSE(camera->streaming());
    // The time-out of 2000 is still set and frame 2 lies complete in the third slot, yet the poll
    // gives null. The per-frame wait below, which has no time limit, returns as well instead of
    // blocking.
    EXPECT_EQ(poll(handle), nullptr);
    EXPECT_EQ(wait_per_frame(), nullptr);
    EXPECT_TRUE(Emulated_camera::wait_until([&] { return camera->pending_requests(0x83) == 0; }))
        << "the data requests are cancelled";
    EXPECT_TRUE(slot_holds_frame(buffer.data(), *camera, 0)) << "the polled frame stays untouched";

    // Armed again, with another buffer: frames go there only.
    std::vector<unsigned char> other(2 * frame_bytes, 0);
    // A copy of the first buffer as it stands after "stop", to show later that the new stream
    // wrote nothing there.
    std::vector<unsigned char> old = buffer;
    EXPECT_EQ(arm(other).result, 0);
    camera->emit_frames(1);
    frame = poll(handle);
    ASSERT_EQ(frame, other.data());
    // The camera goes on counting over a "stop": frames 0 and 1 were taken, 2 was dropped, so the
    // first one in the new buffer is 3, in slot 0.
    EXPECT_TRUE(slot_holds_frame(frame, *camera, 3));
    EXPECT_EQ(buffer, old);
    EXPECT_EQ(set(handle, "stop").result, 0);
}

TEST_F(Requests_test, DevBytesPerFrameChangesTheFrameSizeAfterArm)
{
    start();
    std::vector<unsigned char> buffer(2 * frame_bytes, 0x5A);
    ASSERT_EQ(arm(buffer).result, 0);
    std::int32_t half = std::int32_t(frame_bytes / 2);
    // Sent after "arm" so that 512 replaces the 1024 worked out from the camera's answers. The
    // camera still sends whole frames.
    EXPECT_EQ(table.set_data(handle, "dev_bytes_per_frame", 20, &half, sizeof half, nullptr, 0), 0);
    set_text(handle, "image_poll_timeout_ms", "2000");
    camera->emit_frames(1);
    unsigned char* frame = poll(handle);
    ASSERT_EQ(frame, buffer.data());
    auto pixels = camera->frame_pixels(0);
    EXPECT_EQ(std::memcmp(frame, pixels.data(), frame_bytes / 2), 0);
    // Of 2048 bytes the first 512 are the shortened frame; the other 1536 must keep their fill
    // value, so the rest of the 1024 sent is not spilled into the next slot.
    EXPECT_EQ(std::count(buffer.begin() + std::ptrdiff_t(frame_bytes / 2), buffer.end(), 0x5A),
              std::ptrdiff_t(buffer.size() - frame_bytes / 2))
        << "nothing written past the smaller frame";
    EXPECT_EQ(set(handle, "stop").result, 0);
}

TEST_F(Requests_test, PackedFramesAreUnpacked)
{
    Camera_options o = camera_at(2, "KD-PACKED");
    o.packed = true;
    start(o);
    // Slots hold unpacked pixels of 2 bytes, so the buffer is sized as for an unpacked camera,
    // although 12-bit pixels take less on the wire.
    std::vector<unsigned char> buffer(2 * frame_bytes);
    set_text(handle, "image_poll_timeout_ms", "2000");
    ASSERT_EQ(arm(buffer).result, 0);
    // Two frames for two slots: neither overwrites the other, even if both arrive before the first
    // poll.
    camera->emit_frames(2);
    unsigned char* first = poll(handle);
    unsigned char* second = poll(handle);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(slot_holds_frame(first, *camera, 0));
    EXPECT_TRUE(slot_holds_frame(second, *camera, 1));
    EXPECT_EQ(set(handle, "stop").result, 0);
}

TEST_F(Requests_test, OldestUnreadFrameIsOverwritten)
{
    start();
    std::vector<unsigned char> buffer(3 * frame_bytes);
    ASSERT_EQ(arm(buffer).result, 0);
    // The poll time-out is left at 0, so the frames must be fully handled before the polls start;
    // emit() waits for that.
    emit(4);
    // Frames 0, 1 and 2 fill slots 0, 1 and 2, then frame 3 wraps round and replaces the unread
    // frame 0 in slot 0. The polls therefore start with frame 1 in slot 1 and end with frame 3 in
    // slot 0.
    unsigned char* expected_slots[] = {buffer.data() + frame_bytes, buffer.data() + 2 * frame_bytes, buffer.data()};
    for (std::uint32_t n = 1; n <= 3; ++n) {
        unsigned char* frame = poll(handle);
        ASSERT_EQ(frame, expected_slots[n - 1]) << "frame " << n;
        EXPECT_TRUE(slot_holds_frame(frame, *camera, n)) << "frame " << n;
    }
    EXPECT_EQ(poll(handle), nullptr) << "time-out 0: no waiting";
    EXPECT_EQ(set(handle, "stop").result, 0);
}

TEST_F(Requests_test, MetadataPutsTheTagRegionBeforeThePixels)
{
    start();
    // Switched on before "arm", so that the slots are 17408 bytes and the buffer of two of them is
    // accepted.
    set_text(handle, "image_metadata", "on");
    ASSERT_EQ(get(handle, "acquisition_bytes_per_frame").text, "17408");
    std::vector<unsigned char> buffer(2 * 17408);
    set_text(handle, "image_poll_timeout_ms", "2000");
    ASSERT_EQ(arm(buffer).result, 0);
    camera->emit_frames(1);
    unsigned char* frame = poll(handle);
    ASSERT_EQ(frame, buffer.data());
    // Compares 4 bytes, the NUL after "JVK" included; the rest of the literal plays no part. The
    // bytes at 4 to 7 are not checked, and the first tag name follows at 8.
    EXPECT_EQ(std::memcmp(frame, "JVK\0FCNT", 4), 0);
    EXPECT_EQ(std::memcmp(frame + 8, "FCNT", 4), 0);
    // The last argument moves the pixel comparison past the tag region.
    EXPECT_TRUE(slot_holds_frame(frame, *camera, 0, Emulated_camera::tag_region_bytes));
    EXPECT_EQ(set(handle, "stop").result, 0);
}

TEST_F(Requests_test, ArmRefusesBuffersThatAreNoWholeNumberOfSlots)
{
    start();
    std::size_t sent = camera->commands().size();
    // A null buffer with a size and a real buffer of size 0 are both refused with 7.
    EXPECT_EQ(table.set_data(handle, "arm", 4, nullptr, 4096, nullptr, 0), 7);
    unsigned char small[16];
    EXPECT_EQ(table.set_data(handle, "arm", 4, small, 0, nullptr, 0), 7);
    EXPECT_EQ(camera->commands().size(), sent) << "refused before any query";

    // Refused while streaming into a good buffer: the stream goes on there.
    std::vector<unsigned char> good(2 * frame_bytes, 0xEE);
    set_text(handle, "image_poll_timeout_ms", "2000");
    ASSERT_EQ(arm(good).result, 0);
    // The sizes are 1023, 2047 and 1124: one byte short of one slot, one byte short of two, and a
    // slot with 100 bytes left over. The last is refused too, not cut down to one slot.
    for (std::size_t size : {frame_bytes - 1, 2 * frame_bytes - 1, frame_bytes + 100}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> odd(size, 0xAB);
        std::size_t arms = commands_named(*camera, "arm");
        jvk_test_clear();
        EXPECT_EQ(arm(odd).result, 7);
        EXPECT_TRUE(logged(error, "Image buffer of " + std::to_string(size) + " bytes is not a whole number of " +
                                      std::to_string(frame_bytes) + "-byte frame slots!"));
        EXPECT_EQ(commands_named(*camera, "arm"), arms) << "the camera is not armed again";
        EXPECT_TRUE(camera->streaming());
        // Frames are numbered from 0, so the count before sending is the number of the next frame.
        std::uint32_t n = camera->frames_emitted();
        camera->emit_frames(1);
        unsigned char* frame = poll(handle);
        // The good buffer has two slots and the rounds take turns in them, so either address is
        // right.
        ASSERT_TRUE(frame == good.data() || frame == good.data() + frame_bytes);
        EXPECT_TRUE(slot_holds_frame(frame, *camera, n));
        EXPECT_EQ(std::count(odd.begin(), odd.end(), 0xAB), std::ptrdiff_t(odd.size()));
    }
    EXPECT_EQ(set(handle, "stop").result, 0);

    // Dimensions the camera cannot mean make no slot either.
    camera->set_reply("image_height", "99999999999");
    std::vector<unsigned char> buffer(2 * frame_bytes, 0xCD);
    // The height gives a frame size of 0, and "arm" still succeeds. The frame that follows is
    // taken off the queue but has no slot, so the poll finds nothing and the buffer keeps its
    // fill.
    EXPECT_EQ(arm(buffer).result, 0);
    emit(1);
    EXPECT_EQ(poll(handle), nullptr);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xCD), std::ptrdiff_t(buffer.size()));
    EXPECT_EQ(set(handle, "stop").result, 0);

    // A response size of 0 gets no reply text.
    camera->set_reply("image_height", "8");
    char response[8] = "keep";
    EXPECT_EQ(table.set_data(handle, "arm", 4, buffer.data(), buffer.size(), response, 0), 0);
    EXPECT_STREQ(response, "keep");
    EXPECT_EQ(table.set_data(handle, "stop", 5, nullptr, 0, response, 0), 0);
    EXPECT_STREQ(response, "keep");
}

TEST_F(Requests_test, BlockedWaitersEndOnStopAndRelease)
{
    start();
    // "image_wait" returns on "image_wait_release".
    auto waited = std::async(std::launch::async, [&] { return get(handle, "image_wait").result; });
    // Still blocked after 200 ms, which shows that the release below, and not something earlier,
    // ends the wait.
    EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(set(handle, "image_wait_release").result, 0);
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waited.get(), 0);

    // A poll without a time limit and a per-frame wait end on "stop".
    std::vector<unsigned char> buffer(2 * frame_bytes);
    ASSERT_EQ(arm(buffer).result, 0);
    // A time-out of -1 means no limit, so "stop" is what ends this poll.
    set_text(handle, "image_poll_timeout_ms", "-1");
    auto polled = std::async(std::launch::async, [&] { return poll(handle); });
    // Both threads wait at the same time, so "stop" has to wake the two of them, not just one.
    auto per_frame = std::async(std::launch::async, [&] { return wait_per_frame(); });
    EXPECT_EQ(polled.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(set(handle, "stop").result, 0);
    ASSERT_EQ(polled.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(per_frame.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(polled.get(), nullptr);
    EXPECT_EQ(per_frame.get(), nullptr);
    // "stop" also set the image-wait event.
    EXPECT_EQ(get(handle, "image_wait").result, 0);
}

TEST_F(Requests_test, ClosingAStreamingCameraWithoutStop)
{
    start();
    // The camera now sends frames by itself every 2 ms, so the close below happens with data still
    // arriving.
    camera->set_free_running(true, 2ms);
    std::vector<unsigned char> buffer(3 * frame_bytes);
    ASSERT_EQ(arm(buffer).result, 0);
    set_text(handle, "image_poll_timeout_ms", "2000");
    // Five frames through three slots, so slots are used again before the close.
    for (int i = 0; i < 5; ++i)
        ASSERT_NE(poll(handle), nullptr);
    close(handle);
    EXPECT_EQ(camera->requests_in_flight(), 0) << "closing drained the data requests";
    // Open again: a new camera object, streaming works again.
    handle = open("KD-0001");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(arm(buffer).result, 0);
    // The camera is still free-running, so a frame comes without a call to emit_frames().
    EXPECT_NE(poll(handle), nullptr);
    EXPECT_EQ(set(handle, "stop").result, 0);
}

// The module's last uninitialize with a camera still open and streaming:
// its requests end and its interface goes back before libusb does, so the
// next initialize lists, opens and streams the camera again.
TEST_F(Requests_test, LastUninitializeClosesACameraLeftStreaming)
{
    start();
    std::vector<unsigned char> buffer(2 * frame_bytes, 0xEE);
    set_text(handle, "image_poll_timeout_ms", "2000");
    ASSERT_EQ(arm(buffer).result, 0);
    // With all eight requests pending, the uninitialize has something to cancel; otherwise the
    // zero counts below could hold by chance.
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera->pending_requests(0x83) == 8; }));
    camera->emit_frames(1);
    ASSERT_EQ(poll(handle), buffer.data());

    jvk_test_clear();
    opened.clear();  // left open on purpose
    module.reset();
    EXPECT_TRUE(logged(trace, "Destroy device " + hex32(handle) + " left open"));
    EXPECT_EQ(camera->pending_requests(0x83), 0);
    EXPECT_EQ(camera->requests_in_flight(), 0);
    // As many releases as claims means that the interface was given back.
    EXPECT_EQ(camera->counters().claims, camera->counters().releases);

    // The camera stayed armed, so frames sent meanwhile may come first.
    load();
    ASSERT_EQ(device_ids(), "KD-0001,");
    handle = open("KD-0001");
    ASSERT_NE(handle, nullptr);
    set_text(handle, "image_poll_timeout_ms", "2000");
    std::vector<unsigned char> again(2 * frame_bytes, 0xEE);
    ASSERT_EQ(arm(again).result, 0);
    camera->emit_frames(1);
    unsigned char* frame = poll(handle);
    ASSERT_EQ(frame, again.data());
    bool whole_frame = false;
    // The frame may be any of those sent so far, so it is compared with each until one matches. A
    // slot mixed from two frames would match none.
    for (std::uint32_t n = 0; n < camera->frames_emitted() && !whole_frame; ++n)
        whole_frame = slot_holds_frame(frame, *camera, n);
    EXPECT_TRUE(whole_frame);
    EXPECT_EQ(set(handle, "stop", nullptr, 0, 64).result, 0);
    close(handle);
    EXPECT_EQ(camera->counters().claims, camera->counters().releases);
}

// The three waits that block without a limit, as a second thread of the
// application runs them.
struct Blocking_wait {
    const char* command;
    // Gives the result code of the call, which the tests need and which poll() does not return. It
    // takes the table and handle as arguments because it has no access to the fixture.
    std::function<int(const Camera_table&, void*)> run;
};

// The order counts: a test below picks the per-frame wait by its index 1.
const Blocking_wait blocking_waits[] = {
    {"image_poll",
     [](const Camera_table& t, void* h) {
         unsigned char* frame = nullptr;
         return t.get_data(h, "image_poll", 11, &frame, sizeof frame, nullptr, 0);
     }},
    {"image_wait_per_frame",
     [](const Camera_table& t, void* h) {
         unsigned char* frame = nullptr;
         return t.get_data(h, "image_wait_per_frame", 21, &frame, sizeof frame, nullptr, 0);
     }},
    {"image_wait", [](const Camera_table& t, void* h) { return t.get_data(h, "image_wait", 11, nullptr, 0, nullptr, 0); }},
};

// Starts `wait` on another thread and returns once that thread sleeps in it.
std::future<int> start_waiting(const Camera_table& table, void* handle, const Blocking_wait& wait)
{
    std::atomic<long> tid{0};
    // `table` and `wait` are held by reference and must outlive the thread. `handle` is copied, so
    // the caller may change its own variable meanwhile.
    auto waiter = std::async(std::launch::async, [&table, handle, &wait, &tid] {
        tid = thread_wait::this_thread_id();
        return wait.run(table, handle);
    });
    Emulated_camera::wait_until([&] { return tid != 0; });
    // The id is stored before the wait begins, so seeing it proves only that the thread has
    // started; this call covers the step from there into the wait.
    thread_wait::until_asleep(tid);
    return waiter;
}

// The last close while a second thread waits: both return, the waiter with
// a failure, and the camera opens and streams again.
TEST_F(Requests_test, LastCloseEndsEveryKindOfWait)
{
    start();
    const std::size_t slot = std::size_t(camera->options().width * camera->options().height * 2);
    for (const auto& wait : blocking_waits) {
        SCOPED_TRACE(wait.command);
        // The first round uses the handle from start(); later ones open anew, since each round
        // ends with a null handle.
        if (!handle)
            handle = open("KD-0001");
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(set_text(handle, "image_poll_timeout_ms", "-1"), 0);
        std::vector<unsigned char> buffer(2 * slot, 0xEE);
        ASSERT_EQ(arm(buffer).result, 0);
        std::future<int> waiter = start_waiting(table, handle, wait);

        // destroy() is called directly, to check its result, and on its own thread, so that the
        // test can put a limit of 5 seconds on it.
        auto closing = std::async(std::launch::async, [&] { return table.destroy(handle); });
        ASSERT_EQ(closing.wait_for(5s), std::future_status::ready) << "the close hangs";
        ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "the waiter hangs";
        EXPECT_EQ(closing.get(), 0);
        // A close makes the wait fail, whereas after "stop" the same calls return 0, the frame
        // waits with a null frame.
        EXPECT_NE(waiter.get(), 0);
        opened.clear();
        EXPECT_EQ(camera->counters().claims, camera->counters().releases);

        // A fresh camera object each time (a "stop" would leave an image
        // event pending for the next "image_wait").
        handle = open("KD-0001");
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(set_text(handle, "image_poll_timeout_ms", "5000"), 0);
        std::vector<unsigned char> again(2 * slot, 0xEE);
        ASSERT_EQ(arm(again).result, 0);
        // The camera's count runs on over all rounds, so the expected frame number is read here
        // and not assumed to be 0.
        const std::uint32_t next = camera->frames_emitted();
        camera->emit_frames(1);
        unsigned char* frame = poll(handle);
        ASSERT_EQ(frame, again.data());
        EXPECT_TRUE(slot_holds_frame(frame, *camera, next));
        close(handle);
        handle = nullptr;
    }
}

// The module's last uninitialize while a thread waits on a camera left open.
TEST_F(Requests_test, LastUninitializeEndsTheWaitsOfACameraLeftOpen)
{
    start();
    const std::size_t slot = std::size_t(camera->options().width * camera->options().height * 2);
    std::vector<unsigned char> buffer(2 * slot, 0xEE);
    ASSERT_EQ(arm(buffer).result, 0);
    // The per-frame wait has no time limit and needs no time-out setting, so nothing but the
    // uninitialize can end it here.
    std::future<int> waiter = start_waiting(table, handle, blocking_waits[1]);
    opened.clear();  // left open on purpose
    auto closing = std::async(std::launch::async, [&] { module.reset(); });
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready) << "the uninitialize hangs";
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "the waiter hangs";
    // The waiter is told of the failure, as with a close, and does not get a 0 with a null frame.
    EXPECT_NE(waiter.get(), 0);
    EXPECT_EQ(camera->counters().claims, camera->counters().releases);
}

}  // namespace
}  // namespace kd_camera_test
