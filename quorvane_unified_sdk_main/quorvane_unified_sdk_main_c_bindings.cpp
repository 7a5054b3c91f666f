// The exports of the SDK main library and the state of the open SDK.
#include "quorvane_unified_sdk_main.h"

#include "Device_manager.h"

#include <qv_export.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

std::mutex device_lock;

namespace {

unsigned hex(const void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }

// At process exit the module libraries' own static objects are destroyed
// before this library's (they were loaded later), so this library's static
// clean-up must not call into them: what is still held then is let go of
// without being torn down. The real teardown of an SDK left open runs
// earlier, from the exit handler that qv_open_sdk registers.
template <typename T>
struct Exit_safe_owner {
    std::unique_ptr<T> object;
    ~Exit_safe_owner() { (void)object.release(); }
};

// Declared in this order so that, torn down together, the manager goes first.
Exit_safe_owner<kernel_obj> kernel;
Exit_safe_owner<Device_module_manager> device_module_manager_global_unique_ptr;

void tear_down() {
    // The devices and modules go first, while the manager and its pointer are
    // unchanged for threads that are still inside a module's call.
    if (Device_module_manager* manager = device_module_manager_global_unique_ptr.object.get()) {
        manager->Let_go();
    }
    device_module_manager_global_unique_ptr.object.reset();
    kernel.object.reset();
}

// Registered after every module of this open was loaded, so at exit it runs
// before their static clean-up, and at unload of this library it runs before
// the owners above are destroyed.
void tear_down_at_exit() { tear_down(); }

}  // namespace

extern "C" {

QV_EXPORT int qv_open_sdk(void) {
    auto fresh = std::make_unique<kernel_obj>("QUORVANE_UNIFIED_SDK_MAIN", "");
    // The manager of an earlier open points at the earlier kernel client, which
    // therefore lives until that manager has been destroyed.
    std::unique_ptr<kernel_obj> previous_kernel = std::move(kernel.object);
    kernel.object = std::move(fresh);
    if (kernel.object->kernel_module.failed) {
        kernel.object->log_error(__FILE_NAME__, __LINE__, __func__,
                                 "Failed to open the SDK because we failed to load the kernel module!");
        qv_close_sdk();
        return 3;
    }
    auto manager = std::make_unique<Device_module_manager>(kernel.object.get());
    manager->Discover_device_modules();
    std::unique_ptr<Device_module_manager> previous_manager =
        std::move(device_module_manager_global_unique_ptr.object);
    device_module_manager_global_unique_ptr.object = std::move(manager);
    previous_manager.reset();
    previous_kernel.reset();
    std::atexit(tear_down_at_exit);
    kernel.object->log_information(__FILE_NAME__, __LINE__, __func__, "Successfully opened the SDK!");
    return 0;
}

QV_EXPORT int qv_close_sdk(void) {
    if (!kernel.object) {
        return 0;
    }
    kernel.object->log_information(__FILE_NAME__, __LINE__, __func__, "About to close the SDK!");
    tear_down();
    return 0;
}

// While the SDK is closed there are no device modules: the lists are empty and
// no module is found; no handle is open then, so every non-null one is refused.

QV_EXPORT int qv_get_device_ids(char* buffer, int length) {
    if (Device_module_manager* manager = device_module_manager_global_unique_ptr.object.get()) {
        return manager->Get_device_ids_string(buffer, length);
    }
    if (buffer == nullptr) {
        return 16;
    }
    if (length <= 0) {
        return 8;
    }
    buffer[0] = '\0';
    return 0;
}

QV_EXPORT int qv_get_device_module_ids(char* buffer, int length) {
    if (Device_module_manager* manager = device_module_manager_global_unique_ptr.object.get()) {
        return manager->get_device_module_ids(buffer, length);
    }
    if (buffer == nullptr) {
        return 16;
    }
    if (length <= 0) {
        return 15;
    }
    buffer[0] = '\0';
    return 0;
}

QV_EXPORT int qv_open_device(char* module_name, char* device_id, void** handle) {
    if (handle == nullptr) {
        return 9;  // nowhere to put a handle: no module is asked to open anything
    }
    Device_module_manager* manager = device_module_manager_global_unique_ptr.object.get();
    *handle = manager != nullptr ? manager->open_device(module_name, device_id) : nullptr;
    if (*handle == nullptr) {
        return 9;
    }
    kernel.object->log_information(__FILE_NAME__, __LINE__, __func__, "Successfully opened device %x!",
                                   hex(*handle));
    return 0;
}

QV_EXPORT int qv_close_device(void* handle) {
    // With the SDK closed no handle is open; there is no line to log then.
    kernel_obj* k = kernel.object.get();
    if (k != nullptr) {
        k->log_trace(__FILE_NAME__, __LINE__, __func__, "Closing device for handle %x", hex(handle));
    }
    int result = Device_module_manager::close_device(k, handle);
    if (k != nullptr) {
        if (result != 0) {
            k->log_error(__FILE_NAME__, __LINE__, __func__, "Failed to close device %x!", hex(handle));
        } else {
            k->log_information(__FILE_NAME__, __LINE__, __func__, "Successfully closed device %x!", hex(handle));
        }
    }
    return result;
}

QV_EXPORT int qv_get_data(void* handle, const char* command, size_t command_size, void* data, size_t data_size,
                          char* response, size_t response_size, int non_blocking) {
    if (non_blocking != 0) {
        if (kernel_obj* k = kernel.object.get()) {
            k->log_error(__FILE_NAME__, __LINE__, __func__, "Currently, non-blocking calls are not supported.");
        }
        return 6;
    }
    return Device_module_manager::get_data(kernel.object.get(), handle, command, command_size, data, data_size,
                                           response, response_size);
}

QV_EXPORT int qv_set_data(void* handle, const char* command, size_t command_size, void* data, size_t data_size,
                          char* response, size_t response_size) {
    return Device_module_manager::set_data(kernel.object.get(), handle, command, command_size, data, data_size,
                                           response, response_size);
}

QV_EXPORT int qv_device_module_get_data(const char* module_name, const char* parameter, void* value, int size) {
    Device_module_manager* manager = device_module_manager_global_unique_ptr.object.get();
    return manager != nullptr ? manager->device_module_get_data(module_name, parameter, value, size) : 6;
}

QV_EXPORT int qv_device_module_set_data(const char* module_name, const char* parameter, void* value, int size) {
    Device_module_manager* manager = device_module_manager_global_unique_ptr.object.get();
    return manager != nullptr ? manager->device_module_set_data(module_name, parameter, value, size) : 7;
}

QV_EXPORT const char* qv_module_get_version(void) { return "0.0.0.0"; }

}  // extern "C"
