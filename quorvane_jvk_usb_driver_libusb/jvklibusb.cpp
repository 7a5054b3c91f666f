/*
 * Wraps libusb for the driver module: contexts, device enumeration and reference counts, hotplug
 * callbacks, and synchronous control and bulk transfers on an opened handle. A client creates a
 * context with init_libusb, keeps a thread calling handle_events and looks for devices with
 * get_devices. Each device passed on carries one reference, which free_device gives back, and
 * free_libusb comes last. Nothing is remembered between calls, so the order and the lifetimes are
 * the caller's to keep.
 */
#include "jvklibusb.h"

#include "usb_driver_log.h"

// On failure *context becomes null and libusb's error code is returned. Callers must go by that
// result, because libusb reads a null context as its default context. The log level can only be
// set on a context that exists, hence after libusb_init.
int init_libusb(void** context, int enable_libusb_debug)
{
    libusb_context* ctx = nullptr;
    int result = libusb_init(&ctx);
    if (result != 0) {
        ctx = nullptr;
    } else if (enable_libusb_debug) {
        libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_DEBUG);
    }
    *context = ctx;
    USB_LOG_TRACE("Initializing libusb with context %x", log_pointer(ctx));
    return result;
}

// Interface objects must be destroyed, device references given back and event handling ended
// first, since all of them depend on the context.
void free_libusb(void* context)
{
    libusb_exit(static_cast<libusb_context*>(context));
}

namespace {

// Accepts a device whose ID is in pids, or whose own ID is 0 whatever the list holds. *matched is
// written only when the result is true.
bool product_matches(int product_id, const int pids[], int number_of_product_ids, int* matched)
{
    for (int i = 0; i < number_of_product_ids; ++i) {
        if (pids[i] == product_id) {
            *matched = pids[i];
            return true;
        }
    }
    if (product_id == 0) {
        *matched = 0;
        return true;
    }
    return false;
}

// Diagnostics only: it logs configuration index 0, first interface, first alternate setting, and
// gives up silently if the descriptor cannot be read. The counts are checked before element 0 of
// either array is touched.
void trace_configuration(libusb_device* device)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, 0, &config) != 0 || !config)
        return;
    USB_LOG_TRACE("Number of interfaces = %d", config->bNumInterfaces);
    if (config->bNumInterfaces > 0) {
        const libusb_interface& interface = config->interface[0];
        USB_LOG_TRACE("Number of alternate settings = %d", interface.num_altsetting);
        if (interface.num_altsetting > 0) {
            const libusb_interface_descriptor& setting = interface.altsetting[0];
            USB_LOG_TRACE("Number of endpoints = %d", setting.bNumEndpoints);
            for (int j = 0; j < setting.bNumEndpoints; ++j) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[j];
                USB_LOG_TRACE("Endpoint %d descriptor type = %d", j, endpoint.bDescriptorType);
                USB_LOG_TRACE("Endpoint %d address = %x", j, endpoint.bEndpointAddress);
                USB_LOG_TRACE("Endpoint attributes %x", endpoint.bmAttributes);
            }
        }
    }
    libusb_free_config_descriptor(config);
}

}  // namespace

void get_devices(void* context, int vid, int pids[], int number_of_product_ids, void* enumeration_ctx)
{
    USB_LOG_TRACE("calling get_devices with context %x!", log_pointer(context));
    // Copied up front, so the loop does not read the caller's record again after a callback has
    // run.
    const enumeration_context record = *static_cast<const enumeration_context*>(enumeration_ctx);

    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(static_cast<libusb_context*>(context), &list);
    if (count < 1) {
        // An empty list is still an allocated list.
        if (count == 0)
            libusb_free_device_list(list, 0);
        return;
    }
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* device = list[i];
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(device, &descriptor) != 0) {
            USB_LOG_ERROR("Unable to get device descriptor information for dev ptr = %x", log_pointer(device));
            libusb_unref_device(device);  // the list is freed without unreferencing
            continue;
        }
        USB_LOG_TRACE("get_devices - %2d vid:0x%04x pid:0x%04x", int(i + 1), descriptor.idVendor, descriptor.idProduct);
        int matched = 0;
        // The comparison is made as int, so a vid outside 0..65535 matches no device. A rejected
        // device's reference is dropped here.
        if (descriptor.idVendor != vid || !product_matches(descriptor.idProduct, pids, number_of_product_ids, &matched)) {
            libusb_unref_device(device);
            continue;
        }
        USB_LOG_TRACE("Found device with VID = %x and PID = %x and device descriptor = %x", vid, matched,
                      log_pointer(device));
        USB_LOG_TRACE("Number of configurations = %d", descriptor.bNumConfigurations);
        USB_LOG_TRACE("Device class = %d", descriptor.bDeviceClass);
        trace_configuration(device);
        // The list's reference passes to the callee, which may free the
        // device: nothing here reads it afterwards.
        record.callback(record.context, device);
    }
    USB_LOG_TRACE("get_devices() found %d devices", int(count));
    // The 0 frees the array alone. Passing 1 would also drop the references that the callbacks
    // have taken over.
    libusb_free_device_list(list, 0);
}

