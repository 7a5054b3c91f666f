// The USB driver module: module hooks, the function table, and the table
// functions that forward to the interface object.
//
// Function table contract (what a client binds by name; "obj_handle" is a
// JvkUsbInterface from get_usb_interface_object):
// - init_libusb / free_libusb: a new libusb context for the caller, freed by
//   the same caller; init passes libusb_init's result through.
// - get_devices: the callback of the enumeration_context receives every
//   matching device with one reference, which the callee owns.
// - handle_events: libusb event handling on the calling thread; every
//   completion and hotplug callback of the context runs inside it.
// - get_usb_interface_object: null on failure; destroy_usb_interface_object
//   (null is fine) always returns 0.
// - send_data / receive_data: 0 when libusb accepted the prepared command
//   transfer, 13 otherwise; the completion comes through the callback given
//   at creation. Only obj_handle is read.
// - send_vendor_command: 0 or 13.
// - start/stop_data_acquisition, send_data, receive_data and
//   send_vendor_command need a live object; set_data_request_size and
//   disconnect_cleanup accept null.
// No function takes a lock or starts a thread.
#include "JvkUsbInterface.h"
#include "jvklibusb.h"
#include "usb_driver_functions.h"
#include "usb_driver_log.h"

#include "common_module_functions.h"

namespace {

// The single failure code of send_data, receive_data and send_vendor_command. libusb's own error
// code is folded into it and does not reach the client.
constexpr int usb_transfer_failed = 13;

// Passes its arguments on unchanged. The two UART buffers stay the client's and must outlive the
// object, because the prepared transfers point into them. A negative data_buffer_size leaves as
// std::length_error from the constructor, not as a null result.
void* get_usb_interface_object(void* device_handle, unsigned char tx_endpoint, unsigned char rx_endpoint,
                               unsigned char data_endpoint, int number_of_requests, void* data_acquisition_obj,
                               void* data_acquisition_callback, int data_timeout_ms, void* uart_tx_obj,
                               void* uart_tx_callback, unsigned char* uart_tx_data_buffer, void* uart_rx_obj,
                               void* uart_rx_callback, unsigned char* uart_rx_data_buffer, int uart_timeout_ms,
                               int data_buffer_size, int uart_buffer_size)
{
    JvkUsbInterface* object = new JvkUsbInterface(
        device_handle, tx_endpoint, rx_endpoint, data_endpoint, number_of_requests, data_acquisition_obj,
        data_acquisition_callback, data_timeout_ms, uart_tx_obj, uart_tx_callback, uart_tx_data_buffer, uart_rx_obj,
        uart_rx_callback, uart_rx_data_buffer, uart_timeout_ms, data_buffer_size, uart_buffer_size);
    // The constructor reports failure through this flag, so a complete object exists even then and
    // has to be deleted. Its destructor releases interface 0 only if it was claimed.
    if (object->failed) {
        USB_LOG_ERROR("Failed to create a JvkUsbInterface object!");
        delete object;
        return nullptr;
    }
    return object;
}

// The cast back to the real type is what makes the destructor run. That destructor waits up to
// drain_limit for cancelled transfers and pauses 500 ms, so the call blocks. Another thread must
// be inside handle_events meanwhile: called from a completion callback, it would hold up the
// thread that delivers the completions it waits for.
int destroy_usb_interface_object(void* obj_handle)
{
    delete static_cast<JvkUsbInterface*>(obj_handle);
    return 0;
}

// The client fills the transmit buffer before the call and leaves it alone until the completion
// callback, since 0 means only that the transfer is in flight. There is one transmit transfer, so
// a second call before its completion is refused by libusb as busy and gives 13.
int send_data(void* obj_handle)
{
    return static_cast<JvkUsbInterface*>(obj_handle)->SendData() == 0 ? 0 : usb_transfer_failed;
}

// Received bytes land in the receive buffer given at creation and are valid only once the
// completion callback has run. As with sending, a single transfer serves all calls, so the next
// receive has to wait for the previous completion.
int receive_data(void* obj_handle)
{
    return static_cast<JvkUsbInterface*>(obj_handle)->ReceiveData() == 0 ? 0 : usb_transfer_failed;
}

// No result comes back; the client sees that data is flowing when the data callback runs.
void start_data_acquisition(void* obj_handle)
{
    static_cast<JvkUsbInterface*>(obj_handle)->Start_data_acquisition();
}

// Blocks while the cancelled requests complete, for at most drain_limit (2000 ms). Their
// completions arrive through handle_events, so it must not be called from a data callback, and the
// event thread has to keep running until it returns.
void stop_data_acquisition(void* obj_handle)
{
    static_cast<JvkUsbInterface*>(obj_handle)->Stop_data_acquisition();
}

// Turns the object's bool into the table's 0 or 13. A false result is logged here.
int send_vendor_command(void* obj_handle, int dir, int req, int value, int index, unsigned char* buf, int len,
                        int timeout_ms)
{
    if (static_cast<JvkUsbInterface*>(obj_handle)->Send_vendor_command(dir, req, value, index, buf, len, timeout_ms))
        return 0;
    USB_LOG_ERROR("Failed to send USB vendor specific command!");
    return usb_transfer_failed;
}

// The size is clamped without notice to the client: with a data_buffer_size of 16384, a request
// for 20000 becomes 16384 and one for -5 becomes 0. The buffers themselves are not reallocated, so
// creation fixes the upper limit.
void set_data_request_size(void* obj_handle, int request_size_in_bytes)
{
    if (obj_handle)
        static_cast<JvkUsbInterface*>(obj_handle)->Set_data_request_size(request_size_in_bytes);
}

// Does not end the object's life: the client still owes a destroy_usb_interface_object call.
void disconnect_cleanup(void* obj_handle)
{
    if (obj_handle)
        static_cast<JvkUsbInterface*>(obj_handle)->Disconnect_cleanup();
}

}  // namespace

