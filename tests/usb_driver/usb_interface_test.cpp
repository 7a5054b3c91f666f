// The USB interface object through the driver's table: creation failures,
// the command transfers, the image-data requests and their resubmission,
// vendor requests, removal and destruction with transfers in flight.
#include "usb_driver_fixture.h"

#include <condition_variable>
#include <cstring>
#include <set>
#include <stdexcept>

namespace usb_driver_test {
namespace {

// The caller's side of the command transfers: one record per completion.
struct Uart_side {
    // Guards completions: the callback runs on the event thread while the test thread waits and
    // reads.
    std::mutex mutex;
    std::condition_variable changed;
    struct Completion {
        void* obj;
        bool error;
        std::thread::id thread;
    };
    std::vector<Completion> completions;

    // Static so that its address can be passed to the driver as a plain function pointer; the
    // object to record into comes back through data->obj.
    static void callback(USB_UART_callback_data* data)
    {
        auto* self = static_cast<Uart_side*>(data->obj);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->completions.push_back({data->obj, data->error, std::this_thread::get_id()});
        self->changed.notify_all();
    }
    // n is a running total, because completions is never cleared: the third command of a test
    // waits for 3, not 1. Completions that arrived before the call count too. Returns false if the
    // limit passes first.
    bool wait(std::size_t n, std::chrono::milliseconds limit = 3000ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return completions.size() >= n; });
    }
    // Needs at least one completion, as back() on an empty vector is undefined; callers assert a
    // wait first. Returns a copy, so it stays valid when the event thread appends.
    Completion last()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return completions.back();
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return completions.size();
    }
};

// The caller's side of the data requests. `resubmits_left` says for how many
// more completions the callee sets the resubmit flag (-1: always).
struct Data_side {
    std::mutex mutex;
    std::condition_variable changed;
    struct Completion {
        unsigned char* buffer;
        int actual_length;
        bool error;
        bool resubmit_asked;
        // A copy of what arrived, taken inside the callback, since a resubmitted request fills the
        // same buffer again.
        std::vector<unsigned char> bytes;
        std::thread::id thread;
    };
    std::vector<Completion> completions;
    int resubmits_left = -1;

    // Plays the callee that decides, completion by completion, whether a request goes back. It
    // records the answer it gave along with the data, all under one lock.
    static void callback(USB_data_callback_data* data)
    {
        auto* self = static_cast<Data_side*>(data->obj);
        std::lock_guard<std::mutex> lock(self->mutex);
        // Read before the flag is overwritten below, so the driver's initial value can still be
        // checked.
        bool was_false = !*data->resubmit;
        // With resubmits_left at 5, five completions ask and bring it to 0, and the sixth does not
        // ask. A value of -1 is never counted down, so it asks forever.
        bool ask = self->resubmits_left != 0;
        if (self->resubmits_left > 0)
            --self->resubmits_left;
        *data->resubmit = ask;
        Completion c{data->buffer, data->actual_length, data->error, ask, {}, std::this_thread::get_id()};
        if (data->actual_length > 0)
            c.bytes.assign(data->buffer, data->buffer + data->actual_length);
        self->completions.push_back(std::move(c));
        EXPECT_TRUE(was_false) << "the resubmit flag starts false";
        self->changed.notify_all();
    }
    bool wait(std::size_t n, std::chrono::milliseconds limit = 3000ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return completions.size() >= n; });
    }
    // Returns a snapshot, so a test can walk the records while more completions arrive.
    std::vector<Completion> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return completions;
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return completions.size();
    }
    // Takes the lock because the callback reads and counts down the same field on the event
    // thread. The new value applies from the next completion on, including those of requests
    // already in flight.
    void set_resubmits(int n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        resubmits_left = n;
    }
};

// Bytes rise by one from a start of n * 31, modulo 256: chunk 1 starts at 31, chunk 9 at 279 - 256
// = 23. As 31 is odd, the first 256 chunk numbers all start differently, so a swapped or repeated
// chunk shows up in a comparison.
std::vector<std::uint8_t> pattern_chunk(int n, std::size_t size = 16384)
{
    std::vector<std::uint8_t> c(size);
    for (std::size_t i = 0; i < size; ++i)
        c[i] = std::uint8_t(n * 31 + i);
    return c;
}

