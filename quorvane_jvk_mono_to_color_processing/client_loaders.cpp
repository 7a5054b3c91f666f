// The client loaders that programs call: the camera SDK loader (the outside
// camera SDK library reached through the module kernel) and the loader of
// this library's own API. Nothing in the library calls them.
#include <dlfcn.h>
#include <qv_export.h>

#include "camera_sdk_functions.h"
#include "qv_mono_to_color_processing.h"

// One exported pointer per camera SDK entry point, named after it.
extern "C" {
// All entries share one generic pointer type, so the real signature is not recorded here and a
// caller has to supply it. The pointers stay null until qv_camera_sdk_dll_initialize succeeds, and
// are null again after a failure or a terminate.
#define QV_DEFINE_CAMERA_SDK_POINTER(name) QV_EXPORT qv_camera_sdk_function name = nullptr;
QV_CAMERA_SDK_FUNCTIONS(QV_DEFINE_CAMERA_SDK_POINTER)
#undef QV_DEFINE_CAMERA_SDK_POINTER

QV_EXPORT void* mono_to_color_processing_obj = nullptr;
// Filled by bind_own_api through dlsym; each field bears the name of the symbol it holds.
QV_EXPORT qv_mono_to_color_processing_function_table mono_to_color_processing_functions = {};
}