// Returns a string literal, as the next two hooks do: the pointer stays valid while the module is
// loaded and must not be freed.
const char* get_module_type()
{
    return "DRIVER";
}

const char* get_module_name()
{
    return "USB_DRIVER";
}

const char* get_module_version()
{
    return "BUILD_VERSION";
}

// The order matters: the table functions work through `containers`, so replace_containers has to
// run before them. After module_specific_uninit has reset both pointers, this must run again
// before the table can be used.
int module_specific_init()
{
    replace_kernel_client();
    replace_containers();
    initialize_module_function_table();
    initialize_module_attribute_table();
    return 0;
}

// Drops the containers before the kernel client, the reverse of the setup order. Contexts and
// interface objects held by clients are not touched, so clients must free them beforehand.
int module_specific_uninit()
{
    containers.reset();
    kernel.reset();
    return 0;
}

// Each entry joins a lookup name, a signature text, a description and the function's address, with
// the function type as template argument. The compiler does not check the texts against the
// functions, so a changed signature means editing the type and the text as well. Clients bind by
// name, so renaming an entry breaks them.
void initialize_module_function_table()
{
    containers->add_function<init_libusb_t>(
        "init_libusb", "int init_libusb (void** context, int enable_libusb_debug);",
        "This function initializes libusb with a device type specific context (session).", &init_libusb);
    containers->add_function<free_libusb_t>("free_libusb", "void free_libusb (void* context);",
                             "This function frees the device type specific libusb context (session).", &free_libusb);
    containers->add_function<get_devices_t>(
        "get_devices",
        "void get_devices (void* context, int vid, int pids[], int number_of_product_ids, void* enumeration_context);",
        "This function will a list of detected USB devices matching a VID and PID combination.", &get_devices);
    containers->add_function<free_device_t>("free_device", "void close_device (void* device_descriptor);",
                             "This function will close the specified USB device.", &free_device);
    // Every reference added here needs a free_device call of its own, besides the one owed for the
    // reference that get_devices handed over.
    containers->add_function<ref_device_t>("ref_device", "void ref_device (void* device_descriptor);",
                             "This function will increase the reference count of a USB device.", &ref_device);
    // The module starts no thread, so a client has to call this repeatedly from one of its own;
    // otherwise no transfer completion or hotplug event is delivered.
    containers->add_function<handle_events_t>("handle_events", "int handle_events (void* context);",
                             "This function will handle pending IO events for the specified context.", &handle_events);
    // device_handle is the unopened device received from get_devices; the object opens it itself.
    containers->add_function<get_usb_interface_object_t>(
        "get_usb_interface_object",
        "void* get_usb_interface_object (void* device_handle, unsigned char tx_endpoint, unsigned char rx_endpoint, "
        "unsigned char data_endpoint, int number_of_requests, void* data_acquisition_obj, void* "
        "data_acquisition_callback, int data_timeout_ms, void* uart_tx_obj, void* uart_tx_callback, unsigned char* "
        "uart_tx_data_buffer, void* uart_rx_obj, void* uart_rx_callback, unsigned char* uart_rx_data_buffer, int "
        "uart_timeout_ms, int data_buffer_size, int uart_buffer_size);",
        "This function will return a USB interface handle.", &get_usb_interface_object);
    containers->add_function<destroy_usb_interface_object_t>("destroy_usb_interface_object", "int destroy_usb_interface_object (void* obj_handle);",
                             "This function will destroy the specified USB interface object.",
                             &destroy_usb_interface_object);
    // No function registers a data callback on an interface object and
    // nothing looks this name up; it carries send_data, whose description it has.
    containers->add_function<send_data_t>("data_acquisition_callback",
                             "int data_acquisition_callback (void* obj_handle, void* callback_function);",
                             "This function will send the specified data block to the USB device.", &send_data);
    // The bytes come from the transmit buffer given to get_usb_interface_object, not from this
    // call.
    containers->add_function<send_data_t>("send_data", "int send_data (void* obj_handle, int num_bytes, unsigned char* data);",
                             "This function will send the specified data block to the USB device.", &send_data);
    containers->add_function<receive_data_t>(
        "receive_data", "int receive_data (void* obj_handle, int num_bytes, unsigned char* data, int timeout);",
        "This function will receive data from a USB device.", &receive_data);
    containers->add_function<start_data_acquisition_t>("start_data_acquisition", "void start_data_acquisition (void* obj_handle);",
                             "This function will start data acquisition for the specified USB device.",
                             &start_data_acquisition);
    containers->add_function<stop_data_acquisition_t>("stop_data_acquisition", "void stop_data_acquisition (void* obj_handle);",
                             "This function will stop data acquisition for the specified USB device.",
                             &stop_data_acquisition);
    containers->add_function<send_vendor_command_t>("send_vendor_command",
                             "int send_vendor_command (void* obj_handle, int dir, int req, int value, int index, "
                             "unsigned char *buf, int len, int timeout_ms);",
                             "This function will send a USB vendor specific command to the device.",
                             &send_vendor_command);
    containers->add_function<register_connect_disconnect_callback_t>(
        "register_connect_disconnect_callback",
        "int register_connect_disconnect_callback (void* context, int vid, int pid, void* cb_func, void* "
        "cb_func_context, void* handle);",
        "This function will allow a user to register a callback for device connect and disconnect events.",
        &register_connect_disconnect_callback);
    // Takes the handle by value, whereas registration takes a pointer to the int that receives it.
    containers->add_function<unregister_connect_disconnect_callback_t>(
        "unregister_connect_disconnect_callback",
        "void deregister_connect_disconnect_callback (void* context, int handle);",
        "This function will allow a user to unregister a callback for device connect and disconnect events.",
        &unregister_connect_disconnect_callback);
    // Meant for the event argument of a registered hotplug callback, so that clients can do
    // without libusb's constants.
    containers->add_function<device_connect_disconnect_event_translator_t>("device_connect_disconnect_event_translator",
                             "int device_connect_disconnect_event_translator (int event);",
                             "This function translates the libusb specific connect disconnect event meaning to "
                             "something less dependent on the libusb implementation.",
                             &device_connect_disconnect_event_translator);
    containers->add_function<get_usb_port_speed_t>("get_usb_port_speed", "int get_usb_port_speed (void* device_descriptor);",
                             "This function gets the USB port speed for the specified device.", &get_usb_port_speed);
    containers->add_function<set_data_request_size_t>("set_data_request_size",
                             "void set_data_request_size (void* obj_handle, int request_size_in_bytes);",
                             "This function will set the request size (in bytes).", &set_data_request_size);
    containers->add_function<disconnect_cleanup_t>("disconnect_cleanup", "void disconnect_cleanup (void* obj_handle);",
                             "This function will clean up the state of the usb interface object when a device "
                             "disconnect occurs.",
                             &disconnect_cleanup);
    // Describes only the moment of the call: a thread may enter or leave event handling right
    // afterwards.
    containers->add_function<event_handler_active_t>("event_handler_active", "int event_handler_active (void* context);",
                             "This function will determine whether or not the event handler thread is active.",
                             &event_handler_active);
}

// The module publishes no attributes, but module_specific_init calls this hook, so it has to
// exist.
void initialize_module_attribute_table()
{
}