// The arguments of get_usb_interface_object that the tests vary; the rest
// are those of the camera device module.
struct Settings {
    int requests = 8;
    int data_timeout_ms = 5000;
    int uart_timeout_ms = 5000;
    int data_buffer_size = 16384;
};

// Ties the driver's interface object to the two recorders and the command buffers. Their addresses
// go to the driver at creation, so each object has to be destroyed before the fixture members go
// away.
class Usb_interface_test : public Usb_driver_test {
protected:

    // Commands go out on endpoint 0x02, replies come in on 0x82 and image data on 0x83; the set
    // top bit marks an IN endpoint. The tests use the same numbers to look up the camera's
    // counters. Both command directions share one callback function and are told apart by the
    // object pointer, &tx or &rx.
    void* create(void* device, const Settings& s)
    {
        return driver.get_usb_interface_object(device, 0x02, 0x82, 0x83, s.requests, &data,
                                               reinterpret_cast<void*>(&Data_side::callback), s.data_timeout_ms, &tx,
                                               reinterpret_cast<void*>(&Uart_side::callback), tx_buffer, &rx,
                                               reinterpret_cast<void*>(&Uart_side::callback), rx_buffer,
                                               s.uart_timeout_ms, s.data_buffer_size, 1024);
    }
    void* create(void* device) { return create(device, Settings{}); }

    // A camera, libusb, the event thread and an interface object on it.
    void* open_camera(const Settings& s = Settings{}, Camera_options o = {})
    {
        // The camera is plugged in before the driver is initialised and its device looked up. The
        // event thread runs before the object exists, so completions can be delivered from the
        // first transfer on.
        camera = &bus->plug(o);
        init();
        start_events();
        void* device = device_of(*camera);
        EXPECT_NE(device, nullptr);
        return create(device, s);
    }

    // Takes the pointer by reference and clears it, so a test cannot go on using the destroyed
    // object by accident.
    void destroy(void*& object)
    {
        EXPECT_EQ(driver.destroy_usb_interface_object(object), 0);
        object = nullptr;
    }

    void TearDown() override
    {
        release_held();
        Usb_driver_test::TearDown();
    }

    // Keeps the log order and drops other priorities, so a test can compare the exact sequence of
    // error texts.
    std::vector<std::string> errors()
    {
        std::vector<std::string> texts;
        for (const auto& l : driver_log())
            if (l.priority == error)
                texts.push_back(l.text);
        return texts;
    }

    Emulated_camera* camera = nullptr;
    Data_side data;
    Uart_side tx;
    Uart_side rx;
    unsigned char tx_buffer[1024] = {};
    unsigned char rx_buffer[1024] = {};
};

TEST_F(Usb_interface_test, CreationFailuresGiveNullWithTheirTexts)
{
    struct Case {
        const char* what;
        bool open_fails;
        bool busy;
        std::vector<std::string> errors;
        // The number of successful claims: the busy case expects 0 although a claim is attempted
        // there.
        int claims;
    } cases[] = {
        {"open fails", true, false,
         {"Failed to open USB device with error code -1.", "Failed to create a JvkUsbInterface object!"}, 0},
        {"interface busy", false, true,
         {"Failed to claim interface 0! error code = -6", "Failed to acquire USB interface!",
          "Failed to create a JvkUsbInterface object!"},
         0},
    };
    camera = &bus->plug({});
    init();
    void* device = device_of(*camera);
    ASSERT_NE(device, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an empty log, otherwise the error texts of the previous case would
        // be compared as well.
        jvk_test_clear();
        camera->set_open_fails(c.open_fails);
        camera->set_claim_busy(c.busy);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(create(device), nullptr);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms) << "destruction's pause runs here too";
        EXPECT_EQ(errors(), c.errors);
        EXPECT_EQ(camera->counters().claims, c.claims);
        // A handle that was opened is closed again.
        EXPECT_EQ(logged(trace, "Successfully closed a USB device!"), !c.open_fails);
    }
    ignore_libusb_warnings();  // libusb reports the failed open itself
    // Both faults are lifted on the same camera and device, so the creation below also shows that
    // the failed attempts left nothing behind that blocks a new one.
    camera->set_open_fails(false);
    camera->set_claim_busy(false);
    void* object = create(device);
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(logged(trace, "Successfully opened a USB device!"));
    EXPECT_EQ(camera->counters().claims, 1);
    destroy(object);
    EXPECT_EQ(camera->counters().releases, 1);
}

