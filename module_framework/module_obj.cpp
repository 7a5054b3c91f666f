/*
 * Loads a module library and ties its initialize and uninitialize calls to the lifetime of one
 * object. The constructor opens both libraries, binds the entry points and then initializes. The
 * destructor undoes this in an order that keeps the module's code loaded until its last call.
 */
#include "module_obj.h"

#include "degenerate_function_generator.h"

#include <dlfcn.h>

module_obj::module_obj(const char* file_name)
    : failed(false), thread_library(nullptr), module_library(nullptr), initialize_called(false) {
    // Opened first and globally, so its symbols are there for libraries loaded afterwards.
    thread_library = dlopen("libpthread.so.0", RTLD_LAZY | RTLD_GLOBAL);
    module_library = dlopen(file_name, RTLD_LAZY);
    // Lookups work here because failed is still false, and initialize must be bound before it is
    // called below.
    bind_or_stub(initialize, map_module_function("qv_module_initialize"));
    bind_or_stub(uninitialize, map_module_function("qv_module_uninitialize"));
    bind_or_stub(get_function, map_module_function("qv_get_function"));
    bind_or_stub(get_attribute_value, map_module_function("qv_get_mod_attribute_value"));
    bind_or_stub(get_name, map_module_function("qv_module_get_name"));
    if (thread_library && module_library) {
        initialize_called = true;
        // A library without qv_module_initialize runs the stub, whose 0 counts as success.
        failed = initialize() != 0;
    } else {
        failed = true;
    }
}

module_obj::~module_obj() {
    // Without our initialize there is no count of ours in the module: an
    // uninitialize here would take another client's.
    if (initialize_called) {
        uninitialize();
    }
    if (thread_library) {
        dlclose(thread_library);
        thread_library = nullptr;
    }
    if (module_library) {
        dlclose(module_library);
    }
}

void* module_obj::map_module_function(const char* name) const {
    // Once failed is set, new lookups give null, but pointers bound earlier stay, so the
    // destructor can still call uninitialize.
    if (!module_library || failed) {
        return nullptr;
    }
    return dlsym(module_library, name);
}