namespace {

// Camera SDK loader state.
void* kernel_library = nullptr;
// The first three pointers are exports of the kernel library found with dlsym. The load, unload
// and lookup pointers after them are obtained by asking kernel_get_function, so they can be bound
// only once it is.
void* (*kernel_get_function)(const char* name) = nullptr;
int (*kernel_module_initialize)() = nullptr;
int (*kernel_module_uninitialize)() = nullptr;
void* (*kernel_load_module)(const char* file_name) = nullptr;
int (*kernel_unload_module)(void* handle) = nullptr;
void* (*kernel_get_module_function)(void* handle, const char* symbol) = nullptr;
void* camera_sdk_library = nullptr;
// The kernel's count was raised (whatever its initialize returned) and is
// owed one uninitialize.
bool kernel_initialized = false;

// Writes the slot only when the symbol is found, so a failed lookup leaves its earlier value. The
// slot's type is taken on trust from the caller, as dlsym returns an untyped address.
template <class F>
bool bind(void* library, const char* name, F& slot) {
    void* address = dlsym(library, name);
    if (!address) {
        return false;
    }
    slot = reinterpret_cast<F>(address);
    return true;
}

// Same contract as bind, but the lookup goes through the kernel. kernel_get_function must already
// be bound, since it is called without a test.
template <class F>
bool bind_kernel_entry(const char* name, F& slot) {
    void* address = kernel_get_function(name);
    if (!address) {
        return false;
    }
    slot = reinterpret_cast<F>(address);
    return true;
}

void clear_camera_sdk_function_pointers() {
#define QV_CLEAR_CAMERA_SDK_POINTER(name) name = nullptr;
    QV_CAMERA_SDK_FUNCTIONS(QV_CLEAR_CAMERA_SDK_POINTER)
#undef QV_CLEAR_CAMERA_SDK_POINTER
}

void clear_kernel_pointers() {
    kernel_get_function = nullptr;
    kernel_module_initialize = nullptr;
    kernel_module_uninitialize = nullptr;
    kernel_load_module = nullptr;
    kernel_unload_module = nullptr;
    kernel_get_module_function = nullptr;
}

// Releases whatever the binding reached, in reverse order: the camera SDK
// library through the kernel, the kernel's initialization, the kernel.
void release_camera_sdk_binding() {
    // Cleared before the library is unloaded, so that none of the exported pointers is left aimed
    // at code that is gone.
    clear_camera_sdk_function_pointers();
    // Each step tests what it is about to release, because a failed initialize can arrive here
    // with any prefix of the steps done, and terminate may run with nothing bound at all.
    if (camera_sdk_library && kernel_unload_module) {
        kernel_unload_module(camera_sdk_library);
    }
    camera_sdk_library = nullptr;
    // Has to precede dlclose: the function being called lives in the kernel library.
    if (kernel_initialized && kernel_module_uninitialize) {
        kernel_module_uninitialize();
    }
    kernel_initialized = false;
    if (kernel_library) {
        dlclose(kernel_library);
        kernel_library = nullptr;
    }
    // Last, because the unload and uninitialize calls above still go through these pointers.
    clear_kernel_pointers();
}

// Rolls back and yields the failure code in one call, so every failing step of the initialize can
// simply return it.
int camera_sdk_dll_initialize_failed() {
    release_camera_sdk_binding();
    return 1;
}

// Returns false at the first missing name and leaves the pointers bound so far in place; the
// caller's rollback clears them. Needs both camera_sdk_library and kernel_get_module_function to
// be set.
bool bind_camera_sdk_functions() {
#define QV_BIND_CAMERA_SDK_POINTER(name)                                                                    \
    name = reinterpret_cast<qv_camera_sdk_function>(kernel_get_module_function(camera_sdk_library, #name)); \
    if (!name) {                                                                                            \
        return false;                                                                                       \
    }
    QV_CAMERA_SDK_FUNCTIONS(QV_BIND_CAMERA_SDK_POINTER)
#undef QV_BIND_CAMERA_SDK_POINTER
    return true;
}

// Own-API loader state.
int (*own_module_initialize)() = nullptr;
int (*own_module_terminate)() = nullptr;
bool own_api_bound = false;

// Resets only the function pointers. The library handle and own_api_bound are left to the callers,
// which close the handle first.
void clear_own_api_pointers() {
    mono_to_color_processing_functions = {};
    own_module_initialize = nullptr;
    own_module_terminate = nullptr;
}

// The && chain stops at the first missing symbol, so a false result can leave the table partly
// filled until the caller clears it. A true result guarantees that the module's initialize and
// terminate are both bound and can be called without a test.
bool bind_own_api(void* library) {
    auto& t = mono_to_color_processing_functions;
#define QV_BIND_OWN(name) bind(library, #name, t.name)
    return bind(library, "qv_mono_to_color_processing_module_initialize", own_module_initialize) &&
           QV_BIND_OWN(qv_mono_to_color_create_mono_to_color_processor) &&
           QV_BIND_OWN(qv_mono_to_color_get_color_space) && QV_BIND_OWN(qv_mono_to_color_set_color_space) &&
           QV_BIND_OWN(qv_mono_to_color_get_output_format) && QV_BIND_OWN(qv_mono_to_color_set_output_format) &&
           QV_BIND_OWN(qv_mono_to_color_get_red_gain) && QV_BIND_OWN(qv_mono_to_color_set_red_gain) &&
           QV_BIND_OWN(qv_mono_to_color_get_blue_gain) && QV_BIND_OWN(qv_mono_to_color_set_blue_gain) &&
           QV_BIND_OWN(qv_mono_to_color_get_green_gain) && QV_BIND_OWN(qv_mono_to_color_set_green_gain) &&
           QV_BIND_OWN(qv_mono_to_color_transform_to_48) && QV_BIND_OWN(qv_mono_to_color_transform_to_32) &&
           QV_BIND_OWN(qv_mono_to_color_transform_to_24) && QV_BIND_OWN(qv_mono_to_color_get_camera_sensor_type) &&
           QV_BIND_OWN(qv_mono_to_color_get_color_filter_array_phase) &&
           QV_BIND_OWN(qv_mono_to_color_get_color_correction_matrix) &&
           QV_BIND_OWN(qv_mono_to_color_get_default_white_balance_matrix) &&
           QV_BIND_OWN(qv_mono_to_color_get_bit_depth) &&
           QV_BIND_OWN(qv_mono_to_color_destroy_mono_to_color_processor) &&
           QV_BIND_OWN(qv_mono_to_color_get_last_error) &&
           bind(library, "qv_mono_to_color_processing_module_terminate", own_module_terminate);
#undef QV_BIND_OWN
}

}  // namespace

// Returns 0 when every entry point is bound, else 1 after undoing all that was done. The order is
// fixed by dependency: the kernel library gives its exports, the initialized kernel gives its
// module functions, and those load and search the camera SDK library.
QV_MONO_TO_COLOR_API int qv_camera_sdk_dll_initialize(void) {
    clear_camera_sdk_function_pointers();
    kernel_library = dlopen("libquorvane_unified_sdk_kernel.so", RTLD_LAZY);
    if (!kernel_library) {
        return camera_sdk_dll_initialize_failed();
    }
    if (!bind(kernel_library, "qv_get_function", kernel_get_function) ||
        !bind(kernel_library, "qv_module_initialize", kernel_module_initialize) ||
        !bind(kernel_library, "qv_module_uninitialize", kernel_module_uninitialize)) {
        return camera_sdk_dll_initialize_failed();
    }
    kernel_module_initialize();  // counted even when it fails: always paired
    // Set before the next step that can fail, so that the rollback pays back the count just
    // raised.
    kernel_initialized = true;
    if (!bind_kernel_entry("load_module", kernel_load_module) ||
        !bind_kernel_entry("unload_module", kernel_unload_module) ||
        !bind_kernel_entry("get_module_function", kernel_get_module_function)) {
        return camera_sdk_dll_initialize_failed();
    }
    camera_sdk_library = kernel_load_module("libquorvane_jvk_camera_sdk.so");
    // The handle is tested first, so no lookup is ever made on a null one.
    if (!camera_sdk_library || !bind_camera_sdk_functions()) {
        return camera_sdk_dll_initialize_failed();
    }
    return 0;
}

// Always returns 0, and may be called with nothing bound or a second time, since the release then
// finds nothing to undo.
QV_MONO_TO_COLOR_API int qv_camera_sdk_dll_terminate(void) {
    release_camera_sdk_binding();
    return 0;
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_processing_initialize(void) {
    // A call while the API is bound is refused with the same code as a failed load, and the
    // existing binding stays usable.
    if (own_api_bound) {
        return QV_MONO_TO_COLOR_ERROR_NOT_INITIALIZED;
    }
    clear_own_api_pointers();
    mono_to_color_processing_obj = dlopen("libquorvane_jvk_mono_to_color_processing.so", RTLD_LAZY);
    if (mono_to_color_processing_obj) {
        if (bind_own_api(mono_to_color_processing_obj)) {
            if (own_module_initialize() == 0) {
                own_api_bound = true;
                return QV_MONO_TO_COLOR_ERROR_NONE;
            }
            // A failed module initialize still holds its count (the logger
            // reference) and is undone only by a module terminate.
            own_module_terminate();
        }
        // Comes after the module's terminate, whose code is in this library. It gives back the one
        // reference that dlopen took.
        dlclose(mono_to_color_processing_obj);
        mono_to_color_processing_obj = nullptr;
    }
    own_api_bound = false;
    clear_own_api_pointers();
    return QV_MONO_TO_COLOR_ERROR_NOT_INITIALIZED;
}

// The terminate pointer is what tells a bound API from an unbound one. It is cleared below and
// after a failed initialize, so a second call, or one without a successful initialize, returns
// QV_MONO_TO_COLOR_ERROR_TERMINATE. The module's own result is not passed on.
QV_MONO_TO_COLOR_API int qv_mono_to_color_processing_terminate(void) {
    int result = QV_MONO_TO_COLOR_ERROR_TERMINATE;
    if (own_module_terminate) {
        own_module_terminate();
        result = QV_MONO_TO_COLOR_ERROR_NONE;
    }
    if (mono_to_color_processing_obj) {
        dlclose(mono_to_color_processing_obj);
        mono_to_color_processing_obj = nullptr;
    }
    clear_own_api_pointers();
    own_api_bound = false;
    return result;
}
