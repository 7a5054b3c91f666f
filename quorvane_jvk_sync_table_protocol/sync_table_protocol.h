// The sync table protocol module (libquorvane_jvk_sync_table_protocol.so,
// type "PROTOCOL", name "SYNC_TABLE_PROTOCOL"): named camera parameters over
// the sync table datagram protocol, on a byte channel the caller supplies.
//
// Use: load the library, qv_module_initialize(), look each function up by
// its name below with qv_get_function(), create an object over your
// I_serial_interface, use it, destroy it, and call qv_module_uninitialize()
// last (objects log through the module's kernel client). Calls on one handle
// may come from several threads: the object runs one exchange at a time.
// destroy_sync_table_object must not overlap any other call on that handle.
//
// Results: 0 success, 5 invalid handle, 6 get failed / null handle or
// pointer / unknown name, 7 set failed / refused / unknown name, 15 text
// truncated, 16 null buffer.
#pragma once

#include "SyncTable.h"

// "get_sync_table_object": a new object over data_io (an I_serial_interface*
// the caller keeps alive until the object is destroyed), or null. Fetches the
// attributes of every parameter name (one exchange each, one retry); names
// whose attributes cannot be fetched are left out. The handle points to the
// object's SyncTable, whose virtual operations may also be used.
typedef void* (*get_sync_table_object_t)(void* data_io);
// "destroy_sync_table_object": 0, or 5 for a null handle. The channel is not
// touched.
typedef int (*destroy_sync_table_object_t)(void* obj_handle);
// "get_parameter": param is a name ("exp") or a name and a property
// ("exp.min", "exp.max", "exp.default", answered from the attributes fetched
// at creation; an unknown property gives 0 and logs an error). value
// receives an int32 (properties always), or for a text parameter (data type
// 7 in parameter_data_type) up to 32 bytes: provide 32. A text of exactly 32
// bytes arrives without a NUL.
typedef int (*get_parameter_t)(void* handle, const char* param, void* value);
// "set_parameter": param is a bare name; value points to an int32, or to a
// NUL-terminated text of at most 32 characters for a text parameter. Entries
// the camera marks read-only are refused (7).
typedef int (*set_parameter_t)(void* handle, const char* param, void* value);
// "do_calc": requests a calculation and waits (up to about 5 s) for it;
// 0 when done, 7 when the request failed or the calculation did not finish.
typedef int (*do_calc_t)(void* handle);
// "parameter_data_type": 7 (text) for every text parameter, whatever the
// camera reports for it; for the others the camera's data type as fetched at
// creation. It tells how many bytes get_parameter writes: up to 32 for 7,
// four otherwise. Everything from the first '.' on is ignored. 6 for a name
// not known.
typedef int (*parameter_data_type_t)(void* handle, char* param, int* data_type);
// "is_parameter_protected": 1 for a protected name, else 0 (the mark is
// informational: set_parameter still writes the entry). 6 for a name not
// known.
typedef int (*is_parameter_protected_t)(void* handle, char* param, int* protected_state);
// "get_parameter_list": the names users may set and read, each followed by
// one blank, NUL-terminated; the rest of the size bytes are zeroed. 15 when
// cut to size - 1 characters (nothing written when size < 1), 16 for a null
// buffer.
typedef int (*get_parameter_list_t)(void* handle, char* parameter_list, int size);
