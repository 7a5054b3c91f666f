// Arrivals and removals through libusb's hotplug on the module's USB event
// thread: the connect thread's identification, the event texts, a camera
// unplugged while it streams, and one plugged in again while it is open.
#include "camera_module_fixture.h"
#include "thread_wait.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>

namespace kd_camera_test {
namespace {

// Runs a test's action on every log line, on the thread that logs it
// (outside the logger's lock), while the object lives; its destructor waits
// until no action runs any more.
class Log_hook {
public:
    using Action = std::function<void(const std::string& text)>;

    explicit Log_hook(Action action) : action(std::move(action))
    {
        jvk_test_set_record_hook(&call);
        current = this;
    }
    ~Log_hook()
    {
        current = nullptr;
        while (in_flight != 0)
            std::this_thread::sleep_for(1ms);
    }
    Log_hook(const Log_hook&) = delete;
    Log_hook& operator=(const Log_hook&) = delete;

private:
    static void call(const char* text)
    {
        ++in_flight;
        if (Log_hook* hook = current.load())
            hook->action(text);
        --in_flight;
    }

    Action action;
    static inline std::atomic<Log_hook*> current{nullptr};
    static inline std::atomic<int> in_flight{0};
};

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

class Hotplug_test : public Camera_module_test {
protected:
    // The next event text, or "<none>" when none comes within the limit
    // (the waiter is then released).
    std::string next_event(std::chrono::milliseconds limit = 10s, int size = 64, int* result = nullptr)
    {
        auto taken = std::async(std::launch::async, [this, size] {
            std::vector<char> value(std::size_t(size) + 1, '#');
            int r = table.get_module_data("connect_disconnect", value.data(), size);
            value[std::size_t(size)] = '\0';
            return std::make_pair(r, std::string(value.data()));
        });
        if (taken.wait_for(limit) != std::future_status::ready) {
            table.set_module_data("connect_disconnect_release", nullptr, 0);
            taken.wait();
            return "<none>";
        }
        auto [r, text] = taken.get();
        if (result)
            *result = r;
        return text;
    }

    static std::size_t slot_bytes(const Emulated_camera& camera)
    {
        return std::size_t(camera.options().width * camera.options().height * 2);
    }

    // Loads the module, lists and opens `camera` and lets it stream
    // free-running into four slots of `buffer`; polls wait up to 2 s.
    void open_streaming(Emulated_camera& camera, void*& handle, std::vector<unsigned char>& buffer)
    {
        load();
        ASSERT_EQ(device_ids(), camera.options().id + ",");
        handle = open(camera.options().id);
        ASSERT_NE(handle, nullptr);
        buffer.assign(4 * slot_bytes(camera), 0);
        ASSERT_EQ(set(handle, "arm", buffer.data(), buffer.size()).result, 0);
        camera.set_free_running(true, 2ms);
        ASSERT_EQ(set_text(handle, "image_poll_timeout_ms", "2000"), 0);
    }

    // A listing that waits for the slow camera's late reply to "id",
    // returned once the camera was asked.
    std::future<std::string> listing_behind(Emulated_camera& slow, std::chrono::milliseconds delay)
    {
        slow.set_command_fault(Fault::late_answer, delay);
        std::size_t asked = commands_named(slow, "id");
        auto listing = std::async(std::launch::async, [this] { return device_ids(); });
        EXPECT_TRUE(Emulated_camera::wait_until([&] { return commands_named(slow, "id") > asked; }, 10s));
        return listing;
    }

    bool logged_containing(const std::string& part)
    {
        for (const auto& l : module_log())
            if (l.text.find(part) != std::string::npos)
                return true;
        return false;
    }

    // Any module's line (the USB driver's included).
    static int lines_starting(const std::string& prefix)
    {
        int n = 0;
        for (const auto& r : jvk_test_records())
            n += starts_with(r.text, prefix);
        return n;
    }

    // Loads the module, lists `options`' camera and unplugs it: its record
    // stays, closed, for the camera's return.
    void list_and_unplug(const Camera_options& options)
    {
        auto& camera = bus->plug(options);
        load();
        ASSERT_EQ(device_ids(), options.id + ",");
        bus->unplug(camera);
        ASSERT_EQ(next_event(), "0," + options.id);
    }

