// Public device API of the SDK main library, libquorvane_unified_sdk_main.so.
//
// Open the SDK once, list device modules and devices, open a device by module
// name and device identifier, send it get and set requests, close it, close
// the SDK. Every function returns a status code of the device half
// (QV_SDK_ERROR numbering):
//    0 success                           7 set failed, handle without device
//    3 the SDK did not open              8 device-identifier buffer too small
//    5 handle not open (closed already,  9 device not opened
//      or left from a closed SDK)        10 null handle at close
//    6 get failed, null handle or        15 text cut short
//      unsupported non-blocking request  16 null buffer
// Any other value is the device module's own answer, passed through.
//
// A handle is open from qv_open_device until its qv_close_device, and at
// most until the SDK that opened it is closed. Handles are never handed out
// twice in a process, so a handle that is no longer open is refused with 5
// (and an error line while the SDK is open) and reaches no module.
//
// Threads: qv_open_sdk runs while no other call of this API runs.
// qv_close_sdk may run while other threads wait inside qv_get_data or
// qv_device_module_get_data (it ends their waits, and returns once they
// have left the device modules), but no call may begin while it runs.
// Everything else may be called from any thread; opening and closing of
// devices is serialised inside, get and set requests are not.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Loads the module kernel and discovers the device modules. 0, or 3 when the
// kernel library is not usable (the SDK then stays closed). Opening an open
// SDK replaces it: once the new one is up, the devices still open under the
// earlier one are closed as by qv_close_device, and their handles answer 5.
int qv_open_sdk(void);

// Closes the devices still open as qv_close_device would, then unloads every
// device module and the kernel. Their handles answer 5 from then on. Always
// 0, also when nothing was open.
int qv_close_sdk(void);

// Writes, per device module, "<module name>:<its device list>." one after
// another, for example "CAM:id1,id2,.OTHER:.". 0 when the whole text and its
// NUL fit into length bytes; otherwise the text is cut to length - 1
// characters plus NUL and the result is 8; 16 for a null buffer.
int qv_get_device_ids(char* buffer, int length);

// Writes the device module names joined by ",". 0 when it fits with its NUL;
// otherwise cut to length - 1 characters plus NUL and 15; 16 for a null buffer.
int qv_get_device_module_ids(char* buffer, int length);

// Opens device_id through the device module module_name and stores the device
// handle in *handle (null on failure). 0 or 9.
int qv_open_device(char* module_name, char* device_id, void** handle);

// Closes a handle from qv_open_device. 0, 10 for a null handle, 5 for one that
// is not open. The handle is refused from the moment the close begins; a
// request already inside the module is ended by it, and the close returns
// once every request of the handle has returned, before which no new open of
// the same device goes ahead. The module's own answer to closing does not
// reach the caller.
int qv_close_device(void* handle);

// Hands a request to the device's module unchanged: a command text of
// command_size bytes, optional data, a response buffer. non_blocking must be 0
// (any other value gives 6 and reaches no module). A null handle gives 6, a
// handle that is not open 5.
int qv_get_data(void* handle, const char* command, size_t command_size, void* data, size_t data_size,
                char* response, size_t response_size, int non_blocking);
int qv_set_data(void* handle, const char* command, size_t command_size, void* data, size_t data_size,
                char* response, size_t response_size);

// Module-wide data of one device module (for example its event texts). An
// unknown module name gives 6 (get) or 7 (set).
int qv_device_module_get_data(const char* module_name, const char* parameter, void* value, int size);
int qv_device_module_set_data(const char* module_name, const char* parameter, void* value, int size);

// "0.0.0.0", whether or not the SDK is open.
const char* qv_module_get_version(void);

// The library handle handed to the kernel when asking for the library
// directory; never set by the library.
extern void* main_unified_sdk_dll_inst;

#ifdef __cplusplus
}
#endif