TEST_F(Usb_interface_test, NegativeDataBufferSizeThrowsBeforeOpening)
{
    camera = &bus->plug({});
    init();
    void* device = device_of(*camera);
    Settings s;
    s.data_buffer_size = -1;
    // The exception passes through the driver's function to the caller instead of becoming a null
    // result. The open count of 0 below shows that the size is rejected before the device is
    // touched.
    EXPECT_THROW(create(device, s), std::length_error);
    EXPECT_EQ(camera->counters().opens, 0);
}

TEST_F(Usb_interface_test, CommandBuffersGoOutAndComeBack)
{
    void* object = open_camera();
    ASSERT_NE(object, nullptr);
    struct Case {
        const char* command;
        const char* reply;
    } cases[] = {{"image_width", "64"}, {"id", "KD-0001"}, {"pixel_size", "2"}};
    // Completed rounds so far; each round adds one completion to tx and one to rx, so both waits
    // ask for n + 1.
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Without clearing, "id" would be followed by the tail of "image_width", and an old reply
        // could pass for a new one.
        std::memset(tx_buffer, 0, sizeof tx_buffer);
        std::memset(rx_buffer, 0, sizeof rx_buffer);
        std::strcpy(reinterpret_cast<char*>(tx_buffer), c.command);
        tx_buffer[1023] = 0x5A;  // the whole buffer goes out, not just the text
        ASSERT_EQ(driver.send_data(object), 0);
        // The send has to complete before the reply is requested and before tx_buffer is changed
        // for the next round.
        ASSERT_TRUE(tx.wait(n + 1));
        EXPECT_FALSE(tx.last().error);
        EXPECT_EQ(tx.last().obj, &tx);
        EXPECT_EQ(tx.last().thread, event_thread_id);
        ASSERT_EQ(driver.receive_data(object), 0);
        ASSERT_TRUE(rx.wait(n + 1));
        EXPECT_FALSE(rx.last().error);
        EXPECT_EQ(rx.last().obj, &rx);
        EXPECT_STREQ(reinterpret_cast<char*>(rx_buffer), c.reply);
        auto sent = camera->command_buffers().back();
        ASSERT_EQ(sent.size(), 1024u);
        // Compares all 1024 bytes, so the 0x5A in the last one has to arrive as well.
        EXPECT_EQ(std::memcmp(sent.data(), tx_buffer, 1024), 0);
        ++n;
    }
    EXPECT_EQ(camera->counters().commands, 3);
    destroy(object);
}

TEST_F(Usb_interface_test, CommandFaultsReachTheCallbacksAsErrors)
{
    Settings s;
    // Short enough that an unanswered receive ends well within the recorder's 3 s wait, yet longer
    // than the 100 ms delay of the late answer.
    s.uart_timeout_ms = 300;
    void* object = open_camera(s);
    ASSERT_NE(object, nullptr);
    struct Case {
        const char* what;
        Fault fault;
        std::chrono::milliseconds delay;
        // A stall already fails the send, so no receive is started and the rx_error of that row is
        // not looked at. With no answer the send itself succeeds and only the receive times out.
        bool tx_error;
        bool rx_error;
    } cases[] = {
        {"stall", Fault::stall, 0ms, true, true},
        {"no answer", Fault::no_answer, 0ms, false, true},
        {"late answer within the time-out", Fault::late_answer, 100ms, false, false},
        {"answer", Fault::none, 0ms, false, false},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        camera->set_command_fault(c.fault, c.delay);
        std::strcpy(reinterpret_cast<char*>(tx_buffer), "id");
        ASSERT_EQ(driver.send_data(object), 0);
        ASSERT_TRUE(tx.wait(n + 1));
        EXPECT_EQ(tx.last().error, c.tx_error);
        if (!c.tx_error) {
            ASSERT_EQ(driver.receive_data(object), 0);
            ASSERT_TRUE(rx.wait(rx.count() + 1));
            EXPECT_EQ(rx.last().error, c.rx_error);
        }
        ++n;
    }
    destroy(object);
}