    // An open camera that came back streams into `buffer` after "stop" and
    // "arm"; then it is closed and every claim of its interface released.
    void expect_streams_after_rearm_and_closes(Emulated_camera& camera, void* handle,
                                               std::vector<unsigned char>& buffer)
    {
        camera.set_free_running(true, 2ms);
        EXPECT_EQ(set(handle, "stop").result, 0);
        expect_arms_streams_and_closes(camera, handle, buffer);
    }

    // "arm" with `buffer` of a free-running camera: frames come; then it is
    // stopped, closed and every claim of its interface released.
    void expect_arms_streams_and_closes(Emulated_camera& camera, void* handle, std::vector<unsigned char>& buffer)
    {
        ASSERT_EQ(set(handle, "arm", buffer.data(), buffer.size()).result, 0);
        for (int i = 0; i < 6; ++i)
            EXPECT_NE(poll(handle), nullptr) << i;
        EXPECT_EQ(set(handle, "stop").result, 0);
        close(handle);
        EXPECT_EQ(camera.counters().claims, camera.counters().releases);
    }

    // Lists, opens and streams `camera` for a few frames, then closes it.
    void expect_opens_and_streams(Emulated_camera& camera)
    {
        EXPECT_EQ(device_ids(), camera.options().id + ",");
        void* handle = open(camera.options().id);
        ASSERT_NE(handle, nullptr);
        std::vector<unsigned char> buffer(4 * slot_bytes(camera));
        ASSERT_EQ(set_text(handle, "image_poll_timeout_ms", "2000"), 0);
        camera.set_free_running(true, 2ms);
        expect_arms_streams_and_closes(camera, handle, buffer);
    }
};

TEST_F(Hotplug_test, ArrivalIsIdentifiedAfterASecondAndPosted)
{
    load();
    auto plugged_at = std::chrono::steady_clock::now();
    auto event = std::async(std::launch::async, [&] { return next_event(); });
    bus->plug(camera_at(2, "KD-0001"));
    EXPECT_EQ(event.get(), "1,KD-0001");
    EXPECT_GE(std::chrono::steady_clock::now() - plugged_at, 1s);
    EXPECT_TRUE(logged(information, "A USB device was CONNECTED!"));
    EXPECT_TRUE(logged(information, "Adding a new device to cache on connect event!"));
    EXPECT_TRUE(logged(trace, "USB port speed = 20"));
    EXPECT_EQ(device_ids(), "KD-0001,");
    void* handle = open("KD-0001");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(get(handle, "image_width").text, "64");

    // A camera whose identifier cannot be read posts nothing.
    jvk_test_clear();
    bus->plug(camera_at(3, ""));
    EXPECT_TRUE(Emulated_camera::wait_until([&] { return logged(error, "Received an invalid unique ID!"); }, 10s));
    EXPECT_EQ(next_event(300ms), "<none>");
}

TEST_F(Hotplug_test, EventTextsFollowTheTextAnswerRule)
{
    load();
    // A release with no event ever posted gives an empty text.
    auto released = std::async(std::launch::async, [&] { return next_event(); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(table.set_module_data("connect_disconnect_release", nullptr, 0), 0);
    EXPECT_EQ(released.get(), "");

    int result = -1;
    auto event = std::async(std::launch::async, [&] { return next_event(10s, 2, &result); });
    bus->plug(camera_at(2, "KD-0001"));
    EXPECT_EQ(event.get(), "1");
    EXPECT_EQ(result, 15);
    // The event is consumed even when there is no buffer for it.
    table.set_module_data("connect_disconnect_release", nullptr, 0);
    EXPECT_EQ(table.get_module_data("connect_disconnect", nullptr, 0), 16);
}

TEST_F(Hotplug_test, RemovalWhileStreamingEndsCleanly)
{
    auto& camera = bus->plug(camera_at(2, "KD-0001"));
    load();
    ASSERT_EQ(device_ids(), "KD-0001,");
    void* handle = open("KD-0001");
    ASSERT_NE(handle, nullptr);
    camera.set_free_running(true, 2ms);
    std::vector<unsigned char> buffer(3 * 1024);
    ASSERT_EQ(set(handle, "arm", buffer.data(), buffer.size()).result, 0);

    // The application's frame loop: per-frame waits until one gives null.
    std::atomic<int> frames{0};
    auto loop = std::async(std::launch::async, [&] {
        while (true) {
            unsigned char* frame = nullptr;
            int r = table.get_data(handle, "image_wait_per_frame", 21, &frame, sizeof frame, nullptr, 0);
            if (r != 0 || !frame)
                return r;
            ++frames;
        }
    });
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return frames >= 5; }));

