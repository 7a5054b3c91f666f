// The USB driver module's function table as the device modules bind it: one
// pointer per name, each first set to its default stub and replaced by the
// driver's function when its table has the name (see
// usb_module_device_helper). "obj_handle" arguments are interface objects
// from get_usb_interface_object; the driver's own contracts apply.
#pragma once

struct Usb_driver_functions {
    int (*init_libusb)(void** context, int enable_libusb_debug);
    void (*free_libusb)(void* context);
    void (*get_devices)(void* context, int vid, int* pids, int number_of_product_ids, void* enumeration_context);
    void (*free_device)(void* device_descriptor);
    void (*ref_device)(void* device_descriptor);
    int (*is_usb_connect_disconnect_supported)();
    int (*handle_events)(void* context);
    void* (*get_usb_interface_object)(void* device_descriptor, unsigned char tx_endpoint, unsigned char rx_endpoint,
                                      unsigned char data_endpoint, int number_of_requests, void* data_acquisition_obj,
                                      void* data_acquisition_callback, int data_timeout_ms, void* uart_tx_obj,
                                      void* uart_tx_callback, unsigned char* uart_tx_data_buffer, void* uart_rx_obj,
                                      void* uart_rx_callback, unsigned char* uart_rx_data_buffer, int uart_timeout_ms,
                                      int data_buffer_size, int uart_buffer_size);
    int (*destroy_usb_interface_object)(void* obj_handle);
    int (*send_data)(void* obj_handle);     // 0 = transmit transfer submitted
    int (*receive_data)(void* obj_handle);  // 0 = receive transfer submitted
    void (*start_data_acquisition)(void* obj_handle);
    void (*stop_data_acquisition)(void* obj_handle);
    int (*send_vendor_command)(void* obj_handle, int dir, int req, int value, int index, unsigned char* buf, int len,
                               int timeout_ms);
    int (*register_connect_disconnect_callback)(void* context, int vid, int pid, void* cb_func, void* cb_func_context,
                                                void* handle);
    void (*unregister_connect_disconnect_callback)(void* context, int handle);
    int (*device_connect_disconnect_event_translator)(int event);  // 0 arrival, 1 removal
    int (*get_usb_port_speed)(void* device_descriptor);           // 10, 11, 20, 30 or 0
    void (*set_data_request_size)(void* obj_handle, int request_size_in_bytes);
    void (*disconnect_cleanup)(void* obj_handle);
    int (*event_handler_active)(void* context);
};
