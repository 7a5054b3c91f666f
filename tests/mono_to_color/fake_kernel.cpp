// A stand-in for libquorvane_unified_sdk_kernel.so as the camera SDK loader
// uses it: the three protocol entry points and the three table entries,
// loading through the dynamic loader. Every call is reported to the test.
// FAKE_WITHOUT_ENTRY="name" leaves that table entry out.
#include <dlfcn.h>
#include <qv_export.h>

#include <cstring>

#include "fake_event.h"

namespace {

void* load_module(const char* file_name) {
    m2c_report("kernel", "load_module");
    return dlopen(file_name, RTLD_LAZY);
}

int unload_module(void* handle) {
    m2c_report("kernel", "unload_module");
    return dlclose(handle);
}

void* get_module_function(void* handle, const char* symbol) { return dlsym(handle, symbol); }

struct Entry {
    const char* name;
    void* function;
};
const Entry table[] = {
    {"load_module", reinterpret_cast<void*>(&load_module)},
    {"unload_module", reinterpret_cast<void*>(&unload_module)},
    {"get_module_function", reinterpret_cast<void*>(&get_module_function)},
};

}  // namespace

QV_EXTERN_C int qv_module_initialize() {
    m2c_report("kernel", "initialize");
    return 0;
}

QV_EXTERN_C int qv_module_uninitialize() {
    m2c_report("kernel", "uninitialize");
    return 0;
}

QV_EXTERN_C void* qv_get_function(const char* name) {
    for (const Entry& e : table) {
#ifdef FAKE_WITHOUT_ENTRY
        if (std::strcmp(e.name, FAKE_WITHOUT_ENTRY) == 0) {
            continue;
        }
#endif
        if (std::strcmp(e.name, name) == 0) {
            return e.function;
        }
    }
    return nullptr;
}

// Reports the library's unload, so a test can see the order of the last steps.
__attribute__((destructor)) static void report_unload() { m2c_report("kernel", "unloaded"); }
