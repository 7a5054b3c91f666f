// The operating-system layer: the dynamic loader, the heap and the library
// directory.
#include "kernel_internal.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

const char* const SHARED_LIBRARY_DIRECTORY = "/usr/local/lib";

void* load_module_lin(const char* filename) {
    KERNEL_TRACE("called load_module_lin!");
    void* handle = dlopen(filename, RTLD_LAZY);
    if (!handle) {
        // The loader's text may hold '%': never use it as a format.
        const char* error = dlerror();
        KERNEL_ERROR("%s", error ? error : "");
    }
    return handle;
}

int unload_module_lin(void* handle) {
    KERNEL_TRACE("called unload_module_lin!");
    return dlclose(handle);
}

void* get_module_function_lin(void* handle, const char* symbol) {
    KERNEL_TRACE("called get_module_function_lin!");
    return dlsym(handle, symbol);
}

void* mem_alloc_lin(int size) {
    KERNEL_TRACE("called mem_alloc_lin!");
    return std::malloc(static_cast<size_t>(size));
}

void mem_free_lin(void* ptr) {
    KERNEL_TRACE("called mem_free_lin!");
    std::free(ptr);
}

bool get_shared_library_path_lin(char* path, int length) {
    KERNEL_TRACE("called get_shared_library_path_lin!");
    if (!path || length <= 0) {
        return false;
    }
    const size_t needed = std::strlen(SHARED_LIBRARY_DIRECTORY) + 1;
    const size_t room = static_cast<size_t>(length);
    if (room < needed) {
        // Too short for the whole text: a cut text, still terminated, and
        // failure.
        std::memcpy(path, SHARED_LIBRARY_DIRECTORY, room - 1);
        path[room - 1] = '\0';
        return false;
    }
    std::strncpy(path, SHARED_LIBRARY_DIRECTORY, room);
    return true;
}

bool is_shared_library_lin(const char* extension) { return std::strcmp(extension, "so") == 0; }
