// The emulated camera as plain libusb sees it: enumeration, the command
// channel, the image stream, vendor requests, hotplug and removal.
#include "emulated_camera.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <unistd.h>
#include <thread>

using namespace qv_emulated;
using namespace std::chrono_literals;

namespace {

// Holds what one test shares: the emulated bus, one libusb context and one open handle. A test
// calls init() itself, so it can plug cameras before libusb starts (found by enumeration) or after
// (found by hotplug).
class Emulated_camera_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus = std::make_unique<Emulated_usb_bus>();
    }
    // Takes things down in reverse order of use: handle, context, bus. The null checks matter
    // because TearDown also runs when an ASSERT ended the test before init() or the open.
    void TearDown() override
    {
        if (handle)
            libusb_close(handle);
        if (context)
            libusb_exit(context);
        bus.reset();
    }
    void init() { ASSERT_EQ(libusb_init(&context), 0); }

    // Matches on vendor and product id alone; bus and address play no part. Returns null when
    // nothing matches or the open fails. A handle stored in `handle` is closed by TearDown, any
    // other must be closed by the test.
    libusb_device_handle* open_only(Emulated_camera& camera)
    {
        libusb_device_handle* h = libusb_open_device_with_vid_pid(context, camera.options().vendor_id, camera.options().product_id);
        return h;
    }

    // One round trip: the command goes out on 0x02 in a zero-filled 1024-byte buffer, then the
    // reply is read from 0x82. Each step may take 1000 ms. A failure gives an empty string, so
    // callers that expect one must look at `out_status`.
    std::string exchange(const std::string& command, int* out_status = nullptr)
    {
        unsigned char tx[1024] = {};
        // The + 1 copies the terminating NUL too, so a command may have at most 1023 characters to
        // fit in the buffer.
        std::memcpy(tx, command.c_str(), command.size() + 1);
        int n = 0;
        int r = libusb_bulk_transfer(handle, 0x02, tx, sizeof tx, &n, 1000);
        if (out_status)
            *out_status = r;
        if (r != 0)
            return {};
        unsigned char rx[1024] = {};
        r = libusb_bulk_transfer(handle, 0x82, rx, sizeof rx, &n, 1000);
        // Overwrites the status of the OUT step, which was 0 if control got here; the caller thus
        // sees the result of the last step that ran.
        if (out_status)
            *out_status = r;
        return r == 0 ? std::string(reinterpret_cast<char*>(rx)) : std::string();
    }

    std::unique_ptr<Emulated_usb_bus> bus;
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
};

TEST_F(Emulated_camera_test, DevicesAppearWithTheirIdentityAndDescriptors)
{
    Camera_options a;
    a.bus = 1;
    a.address = 5;
    a.speed = Usb_speed::super;
    Camera_options b;
    b.bus = 2;
    b.address = 3;
    b.product_id = jvk_kd_usb_product_ids[2];
    b.speed = Usb_speed::full;
    bus->plug(a);
    bus->plug(b);
    init();
    libusb_device** list = nullptr;
    // The count can be exact because libusb reads the redirected /sys, where only the two plugged
    // cameras exist, not the host's own devices.
    ASSERT_EQ(libusb_get_device_list(context, &list), 2);
    int seen = 0;
    for (int i = 0; list[i]; ++i) {
        libusb_device_descriptor d;
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
        EXPECT_EQ(d.idVendor, jvk_kd_usb_vendor_id);
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(libusb_get_config_descriptor(list[i], 0, &config), 0);
        ASSERT_EQ(config->bNumInterfaces, 1);
        // Points into `config`, so it must not be used after libusb_free_config_descriptor below.
        const auto& alt = config->interface[0].altsetting[0];
        ASSERT_EQ(alt.bNumEndpoints, 3);
        EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x02);
        EXPECT_EQ(alt.endpoint[1].bEndpointAddress, 0x82);
        EXPECT_EQ(alt.endpoint[2].bEndpointAddress, 0x83);
        libusb_free_config_descriptor(config);
        // The order of the list is not relied on; the bus number tells camera `a` (bus 1) from
        // camera `b` (bus 2).
        if (libusb_get_bus_number(list[i]) == 1) {
            EXPECT_EQ(libusb_get_device_address(list[i]), 5);
            EXPECT_EQ(d.idProduct, a.product_id);
            EXPECT_EQ(libusb_get_device_speed(list[i]), LIBUSB_SPEED_SUPER);
            ++seen;
        } else {
            EXPECT_EQ(libusb_get_device_address(list[i]), 3);
            EXPECT_EQ(d.idProduct, b.product_id);
            EXPECT_EQ(libusb_get_device_speed(list[i]), LIBUSB_SPEED_FULL);
            ++seen;
        }
    }
    EXPECT_EQ(seen, 2);
    // The 1 also drops the reference libusb holds on each listed device.
    libusb_free_device_list(list, 1);
}

