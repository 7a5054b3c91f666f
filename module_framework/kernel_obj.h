// Client of the kernel library: every module but the kernel, and the SDK
// main library, hold exactly one. It opens "libquorvane_unified_sdk_kernel.so"
// as a module, binds the kernel's services by name (default stubs when the
// kernel or a name is absent), and keeps a logger from the kernel's registry
// under its own copies of the module id and group id.
//
// Construction and destruction run at the holder's start-up and shutdown, one
// thread at a time. The log functions take no lock and keep no state: any
// thread may log through one client at once.
#pragma once

#include "kernel_services.h"
#include "module_obj.h"

#include <cstdarg>
#include <cstddef>
#include <string>

class kernel_obj {
public:
    // Opens and initializes the kernel, binds its services, opens the logger.
    // Both ids must be non-null (std::invalid_argument otherwise; the kernel
    // is then uninitialized and closed before the exception leaves). With the
    // kernel absent, kernel_module.failed is set, every service is its stub
    // and logger stays null; the modules do not test this.
    kernel_obj(const char* module_id, const char* group_id);
    // Frees the logger (when one was obtained), then uninitializes and closes
    // the kernel.
    ~kernel_obj();

    kernel_obj(const kernel_obj&) = delete;
    kernel_obj& operator=(const kernel_obj&) = delete;
    kernel_obj(kernel_obj&&) = delete;
    kernel_obj& operator=(kernel_obj&&) = delete;

    // printf-style; the finished text goes to the kernel's log_trace (priority
    // 7), log_information (5) or log_error (2). Callers pass their source file
    // name, line and function name. A format that cannot be formatted is
    // dropped; with the kernel absent nothing happens.
    void log_trace(const char* file, int line, const char* function, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void log_information(const char* file, int line, const char* function, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void log_error(const char* file, int line, const char* function, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    typedef log_trace_t log_function_t;
    void log_impl(const char* file, int line, const char* function, const char* format, va_list args,
                  log_function_t log_function) __attribute__((format(printf, 5, 0)));

    module_obj kernel_module;

    // Kernel services; the holder calls them directly. Texts and handles are
    // the kernel's contracts (see the kernel's function table).
    load_module_t load_module;                  // stub: null
    unload_module_t unload_module;              // stub: 0
    get_module_function_t get_module_function;  // stub: null
    get_logger_t get_logger;                    // stub: null
    free_logger_t free_logger;                  // stub: null; result not meaningful
    // Not in the kernel's table: they keep their stubs.
    void* (*mem_alloc)(size_t size);
    int (*mem_free)(void* ptr);
    void* (*aligned_mem_alloc)(size_t size, size_t alignment);
    int (*aligned_mem_free)(void* ptr);
    // directory scan: f is void (*)(void* context, char* file_name), called
    // on the caller's thread; the name is valid only during the call.
    get_module_list_t get_module_list;  // stub: nothing
    // Writes the library directory into path (NUL-terminated); 1 on success,
    // 0 when length is too small (stub: 0).
    get_shared_library_path_t get_shared_library_path;

    void* logger;  // the registry entry, or null
    std::string module_id;
    std::string group_id;

    log_trace_t log_trace_function;              // stub: nothing
    log_information_t log_information_function;  // stub: nothing
    log_error_t log_error_function;              // stub: nothing
};
