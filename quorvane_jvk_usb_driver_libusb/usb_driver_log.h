// Logging of the USB driver module: every line goes through the module's
// kernel client with the unit's file name, the line and the function name.
// Without a kernel client (module not initialized) nothing is logged.
#pragma once

#include "kernel_obj.h"
#include "module_hooks.h"

#include <cstdint>

#define USB_LOG_TRACE(...)                                                        \
    do {                                                                          \
        if (kernel) kernel->log_trace(__FILE_NAME__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)
#define USB_LOG_INFORMATION(...)                                                  \
    do {                                                                          \
        if (kernel) kernel->log_information(__FILE_NAME__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)
#define USB_LOG_ERROR(...)                                                        \
    do {                                                                          \
        if (kernel) kernel->log_error(__FILE_NAME__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)

// Pointers appear in the log texts as "%x": the low 32 bits of the address,
// passed as the unsigned int that the conversion expects.
inline unsigned int log_pointer(const void* p)
{
    return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(p));
}