    auto event = std::async(std::launch::async, [&] { return next_event(); });
    std::this_thread::sleep_for(50ms);
    bus->unplug(camera);
    EXPECT_EQ(event.get(), "0,KD-0001");
    EXPECT_TRUE(logged(information, "A USB device was DISCONNECTED!"));
    EXPECT_TRUE(logged(trace, "This device is open!"));
    EXPECT_TRUE(logged_containing("Found device handle " + hex32(handle) + " with device descriptor "));

    // Every get request and the guarded set requests answer 14 now.
    for (const char* command : {"image_width", "usb_speed", "image_poll", "acquisition_bytes_per_frame"})
        EXPECT_EQ(get(handle, command).result, 14) << command;
    EXPECT_EQ(set(handle, "arm", buffer.data(), buffer.size()).result, 14);
    EXPECT_EQ(set(handle, "gain 1").result, 14);
    std::string id = "KD-0001";
    void* again = nullptr;
    EXPECT_EQ(table.create(id.data(), &again), 9);
    EXPECT_EQ(device_ids(), "") << "an absent camera is not listed";

    // "stop" still stops locally, which ends the frame loop.
    jvk_test_clear();
    std::size_t sent = camera.commands().size();
    EXPECT_EQ(set(handle, "stop").result, 0);
    EXPECT_TRUE(logged(information, "'stop' command not sent to camera because it is disconnected!"));
    EXPECT_EQ(camera.commands().size(), sent);
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    // 0: the wait in progress at the removal ended with "stop"; 14: the
    // loop asked again after the removal (a frame came just before it).
    const int ended = loop.get();
    EXPECT_TRUE(ended == 0 || ended == 14) << ended;

    auto start = std::chrono::steady_clock::now();
    close(handle);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Hotplug_test, CameraPluggedInAgainWhileOpenKeepsItsHandle)
{
    auto& camera = bus->plug(camera_at(2, "KD-0001"));
    load();
    ASSERT_EQ(device_ids(), "KD-0001,");
    void* handle = open("KD-0001");
    ASSERT_NE(handle, nullptr);

    auto removed = std::async(std::launch::async, [&] { return next_event(); });
    std::this_thread::sleep_for(50ms);
    bus->unplug(camera);
    EXPECT_EQ(removed.get(), "0,KD-0001");

    auto arrived = std::async(std::launch::async, [&] { return next_event(); });
    std::this_thread::sleep_for(50ms);
    auto& back = bus->plug(camera_at(5, "KD-0001"));
    EXPECT_EQ(arrived.get(), "1,KD-0001");
    EXPECT_FALSE(logged(error, "Failed to create usb interface object on reconnect!"));

    // The open handle reaches the camera through the new interface object.
    Answer a = get(handle, "image_height");
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.text, "8");
    EXPECT_EQ(back.commands().back(), "image_height");
    // One claim to read the identifier, one for the open camera's new interface.
    EXPECT_EQ(back.counters().claims, 2);
    void* second = open("KD-0001");
    EXPECT_EQ(second, handle);
    EXPECT_EQ(device_ids(), "KD-0001,");
    close(second);
    close(handle);
    EXPECT_EQ(back.counters().releases, 2);
}

TEST_F(Hotplug_test, NewerEventReplacesOneNotYetTaken)
{
    auto& camera = bus->plug(camera_at(2, "KD-0001"));
    load();
    ASSERT_EQ(device_ids(), "KD-0001,");
    jvk_test_clear();
    bus->unplug(camera);
    auto& back = bus->plug(camera_at(3, "KD-0001"));
    // Identified once the connect thread has read the identifier and freed
    // the temporary interface; the text is posted right after.
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return logged_containing("unique_ID for descriptor"); }, 10s));
    EXPECT_EQ(back.counters().releases, 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(next_event(2s), "1,KD-0001");
    EXPECT_EQ(next_event(300ms), "<none>") << "the removal's text was replaced";
}