TEST_F(Emulated_camera_test, CommandChannelRecordsAndAnswers)
{
    Camera_options o;
    o.id = "KD-77";
    o.width = 640;
    auto& camera = bus->plug(o);
    // The whole command text is the key, argument included.
    camera.set_reply("exposure 10", "exposure=10");
    init();
    handle = open_only(camera);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    EXPECT_EQ(exchange("id"), "KD-77");
    EXPECT_EQ(exchange("image_width"), "640");
    EXPECT_EQ(exchange("image_height"), "8");
    EXPECT_EQ(exchange("pixel_size"), "2");
    EXPECT_EQ(exchange("exposure 10"), "exposure=10");
    EXPECT_EQ(exchange("bogus"), "error: unknown command");
    auto commands = camera.commands();
    // Six exchanges, six records: the unknown command is recorded like the others.
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(commands[0], "id");
    EXPECT_EQ(commands[4], "exposure 10");
    // The raw record keeps the full 1024 bytes sent, zero padding included, while commands() gives
    // only the text before the first NUL.
    ASSERT_EQ(camera.command_buffers()[0].size(), 1024u);
    EXPECT_EQ(camera.counters().commands, 6);
    EXPECT_EQ(camera.counters().claims, 1);
    EXPECT_EQ(libusb_release_interface(handle, 0), 0);
    EXPECT_EQ(camera.counters().releases, 1);
}

