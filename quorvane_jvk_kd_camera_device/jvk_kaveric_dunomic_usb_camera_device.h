// The camera device module for the kaveric dunomic USB camera (type
// "DEVICE"). Everything but the module protocol is reached through its
// function table:
//
//   int get_device_ids(char* device_ids, int str_size)
//       Lists the attached cameras: each identifier (the camera's reply to
//       "id") followed by ",". Cut to str_size - 1 characters and a NUL when
//       longer. Always 0.
//   int create(char* device_id, void** device_handle)
//       Opens the camera of that identifier (reference-counted: a second
//       open hands out the same handle). 0, or 9 for an unknown or removed
//       camera or when its USB interface cannot be claimed.
//   int destroy(void* device_handle)
//       One close per successful create; the last one frees the camera
//       object. 0, or 5 for a null handle, one that is no cache record or a
//       record that is not open (a close too many changes nothing).
//   int get_data(handle, command, command_size, data, data_size, response, response_size)
//   int set_data(the same seven arguments)
//       Local keywords or the ASCII pass-through to the camera (see the
//       .cpp for the keyword tables); QV_SDK_ERROR codes. No request may run
//       on the USB event thread; "image_wait", "image_wait_per_frame",
//       "image_poll" with time-out -1 block until a frame, "stop" or
//       "image_wait_release". The pass-through refuses (16) a null response
//       buffer before it sends anything.
//       "arm", "stop" and setting "image_metadata" of one camera run one at
//       a time. "arm" is refused, before the running stream or the stored
//       buffer changes, when its buffer size is above INT_MAX (7, before any
//       query), when a dimension query fails (1; 14 when the camera was
//       removed meanwhile), gives no positive number or no frame size (7),
//       or the buffer is not a whole number of frame slots (7); while armed
//       it first stops as "stop" does; when its cut makes no slot it starts
//       no stream and returns 7; when its own exchange fails it stops the
//       new stream again and returns 1. "stop" stops locally whatever the
//       camera says, releases every "image_wait" in progress, returns once
//       every data request has completed (bounded by 2 s, then logged) and
//       answers 1 when the camera did not confirm. The two frame requests
//       refuse (6) data of less than a pointer's size.
//   int get_module_data(const char* param, void* value, int size)
//       "connect_disconnect" (blocks until an event text "1,<id>" / "0,<id>"
//       or a release), "version".
//   int set_module_data(const char* param, void* value, int size)
//       "connect_disconnect_release".
//
// Text answers: null buffer 16; a text that fits with its NUL 0; otherwise
// cut to size - 1 characters and a NUL, 15 (a size of 0 writes nothing).
#pragma once

#include "UART_buffer.h"
#include "jvk_kaveric_dunomic_UART_manager.h"
#include "jvk_kaveric_dunomic_image_acquisition_data.h"
#include "kd_camera_usb_ids.h"
#include "usb_device_module_helper.h"

#include <atomic>
#include <mutex>

class jvk_kaveric_dunomic_usb_camera;
using kd_camera_helper = usb_module_device_helper<jvk_kaveric_dunomic_usb_camera>;
using kd_camera_record = usb_device_handle<jvk_kaveric_dunomic_usb_camera>;

// The acquisition's error lines through the module's kernel client.
class Module_acquisition_log final : public Acquisition_log {
public:
    void log_error(const char* file, int line, const char* function, const char* text) override;
};

// One open camera (and the temporary object that reads an identifier).
class jvk_kaveric_dunomic_usb_camera
    : public usb_device_base_obj<image_acquisition_data, UART_buffers, jvk_kaveric_dunomic_usb_camera> {
public:
    static constexpr int m_jvk_vid = jvk_kd_usb_vendor_id;
    static constexpr int m_jvk_usb_camera_pid_kd = jvk_kd_usb_product_ids[0];

    explicit jvk_kaveric_dunomic_usb_camera(kd_camera_helper* helper);
    // Destroys the interface object through the driver, then the waiters
    // and the acquisition; the application's image buffer is not touched.
    ~jvk_kaveric_dunomic_usb_camera();
    jvk_kaveric_dunomic_usb_camera(const jvk_kaveric_dunomic_usb_camera&) = delete;
    jvk_kaveric_dunomic_usb_camera& operator=(const jvk_kaveric_dunomic_usb_camera&) = delete;

    void notify_device_disconnected() { acquisition.notify_device_disconnected(); }
    void notify_device_connected() { acquisition.notify_device_connected(); }
    void* interface_object() const { return interface.load(); }
    // A new interface object over this camera's buffers and acquisition.
    void* create_interface_object(void* descriptor);
    // Makes obj (null allowed) the interface of acquisition and commands and
    // returns the previous one, which no exchange, "arm" or "stop" uses any
    // more once this returns.
    void* replace_interface_object(void* obj);
    // The last close: the stream ends (without a command to the camera) and
    // every frame or image wait returns, now and from then on.
    void release_waiters();
    bool waiters_released() const { return released; }
    // Ends the image stream without a command to the camera: polls and
    // per-frame waits return null, and every data request has completed
    // (within the driver's bound) when it returns.
    void halt_stream();
    // halt_stream, then every "image_wait" returns (or the next one does).
    void stop_acquisition();
    // Starts the data requests of the current interface object; false when
    // it has none or the last close has begun.
    bool start_data_requests(int request_bytes);

    kd_camera_helper* device_helper;
    Module_acquisition_log acquisition_log;
    image_acquisition_data acquisition;
    UART_buffers uart_buffers;
    std::atomic<void*> interface{nullptr};
    // Held while "arm", "stop" or the last close drive the data requests of
    // the current interface object, and while it is replaced.
    std::mutex interface_mutex;
    // Held for the whole of "arm" and of "stop", and while "image_metadata"
    // changes the slot size: requests that change the stream take turns.
    // Only they take it.
    std::mutex state_mutex;
    UART_manager uart_manager;

private:
    // Stops the data requests of the current interface object and waits
    // (bounded, in the driver) until each has completed.
    void stop_data_requests();

    std::atomic<bool> released{false};
};
