// The pointer types of the kernel's function table: what the kernel's
// entries are defined with and what a kernel_obj binds them through. The
// contracts are the kernel's (see its table functions).
#pragma once

typedef void* (*load_module_t)(const char* name);
typedef int (*unload_module_t)(void* module);
typedef void* (*get_module_function_t)(void* handle, const char* name);
typedef void* (*get_logger_t)(const char* module_id, const char* group_id);
typedef void* (*free_logger_t)(const char* module_id, const char* group_id);
// The three log functions share one type: msg is a finished text.
typedef void (*log_trace_t)(void* logger, const char* file_name, int line, const char* function_name,
                            const char* msg);
typedef log_trace_t log_information_t;
typedef log_trace_t log_error_t;
typedef void (*get_module_list_t)(const char* directory, void* f, void* context);
typedef int (*get_shared_library_path_t)(void* library_handle, char* shared_library_path, int path_length);