// Each fault stays in force until the next set_command_fault call, so the steps run in sequence on
// one handle. The last step shows that normal answers return after the faults.
TEST_F(Emulated_camera_test, CommandFaults)
{
    auto& camera = bus->plug({});
    init();
    handle = open_only(camera);
    ASSERT_NE(handle, nullptr);
    int status = 0;

    camera.set_command_fault(Fault::stall);
    exchange("id", &status);
    EXPECT_EQ(status, LIBUSB_ERROR_PIPE);

    camera.set_command_fault(Fault::no_answer);
    exchange("id", &status);
    EXPECT_EQ(status, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(camera.pending_requests(0x82), 0) << "the timed-out request was cancelled";
    EXPECT_GE(camera.counters().discards, 1);

    // 300 ms is well inside the 1000 ms time-out of exchange(), so the reply arrives late but
    // still succeeds. The check below asks for 250 ms only, to leave room for timer inaccuracy.
    camera.set_command_fault(Fault::late_answer, 300ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange("id"), "KD-0001");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

    camera.set_command_fault(Fault::none);
    EXPECT_EQ(exchange("image_width"), "64");
}

// Collects what on_chunk sees. `chunks` has no lock: the tests read it on the same thread that
// handles libusb events, so callbacks never run alongside the reads.
struct Stream_reader {
    std::vector<std::vector<std::uint8_t>> chunks;
    std::atomic<int> completions{0};
    std::atomic<int> errors{0};
    std::atomic<bool> resubmit{false};
};

// Copies the data before resubmitting, because a resubmitted transfer hands its buffer back to be
// overwritten. Failed and cancelled transfers count as errors and are not resubmitted, which lets
// a stream drain.
void LIBUSB_CALL on_chunk(libusb_transfer* t)
{
    auto* r = static_cast<Stream_reader*>(t->user_data);
    if (t->status == LIBUSB_TRANSFER_COMPLETED)
        r->chunks.emplace_back(t->buffer, t->buffer + t->actual_length);
    else
        ++r->errors;
    ++r->completions;
    if (t->status == LIBUSB_TRANSFER_COMPLETED && r->resubmit)
        libusb_submit_transfer(t);
}

TEST_F(Emulated_camera_test, StreamFillsPendingRequestsInWireFormat)
{
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "12-bit packed" : "16-bit");
        Camera_options o;
        // The first camera stays plugged during the second pass, so the second needs its own
        // address on the bus.
        o.address = packed ? 3 : 2;
        o.width = 128;
        o.height = 96;  // 24576 bytes: two chunks unpacked, two packed
        o.packed = packed;
        auto& camera = bus->plug(o);
        // The context is kept for both passes; the second camera therefore arrives while libusb is
        // already running.
        if (!context)
            init();
        libusb_device_handle* h = open_only(camera);
        ASSERT_NE(h, nullptr);
        Stream_reader reader;
        // Four requests for two frames of two chunks. Unpacked, a frame is 24576 + 32 tag bytes =
        // 24608, packed 18432 + 32 = 18464; a chunk carries 16380, so both need two.
        std::vector<std::vector<unsigned char>> buffers(4, std::vector<unsigned char>(16384));
        std::vector<libusb_transfer*> transfers;
        for (auto& b : buffers) {
            libusb_transfer* t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, h, 0x83, b.data(), 16384, on_chunk, &reader, 0);
            ASSERT_EQ(libusb_submit_transfer(t), 0);
            transfers.push_back(t);
        }
        // Makes sure all four requests are waiting before any data exists, which is the case under
        // test.
        ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera.pending_requests(0x83) == 4; }));
        camera.emit_frames(2);
        EXPECT_EQ(camera.chunks_queued(), 4) << "nothing goes out before streaming starts";
        camera.start_streaming();
        while (reader.completions < 4) {
            timeval tv{0, 100000};
            libusb_handle_events_timeout(context, &tv);
        }
        ASSERT_EQ(reader.chunks.size(), 4u);
        // Reassemble frame 1 from its two chunks and compare with the pixels.
        const auto& c0 = reader.chunks[2];
        // Frames count from 0: chunks 0 and 1 belong to frame 0, chunks 2 and 3 to frame 1.
        const auto& c1 = reader.chunks[3];
        ASSERT_EQ(c0[0], 0x90);
        ASSERT_EQ(c0[1], 0x90);
        // Bytes 2 and 3 hold the chunk's index within its frame, low byte first; it starts again
        // at 0 with each frame.
        EXPECT_EQ(c0[2] | c0[3] << 8, 0);
        EXPECT_EQ(c1[2] | c1[3] << 8, 1);
        // Offsets include the 4-byte chunk header, so the tag region runs from byte 4 to 35.
        // Comparing 4 bytes of "JVK" also checks the NUL after it.
        EXPECT_EQ(std::memcmp(&c0[4], "JVK", 4), 0);
        EXPECT_EQ(std::memcmp(&c0[12], "FCNT", 4), 0);
        EXPECT_EQ(c0[16], 1) << "frame number";
        EXPECT_EQ(std::memcmp(&c0[20], "IFMT", 4), 0);
        EXPECT_EQ(c0[24], packed ? 1 : 0);
        EXPECT_EQ(std::memcmp(&c0[28], "ENDT", 4), 0);
        // Only the first chunk of a frame carries the 32 tag bytes; the second loses just its
        // 4-byte header.
        std::vector<std::uint8_t> wire(c0.begin() + 4 + 32, c0.end());
        wire.insert(wire.end(), c1.begin() + 4, c1.end());
        auto pixels = camera.frame_pixels(1);
        std::vector<std::uint16_t> got;
        if (packed) {
            // Three bytes hold two 12-bit pixels, low bits first: 0x23 0x61 0x45 gives 0x123 (0x23
            // plus the low half of 0x61) and 0x456 (the high half of 0x61 plus 0x45 shifted up by
            // 4).
            for (std::size_t i = 0; i + 2 < wire.size(); i += 3) {
                got.push_back(std::uint16_t(wire[i] | (wire[i + 1] & 0x0F) << 8));
                got.push_back(std::uint16_t(wire[i + 1] >> 4 | wire[i + 2] << 4));
            }
        } else {
            for (std::size_t i = 0; i + 1 < wire.size(); i += 2)
                got.push_back(std::uint16_t(wire[i] | wire[i + 1] << 8));
        }
        // Comparing whole vectors also checks the length, so missing or surplus bytes at the end
        // of the frame fail as well.
        EXPECT_EQ(got, pixels);
        for (auto* t : transfers)
            libusb_free_transfer(t);
        libusb_close(h);
    }
}

