// The SDK main library's directory of device modules: discovers the "DEVICE"
// modules through the kernel, lists them and their devices, and forwards
// device calls to the module that owns a device.
#pragma once

#include "device_module_functions.h"
#include "kernel_obj.h"
#include "module_obj.h"

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

// Serialises opening and closing of devices (the modules' create and destroy
// run under it); defined with the rest of the library state.
extern std::mutex device_lock;

// The library handle given to the kernel's get_shared_library_path.
extern "C" void* main_unified_sdk_dll_inst;

// One usable device module. Holds the module library open and initialized for
// its whole life; constructed in place and never copied or moved.
struct Device_module {
    using get_device_ids_fn = get_device_ids_t;
    using create_fn = create_t;
    using destroy_fn = destroy_t;
    using data_fn = get_data_t;
    using module_data_fn = get_module_data_t;

    Device_module(const char* file_name, kernel_obj* kernel, const char* name);
    Device_module(const Device_module&) = delete;
    Device_module& operator=(const Device_module&) = delete;

    // Null once Close_modules has uninitialized and closed it.
    std::unique_ptr<module_obj> module;
    get_device_ids_fn get_device_ids;
    create_fn create;
    destroy_fn destroy;
    data_fn get_data;
    data_fn set_data;
    module_data_fn get_module_data;
    module_data_fn set_module_data;
    kernel_obj* kernel;  // not owned
    std::string name;
};

// An open device. Applications hold not its address but its key in the
// table of open handles (as void*), so that a handle that is no longer open
// is recognised and refused.
struct Opened_device {
    void* device;           // what the module's create produced
    Device_module* module;  // the owning record
};

// The SDK's answer to a non-null handle that is not open (never given out,
// closed, or left over from an SDK that was closed).
constexpr int kInvalidHandle = 5;

class Device_module_manager {
public:
    explicit Device_module_manager(kernel_obj* kernel);
    ~Device_module_manager();
    Device_module_manager(const Device_module_manager&) = delete;
    Device_module_manager& operator=(const Device_module_manager&) = delete;

    void Discover_device_modules();
    // Lets go of everything this manager holds, in this order: closes every
    // handle it gave out that is still open, through its module's destroy,
    // once each; uninitializes and closes every module, in discovery order;
    // waits until the requests of those handles have left, after which the
    // handles answer kInvalidHandle. The records stay in place: a thread
    // still waiting inside a module read them on its way in, and the
    // module's teardown releases it and waits until it has left. Runs once;
    // the destructor calls it too.
    void Let_go();
    static void Process_module_callback(void* context, char* file_name);

    int Get_device_ids_string(char* buffer, int length);
    int get_device_module_ids(char* buffer, int length) const;

    // Looks a record up by module name (not by device id); null when absent.
    Device_module* Get_device_module_from_device_id(const char* name);

    // The new handle, or null.
    void* open_device(char* module_name, char* device_id);

    // These work on the handle and the table of open handles alone. A handle
    // that is not open gives kInvalidHandle and an error line through
    // `kernel` (when there is one) and reaches no module. No lock is held
    // while the module works on a request, so a close can end it; the close
    // returns once every request of its handle has returned.
    static int close_device(kernel_obj* kernel, void* handle);
    static int get_data(kernel_obj* kernel, void* handle, const char* command, size_t command_size, void* data,
                        size_t data_size, char* response, size_t response_size);
    static int set_data(kernel_obj* kernel, void* handle, const char* command, size_t command_size, void* data,
                        size_t data_size, char* response, size_t response_size);

    int device_module_get_data(const char* module_name, const char* parameter, void* value, int size);
    int device_module_set_data(const char* module_name, const char* parameter, void* value, int size);

private:
    void Close_modules();
    void Process_module(const char* file_name);

    kernel_obj* m_kernel;  // not owned
    std::list<Device_module> m_modules;
    std::string m_device_module_ids;
    bool m_module_failed = false;
};
