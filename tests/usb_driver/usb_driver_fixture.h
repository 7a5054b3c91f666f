// The USB driver module as the camera device module uses it: loaded as a
// module client, its table functions bound by name, over a libusb context of
// its own against the emulated camera bus. Log lines are read back from the
// recording logger.
#pragma once

#include "emulated_camera.h"
#include "jvk_logger_test.h"
#include "module_obj.h"
#include "usb_callback_records.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usb_driver_test {

using namespace qv_emulated;
using namespace std::chrono_literals;

// Loads the driver module for each test, binds its table functions by name into typed pointers and
// runs them against an emulated bus. SetUp clears the log records, creates the bus, then loads and
// binds the module. A test calls init for its libusb context and, where it needs callbacks,
// start_events for a thread that loops in handle_events. Devices found by enumerate are returned
// through free_device, those kept by device_of through release_held. TearDown stops the thread,
// frees the context, drops module and bus, and reports every libusb warning still stored as a
// failure.
struct Driver_table {
    int (*init_libusb)(void**, int);
    void (*free_libusb)(void*);
    void (*get_devices)(void*, int, int*, int, void*);
    void (*free_device)(void*);
    void (*ref_device)(void*);
    int (*handle_events)(void*);
    void* (*get_usb_interface_object)(void*, unsigned char, unsigned char, unsigned char, int, void*, void*, int, void*,
                                      void*, unsigned char*, void*, void*, unsigned char*, int, int, int);
    int (*destroy_usb_interface_object)(void*);
    int (*data_acquisition_callback)(void*);
    int (*send_data)(void*);
    int (*receive_data)(void*);
    void (*start_data_acquisition)(void*);
    void (*stop_data_acquisition)(void*);
    int (*send_vendor_command)(void*, int, int, int, int, unsigned char*, int, int);
    int (*register_connect_disconnect_callback)(void*, int, int, void*, void*, void*);
    void (*unregister_connect_disconnect_callback)(void*, int);
    int (*device_connect_disconnect_event_translator)(int);
    int (*get_usb_port_speed)(void*);
    void (*set_data_request_size)(void*, int);
    void (*disconnect_cleanup)(void*);
    int (*event_handler_active)(void*);
};

// Passed to get_devices as a plain void*, so the field order is part of the contract: the function
// first, then the context it gets as its first argument.
struct Enumeration_record {
    void (*callback)(void* context, void* device_descriptor);
    void* context;
};

// One log line of the driver.
struct Log_line {
    int priority;
    std::string file;
    std::string function;
    std::string text;
};

inline std::vector<Log_line> driver_log()
{
    std::vector<Log_line> lines;
    for (const auto& r : jvk_test_records())
        if (r.module_id == "USB_DRIVER")
            lines.push_back({r.priority, r.file, r.function, r.text});
    return lines;
}

// Needs the full text and the priority to match, and searches everything recorded since the last
// jvk_test_clear, so clear first when an earlier call could have logged the same line.
inline bool logged(int priority, const std::string& text)
{
    for (const auto& l : driver_log())
        if (l.priority == priority && l.text == text)
            return true;
    return false;
}

constexpr int trace = 7;
constexpr int information = 5;
constexpr int error = 2;

// Keeps the low 32 bits and prints no leading zeros, to match the pointers in the driver's log
// lines: 0x7f0012345678 becomes "12345678".
inline std::string hex32(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%x", unsigned(reinterpret_cast<std::uintptr_t>(p)));
    return text;
}

