#include "kd_camera_log_shim.h"

#include <cstdarg>
#include <cstdio>

// Supplied by the process that uses the shim. Weak: the library loads (even
// with immediate binding) without them, and the shim then stays unbound.
extern "C" void* t_get_module_func(void* module, const char* name) __attribute__((weak));
extern "C" void t_unload_module(void* module) __attribute__((weak));

void* (*kernel_get_logger)(const char*, const char*) = nullptr;
void* (*kernel_free_logger)(const char*, const char*) = nullptr;
void (*kernel_log_trace)(void*, const char*, int, const char*, const char*) = nullptr;
void* _logger = nullptr;

int t_log_module_initialize(void* module, const char* module_id, const char* group_id)
{
    if (!t_get_module_func)
        return 0;
    auto get_function = reinterpret_cast<void* (*)(const char*)>(t_get_module_func(module, "qv_get_function"));
    if (!get_function)
        return 0;
    kernel_get_logger = reinterpret_cast<void* (*)(const char*, const char*)>(get_function("get_logger"));
    if (!kernel_get_logger) {
        kernel_free_logger = nullptr;
        kernel_log_trace = nullptr;
        return 0;
    }
    kernel_free_logger = reinterpret_cast<void* (*)(const char*, const char*)>(get_function("free_logger"));
    if (!kernel_free_logger) {
        kernel_get_logger = nullptr;
        kernel_log_trace = nullptr;
        return 0;
    }
    kernel_log_trace =
        reinterpret_cast<void (*)(void*, const char*, int, const char*, const char*)>(get_function("log_trace"));
    if (!kernel_log_trace) {
        if (t_unload_module)
            t_unload_module(module);
        kernel_get_logger = nullptr;
        kernel_free_logger = nullptr;
        return 0;
    }
    _logger = kernel_get_logger(module_id, group_id);
    return 1;
}

int t_log_module_uninitialize(const char* module_id, const char* group_id)
{
    if (kernel_free_logger)
        kernel_free_logger(module_id, group_id);
    kernel_get_logger = nullptr;
    kernel_free_logger = nullptr;
    kernel_log_trace = nullptr;
    return 1;
}

void t_log(char* file, char* function, int line, char* format, ...)
{
    if (!_logger || !kernel_log_trace || !format)
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    kernel_log_trace(_logger, file, line, function, text);
}

void log_func(char* /*format*/, ...)
{
}