TEST_F(Usb_interface_test, ASecondReceiveWhileOneIsInFlightFails)
{
    void* object = open_camera();
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(driver.receive_data(object), 0);
    // Makes sure the first receive has reached the camera, so the second call really meets a
    // transfer in flight.
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera->pending_requests(0x82) == 1; }));
    EXPECT_EQ(driver.receive_data(object), 13);
    // Still one submit: the refused call never got as far as the camera, and it produces no
    // completion of its own either.
    EXPECT_EQ(camera->counters().submits_per_endpoint[0x82], 1);
    destroy(object);  // cancels the pending receive
    EXPECT_EQ(rx.count(), 1u);
    EXPECT_TRUE(rx.last().error);
}

TEST_F(Usb_interface_test, DataRequestsAreResubmittedExactlyWhenTheCalleeAsks)
{
    void* object = open_camera();
    ASSERT_NE(object, nullptr);
    driver.set_data_request_size(object, 16384);
    // Eight requests plus five resubmissions allow 13 submits in all. Twelve chunks use up twelve
    // of them, which leaves exactly one request pending at the end.
    data.set_resubmits(5);
    driver.start_data_acquisition(object);
    // All eight requests have to be waiting before the first chunk is sent, so that the chunks
    // fill them in submission order.
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera->pending_requests(0x83) == 8; }));
    EXPECT_EQ(camera->counters().submits_per_endpoint[0x83], 8);
    EXPECT_EQ(camera->last_request_length(0x83), 16384);

    camera->start_streaming();
    for (int i = 0; i < 12; ++i)
        camera->emit_chunk(pattern_chunk(i));
    // 8 requests filled, 5 of them resubmitted, 4 of those filled again.
    ASSERT_TRUE(data.wait(12));
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera->chunks_queued() == 0; }));
    EXPECT_EQ(camera->counters().submits_per_endpoint[0x83], 13);
    EXPECT_EQ(camera->pending_requests(0x83), 1);
    auto all = data.all();
    ASSERT_EQ(all.size(), 12u);
    std::set<unsigned char*> buffers;
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(all[i].error);
        EXPECT_EQ(all[i].actual_length, 16384);
        EXPECT_EQ(all[i].bytes, pattern_chunk(int(i))) << "chunks in order, each in its request's own buffer";
        EXPECT_EQ(all[i].thread, event_thread_id);
        buffers.insert(all[i].buffer);
    }
    // Twelve completions but only eight different addresses: a resubmitted request keeps its
    // buffer.
    EXPECT_EQ(buffers.size(), 8u) << "the requests' own buffers, no copies";

    // Stop cancels the one still in flight; it is reported once, with an error.
    int discards = camera->counters().discards;
    driver.stop_data_acquisition(object);
    // The thirteenth completion is the cancelled request. The resubmit budget is used up by now,
    // so it is not sent again and the pending count drops to 0.
    ASSERT_TRUE(data.wait(13));
    EXPECT_TRUE(data.all().back().error);
    EXPECT_EQ(camera->counters().discards, discards + 1);
    EXPECT_EQ(camera->pending_requests(0x83), 0);
    // Stop while stopped does nothing.
    driver.stop_data_acquisition(object);
    EXPECT_EQ(camera->counters().discards, discards + 1);
    destroy(object);
}

