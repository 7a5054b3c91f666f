// The USB driver module's identity, function table and libusb layer:
// enumeration, port speed, event translation and hotplug, against the
// emulated camera bus through the real libusb.
#include "usb_driver_fixture.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace usb_driver_test {
namespace {

// Calls the driver's functions through the bound table or as raw exports, and checks results, log
// lines and device references against cameras plugged into the emulated bus. Most tests plug their
// cameras, call init, act, and then search the recorded log for exact lines. Devices handed out by
// get_devices carry a reference that the test returns with free_device, because TearDown fails on
// a libusb warning about one left over. The hotplug test also runs the event thread and waits for
// its callbacks. The last test opens a device handle through libusb itself and passes it to
// exports that the table does not list.
TEST_F(Usb_driver_test, IdentityAndFunctionTable)
{
    auto type = reinterpret_cast<const char* (*)()>(module->map_module_function("qv_module_get_type"));
    auto name = reinterpret_cast<const char* (*)()>(module->map_module_function("qv_module_get_name"));
    auto version = reinterpret_cast<const char* (*)()>(module->map_module_function("qv_module_get_version"));
    auto count = reinterpret_cast<unsigned (*)()>(module->map_module_function("qv_get_mod_functions"));
    auto fname = reinterpret_cast<const char* (*)(unsigned)>(module->map_module_function("qv_get_function_name"));
    auto proto = reinterpret_cast<const char* (*)(unsigned)>(module->map_module_function("qv_get_function_prototype"));
    auto desc = reinterpret_cast<const char* (*)(unsigned)>(module->map_module_function("qv_get_function_description"));
    auto attributes = reinterpret_cast<unsigned (*)()>(module->map_module_function("qv_get_num_mod_attributes"));
    // Checked together before the first call, since calling a null pointer would crash the test
    // program instead of failing the test.
    ASSERT_TRUE(type && name && version && count && fname && proto && desc && attributes);
    EXPECT_STREQ(type(), "DRIVER");
    EXPECT_STREQ(name(), "USB_DRIVER");
    EXPECT_STREQ(version(), "BUILD_VERSION");
    EXPECT_EQ(attributes(), 0u);

    struct Entry {
        const char* name;
        const char* prototype;
        const char* description;
    };
    // The row number is the index given to the name, prototype and description functions, so the
    // rows must keep the module's own order. Texts are compared character by character: a change
    // to one of the module's strings has to be repeated here.
    const Entry table[] = {
        {"init_libusb", "int init_libusb (void** context, int enable_libusb_debug);",
         "This function initializes libusb with a device type specific context (session)."},
        {"free_libusb", "void free_libusb (void* context);",
         "This function frees the device type specific libusb context (session)."},
        {"get_devices",
         "void get_devices (void* context, int vid, int pids[], int number_of_product_ids, void* enumeration_context);",
         "This function will a list of detected USB devices matching a VID and PID combination."},
        {"free_device", "void close_device (void* device_descriptor);",
         "This function will close the specified USB device."},
        {"ref_device", "void ref_device (void* device_descriptor);",
         "This function will increase the reference count of a USB device."},
        {"handle_events", "int handle_events (void* context);",
         "This function will handle pending IO events for the specified context."},
        {"get_usb_interface_object",
         "void* get_usb_interface_object (void* device_handle, unsigned char tx_endpoint, unsigned char rx_endpoint, "
         "unsigned char data_endpoint, int number_of_requests, void* data_acquisition_obj, void* "
         "data_acquisition_callback, int data_timeout_ms, void* uart_tx_obj, void* uart_tx_callback, unsigned char* "
         "uart_tx_data_buffer, void* uart_rx_obj, void* uart_rx_callback, unsigned char* uart_rx_data_buffer, int "
         "uart_timeout_ms, int data_buffer_size, int uart_buffer_size);",
         "This function will return a USB interface handle."},
        {"destroy_usb_interface_object", "int destroy_usb_interface_object (void* obj_handle);",
         "This function will destroy the specified USB interface object."},
        {"data_acquisition_callback", "int data_acquisition_callback (void* obj_handle, void* callback_function);",
         "This function will send the specified data block to the USB device."},
        {"send_data", "int send_data (void* obj_handle, int num_bytes, unsigned char* data);",
         "This function will send the specified data block to the USB device."},
        {"receive_data", "int receive_data (void* obj_handle, int num_bytes, unsigned char* data, int timeout);",
         "This function will receive data from a USB device."},
        {"start_data_acquisition", "void start_data_acquisition (void* obj_handle);",
         "This function will start data acquisition for the specified USB device."},
        {"stop_data_acquisition", "void stop_data_acquisition (void* obj_handle);",
         "This function will stop data acquisition for the specified USB device."},
        {"send_vendor_command",
         "int send_vendor_command (void* obj_handle, int dir, int req, int value, int index, unsigned char *buf, int "
         "len, int timeout_ms);",
         "This function will send a USB vendor specific command to the device."},
        {"register_connect_disconnect_callback",
         "int register_connect_disconnect_callback (void* context, int vid, int pid, void* cb_func, void* "
         "cb_func_context, void* handle);",
         "This function will allow a user to register a callback for device connect and disconnect events."},
        {"unregister_connect_disconnect_callback",
         "void deregister_connect_disconnect_callback (void* context, int handle);",
         "This function will allow a user to unregister a callback for device connect and disconnect events."},
        {"device_connect_disconnect_event_translator", "int device_connect_disconnect_event_translator (int event);",
         "This function translates the libusb specific connect disconnect event meaning to something less dependent "
         "on the libusb implementation."},
        {"get_usb_port_speed", "int get_usb_port_speed (void* device_descriptor);",
         "This function gets the USB port speed for the specified device."},
        {"set_data_request_size", "void set_data_request_size (void* obj_handle, int request_size_in_bytes);",
         "This function will set the request size (in bytes)."},
        {"disconnect_cleanup", "void disconnect_cleanup (void* obj_handle);",
         "This function will clean up the state of the usb interface object when a device disconnect occurs."},
        {"event_handler_active", "int event_handler_active (void* context);",
         "This function will determine whether or not the event handler thread is active."},
    };
    // Fatal on a mismatch, because the loop below uses the same 21 to index both the module's
    // table and the local one.
    ASSERT_EQ(count(), 21u);
    for (unsigned i = 0; i < 21; ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_STREQ(fname(i), table[i].name);
        EXPECT_STREQ(proto(i), table[i].prototype);
        EXPECT_STREQ(desc(i), table[i].description);
    }
    // Entry 9 carries send_data; the hotplug capability query is an export only.
    EXPECT_EQ(module->get_function("data_acquisition_callback"), module->get_function("send_data"));
    EXPECT_EQ(module->get_function("is_usb_connect_disconnect_supported"), nullptr);
    // map_module_function finds an export by its symbol name, while get_function, which returned
    // null for this same name above, finds table entries.
    auto supported = reinterpret_cast<int (*)()>(module->map_module_function("is_usb_connect_disconnect_supported"));
    ASSERT_NE(supported, nullptr);
    EXPECT_EQ(supported(), 1);
    EXPECT_TRUE(logged(trace, "Connect/disconnect support is 1"));
}

TEST_F(Usb_driver_test, InitWithDebugSetsTheDebugLogLevelAndTracesTheContext)
{
    // A second context apart from the fixture's. TearDown frees the member context alone, so this
    // one is freed by hand.
    void* quiet = nullptr;
    ASSERT_EQ(driver.init_libusb(&quiet, 0), 0);
    EXPECT_TRUE(logged(trace, "Initializing libusb with context " + hex32(quiet)));
    driver.free_libusb(quiet);

    // With debugging on, libusb's own debug lines reach a context log handler.
    init(1);
    std::atomic<int> debug_lines{0};
    // The log callback takes no user pointer and its lambda captures nothing, so the local counter
    // is reached through a static pointer.
    static std::atomic<int>* counter;
    counter = &debug_lines;
    // Replaces the handler that init installed, so libusb warnings are no longer collected in this
    // test from here on.
    libusb_set_log_cb(
        static_cast<libusb_context*>(context),
        [](libusb_context*, enum libusb_log_level level, const char*) {
            if (level == LIBUSB_LOG_LEVEL_DEBUG)
                ++*counter;
        },
        LIBUSB_LOG_CB_CONTEXT);
    // The bus has no cameras, so no device comes back that would need freeing; the call is made
    // for the debug lines libusb writes while listing.
    enumerate(jvk_kd_usb_vendor_id, {}, 0);
    EXPECT_GT(debug_lines.load(), 0);
    // The counter lives on this test's stack, and libusb can still log when TearDown frees the
    // context, so the handler has to go first.
    libusb_set_log_cb(static_cast<libusb_context*>(context), nullptr, LIBUSB_LOG_CB_CONTEXT);
}

// Which of five devices each query reports, and with which matched product ID.
TEST_F(Usb_driver_test, GetDevicesMatchesVendorAndProductList)
{
    const int vid = jvk_kd_usb_vendor_id;
    const int p0 = jvk_kd_usb_product_ids[0], p1 = jvk_kd_usb_product_ids[1], p2 = jvk_kd_usb_product_ids[2];
    // One device for each way of matching: addresses 2 and 3 have listed products, 4 has the right
    // vendor but a product no query lists, 5 has a listed product under another vendor, and 6 has
    // product 0.
    struct Device {
        int address;
        int vendor;
        int product;
    } devices[] = {
        {2, vid, p0}, {3, vid, p1}, {4, vid, 0x0D7F}, {5, 0x1D6C, p0}, {6, vid, 0},
    };
    for (const auto& d : devices) {
        Camera_options o;
        o.address = d.address;
        o.vendor_id = std::uint16_t(d.vendor);
        o.product_id = std::uint16_t(d.product);
        bus->plug(o);
    }
    init();

    // The count decides how much of the list is compared: "first product only" passes three IDs
    // with count 1, so address 2 is reported and 3 is not. Address 6, with product 0, is expected
    // in every row, even for an empty list or a negative count.
    struct Case {
        const char* what;
        std::vector<int> pids;
        int count;
        std::set<int> addresses;  // reported devices
    } cases[] = {
        {"all three products", {p0, p1, p2}, 3, {2, 3, 6}},
        {"first product only", {p0, p1, p2}, 1, {2, 6}},
        {"second product only", {p1}, 1, {3, 6}},
        {"product not in the list", {0x0D7E}, 1, {6}},
        {"empty list", {}, 0, {6}},
        {"negative count", {p0}, -1, {6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so that the lines found below come from this query and not from
        // an earlier one.
        jvk_test_clear();
        auto found = enumerate(vid, c.pids, c.count);
        std::set<int> addresses;
        for (void* d : found) {
            auto* dev = static_cast<libusb_device*>(d);
            int address = libusb_get_device_address(dev);
            addresses.insert(address);
            libusb_device_descriptor descriptor;
            ASSERT_EQ(libusb_get_device_descriptor(dev, &descriptor), 0);
            // The log line shows the matched product ID in hexadecimal without padding: address 3
            // gives "PID = d02" and address 6 gives "PID = 0".
            int matched = address == 6 ? 0 : descriptor.idProduct;
            char text[160];
            std::snprintf(text, sizeof text, "Found device with VID = %x and PID = %x and device descriptor = %s", vid,
                          matched, hex32(d).c_str());
            EXPECT_TRUE(logged(trace, text)) << text;
            // Each reported device holds a reference for the receiver; one kept here would show up
            // as a libusb warning when the context is freed.
            driver.free_device(d);
        }
        EXPECT_EQ(addresses, c.addresses);
        // The final count is of every listed device, matched or not.
        EXPECT_TRUE(logged(trace, "get_devices() found 5 devices"));
        EXPECT_TRUE(logged(trace, "calling get_devices with context " + hex32(context) + "!"));
    }

    // The per-device lines, in order, for one matched device.
    jvk_test_clear();
    auto found = enumerate(vid, {p1}, 1);
    // Two, because the query for p1 reports address 3 and also address 6 with its product 0.
    ASSERT_EQ(found.size(), 2u);
    std::vector<std::string> texts;
    for (const auto& l : driver_log())
        texts.push_back(l.text);
    // The length 38 is 14 for the prefix, 2 for the padded number and 22 for the vendor and
    // product tail. Five devices give the numbers 1 to 5, so the first of the two characters is a
    // space. The number itself is left open, since the list order is not fixed by the test.
    auto is_listing = [](const std::string& t, const char* tail) {
        // "get_devices - %2d vid:0x%04x pid:0x%04x": the number is the list position.
        return t.size() == 38 && t.compare(0, 14, "get_devices - ") == 0 && t[14] == ' ' && t[15] >= '1' &&
               t[15] <= '5' && t.compare(16, 22, tail) == 0;
    };
    // All five devices get a listing line, including the three that the query does not report.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind("get_devices - ", 0) == 0; }), 5);
    auto at = std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return is_listing(t, " vid:0xe5a1 pid:0x0d02"); });
    ASSERT_NE(at, texts.end());
    // Endpoint addresses are logged in hexadecimal without a prefix, so 82 stands for 0x82, an IN
    // endpoint, and 2 for the OUT endpoint 0x02.
    const char* expected[] = {
        "Number of configurations = 1", "Device class = 0", "Number of interfaces = 1",
        "Number of alternate settings = 1", "Number of endpoints = 3", "Endpoint 0 descriptor type = 5",
        "Endpoint 0 address = 2", "Endpoint attributes 2", "Endpoint 1 descriptor type = 5",
        "Endpoint 1 address = 82", "Endpoint attributes 2", "Endpoint 2 descriptor type = 5",
        "Endpoint 2 address = 83", "Endpoint attributes 2",
    };
    // Sixteen lines are needed from the listing line on: itself, the "Found device" line and the
    // 14 expected ones. Without this check at[2 + i] could read past the end.
    ASSERT_GE(texts.end() - at, 2 + std::ptrdiff_t(std::size(expected)));
    // Compared as a prefix, because the line goes on with the device pointer, which differs from
    // run to run.
    EXPECT_EQ(at[1].rfind("Found device with VID = e5a1 and PID = d02", 0), 0u) << at[1];
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(at[2 + i], expected[i]);
    for (void* d : found)
        driver.free_device(d);
    // Every unmatched device was released by get_devices and every matched
    // one here: libusb_exit in TearDown finds no device still referenced.
}

// A callee that gives the device back at once (as the camera module does
// with one it cannot identify): the device's lines were all written before
// it was handed over, so nothing reads it afterwards.
TEST_F(Usb_driver_test, DeviceIsTracedBeforeItIsHandedOver)
{
    bus->plug({});
    init();
    // The callback is a plain function pointer without captures, so everything it needs, the
    // driver table included, travels in this struct as the context.
    struct Seen {
        Driver_table* driver;
        int calls = 0;
        std::vector<std::string> texts;  // the driver's lines when the callee ran
    } seen{&driver, 0, {}};
    Enumeration_record record{[](void* c, void* d) {
                                  auto* s = static_cast<Seen*>(c);
                                  ++s->calls;
                                  // Copied while get_devices is still running; a line written
                                  // after the callback returns would be absent from this copy and
                                  // fail the checks below.
                                  for (const auto& l : driver_log())
                                      s->texts.push_back(l.text);
                                  // Gives up the reference inside the callback, so the driver can
                                  // no longer count on the device once the callback returns.
                                  s->driver->free_device(d);
                              },
                              &seen};
    int pid = jvk_kd_usb_product_ids[0];
    driver.get_devices(context, jvk_kd_usb_vendor_id, &pid, 1, &record);
    ASSERT_EQ(seen.calls, 1);
    auto has = [&](const std::string& prefix) {
        return std::any_of(seen.texts.begin(), seen.texts.end(),
                           [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("Found device with VID = "));
    EXPECT_TRUE(has("Device class = 0"));
    EXPECT_TRUE(has("Number of interfaces = 1"));
    EXPECT_TRUE(has("Endpoint 2 address = 83"));
}

TEST_F(Usb_driver_test, ALeakedDeviceReferenceIsSeenAtExit)
{
    // The check the enumeration test relies on can fail.
    bus->plug({});
    init();
    auto found = enumerate(jvk_kd_usb_vendor_id, {jvk_kd_usb_product_ids[0]}, 1);
    ASSERT_EQ(found.size(), 1u);
    // Takes a second reference on top of the one from get_devices. The single free_device below
    // leaves one, which is the leak that libusb should report.
    driver.ref_device(found[0]);
    EXPECT_TRUE(logged(trace, "increasing reference count for device descriptor " + hex32(found[0])));
    driver.free_device(found[0]);
    EXPECT_TRUE(logged(trace, "unreferencing device descriptor " + hex32(found[0])));
    // Freed here and not in TearDown, so that the warnings can be examined in the test; context is
    // then nulled to keep TearDown from freeing it again.
    driver.free_libusb(context);
    context = nullptr;
    // Taking the warnings also empties the list, so TearDown does not report this intended leak as
    // a failure.
    EXPECT_FALSE(take_libusb_warnings().empty()) << "one reference is still held";
    // Drops the remaining reference through libusb directly, now that the context is gone.
    libusb_unref_device(static_cast<libusb_device*>(found[0]));
}

TEST_F(Usb_driver_test, GetDevicesOnAnEmptyBusReportsNothing)
{
    init();
    int calls = 0;
    Enumeration_record record{[](void* c, void*) { ++*static_cast<int*>(c); }, &calls};
    driver.get_devices(context, jvk_kd_usb_vendor_id, nullptr, 0, &record);
    EXPECT_EQ(calls, 0);
    // The summary line seen in the enumeration test is not written when the list is empty.
    EXPECT_FALSE(logged(trace, "get_devices() found 0 devices"));
    // The empty list itself is freed: the sanitizer build's leak check sees it.
}

TEST_F(Usb_driver_test, PortSpeedTable)
{
    struct Case {
        Usb_speed speed;
        int expected;
    } cases[] = {
        {Usb_speed::low, 10}, {Usb_speed::full, 11}, {Usb_speed::high, 20}, {Usb_speed::super, 30},
        {Usb_speed::super_plus, 0},
    };
    // Addresses run from 2 in the order of the rows, so address minus 2 finds the row again
    // whatever order the devices are listed in: address 4 is row 2, high speed, expecting 20.
    int address = 2;
    for (const auto& c : cases) {
        Camera_options o;
        o.address = address++;
        o.speed = c.speed;
        bus->plug(o);
    }
    init();
    // The cameras keep their default IDs and differ in address and speed, so one query returns all
    // of them.
    auto found = enumerate(jvk_kd_usb_vendor_id, {jvk_kd_usb_product_ids[0]}, 1);
    ASSERT_EQ(found.size(), std::size(cases));
    for (void* d : found) {
        int a = libusb_get_device_address(static_cast<libusb_device*>(d));
        const auto& c = cases[a - 2];
        EXPECT_EQ(driver.get_usb_port_speed(d), c.expected) << sysfs_speed_text(c.speed);
        driver.free_device(d);
    }
}

TEST_F(Usb_driver_test, EventTranslator)
{
    // libusb reports an arrival as 1 and a departure as 2, which become 0 and 1. Other values give
    // -1, including 3, where both event bits are set.
    struct Case {
        int event;
        int expected;
    } cases[] = {{1, 0}, {2, 1}, {0, -1}, {3, -1}, {-1, -1}, {4, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(driver.device_connect_disconnect_event_translator(c.event), c.expected) << c.event;
}

// Collects hotplug events on the event thread while the test thread reads them, so each access to
// events takes the mutex.
struct Hotplug_log {
    std::mutex mutex;
    struct Event {
        int event;
        int address;
        std::thread::id thread;
    };
    std::vector<Event> events;

    static int callback(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user)
    {
        auto* self = static_cast<Hotplug_log*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.push_back({int(event), libusb_get_device_address(device), std::this_thread::get_id()});
        // Zero keeps the registration alive; libusb removes a hotplug callback that returns 1, and
        // the departure would then be missed.
        return 0;
    }
    int count(int event, int address)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return int(std::count_if(events.begin(), events.end(),
                                 [&](const Event& e) { return e.event == event && e.address == address; }));
    }
    // Returns a copy, so the caller can go through the events without holding the lock.
    std::vector<Event> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

TEST_F(Usb_driver_test, HotplugReachesTheCallbackOnTheEventThread)
{
    Camera_options before;
    before.address = 2;
    // Plugged in before registration, to show that devices already present are not announced to a
    // new callback.
    bus->plug(before);
    init();
    Hotplug_log log;
    int handle = -1;
    int status = driver.register_connect_disconnect_callback(
        context, jvk_kd_usb_vendor_id, jvk_kd_usb_product_ids[0], reinterpret_cast<void*>(&Hotplug_log::callback),
        &log, &handle);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(logged(trace, "called register USB connect/disconnect with status = 0, handle = " +
                                  std::to_string(handle)));
    start_events();

    Camera_options arriving;
    arriving.address = 3;
    auto& camera = bus->plug(arriving);
    Camera_options other_product;
    other_product.address = 4;
    other_product.product_id = std::uint16_t(jvk_kd_usb_product_ids[1]);
    auto& other = bus->plug(other_product);
    // At least one arrival is enough here, while the departure below must be seen exactly once.
    // Waiting also makes sure the arrival is recorded before the camera is unplugged.
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return log.count(1, 3) >= 1; }));
    bus->unplug(camera);
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return log.count(2, 3) == 1; }));
    bus->unplug(other);

    // Deregistered: a further arrival is not reported.
    driver.unregister_connect_disconnect_callback(context, handle);
    Camera_options late;
    late.address = 5;
    bus->plug(late);
    // Nothing signals that an event did not happen, so the test gives a wrong report of address 5
    // time to arrive; the loop below would then fail on it.
    std::this_thread::sleep_for(200ms);

    for (const auto& e : log.all()) {
        EXPECT_EQ(e.thread, event_thread_id) << "event " << e.event;
        EXPECT_EQ(e.address, 3) << "only the arriving device of the registered product";
    }
    EXPECT_EQ(log.count(1, 2), 0) << "a device present before registration is not reported";
    // The waits above leave at least two events in the log. The first must be the arrival, 1
    // translated to 0, and the last the departure, 2 translated to 1.
    EXPECT_EQ(driver.device_connect_disconnect_event_translator(log.all().front().event), 0);
    EXPECT_EQ(driver.device_connect_disconnect_event_translator(log.all().back().event), 1);
}

