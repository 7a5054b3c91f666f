// The pointer types of the seven functions every "DEVICE" module's table
// holds: what a device module's entries are defined with and what the SDK
// main library binds them through. The prototype texts in the tables are
// descriptive only; these are the real types.
#pragma once

#include <cstddef>

// Writes the module's device identifiers, each followed by a comma; 0 when
// the text is valid.
typedef int (*get_device_ids_t)(char* device_ids, int str_size);
typedef int (*create_t)(char* device_id, void** device_handle);
typedef int (*destroy_t)(void* device_handle);
typedef int (*get_data_t)(void* device_handle, const char* command, size_t command_size, void* data,
                          size_t data_size, char* response, size_t response_size);
typedef get_data_t set_data_t;
typedef int (*get_module_data_t)(const char* param, void* value, int size);
typedef get_module_data_t set_module_data_t;