// A removal while another thread lists devices (holding the cache for a
// slow camera's identification, and closing device handles under it) must
// neither hang the listing nor get lost.
TEST_F(Hotplug_test, RemovalDuringAListingIsNotLost)
{
    auto& slow = bus->plug(camera_at(2, "KD-A"));
    auto& leaving = bus->plug(camera_at(3, "KD-B"));
    load();
    std::string ids = device_ids();
    ASSERT_TRUE(ids == "KD-A,KD-B," || ids == "KD-B,KD-A,") << ids;

    auto listing = listing_behind(slow, 1500ms);
    auto event = std::async(std::launch::async, [&] { return next_event(15s); });
    std::this_thread::sleep_for(50ms);
    bus->unplug(leaving);
    ASSERT_EQ(listing.wait_for(20s), std::future_status::ready) << "the listing hangs";
    EXPECT_NE(listing.get().find("KD-A,"), std::string::npos);
    EXPECT_EQ(event.get(), "0,KD-B");
    std::string id = "KD-B";
    void* handle = nullptr;
    EXPECT_EQ(table.create(id.data(), &handle), 9);
    slow.set_command_fault(Fault::none);
}

TEST_F(Hotplug_test, TwoQuickArrivalsAreProcessedOnePerPass)
{
    load();
    auto& a = bus->plug(camera_at(2, "KD-A"));
    // The second arrival lands while the thread sleeps before taking the
    // first: had both come before it woke, they would share one wake-up.
    std::this_thread::sleep_for(300ms);
    auto& b = bus->plug(camera_at(3, "KD-B"));
    ASSERT_TRUE(Emulated_camera::wait_until(
        [&] { return a.counters().releases == 1 && b.counters().releases == 1; }, 15s));
    // The wake-up left by the second arrival lets the thread pass its wait
    // once more and find the queue empty after its pause.
    EXPECT_TRUE(Emulated_camera::wait_until(
        [&] {
            return logged(error,
                          "Fatal error: device descriptor queue is empty!  Unable to process device connect event!");
        },
        5s));
    std::string ids = device_ids();
    EXPECT_TRUE(ids == "KD-A,KD-B," || ids == "KD-B,KD-A,") << ids;
}

// A camera plugged in again while open streams again after "stop" and
// "arm", and the interface object the removal left behind is freed at the
// re-arrival rather than at the close.
TEST_F(Hotplug_test, CameraPluggedInAgainWhileOpenStreamsAfterStopAndArm)
{
    auto& camera = bus->plug(camera_at(2, "KD-0001"));
    void* handle = nullptr;
    std::vector<unsigned char> buffer;
    ASSERT_NO_FATAL_FAILURE(open_streaming(camera, handle, buffer));
    ASSERT_NE(poll(handle), nullptr);

    auto removed = std::async(std::launch::async, [&] { return next_event(); });
    std::this_thread::sleep_for(50ms);
    bus->unplug(camera);
    EXPECT_EQ(removed.get(), "0,KD-0001");

    // Twice: each re-arrival frees the object it replaces.
    for (int address : {5, 6}) {
        SCOPED_TRACE(address);
        jvk_test_clear();
        auto arrived = std::async(std::launch::async, [&] { return next_event(); });
        std::this_thread::sleep_for(50ms);
        auto& back = bus->plug(camera_at(address, "KD-0001"));
        EXPECT_EQ(arrived.get(), "1,KD-0001");
        // The identification's temporary object, then the one the removal left.
        EXPECT_TRUE(Emulated_camera::wait_until([] {
            int closed = 0;
            for (const auto& r : jvk_test_records())
                closed += r.text == "Successfully closed a USB device!";
            return closed == 2;
        }));
        back.set_free_running(true, 2ms);
        EXPECT_EQ(set(handle, "stop").result, 0);
        std::vector<unsigned char> again(4 * slot_bytes(back));
        ASSERT_EQ(set(handle, "arm", again.data(), again.size()).result, 0);
        int frames = 0;
        for (int i = 0; i < 12; ++i)
            frames += poll(handle) != nullptr;
        EXPECT_EQ(frames, 12) << "frames keep coming after the first four";
        EXPECT_EQ(set(handle, "stop").result, 0);
        auto gone = std::async(std::launch::async, [&] { return next_event(); });
        std::this_thread::sleep_for(50ms);
        bus->unplug(back);
        EXPECT_EQ(gone.get(), "0,KD-0001");
    }
    close(handle);
}

