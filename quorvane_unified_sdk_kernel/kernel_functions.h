// The kernel's function table: the ten functions clients reach through the
// kernel's qv_get_function (a kernel_obj binds them by these names). Each is
// defined with exactly the type it is bound through.
//
// Threads: the kernel takes no lock. Loading, lookup, the scan and
// get_logger / free_logger run while clients are created and destroyed, one
// thread at a time; the log functions may be called from any number of
// threads at once through one logger.
#pragma once

#include <jvk_log_object.h>

// Opens a library with the dynamic loader (lazy binding); the name goes to
// the loader unchanged. Null on failure, after logging the loader's error
// text verbatim at error priority.
void* load_module(const char* name);
// Closes a handle from load_module; the loader's result (0 = success).
int unload_module(void* module);
// The loader's address of name in handle, or null.
void* get_module_function(void* handle, const char* name);

// The registry entry (a Jvk_log_object) for the key (module_id, group_id):
// the two pointers themselves, not the texts behind them. Creates it first
// when the key is new; never null, also when the log did not open. The entry
// lives until free_logger with the same two pointers. Both ids non-null.
void* get_logger(const char* module_id, const char* group_id);
// Erases (and so closes) the entry with that key, if any. Always null.
void* free_logger(const char* module_id, const char* group_id);

// Log msg through a get_logger entry at priority 7, 5 and 2. msg is a
// finished text, never read as a format. A null logger drops the message.
void log_trace(void* logger, const char* file_name, int line, const char* function_name, const char* msg);
void log_information(void* logger, const char* file_name, int line, const char* function_name, const char* msg);
void log_error(void* logger, const char* file_name, int line, const char* function_name, const char* msg);

// Calls f (void (*)(void* context, char* file_name)) on the caller's thread
// for every regular file of directory whose name after its first "." is
// exactly "so". The name is a heap copy freed when f returns: f must not keep
// the pointer. An absent or unreadable directory logs an error and calls
// nothing.
void get_module_list(const char* directory, void* f, void* context);
// Ignores library_handle. When path_length is at least 15, writes the
// library directory "/usr/local/lib" into shared_library_path, fills the rest
// of path_length with NUL bytes and returns 1. A shorter path_length gets the
// text cut to path_length - 1 bytes plus its NUL, and 0; a path_length that
// is not positive writes nothing and returns 0.
int get_shared_library_path(void* library_handle, char* shared_library_path, int path_length);

// Shared by the three log functions.
void log(void* logger, JVK_LOG_PRIORITY priority, const char* file_name, int line, const char* function_name,
         const char* msg);
