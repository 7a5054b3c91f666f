// What the kernel's units share: its own logger and the operating-system
// layer.
#pragma once

#include <jvk_log_object.h>

// The kernel's own registry entry, created by the first message.
Jvk_log_object* Logger();
// Frees the kernel's own entry (last uninitialization).
void release_kernel_logger();

// The kernel's own messages: trace (7) and error (2), with the unit's file
// name, the line and the function.
#define KERNEL_TRACE(...) Logger()->log(7, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define KERNEL_ERROR(...) Logger()->log(2, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

// The library directory: the one place module files are looked for.
extern const char* const SHARED_LIBRARY_DIRECTORY;

void* load_module_lin(const char* filename);
int unload_module_lin(void* handle);
void* get_module_function_lin(void* handle, const char* symbol);
void* mem_alloc_lin(int size);
void mem_free_lin(void* ptr);
bool get_shared_library_path_lin(char* path, int length);
bool is_shared_library_lin(const char* extension);

bool is_shared_library(const char* file_name);
