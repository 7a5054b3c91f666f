// The USB driver module's function table: the pointer type of each name,
// which the driver's entries are defined with, and the record the device
// modules bind it into: one pointer per name, each first set to its default
// stub and replaced by the driver's function when its table has the name
// (see usb_module_device_helper). "obj_handle" arguments are interface
// objects from get_usb_interface_object; the driver's own contracts apply.
#pragma once

typedef int (*init_libusb_t)(void** context, int enable_libusb_debug);
typedef void (*free_libusb_t)(void* context);
typedef void (*get_devices_t)(void* context, int vid, int* pids, int number_of_product_ids, void* enumeration_context);
typedef void (*free_device_t)(void* device_descriptor);
typedef void (*ref_device_t)(void* device_descriptor);
typedef int (*is_usb_connect_disconnect_supported_t)();
typedef int (*handle_events_t)(void* context);
typedef void* (*get_usb_interface_object_t)(void* device_descriptor, unsigned char tx_endpoint,
                                            unsigned char rx_endpoint, unsigned char data_endpoint,
                                            int number_of_requests, void* data_acquisition_obj,
                                            void* data_acquisition_callback, int data_timeout_ms, void* uart_tx_obj,
                                            void* uart_tx_callback, unsigned char* uart_tx_data_buffer,
                                            void* uart_rx_obj, void* uart_rx_callback,
                                            unsigned char* uart_rx_data_buffer, int uart_timeout_ms,
                                            int data_buffer_size, int uart_buffer_size);
typedef int (*destroy_usb_interface_object_t)(void* obj_handle);
typedef int (*send_data_t)(void* obj_handle);     // 0 = transmit transfer submitted
typedef int (*receive_data_t)(void* obj_handle);  // 0 = receive transfer submitted
typedef void (*start_data_acquisition_t)(void* obj_handle);
typedef void (*stop_data_acquisition_t)(void* obj_handle);
typedef int (*send_vendor_command_t)(void* obj_handle, int dir, int req, int value, int index, unsigned char* buf,
                                     int len, int timeout_ms);
typedef int (*register_connect_disconnect_callback_t)(void* context, int vid, int pid, void* cb_func,
                                                      void* cb_func_context, void* handle);
typedef void (*unregister_connect_disconnect_callback_t)(void* context, int handle);
typedef int (*device_connect_disconnect_event_translator_t)(int event);  // 0 arrival, 1 removal
typedef int (*get_usb_port_speed_t)(void* device_descriptor);            // 10, 11, 20, 30 or 0
typedef void (*set_data_request_size_t)(void* obj_handle, int request_size_in_bytes);
typedef void (*disconnect_cleanup_t)(void* obj_handle);
typedef int (*event_handler_active_t)(void* context);

struct Usb_driver_functions {
    init_libusb_t init_libusb;
    free_libusb_t free_libusb;
    get_devices_t get_devices;
    free_device_t free_device;
    ref_device_t ref_device;
    is_usb_connect_disconnect_supported_t is_usb_connect_disconnect_supported;
    handle_events_t handle_events;
    get_usb_interface_object_t get_usb_interface_object;
    destroy_usb_interface_object_t destroy_usb_interface_object;
    send_data_t send_data;
    receive_data_t receive_data;
    start_data_acquisition_t start_data_acquisition;
    stop_data_acquisition_t stop_data_acquisition;
    send_vendor_command_t send_vendor_command;
    register_connect_disconnect_callback_t register_connect_disconnect_callback;
    unregister_connect_disconnect_callback_t unregister_connect_disconnect_callback;
    device_connect_disconnect_event_translator_t device_connect_disconnect_event_translator;
    get_usb_port_speed_t get_usb_port_speed;
    set_data_request_size_t set_data_request_size;
    disconnect_cleanup_t disconnect_cleanup;
    event_handler_active_t event_handler_active;
};
