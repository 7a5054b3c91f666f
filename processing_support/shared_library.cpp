/*
 * Wraps the dynamic loader, answering null handles itself.
 */
#include "shared_library.h"

#include <dlfcn.h>

#include <string>

void* load_shared_library(const char* base_name) {
    const std::string file_name = std::string("lib") + base_name + ".so";
    return dlopen(file_name.c_str(), RTLD_LAZY);
}

int unload_shared_library(void*& handle) {
    int result = 0;
    if (handle) {
        result = dlclose(handle);
    }
    // Cleared even if dlclose fails, so a repeated call returns 0.
    handle = nullptr;
    return result;
}

void* get_function_handle(void* handle, const char* name) {
    // glibc's dlsym would take null as RTLD_DEFAULT.
    if (!handle || !name) {
        return nullptr;
    }
    return dlsym(handle, name);
}