// The exports outside the table work on a handle the caller opened.
TEST_F(Usb_driver_test, ExportsOutsideTheTable)
{
    auto acquire = reinterpret_cast<bool (*)(libusb_device_handle*)>(module->map_module_function("jvk_usb_acquire_interface"));
    auto release = reinterpret_cast<bool (*)(libusb_device_handle*)>(module->map_module_function("jvk_usb_release_interface"));
    auto bulk = reinterpret_cast<int (*)(libusb_device_handle*, unsigned char, unsigned char*, int, int)>(
        module->map_module_function("jvk_bulk_transfer_data"));
    auto vendor = reinterpret_cast<bool (*)(libusb_device_handle*, int, int, int, int, int, unsigned char*, int, int)>(
        module->map_module_function("jvk_usb_send_vendor_cmd"));
    ASSERT_TRUE(acquire && release && bulk && vendor);
    auto& camera = bus->plug({});
    init();
    // Opened through libusb and not the driver, so this test has to close the handle itself before
    // TearDown frees the context.
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(static_cast<libusb_context*>(context),
                                                                   jvk_kd_usb_vendor_id, jvk_kd_usb_product_ids[0]);
    ASSERT_NE(handle, nullptr);

    camera.set_claim_busy(true);
    // The refused claim returns false and logs libusb's busy code, -6. It is not counted by the
    // camera, so the counter checked below stands at 1 after the second try.
    EXPECT_FALSE(acquire(handle));
    EXPECT_TRUE(logged(error, "Failed to claim interface 0! error code = -6"));
    camera.set_claim_busy(false);
    EXPECT_TRUE(acquire(handle));
    EXPECT_EQ(camera.counters().claims, 1);

    unsigned char command[1024] = "image_height";
    // Sends the full 1024 bytes, with zeros after the text, to OUT endpoint 0x02; the reply is
    // then read from IN endpoint 0x82.
    EXPECT_EQ(bulk(handle, 0x02, command, 1024, 1000), 1024);
    unsigned char reply[1024] = {};
    jvk_test_clear();
    // A short transfer is not an error: the function returns the bytes that arrived, here '8' and
    // its NUL, and logs the difference from the 1024 asked for.
    EXPECT_EQ(bulk(handle, 0x82, reply, 1024, 1000), 2) << "the reply text and its NUL";
    EXPECT_STREQ(reinterpret_cast<char*>(reply), "8");
    EXPECT_TRUE(logged(information, "bytes to transfer 1024 != bytes actually transferred 2!"));
    camera.set_command_fault(Fault::stall);
    // A stalled endpoint makes libusb return -9, its pipe error; the function logs that code and
    // returns 0 bytes, not the negative code.
    EXPECT_EQ(bulk(handle, 0x02, command, 1024, 1000), 0);
    EXPECT_TRUE(logged(error, "Synchronous bulk transfer failed with error code -9!"));

    // Recipient and direction are the caller's here: device (0), host to device.
    unsigned char data[2] = {1, 2};
    // The request field of a USB setup packet is one byte, so 0x133 arrives as 0x33. Type 0x40 is
    // the vendor type, with zero bits for the device as recipient and for host to device.
    EXPECT_TRUE(vendor(handle, 0, 0, 0x133, 5, 6, data, 2, 500));
    auto request = camera.vendor_requests().back();
    EXPECT_EQ(request.request_type, 0x40);
    EXPECT_EQ(request.request, 0x33);

    EXPECT_TRUE(release(handle));
    EXPECT_EQ(camera.counters().releases, 1);
    ignore_libusb_warnings();
    bus->unplug(camera);
    // The device is gone, so the release fails and is logged, but the handle stays open and still
    // has to be closed.
    EXPECT_FALSE(release(handle));
    EXPECT_TRUE(logged(error, "Failed to release interface 0!"));
    libusb_close(handle);
    // Closing a handle to an unplugged device can make libusb warn; those warnings are cleared so
    // that TearDown does not count them.
    ignore_libusb_warnings();
}

}  // namespace
}  // namespace usb_driver_test