TEST_F(Usb_interface_test, StartTwiceAndEmptyConfigurations)
{
    {
        void* object = open_camera();
        ASSERT_NE(object, nullptr);
        // Nothing asks for a resubmission, so the submit count stays at the eight of the first
        // start.
        data.set_resubmits(0);
        driver.start_data_acquisition(object);
        driver.start_data_acquisition(object);  // the second submissions are refused and ignored
        ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera->pending_requests(0x83) == 8; }));
        EXPECT_EQ(camera->counters().submits_per_endpoint[0x83], 8);
        ignore_libusb_warnings();
        destroy(object);
        EXPECT_EQ(camera->pending_requests(0x83), 0);
    }
    struct Case {
        const char* what;
        int requests;
        int buffer_size;
        int submits;
        // The expected length of the last request; -1 skips the check, as with no requests there
        // is none to measure.
        int length;
    } cases[] = {{"no requests", 0, 16384, 0, -1}, {"empty buffers", 8, 0, 8, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s;
        s.requests = c.requests;
        s.data_buffer_size = c.buffer_size;
        // The camera's counters run on across interface objects, so each case compares the
        // difference. The first block has already left eight submits here.
        int before = camera->counters().submits_per_endpoint[0x83];
        // Uses the device found by open_camera again; the camera stays plugged in and only the
        // interface object is new.
        void* object = create(held.back(), s);
        ASSERT_NE(object, nullptr);
        driver.start_data_acquisition(object);
        ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera->pending_requests(0x83) == c.submits; }));
        EXPECT_EQ(camera->counters().submits_per_endpoint[0x83] - before, c.submits);
        if (c.length >= 0) {
            EXPECT_EQ(camera->last_request_length(0x83), c.length);
        }
        destroy(object);
    }
}

TEST_F(Usb_interface_test, RequestSizeStaysWithinTheBuffer)
{
    void* object = open_camera();
    ASSERT_NE(object, nullptr);
    data.set_resubmits(0);
    struct Case {
        int size;
        int length;
    } cases[] = {{1000, 1000}, {20000, 16384}, {-5, 0}, {16384, 16384}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        driver.set_data_request_size(object, c.size);
        std::size_t n = data.count();
        driver.start_data_acquisition(object);
        ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera->pending_requests(0x83) == 8; }));
        EXPECT_EQ(camera->last_request_length(0x83), c.length);
        driver.stop_data_acquisition(object);
        // Waits for all eight cancellations, so the next size is set and the next start made with
        // no request in flight.
        ASSERT_TRUE(data.wait(n + 8));
    }
    driver.set_data_request_size(nullptr, 100);  // null does nothing
    driver.disconnect_cleanup(nullptr);
    EXPECT_EQ(driver.destroy_usb_interface_object(nullptr), 0);
    destroy(object);
}

