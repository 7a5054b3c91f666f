// A small logging shim over the kernel's logger services, exported by the
// camera device library for processes that bind the kernel themselves.
// Nothing in the SDK calls it; the module logs through its kernel client.
//
// The process supplies t_get_module_func (a named entry point of a loaded
// module, or null) and t_unload_module; without them the shim stays unbound
// and every t_log is silent. The globals carry no lock: initialize and
// uninitialize must not run while another thread calls t_log.
#pragma once

#include "qv_export.h"

QV_EXTERN_C void* (*kernel_get_logger)(const char* module_id, const char* group_id);
QV_EXTERN_C void* (*kernel_free_logger)(const char* module_id, const char* group_id);
QV_EXTERN_C void (*kernel_log_trace)(void* logger, const char* file, int line, const char* function,
                                     const char* text);
QV_EXTERN_C void* _logger;

// 1 when get_logger, free_logger and log_trace were bound through the
// module's qv_get_function (the logger may still be null), else 0.
QV_EXTERN_C int t_log_module_initialize(void* module, const char* module_id, const char* group_id);
// Frees the logger when bound and clears the three pointers; always 1.
QV_EXTERN_C int t_log_module_uninitialize(const char* module_id, const char* group_id);
// One trace line of at most 1023 characters.
QV_EXTERN_C void t_log(char* file, char* function, int line, char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Does nothing.
QV_EXTERN_C void log_func(char* format, ...);