// A second camera that answers "id" with the identifier of an attached
// one is refused, whether a listing or an arrival meets it; the first keeps
// its record, its handle and its events.
TEST_F(Hotplug_test, SecondCameraWithTheSameIdentifierIsRefused)
{
    auto& first = bus->plug(camera_at(2, "KD-0001"));
    void* handle = nullptr;
    std::vector<unsigned char> buffer;
    ASSERT_NO_FATAL_FAILURE(open_streaming(first, handle, buffer));

    const std::string refused = "answers with the unique ID KD-0001 of an attached device; it is ignored!";
    auto& second = bus->plug(camera_at(3, "KD-0001"));
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return logged_containing(refused); }, 10s));
    EXPECT_EQ(next_event(300ms), "<none>") << "a refused arrival posts nothing";
    jvk_test_clear();
    EXPECT_EQ(device_ids(), "KD-0001,");
    EXPECT_TRUE(logged_containing(refused)) << "the listing refuses it as well";

    // Commands on the open handle still reach the first camera.
    first.set_reply("gain 3", "gain=3");
    std::size_t second_commands = second.commands().size();
    Answer a = set(handle, "gain 3");
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.text, "gain=3");
    EXPECT_EQ(first.commands().back(), "gain 3");
    EXPECT_EQ(second.commands().size(), second_commands);
    EXPECT_NE(poll(handle), nullptr);

    // Its removal is no removal of the first camera.
    bus->unplug(second);
    EXPECT_EQ(next_event(1500ms), "<none>");
    EXPECT_EQ(get(handle, "image_height").text, std::to_string(first.options().height));
    EXPECT_NE(poll(handle), nullptr);

    auto gone = std::async(std::launch::async, [&] { return next_event(); });
    std::this_thread::sleep_for(50ms);
    bus->unplug(first);
    EXPECT_EQ(gone.get(), "0,KD-0001");
    EXPECT_EQ(set(handle, "stop").result, 0);
    close(handle);
    EXPECT_EQ(second.counters().claims, second.counters().releases);
}

// The module's last uninitialize while a thread waits for a hotplug event:
// the waiter returns a failure with an empty text.
TEST_F(Hotplug_test, LastUninitializeReleasesAHotplugWaiter)
{
    load();
    std::atomic<long> tid{0};
    auto waiter = std::async(std::launch::async, [&] {
        tid = thread_wait::this_thread_id();
        char value[64] = "untouched";
        int r = table.get_module_data("connect_disconnect", value, sizeof value);
        return std::make_pair(r, std::string(value));
    });
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return tid != 0; }));
    thread_wait::until_asleep(tid);
    auto closing = std::async(std::launch::async, [&] { module.reset(); });
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready) << "the uninitialize hangs";
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "the waiter hangs";
    auto [result, text] = waiter.get();
    EXPECT_NE(result, 0);
    EXPECT_EQ(text, "");
}

// A removal while a listing waits for a slow camera's identifier is handled
// at once (the identification holds no lock the removal needs): its event
// is posted and the removed camera answers 14 before the listing ends.
TEST_F(Hotplug_test, RemovalIsHandledWhileAListingWaitsForASlowCamera)
{
    auto& slow = bus->plug(camera_at(2, "KD-A"));
    auto& leaving = bus->plug(camera_at(3, "KD-B"));
    load();
    std::string ids = device_ids();
    ASSERT_TRUE(ids == "KD-A,KD-B," || ids == "KD-B,KD-A,") << ids;
    void* handle = open("KD-B");
    ASSERT_NE(handle, nullptr);

    auto listing = listing_behind(slow, 3000ms);
    auto event = std::async(std::launch::async, [&] { return next_event(15s); });
    std::this_thread::sleep_for(50ms);
    bus->unplug(leaving);
    EXPECT_EQ(event.get(), "0,KD-B");
    EXPECT_EQ(get(handle, "image_width").result, 14);
    EXPECT_EQ(listing.wait_for(0s), std::future_status::timeout) << "the removal waited for the listing";
    ASSERT_EQ(listing.wait_for(20s), std::future_status::ready);
    slow.set_command_fault(Fault::none);
    close(handle);
}