TEST_F(Usb_interface_test, VendorRequestsByResultClass)
{
    void* object = open_camera();
    ASSERT_NE(object, nullptr);
    struct Case {
        const char* what;
        // Nonzero reads from the device, zero writes to it.
        int dir;
        Fault fault;
        int actual;  // -1: the whole length
        int result;
        std::vector<std::string> errors;
        bool incomplete;
    } cases[] = {
        {"in, complete", 1, Fault::none, -1, 0, {}, false},
        {"out, complete", 0, Fault::none, -1, 0, {}, false},
        {"in, short", 1, Fault::none, 2, 0, {}, true},
        {"stall", 1, Fault::stall, -1, 13,
         {"USB vendor command failed! error code = -9", "Failed to send USB vendor specific command!"}, false},
        {"time-out", 0, Fault::no_answer, -1, 13,
         {"USB vendor command failed! error code = -7", "Failed to send USB vendor specific command!"}, false},
        {"other error counts as sent", 1, Fault::io_error, -1, 0, {}, true},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        jvk_test_clear();
        camera->set_vendor_answer(c.fault, {0xA1, 0xA2, 0xA3, 0xA4}, c.actual);
        unsigned char buffer[4] = {9, 8, 7, 6};
        // Request, value and index are wider than their fields in the setup packet and are cut to
        // the low bits: 0x1A5 becomes 0xA5, 0x12345 becomes 0x2345 and 0x10007 becomes 0x0007.
        EXPECT_EQ(driver.send_vendor_command(object, c.dir, 0x1A5, 0x12345, 0x10007, buffer, 4, 200), c.result);
        EXPECT_EQ(errors(), c.errors);
        EXPECT_EQ(logged(information, "Incomplete data transfer occurred!"), c.incomplete);
        auto requests = camera->vendor_requests();
        // Failed requests are recorded by the camera too, so the list grows by one in each case;
        // clearing the log does not empty it.
        ASSERT_EQ(requests.size(), n + 1);
        const auto& r = requests.back();
        // A vendor request to the interface is 0x41; the top bit, 0x80, is added for the direction
        // towards the host.
        EXPECT_EQ(r.request_type, c.dir ? 0xC1 : 0x41);
        EXPECT_EQ(r.request, 0xA5);
        EXPECT_EQ(r.value, 0x2345);
        EXPECT_EQ(r.index, 0x0007);
        EXPECT_EQ(r.length, 4);
        if (c.dir == 0) {
            EXPECT_EQ(r.data, (std::vector<std::uint8_t>{9, 8, 7, 6}));
        } else if (c.result == 0 && !c.incomplete) {
            EXPECT_EQ(buffer[3], 0xA4);
        }
        ++n;
    }
    destroy(object);
}

TEST_F(Usb_interface_test, AfterRemovalRequestsEndWithNoDeviceAndLaterCallsFail)
{
    void* object = open_camera();
    ASSERT_NE(object, nullptr);
    // With a callee that always asks, only the driver can keep the requests from going back to the
    // removed device.
    data.set_resubmits(-1);  // a callee that always asks
    driver.start_data_acquisition(object);
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera->pending_requests(0x83) == 8; }));
    ASSERT_EQ(driver.receive_data(object), 0);
    ignore_libusb_warnings();

    bus->unplug(*camera);
    ASSERT_TRUE(data.wait(8));
    ASSERT_TRUE(rx.wait(1));
    EXPECT_TRUE(rx.last().error);
    for (const auto& c : data.all())
        EXPECT_TRUE(c.error);
    driver.disconnect_cleanup(object);
    // Leaves time for a late resubmission to show up before the counts are checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(data.count(), 8u) << "a removed device's requests are not resubmitted";
    EXPECT_EQ(camera->counters().submits_per_endpoint[0x83], 8);

    driver.start_data_acquisition(object);  // submits nothing after the clean-up
    EXPECT_EQ(camera->counters().submits_per_endpoint[0x83], 8);
    EXPECT_EQ(driver.send_data(object), 13);
    unsigned char buffer[4];
    EXPECT_EQ(driver.send_vendor_command(object, 1, 1, 0, 0, buffer, 4, 200), 13);
    // -4 is libusb's "no device" error, reported here by the driver as the failure result 13.
    EXPECT_TRUE(logged(error, "USB vendor command failed! error code = -4"));
    driver.stop_data_acquisition(object);
    // Clears the errors provoked above, so the check for no errors covers destruction alone.
    jvk_test_clear();
    destroy(object);
    EXPECT_EQ(camera->counters().releases, 0) << "the removed device's interface is not released";
    EXPECT_TRUE(logged(trace, "Successfully closed a USB device!"));
    EXPECT_TRUE(errors().empty());
    ignore_libusb_warnings();
}