void free_device(void* device_descriptor)
{
    USB_LOG_TRACE("unreferencing device descriptor %x", log_pointer(device_descriptor));
    libusb_unref_device(static_cast<libusb_device*>(device_descriptor));
}

void ref_device(void* device_descriptor)
{
    USB_LOG_TRACE("increasing reference count for device descriptor %x", log_pointer(device_descriptor));
    libusb_ref_device(static_cast<libusb_device*>(device_descriptor));
}

int handle_events(void* context)
{
    return libusb_handle_events(static_cast<libusb_context*>(context));
}

// cb_func must have exactly libusb's hotplug callback signature, as the cast hides any mismatch.
// With flags 0, devices already attached are not reported; get_devices finds those. handle must
// point to an int even if registration fails, because the trace reads it either way.
int register_connect_disconnect_callback(void* context, int vid, int pid, void* cb_func, void* cb_func_context,
                                         void* handle)
{
    int* callback_handle = static_cast<int*>(handle);
    int status = libusb_hotplug_register_callback(
        static_cast<libusb_context*>(context),
        LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, vid, pid,
        LIBUSB_HOTPLUG_MATCH_ANY, reinterpret_cast<libusb_hotplug_callback_fn>(cb_func), cb_func_context,
        callback_handle);
    USB_LOG_TRACE("called register USB connect/disconnect with status = %d, handle = %d", status, *callback_handle);
    return status;
}

void unregister_connect_disconnect_callback(void* context, int handle)
{
    libusb_hotplug_deregister_callback(static_cast<libusb_context*>(context), handle);
}

// Takes one event at a time: arrival (1) gives 0, departure (2) gives 1, and both bits together
// (3) give -1.
int device_connect_disconnect_event_translator(int event)
{
    switch (event) {
    case LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED:
        return 0;
    case LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT:
        return 1;
    default:
        return -1;
    }
}

// 0 covers an unknown speed as well as speeds above SUPER, so it must not be read as slower than
// 10.
int get_usb_port_speed(void* device_descriptor)
{
    switch (libusb_get_device_speed(static_cast<libusb_device*>(device_descriptor))) {
    case LIBUSB_SPEED_LOW:
        return 10;
    case LIBUSB_SPEED_FULL:
        return 11;
    case LIBUSB_SPEED_HIGH:
        return 20;
    case LIBUSB_SPEED_SUPER:
        return 30;
    default:
        return 0;
    }
}

int event_handler_active(void* context)
{
    return libusb_event_handler_active(static_cast<libusb_context*>(context));
}

// Ask after init_libusb, since libusb settles its capabilities during initialization. Without
// hotplug support, registration fails.
int is_usb_connect_disconnect_supported()
{
    int supported = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG);
    USB_LOG_TRACE("Connect/disconnect support is %d", supported);
    return supported;
}

bool jvk_usb_acquire_interface(libusb_device_handle* handle)
{
    int result = libusb_claim_interface(handle, 0);
    if (result == 0)
        return true;
    USB_LOG_ERROR("Failed to claim interface 0! error code = %d", result);
    return false;
}

// Transfers on the interface's endpoints should have completed before this call.
bool jvk_usb_release_interface(libusb_device_handle* handle)
{
    if (libusb_release_interface(handle, 0) == 0)
        return true;
    USB_LOG_ERROR("Failed to release interface 0!");
    return false;
}

// Blocks until the transfer ends or times out. The casts keep the low bits only: a value of
// 0x12345 goes out as 0x2345. A short transfer still counts as success: 12 bytes out of 64 give a
// log line and true.
bool jvk_usb_send_vendor_cmd(libusb_device_handle* handle, int recipient, int direction, int request, int value,
                             int index, unsigned char* data, int length, int timeout_ms)
{
    int result = libusb_control_transfer(handle, std::uint8_t(recipient | direction | LIBUSB_REQUEST_TYPE_VENDOR),
                                         std::uint8_t(request), std::uint16_t(value), std::uint16_t(index), data,
                                         std::uint16_t(length), unsigned(timeout_ms));
    switch (result) {
    case LIBUSB_ERROR_TIMEOUT:
    case LIBUSB_ERROR_PIPE:
    case LIBUSB_ERROR_NO_DEVICE:
        USB_LOG_ERROR("USB vendor command failed! error code = %d", result);
        return false;
    default:
        if (result != length)
            USB_LOG_INFORMATION("Incomplete data transfer occurred!");
        return true;
    }
}

// Blocks like the control request. A result of 0 can mean an error or a transfer that moved
// nothing; only the error line in the log tells them apart.
int jvk_bulk_transfer_data(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                           int timeout_ms)
{
    int transferred = 0;
    int result = libusb_bulk_transfer(handle, endpoint, data, length, &transferred, unsigned(timeout_ms));
    if (result != 0) {
        USB_LOG_ERROR("Synchronous bulk transfer failed with error code %d!", result);
        return 0;
    }
    if (transferred != length)
        USB_LOG_INFORMATION("bytes to transfer %d != bytes actually transferred %d!", length, transferred);
    return transferred;
}