// An open camera plugged in again whose new interface object cannot be
// made is not back: no arrival text, its requests answer 14, it is not
// listed; its next arrival tries again and then streams after "stop" and
// "arm".
TEST_F(Hotplug_test, ReconnectWithoutANewInterfaceIsNoReconnect)
{
    auto& camera = bus->plug(camera_at(2, "KD-0001"));
    void* handle = nullptr;
    std::vector<unsigned char> buffer;
    ASSERT_NO_FATAL_FAILURE(open_streaming(camera, handle, buffer));
    auto removed = std::async(std::launch::async, [&] { return next_event(); });
    std::this_thread::sleep_for(50ms);
    bus->unplug(camera);
    EXPECT_EQ(removed.get(), "0,KD-0001");

    jvk_test_clear();
    auto& busy = bus->plug(camera_at(5, "KD-0001"));
    busy.set_claims_before_busy(1);  // the identification's claim only
    ASSERT_TRUE(Emulated_camera::wait_until(
        [&] { return logged(error, "Failed to create usb interface object on reconnect!"); }, 10s));
    EXPECT_EQ(next_event(300ms), "<none>") << "a failed reconnect was reported";
    EXPECT_EQ(get(handle, "image_width").result, 14);
    EXPECT_EQ(set(handle, "gain 1").result, 14);
    EXPECT_EQ(set(handle, "arm", buffer.data(), buffer.size()).result, 14);
    std::size_t sent = busy.commands().size();
    EXPECT_EQ(set(handle, "stop").result, 0) << "stops locally";
    EXPECT_EQ(busy.commands().size(), sent);
    EXPECT_EQ(device_ids(), "");
    bus->unplug(busy);

    auto arrived = std::async(std::launch::async, [&] { return next_event(); });
    std::this_thread::sleep_for(50ms);
    auto& back = bus->plug(camera_at(6, "KD-0001"));
    EXPECT_EQ(arrived.get(), "1,KD-0001");
    expect_streams_after_rearm_and_closes(back, handle, buffer);
}

// A closed camera plugged back in opens as soon as a listing shows it, and
// keeps working once the connect thread has handled its arrival.
TEST_F(Hotplug_test, ClosedCameraListedAfterItsReturnOpensAtOnce)
{
    auto& camera = bus->plug(camera_at(2, "KD-0001"));
    load();
    ASSERT_EQ(device_ids(), "KD-0001,");
    auto removed = std::async(std::launch::async, [&] { return next_event(); });
    std::this_thread::sleep_for(50ms);
    bus->unplug(camera);
    EXPECT_EQ(removed.get(), "0,KD-0001");

    auto arrived = std::async(std::launch::async, [&] { return next_event(); });
    auto& back = bus->plug(camera_at(3, "KD-0001"));
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return device_ids() == "KD-0001,"; }));
    void* handle = open("KD-0001");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(get(handle, "image_width").text, "64");

    EXPECT_EQ(arrived.get(), "1,KD-0001");
    EXPECT_EQ(get(handle, "image_height").text, "8");
    back.set_free_running(true, 2ms);
    std::vector<unsigned char> buffer(4 * slot_bytes(back));
    ASSERT_EQ(set_text(handle, "image_poll_timeout_ms", "2000"), 0);
    ASSERT_EQ(set(handle, "arm", buffer.data(), buffer.size()).result, 0);
    EXPECT_NE(poll(handle), nullptr);
    EXPECT_EQ(set(handle, "stop").result, 0);
    close(handle);
    EXPECT_EQ(back.counters().claims, back.counters().releases);
}