// Requests that end with a stall or an error stay down however often the
// callee asks; time-outs and cancellations go back when it asks.
TEST_F(Usb_interface_test, FailedRequestsAreNotResubmittedInALoop)
{
    struct Case {
        const char* what;
        Fault fault;
        bool stop;
        bool resubmitted;
    } cases[] = {
        {"stall", Fault::stall, false, false},
        {"error", Fault::io_error, false, false},
        {"time-out", Fault::none, false, true},
        {"cancelled", Fault::none, true, true},
    };
    Settings s;
    // Far below the 200 ms pause in the loop, so requests that time out and go back have time to
    // do so several times.
    s.data_timeout_ms = 50;
    void* object = open_camera(s);
    ASSERT_NE(object, nullptr);
    ignore_libusb_warnings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        camera->set_data_fault(c.fault);
        data.set_resubmits(-1);
        std::size_t n = data.count();
        int before = camera->counters().submits_per_endpoint[0x83];
        driver.start_data_acquisition(object);
        if (c.stop)
            driver.stop_data_acquisition(object);
        // The first eight completions are what the case is about; the pause after them gives any
        // resubmission time to be counted.
        ASSERT_TRUE(data.wait(n + 8));
        std::this_thread::sleep_for(200ms);
        int submits = camera->counters().submits_per_endpoint[0x83] - before;
        if (c.resubmitted) {
            EXPECT_GT(submits, 8);
        } else {
            EXPECT_EQ(submits, 8);
        }
        // Quiet again before the next case.
        data.set_resubmits(0);
        driver.stop_data_acquisition(object);
        ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera->requests_in_flight() == 0; }));
        std::this_thread::sleep_for(20ms);
    }
    destroy(object);
    // libusb's own time-out may race the test's stop for the same request
    // ("async cancel failed"): harmless here.
    ignore_libusb_warnings();
}

TEST_F(Usb_interface_test, DestroyingWithTransfersInFlightWaitsForEveryCompletion)
{
    void* object = open_camera();
    ASSERT_NE(object, nullptr);
    data.set_resubmits(-1);  // the callee would keep them going
    driver.start_data_acquisition(object);
    ASSERT_EQ(driver.receive_data(object), 0);
    // Set after the receive is queued: the send below completes but brings no reply, so the
    // receive stays in flight until destruction.
    camera->set_command_fault(Fault::no_answer);
    ASSERT_EQ(driver.send_data(object), 0);
    ASSERT_TRUE(tx.wait(1));
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera->pending_requests(0x83) == 8; }));
    camera->start_streaming();
    camera->emit_chunk(pattern_chunk(1));
    ASSERT_TRUE(data.wait(1));
    // Resubmitted from its completion: eight data requests and the receive in flight.
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera->pending_requests(0x83) == 8; }));
    ASSERT_EQ(camera->pending_requests(0x82), 1);

    destroy(object);
    // Every transfer completed (cancelled) before the memory went: libusb
    // saw no handle closed with transfers in flight, and nothing is pending.
    EXPECT_EQ(camera->requests_in_flight(), 0);
    EXPECT_EQ(rx.count(), 1u);
    EXPECT_TRUE(rx.last().error);
    std::size_t n = data.count();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(data.count(), n) << "no completion after destruction";
    // Eight data requests and one receive, each cancelled once. Although the callee still asks,
    // none goes back during destruction, or there would be more to cancel.
    EXPECT_EQ(camera->counters().discards, 9);
    EXPECT_TRUE(take_libusb_warnings().empty());
}

TEST_F(Usb_interface_test, DestroyingWithoutAnEventThreadStillFreesSafely)
{
    camera = &bus->plug({});
    // The event thread is deliberately not started. Submitting works without it, so the eight
    // requests still reach the camera, but no completion is delivered.
    init();
    void* device = device_of(*camera);
    void* object = create(device);
    ASSERT_NE(object, nullptr);
    driver.start_data_acquisition(object);
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera->pending_requests(0x83) == 8; }));
    // Nobody handles events: the wait runs out, closing drops the transfers
    // from libusb, and only then are they freed.
    destroy(object);
    EXPECT_EQ(data.count(), 0u);
    EXPECT_FALSE(take_libusb_warnings().empty()) << "libusb notes the handle closed with transfers pending";
    // Events handled now reach nothing of the destroyed object.
    timeval tv{0, 100000};
    libusb_handle_events_timeout(static_cast<libusb_context*>(context), &tv);
    EXPECT_EQ(data.count(), 0u);
}

}  // namespace
}  // namespace usb_driver_test