TEST_F(Emulated_camera_test, VendorRequestsAreRecordedAndAnswered)
{
    auto& camera = bus->plug({});
    init();
    handle = open_only(camera);
    ASSERT_NE(handle, nullptr);
    // Six bytes are on offer but the request below asks for four, so the answer is cut to four.
    camera.set_vendor_answer(Fault::none, {1, 2, 3, 4, 5, 6});
    unsigned char data[4] = {};
    // 0xC1 is an IN vendor request to an interface, 0x41 below the same as OUT. The return value
    // is the number of bytes moved, or a negative error code.
    EXPECT_EQ(libusb_control_transfer(handle, 0xC1, 0x21, 0x1234, 0x0005, data, 4, 1000), 4);
    EXPECT_EQ(data[3], 4);
    unsigned char out[3] = {9, 8, 7};
    EXPECT_EQ(libusb_control_transfer(handle, 0x41, 0x22, 1, 2, out, 3, 1000), 3);
    auto v = camera.vendor_requests();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].request_type, 0xC1);
    EXPECT_EQ(v[0].request, 0x21);
    EXPECT_EQ(v[0].value, 0x1234);
    EXPECT_EQ(v[0].index, 5);
    EXPECT_EQ(v[0].length, 4);
    EXPECT_EQ(v[1].data, (std::vector<std::uint8_t>{9, 8, 7}));

    // `actual` of -1 leaves the answer at its normal length; `expected` is either a libusb error
    // or a byte count. In the last case 2 of the 4 bytes arrive.
    struct Case {
        Fault fault;
        int actual;
        int expected;
    } cases[] = {
        {Fault::stall, -1, LIBUSB_ERROR_PIPE},
        {Fault::no_answer, -1, LIBUSB_ERROR_TIMEOUT},
        {Fault::io_error, -1, LIBUSB_ERROR_IO},
        {Fault::none, 2, 2},
    };
    for (const auto& c : cases) {
        camera.set_vendor_answer(c.fault, {1, 2, 3, 4}, c.actual);
        // The short 200 ms time-out is what ends the no_answer case.
        EXPECT_EQ(libusb_control_transfer(handle, 0xC1, 1, 0, 0, data, 4, 200), c.expected);
    }
}

// `user` is an array of two counters: [0] for arrivals, [1] for removals. Returning 0 keeps the
// callback registered; any other value would remove it.
int LIBUSB_CALL count_event(libusb_context*, libusb_device*, libusb_hotplug_event event, void* user)
{
    auto* counts = static_cast<std::atomic<int>*>(user);
    ++counts[event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? 0 : 1];
    return 0;
}

TEST_F(Emulated_camera_test, HotplugArrivalAndRemovalReachLibusb)
{
    // libusb starts on an empty bus, so the arrival can only come through a hotplug event.
    init();
    std::atomic<int> counts[2] = {{0}, {0}};
    libusb_hotplug_callback_handle cb;
    ASSERT_EQ(libusb_hotplug_register_callback(context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                               0, jvk_kd_usb_vendor_id, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                               count_event, counts, &cb),
              0);
    std::atomic<bool> done{false};
    // Callbacks for hotplug and transfers run only while someone handles events; this thread does
    // so while the test thread waits on the atomics. The 50 ms limit bounds how long it takes to
    // notice `done`.
    std::thread events([&] {
        while (!done) {
            timeval tv{0, 50000};
            libusb_handle_events_timeout(context, &tv);
        }
    });
    auto& camera = bus->plug({});
    EXPECT_TRUE(Emulated_camera::wait_until([&] { return counts[0] >= 1; }));
    handle = open_only(camera);
    ASSERT_NE(handle, nullptr);
    unsigned char buffer[16384];
    std::atomic<int> status{-1};
    libusb_transfer* t = libusb_alloc_transfer(0);
    // Time-out 0 means the request never expires, so the removal is what completes it.
    libusb_fill_bulk_transfer(
        t, handle, 0x83, buffer, sizeof buffer,
        [](libusb_transfer* x) { *static_cast<std::atomic<int>*>(x->user_data) = x->status; }, &status, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera.pending_requests(0x83) == 1; }));
    bus->unplug(camera);
    EXPECT_TRUE(Emulated_camera::wait_until([&] { return counts[1] == 1; }));
    EXPECT_TRUE(Emulated_camera::wait_until([&] { return status == LIBUSB_TRANSFER_NO_DEVICE; }));
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_NE(libusb_claim_interface(handle, 0), 0);
    // The event thread must end before the transfer is freed and before TearDown closes the handle
    // and context it works with.
    done = true;
    events.join();
    libusb_free_transfer(t);
    libusb_hotplug_deregister_callback(context, cb);
}