class Usb_driver_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        jvk_test_clear();
        bus = std::make_unique<Emulated_usb_bus>();
        module = std::make_unique<module_obj>("libquorvane_jvk_usb_driver_libusb.so");
        // A fatal failure here skips bind and the test body, but TearDown still runs; context is
        // then null, so the unbound free_libusb is not called.
        ASSERT_FALSE(module->failed);
        bind();
    }

    void TearDown() override
    {
        // The event thread uses context, so it has to be joined before the context is freed.
        stop_events();
        if (context)
            driver.free_libusb(context);
        module.reset();
        bus.reset();
        {
            // Checked last, because libusb reports devices still referenced while free_libusb
            // runs.
            std::lock_guard<std::mutex> lock(libusb_log_mutex);
            for (const auto& line : libusb_warnings)
                ADD_FAILURE() << "libusb warned: " << line;
        }
    }

    // libusb context through the driver, with libusb's warnings and errors
    // captured: a leaked device reference shows there at libusb_exit.
    void init(int debug = 0)
    {
        ASSERT_EQ(driver.init_libusb(&context, debug), 0);
        ASSERT_NE(context, nullptr);
        // libusb's log callback carries no user pointer, so it finds the fixture through this
        // static, which must be set before the callback is installed.
        current = this;
        libusb_set_log_cb(static_cast<libusb_context*>(context), &Usb_driver_test::libusb_log, LIBUSB_LOG_CB_CONTEXT);
        if (!debug)
            libusb_set_option(static_cast<libusb_context*>(context), LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING);
    }

    // The system's USB event thread: handle_events in a loop.
    void start_events()
    {
        // Set before the thread starts; otherwise its loop could end at once.
        events_running = true;
        events = std::thread([this] {
            event_thread_id = std::this_thread::get_id();
            while (events_running)
                driver.handle_events(context);
        });
        ASSERT_TRUE(Emulated_camera::wait_until([this] { return driver.event_handler_active(context) != 0; }));
    }

    void stop_events()
    {
        if (!events.joinable())
            return;
        // Cleared before the interrupt, so that when a blocked handle_events returns, the loop
        // sees false and ends instead of blocking again.
        events_running = false;
        libusb_interrupt_event_handler(static_cast<libusb_context*>(context));
        events.join();
    }

    // The matching devices get_devices hands out.
    std::vector<void*> enumerate(int vid, std::vector<int> pids, int count)
    {
        std::vector<void*> found;
        Enumeration_record record{[](void* c, void* d) { static_cast<std::vector<void*>*>(c)->push_back(d); }, &found};
        // count is passed on unchecked against the size of pids, which lets a test give a shorter
        // or negative count; an empty list becomes a null pointer.
        driver.get_devices(context, vid, pids.empty() ? nullptr : pids.data(), count, &record);
        return found;
    }

    // Picks the device by bus number and address, since several cameras can share the same IDs.
    // The match keeps its reference in held until release_held; the others are freed at once.
    void* device_of(const Emulated_camera& camera)
    {
        for (void* d : enumerate(camera.options().vendor_id, {camera.options().product_id}, 1)) {
            auto* dev = static_cast<libusb_device*>(d);
            if (libusb_get_bus_number(dev) == camera.options().bus &&
                libusb_get_device_address(dev) == camera.options().address)
                held.push_back(d);
            else
                driver.free_device(d);
        }
        return held.empty() ? nullptr : held.back();
    }

    void release_held()
    {
        for (void* d : held)
            driver.free_device(d);
        held.clear();
    }

    // For tests that provoke warnings on purpose, which TearDown would otherwise report as
    // failures.
    void ignore_libusb_warnings()
    {
        std::lock_guard<std::mutex> lock(libusb_log_mutex);
        libusb_warnings.clear();
    }

    std::vector<std::string> take_libusb_warnings()
    {
        std::lock_guard<std::mutex> lock(libusb_log_mutex);
        auto w = std::move(libusb_warnings);
        libusb_warnings.clear();
        return w;
    }

    std::unique_ptr<Emulated_usb_bus> bus;
    std::unique_ptr<module_obj> module;
    Driver_table driver{};
    void* context = nullptr;
    std::vector<void*> held;
    std::thread events;
    std::atomic<bool> events_running{false};
    std::thread::id event_thread_id;

private:
    template <typename F>
    void bind_one(F& field, const char* name)
    {
        // A missing name ends this call alone: the field stays null and bind goes on, so one run
        // lists all the missing names.
        void* f = module->get_function(name);
        ASSERT_NE(f, nullptr) << name;
        field = reinterpret_cast<F>(f);
    }

    void bind()
    {
        bind_one(driver.init_libusb, "init_libusb");
        bind_one(driver.free_libusb, "free_libusb");
        bind_one(driver.get_devices, "get_devices");
        bind_one(driver.free_device, "free_device");
        bind_one(driver.ref_device, "ref_device");
        bind_one(driver.handle_events, "handle_events");
        bind_one(driver.get_usb_interface_object, "get_usb_interface_object");
        bind_one(driver.destroy_usb_interface_object, "destroy_usb_interface_object");
        bind_one(driver.data_acquisition_callback, "data_acquisition_callback");
        bind_one(driver.send_data, "send_data");
        bind_one(driver.receive_data, "receive_data");
        bind_one(driver.start_data_acquisition, "start_data_acquisition");
        bind_one(driver.stop_data_acquisition, "stop_data_acquisition");
        bind_one(driver.send_vendor_command, "send_vendor_command");
        bind_one(driver.register_connect_disconnect_callback, "register_connect_disconnect_callback");
        bind_one(driver.unregister_connect_disconnect_callback, "unregister_connect_disconnect_callback");
        bind_one(driver.device_connect_disconnect_event_translator, "device_connect_disconnect_event_translator");
        bind_one(driver.get_usb_port_speed, "get_usb_port_speed");
        bind_one(driver.set_data_request_size, "set_data_request_size");
        bind_one(driver.disconnect_cleanup, "disconnect_cleanup");
        bind_one(driver.event_handler_active, "event_handler_active");
    }

    static void LIBUSB_CALL libusb_log(libusb_context*, enum libusb_log_level level, const char* text)
    {
        // Lower levels are more severe, so errors (1) and warnings (2) are kept while info (3) and
        // debug (4) are dropped.
        if (level > LIBUSB_LOG_LEVEL_WARNING || !current)
            return;
        std::lock_guard<std::mutex> lock(current->libusb_log_mutex);
        current->libusb_warnings.push_back(text);
    }

    static inline Usb_driver_test* current = nullptr;
    // Guards libusb_warnings, which libusb may append to from the event thread while the test
    // thread reads it.
    std::mutex libusb_log_mutex;
    std::vector<std::string> libusb_warnings;
};

}  // namespace usb_driver_test
