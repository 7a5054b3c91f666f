// The camera device module as the SDK main library uses it: loaded as a
// module client over the real kernel, the real USB driver module and the
// real libusb, against cameras on the emulated USB bus. Log lines are read
// back from the recording logger.
#pragma once

#include "emulated_camera.h"
#include "jvk_logger_test.h"
#include "module_obj.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kd_camera_test {

using namespace qv_emulated;
using namespace std::chrono_literals;

// Lets a test plug emulated cameras into a bus, load the module and call it through a table of
// function pointers looked up by name. load must run before any call through that table, because
// its entries are null until then. Handles that open gets are remembered, and teardown destroys
// those still open. The request helpers return a result code with the response text, and the log
// helpers search the recorded lines that carry this module id.
constexpr const char* module_id = "QUORVANE_JVK_KD_CAMERA_DEVICE";
constexpr int trace = 7;
constexpr int information = 5;
constexpr int error = 2;

// bind casts raw addresses to these pointer types, so the compiler cannot check a signature here
// against the module's own.
struct Camera_table {
    int (*get_device_ids)(char*, int);
    int (*create)(char*, void**);
    int (*destroy)(void*);
    int (*get_data)(void*, const char*, size_t, void*, size_t, char*, size_t);
    int (*set_data)(void*, const char*, size_t, void*, size_t, char*, size_t);
    int (*get_module_data)(const char*, void*, int);
    int (*set_module_data)(const char*, void*, int);
};

struct Log_line {
    int priority;
    std::string file;
    std::string function;
    std::string text;
};

inline std::vector<Log_line> module_log()
{
    std::vector<Log_line> lines;
    for (const auto& r : jvk_test_records())
        if (r.module_id == module_id)
            lines.push_back({r.priority, r.file, r.function, r.text});
    return lines;
}

// Both priority and whole text must match: the right text at another priority does not count.
inline bool logged(int priority, const std::string& text)
{
    for (const auto& l : module_log())
        if (l.priority == priority && l.text == text)
            return true;
    return false;
}

// The result points into the caller's vector, so keep that vector in a variable for as long as the
// line is used.
inline const Log_line* find_line(const std::vector<Log_line>& lines, const std::string& text)
{
    for (const auto& l : lines)
        if (l.text == text)
            return &l;
    return nullptr;
}

// Only the low 32 bits are kept, without prefix or leading zeros: 0x7f00000abc gives "abc".
inline std::string hex32(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%x", unsigned(reinterpret_cast<std::uintptr_t>(p)));
    return text;
}

inline Camera_options camera_at(int address, const std::string& id)
{
    Camera_options o;
    o.address = address;
    o.id = id;
    return o;
}

// The answer of one request: result code and response text.
struct Answer {
    int result;
    std::string text;
};

class Camera_module_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        jvk_test_clear();
        bus = std::make_unique<Emulated_usb_bus>();
    }

    void TearDown() override
    {
        // Handles are destroyed through the module's functions, so this comes before the module is
        // released; the bus goes last.
        close_all();
        module.reset();
        bus.reset();
    }

    // Loads and initializes the module; cameras plugged before this are
    // found by listing, later ones by hotplug.
    void load()
    {
        module = std::make_unique<module_obj>("libquorvane_jvk_kd_camera_device.so");
        ASSERT_FALSE(module->failed);
        bind(table.get_device_ids, "get_device_ids");
        bind(table.create, "create");
        bind(table.destroy, "destroy");
        bind(table.get_data, "get_data");
        bind(table.set_data, "set_data");
        bind(table.get_module_data, "get_module_data");
        bind(table.set_module_data, "set_module_data");
    }

    std::string device_ids(int size = 4096, int* result = nullptr)
    {
        // The text is read up to the NUL the module writes, so size must be at least 1.
        std::vector<char> text(std::size_t(size > 0 ? size : 1), '#');
        int r = table.get_device_ids(text.data(), size);
        if (result)
            *result = r;
        return std::string(text.data());
    }

    void* open(const std::string& id)
    {
        void* handle = nullptr;
        std::string copy = id;
        int r = table.create(copy.data(), &handle);
        EXPECT_EQ(r, 0) << "create " << id;
        // One entry for each successful open: a camera opened twice is listed twice, and close_all
        // then destroys it twice, matching its reference count.
        if (r == 0)
            opened.push_back(handle);
        return handle;
    }

    void close(void* handle)
    {
        for (auto it = opened.begin(); it != opened.end(); ++it)
            if (*it == handle) {
                // Removes a single entry, as other opens of the same handle still need their own
                // destroy.
                opened.erase(it);
                break;
            }
        EXPECT_EQ(table.destroy(handle), 0);
    }

    void close_all()
    {
        if (!module)
            return;
        for (void* h : opened)
            table.destroy(h);
        opened.clear();
    }

    Answer get(void* handle, const std::string& command, std::size_t response_size = 1024, void* data = nullptr,
               std::size_t data_size = 0)
    {
        // The extra byte takes a NUL after the call, so the text ends even if the module fills the
        // whole response. An untouched response shows as filler: size 4 gives "####".
        std::vector<char> response(response_size + 1, '#');
        int r = table.get_data(handle, command.c_str(), command.size() + 1, data, data_size, response.data(),
                               response_size);
        response[response_size] = '\0';
        return {r, response.data()};
    }

    Answer set(void* handle, const std::string& command, void* data = nullptr, std::size_t data_size = 0,
               std::size_t response_size = 1024)
    {
        std::vector<char> response(response_size + 1, '#');
        int r = table.set_data(handle, command.c_str(), command.size() + 1, data, data_size, response.data(),
                               response_size);
        response[response_size] = '\0';
        return {r, response.data()};
    }

    // The value travels as data with its NUL, so "5" is sent as 2 bytes, and no response buffer is
    // offered.
    int set_text(void* handle, const std::string& command, const std::string& value)
    {
        std::string v = value;
        return table.set_data(handle, command.c_str(), command.size() + 1, v.data(), v.size() + 1, nullptr, 0);
    }

    unsigned char* poll(void* handle)
    {
        // Starts as neither null nor a real address, so a poll that writes nothing differs from
        // one that answers null. The size 11 is the ten letters of the command plus its NUL.
        unsigned char* frame = reinterpret_cast<unsigned char*>(1);
        EXPECT_EQ(table.get_data(handle, "image_poll", 11, &frame, sizeof frame, nullptr, 0), 0);
        return frame;
    }

    std::size_t commands_named(const Emulated_camera& camera, const std::string& name)
    {
        std::size_t n = 0;
        for (const auto& c : camera.commands())
            if (c == name)
                ++n;
        return n;
    }

    // Declared before module, so that member destruction also releases the module first.
    std::unique_ptr<Emulated_usb_bus> bus;
    std::unique_ptr<module_obj> module;
    Camera_table table{};
    std::vector<void*> opened;

private:
    template <typename F>
    void bind(F& field, const char* name)
    {
        void* f = module->get_function(name);
        // A failure leaves only bind, and the field stays null.
        ASSERT_NE(f, nullptr) << name;
        field = reinterpret_cast<F>(f);
    }
};

// The pixels of the emulated camera's frame n as the slot holds them.
inline bool slot_holds_frame(const unsigned char* slot, const Emulated_camera& camera, std::uint32_t n,
                             std::size_t offset = 0)
{
    // offset counts bytes, and the slot must hold two bytes per pixel beyond it: 512 pixels need
    // 1024.
    auto pixels = camera.frame_pixels(n);
    return std::memcmp(slot + offset, pixels.data(), pixels.size() * 2) == 0;
}

}  // namespace kd_camera_test
