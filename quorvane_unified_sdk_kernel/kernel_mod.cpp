// Loading and lookup, forwarded to the operating-system layer.
#include "kernel_functions.h"
#include "kernel_internal.h"

#include <cstdint>

void* load_module(const char* name) {
    KERNEL_TRACE("Loading module: %s", name);
    return load_module_lin(name);
}

int unload_module(void* module) {
    KERNEL_TRACE("Unloading module!");
    return unload_module_lin(module);
}

void* get_module_function(void* handle, const char* name) {
    // The text prints the handle with %x: pass an unsigned int made from it.
    KERNEL_TRACE("Getting module function: %s for module %x", name,
                 static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(handle)));
    return get_module_function_lin(handle, name);
}
