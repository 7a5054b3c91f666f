// The libusb layer of the USB driver module: the table functions that work
// on contexts and device descriptors, and the exports outside the table.
//
// Contexts, device descriptors (libusb_device*) and hotplug handles are the
// caller's, passed as void*. No function takes a lock; each runs on its
// caller's thread. Completion and hotplug callbacks of a context run on the
// thread inside handle_events for that context.
#pragma once

#include "qv_export.h"

#include <libusb.h>

// Record a caller of get_devices passes as its last argument: the callback
// receives (context, device descriptor) once per matching device and takes
// over the device list's reference to it.
struct enumeration_context {
    void (*callback)(void* context, void* device_descriptor);
    void* context;
};

// Table entries.
int init_libusb(void** context, int enable_libusb_debug);
void free_libusb(void* context);
void get_devices(void* context, int vid, int pids[], int number_of_product_ids, void* enumeration_context);
void free_device(void* device_descriptor);
void ref_device(void* device_descriptor);
int handle_events(void* context);
int register_connect_disconnect_callback(void* context, int vid, int pid, void* cb_func, void* cb_func_context,
                                         void* handle);
void unregister_connect_disconnect_callback(void* context, int handle);
int device_connect_disconnect_event_translator(int event);
int get_usb_port_speed(void* device_descriptor);
int event_handler_active(void* context);

// Exported outside the table, reachable by symbol name only.
QV_EXTERN_C int is_usb_connect_disconnect_supported();
// Claims / releases interface 0; false (after an error line) on failure.
QV_EXTERN_C bool jvk_usb_acquire_interface(libusb_device_handle* handle);
QV_EXTERN_C bool jvk_usb_release_interface(libusb_device_handle* handle);
// One vendor control request of type recipient | direction | 0x40. False
// only for a time-out, a stall or a removed device; other libusb errors
// count as sent.
QV_EXTERN_C bool jvk_usb_send_vendor_cmd(libusb_device_handle* handle, int recipient, int direction, int request,
                                         int value, int index, unsigned char* data, int length, int timeout_ms);
// One synchronous bulk transfer: bytes transferred, 0 on a libusb error.
QV_EXTERN_C int jvk_bulk_transfer_data(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                       int length, int timeout_ms);
