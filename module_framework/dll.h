// The module protocol: the seventeen unmangled exports of every module
// library. Each only forwards to the module's hooks (module_hooks.h) or
// accessors (common_module_functions.h).
//
// Texts handed out are static texts of the module, valid while the library
// is loaded; the caller frees nothing. Initialization and uninitialization
// run on the caller's thread, one thread at a time per module (no lock);
// the table queries read tables that change only during those calls.
#pragma once

#include <qv_export.h>

// Identity: the texts of the hooks get_module_type, get_module_name and
// get_module_version.
QV_EXTERN_C const char* qv_module_get_type();
QV_EXTERN_C const char* qv_module_get_name();
QV_EXTERN_C const char* qv_module_get_version();

// Reference-counted initialization. The first call runs module_specific_init
// and returns its result (0 = success); the count is raised whatever it
// returned, so every call, successful or not, must be paired with one
// qv_module_uninitialize. Later calls only count and return 0.
QV_EXTERN_C int qv_module_initialize();
// The call that brings the count to 0 runs module_specific_uninit and returns
// its result; every other call returns 0.
QV_EXTERN_C int qv_module_uninitialize();

// Attribute table. The index queries return "" for an index at or above
// qv_get_num_mod_attributes; the value lookup returns the value of the first
// entry named exactly name, or null.
QV_EXTERN_C unsigned int qv_get_num_mod_attributes();
QV_EXTERN_C const char* qv_get_mod_attribute_type(unsigned int index);
QV_EXTERN_C const char* qv_get_mod_attribute_name(unsigned int index);
QV_EXTERN_C const char* qv_get_mod_attribute_desc(unsigned int index);
QV_EXTERN_C void* qv_get_mod_attribute_value(const char* name);

// Function table. The index queries serve indexes below qv_get_mod_functions
// and return "" for any other.
QV_EXTERN_C unsigned int qv_get_mod_functions();
QV_EXTERN_C const char* qv_get_function_name(unsigned int index);
QV_EXTERN_C const char* qv_get_function_prototype(unsigned int index);
QV_EXTERN_C const char* qv_get_function_description(unsigned int index);
// The function of the first entry whose name equals name byte for byte
// (case-sensitive), or null.
QV_EXTERN_C void* qv_get_function(const char* name);
// Changes nothing; always 0.
QV_EXTERN_C int qv_set_function();
// Copies the first min(count, entries) function pointers in table order into
// functions (room for count pointers); count 0 writes nothing and returns 0.
// Returns 2 when count exceeds the number of entries, else 0.
QV_EXTERN_C int qv_get_function_table(unsigned int count, void** functions);