// A closed camera plugged back in and unplugged again as soon as the
// reading of its identifier has let the interface go (the teardown with its
// pause still running): whether a listing or the arrival read it, the
// departed device is given to no record, nothing announces it, and the
// camera's next return is identified afresh, announced, listed and opened.
TEST_F(Hotplug_test, CameraLeavingWhileItIsIdentifiedIsNotKept)
{
    ASSERT_NO_FATAL_FAILURE(list_and_unplug(camera_at(2, "KD-0001")));

    const std::string closed = "Successfully closed a USB device!";
    int address = 3;
    for (bool by_listing : {true, false}) {
        SCOPED_TRACE(by_listing ? "read by a listing" : "read by the arrival handling");
        jvk_test_clear();
        std::atomic<Emulated_camera*> leaving{nullptr};
        std::atomic<std::thread::id> listing_thread{};
        std::atomic<bool> acting{false}, unplugged{false};
        Log_hook hook([&](const std::string& text) {
            // The arrival waits until the listing is done with the device.
            if (by_listing && starts_with(text, "In USB device helper connect handler!")) {
                Emulated_camera::wait_until([&] { return unplugged.load(); }, 15s);
                return;
            }
            if (text != closed || (by_listing && std::this_thread::get_id() != listing_thread.load()))
                return;
            if (acting.exchange(true))
                return;
            Emulated_camera::wait_until([&] { return leaving.load() != nullptr; });
            bus->unplug(*leaving.load());
            Emulated_camera::wait_until([&] {
                return lines_starting("Device descriptor ") + lines_starting("Could not find device handle") > 0;
            }, 10s);
            unplugged = true;
        });
        auto& returning = bus->plug(camera_at(address++, "KD-0001"));
        leaving = &returning;
        if (by_listing) {
            auto listing = std::async(std::launch::async, [&] {
                listing_thread = std::this_thread::get_id();
                std::string ids;
                auto end = std::chrono::steady_clock::now() + 10s;
                while (!unplugged && std::chrono::steady_clock::now() < end)
                    ids = device_ids();
                return ids;
            });
            EXPECT_EQ(listing.get(), "") << "the listing showed the departed camera";
            ASSERT_TRUE(unplugged);
            ASSERT_TRUE(Emulated_camera::wait_until([&] { return logged(error, "Received an invalid unique ID!"); },
                                                    10s));
        } else {
            ASSERT_TRUE(Emulated_camera::wait_until([&] { return unplugged.load(); }, 10s));
            ASSERT_TRUE(Emulated_camera::wait_until([&] { return logged_containing("unique_ID for descriptor"); },
                                                    10s));
        }
        EXPECT_EQ(next_event(300ms), "<none>") << "the departed camera was announced";
        EXPECT_EQ(device_ids(), "");
        EXPECT_EQ(returning.counters().claims, returning.counters().releases);

        auto& back = bus->plug(camera_at(address++, "KD-0001"));
        EXPECT_EQ(next_event(), "1,KD-0001");
        EXPECT_FALSE(logged_containing("of an attached device; it is ignored!"));
        ASSERT_NO_FATAL_FAILURE(expect_opens_and_streams(back));
        bus->unplug(back);
        EXPECT_EQ(next_event(), "0,KD-0001");
    }
}