TEST_F(Emulated_camera_test, OpenAndClaimFaults)
{
    auto& camera = bus->plug({});
    init();
    camera.set_open_fails(true);
    EXPECT_EQ(open_only(camera), nullptr);
    camera.set_open_fails(false);
    handle = open_only(camera);
    ASSERT_NE(handle, nullptr);
    camera.set_claim_busy(true);
    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_BUSY);
    camera.set_claim_busy(false);
    EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
}

// libusb polls the node for POLLOUT: it must be ready only while a completed
// request waits to be reaped, or libusb's event loop spins.
TEST_F(Emulated_camera_test, NodePollsReadyOnlyWhileACompletionWaits)
{
    auto& camera = bus->plug({});
    init();
    handle = open_only(camera);
    ASSERT_NE(handle, nullptr);
    // A second descriptor on the same node lets the test look at its poll state without handling
    // libusb events, which would reap the completion.
    int fd = open(camera.devnode().c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The zero time-out takes a snapshot and never waits.
    auto ready = [fd] {
        pollfd p{fd, POLLOUT, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
    };
    EXPECT_FALSE(ready());
    unsigned char buffer[64];
    int done = 0;
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(
        t, handle, 0x83, buffer, sizeof buffer, [](libusb_transfer* x) { *static_cast<int*>(x->user_data) = 1; }, &done, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    EXPECT_FALSE(ready()) << "pending, nothing to reap";
    // Needed first, since a chunk goes out only while the camera streams. The one sent next is a
    // bare 4-byte header without payload.
    camera.start_streaming();
    camera.emit_chunk({0x90, 0x90, 0, 0});
    EXPECT_TRUE(ready()) << "a completion waits";
    // Handling events reaps the completion and runs the callback that sets `done`, after which the
    // node must no longer be ready.
    while (!done)
        libusb_handle_events_completed(context, &done);
    EXPECT_FALSE(ready()) << "reaped";
    libusb_free_transfer(t);
    close(fd);
}

TEST_F(Emulated_camera_test, ArmStartsAFreeRunningStreamAndStopEndsIt)
{
    auto& camera = bus->plug({});
    camera.set_free_running(true, std::chrono::milliseconds(2));
    init();
    handle = open_only(camera);
    ASSERT_NE(handle, nullptr);
    Stream_reader reader;
    reader.resubmit = true;
    std::vector<std::vector<unsigned char>> buffers(4, std::vector<unsigned char>(16384));
    std::vector<libusb_transfer*> transfers;
    for (auto& b : buffers) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t, handle, 0x83, b.data(), 16384, on_chunk, &reader, 0);
        ASSERT_EQ(libusb_submit_transfer(t), 0);
        transfers.push_back(t);
    }
    EXPECT_FALSE(camera.streaming());
    // The synchronous transfers inside exchange() handle events too, so on_chunk may already run
    // during this call, on this thread.
    EXPECT_EQ(exchange("arm"), "ok");
    EXPECT_TRUE(camera.streaming());
    while (reader.chunks.size() < 10) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout(context, &tv);
    }
    EXPECT_EQ(exchange("stop"), "ok");
    EXPECT_FALSE(camera.streaming());
    // Must come before the cancelling: a transfer that completes with data while events are
    // handled below would otherwise be submitted again, and the count in flight might not reach 0.
    reader.resubmit = false;
    for (auto* t : transfers)
        libusb_cancel_transfer(t);
    // Cancelling only asks; each transfer has to be reaped before it may be freed at the end of
    // the test.
    while (camera.requests_in_flight() > 0) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout(context, &tv);
    }
    // One chunk per frame here; frame numbers count up without a gap while
    // the reader keeps up (at most two frames wait in the camera).
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < reader.chunks.size(); ++i) {
        const auto& c = reader.chunks[i];
        // 4 header bytes, 32 tag bytes and 64 x 8 pixels of 2 bytes make 1060, so a frame fits in
        // one chunk.
        ASSERT_EQ(c.size(), 4u + 32u + 64u * 8u * 2u);
        std::uint32_t frame = std::uint32_t(c[16] | c[17] << 8 | c[18] << 16 | c[19] << 24);
        if (i > 0) {
            // Checks only that the number grows; a skipped frame would pass, a repeated or
            // reordered one would not.
            EXPECT_GT(frame, previous);
        }
        previous = frame;
    }
    EXPECT_GE(camera.frames_emitted(), 10u);
    EXPECT_EQ(camera.requests_in_flight(), 0);
    for (auto* t : transfers)
        libusb_free_transfer(t);
}

}  // namespace
