// Logging of the device modules' shared USB code and the camera device
// module: every line goes through the module's kernel client with the
// unit's file name, the line and a function name. Without a kernel client
// (module not initialized) nothing is logged.
#pragma once

#include "kernel_obj.h"
#include "module_hooks.h"

#include <cstdint>

#define DEV_LOG_TRACE_AS(function, ...)                                               \
    do {                                                                              \
        if (kernel) kernel->log_trace(__FILE_NAME__, __LINE__, function, __VA_ARGS__); \
    } while (0)
#define DEV_LOG_INFORMATION_AS(function, ...)                                               \
    do {                                                                                    \
        if (kernel) kernel->log_information(__FILE_NAME__, __LINE__, function, __VA_ARGS__); \
    } while (0)
#define DEV_LOG_ERROR_AS(function, ...)                                               \
    do {                                                                              \
        if (kernel) kernel->log_error(__FILE_NAME__, __LINE__, function, __VA_ARGS__); \
    } while (0)
#define DEV_LOG_TRACE(...) DEV_LOG_TRACE_AS(__func__, __VA_ARGS__)
#define DEV_LOG_INFORMATION(...) DEV_LOG_INFORMATION_AS(__func__, __VA_ARGS__)
#define DEV_LOG_ERROR(...) DEV_LOG_ERROR_AS(__func__, __VA_ARGS__)

// Pointers appear in the log texts as "%x": the low 32 bits of the address.
inline unsigned int dev_log_pointer(const void* p)
{
    return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(p));
}