// The arrival of a closed camera that a listing took back waits behind a
// second listing's reading of the same device; meanwhile the camera is
// opened. Once its wait is over the arrival finds the camera in use: it
// announces it without reading "id" (which would claim the interface the
// open is claiming) or replacing the open camera's interface, and the camera
// keeps streaming.
TEST_F(Hotplug_test, ArrivalBehindAListingLeavesACameraOpenedMeanwhileAlone)
{
    ASSERT_NO_FATAL_FAILURE(list_and_unplug(camera_at(2, "KD-0001")));

    jvk_test_clear();
    std::atomic<long> arrival_tid{0}, open_tid{0};
    std::atomic<std::thread::id> second_listing{};
    std::atomic<bool> arrival_may_go{false}, opening{false};
    std::atomic<Emulated_camera*> returned{nullptr};
    std::atomic<long> ids_read_before_open{-1};
    std::future<void*> opened_meanwhile;
    auto ids_read = [&] {
        auto sent = returned.load()->commands();
        return long(std::count(sent.begin(), sent.end(), std::string("id")));
    };
    Log_hook hook([&](const std::string& text) {
        if (starts_with(text, "In USB device helper connect handler!")) {
            arrival_tid = thread_wait::this_thread_id();
            Emulated_camera::wait_until([&] { return arrival_may_go.load(); }, 15s);
        } else if (text == "Successfully opened a USB device!" && thread_wait::this_thread_id() == arrival_tid) {
            // An arrival that reads "id" after the open began reads it
            // from the device the open claims.
            if (opening)
                Emulated_camera::wait_until([] { return lines_starting("Create device ") > 0; }, 3s);
        } else if (text == "Successfully closed a USB device!" &&
                   std::this_thread::get_id() == second_listing.load() && !arrival_may_go.exchange(true)) {
            // The second listing has read "id": the arrival now waits for
            // it to end, and so does the open that starts now.
            thread_wait::until_asleep(arrival_tid);
            ids_read_before_open = ids_read();
            opening = true;
            opened_meanwhile = std::async(std::launch::async, [&] {
                open_tid = thread_wait::this_thread_id();
                return open("KD-0001");
            });
            Emulated_camera::wait_until([&] { return open_tid != 0; });
            thread_wait::until_asleep(open_tid);
        }
    });
    auto& back = bus->plug(camera_at(3, "KD-0001"));
    returned = &back;
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return device_ids() == "KD-0001,"; }, 10s));
    auto listing = std::async(std::launch::async, [&] {
        second_listing = std::this_thread::get_id();
        return device_ids();
    });
    EXPECT_EQ(listing.get(), "KD-0001,");
    ASSERT_TRUE(arrival_may_go);
    void* handle = opened_meanwhile.get();
    ASSERT_NE(handle, nullptr);

    EXPECT_EQ(next_event(), "1,KD-0001");
    EXPECT_EQ(ids_read(), ids_read_before_open.load()) << "the arrival read \"id\" of a camera being opened";
    EXPECT_EQ(back.counters().claims - back.counters().releases, 1) << "one interface claimed, the open camera's";
    back.set_free_running(true, 2ms);
    std::vector<unsigned char> buffer(4 * slot_bytes(back));
    ASSERT_EQ(set_text(handle, "image_poll_timeout_ms", "2000"), 0);
    ASSERT_EQ(set(handle, "arm", buffer.data(), buffer.size()).result, 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_NE(poll(handle), nullptr) << i;
    EXPECT_EQ(get(handle, "image_width").text, "64");
    EXPECT_EQ(next_event(300ms), "<none>") << "announced twice";
    EXPECT_EQ(set(handle, "stop").result, 0);
    close(handle);
    EXPECT_EQ(back.counters().claims, back.counters().releases);
}

// An open camera comes back and leaves again while its arrival is being
// completed (the interface object the first removal left is being torn
// down): the last text says it is gone. When it returns once more, the last
// text says it is there.
TEST_F(Hotplug_test, EventTextsKeepTheOrderOfRemovalAndArrival)
{
    auto& camera = bus->plug(camera_at(2, "KD-0001"));
    void* handle = nullptr;
    std::vector<unsigned char> buffer;
    ASSERT_NO_FATAL_FAILURE(open_streaming(camera, handle, buffer));
    bus->unplug(camera);
    ASSERT_EQ(next_event(), "0,KD-0001");

    jvk_test_clear();
    std::atomic<Emulated_camera*> leaving{nullptr};
    std::atomic<long> arrival_tid{0};
    std::atomic<int> closes{0};
    std::atomic<bool> unplugged{false};
    Log_hook hook([&](const std::string& text) {
        // The first close is the identification's temporary interface, the
        // second the one the removal left, after the camera counted as back.
        if (text != "Successfully closed a USB device!" || ++closes != 2)
            return;
        arrival_tid = thread_wait::this_thread_id();
        Emulated_camera::wait_until([&] { return leaving.load() != nullptr; });
        bus->unplug(*leaving.load());
        Emulated_camera::wait_until([&] { return lines_starting("Found device handle ") > 0; }, 10s);
        unplugged = true;
    });
    auto& returning = bus->plug(camera_at(3, "KD-0001"));
    leaving = &returning;
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return unplugged.load(); }, 10s));
    // Once the arrival handling is back in its wait, everything is posted.
    thread_wait::until_asleep(arrival_tid);
    EXPECT_EQ(next_event(2s), "0,KD-0001") << "the last text says the departed camera is there";
    EXPECT_EQ(get(handle, "image_width").result, 14);
    EXPECT_EQ(device_ids(), "");

    auto& back = bus->plug(camera_at(4, "KD-0001"));
    EXPECT_EQ(next_event(), "1,KD-0001");
    EXPECT_EQ(next_event(300ms), "<none>");
    EXPECT_EQ(device_ids(), "KD-0001,");
    expect_streams_after_rearm_and_closes(back, handle, buffer);
}

}  // namespace
}  // namespace kd_camera_test
