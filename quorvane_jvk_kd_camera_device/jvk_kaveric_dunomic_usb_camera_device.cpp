// The camera device module: identity and hooks, the function table, the
// camera object, unique identifiers, device listing, open and close, and the
// get and set requests with the module data.
#include "jvk_kaveric_dunomic_usb_camera_device.h"

#include "common_module_functions.h"
#include "device_module_functions.h"
#include "module_hooks.h"
#include "qv_export.h"
#include "usb_device_module_log.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>

// Exported for the framework's clients; the kernel's table lacks both names,
// so they hold the default stubs. Nothing in the module calls them.
extern "C" {
QV_EXPORT void* (*mem_alloc)(size_t) = nullptr;
QV_EXPORT int (*mem_free)(void*) = nullptr;
}

namespace {

std::unique_ptr<kd_camera_helper> usb_device_helper;

// Every table function that reaches the helper is counted while it runs, so
// the module's teardown frees the helper only after the calls it woke have
// left. Guards usb_device_helper's pointer too.
std::mutex helper_gate;
int helper_calls = 0;         // guarded by helper_gate
bool helper_closing = false;  // guarded by helper_gate

// One counted call; get() is null when there is no helper or it is being
// torn down.
class Helper_call {
public:
    Helper_call()
    {
        std::lock_guard<std::mutex> lock(helper_gate);
        if (!helper_closing && usb_device_helper) {
            helper = usb_device_helper.get();
            ++helper_calls;
        }
    }
    ~Helper_call()
    {
        if (!helper)
            return;
        std::lock_guard<std::mutex> lock(helper_gate);
        if (--helper_calls == 0)
            helper->calls_left.notify_all();
    }
    Helper_call(const Helper_call&) = delete;
    Helper_call& operator=(const Helper_call&) = delete;

    kd_camera_helper* get() const { return helper; }

private:
    kd_camera_helper* helper = nullptr;
};

// The module's teardown: the waiters on the helper (hotplug texts, frames,
// image waits) are released, the cameras left open closed, and the helper
// is destroyed once no call runs on it any more.
void close_helper()
{
    kd_camera_helper* helper;
    {
        std::lock_guard<std::mutex> lock(helper_gate);
        helper_closing = true;
        helper = usb_device_helper.get();
    }
    std::unique_ptr<kd_camera_helper> owned;
    if (helper) {
        helper->Release_waiters();
        std::unique_lock<std::mutex> lock(helper_gate);
        helper->calls_left.wait(lock, [] { return helper_calls == 0; });
        owned = std::move(usb_device_helper);
    }
    owned.reset();
    std::lock_guard<std::mutex> lock(helper_gate);
    helper_closing = false;
}

// The helper as the connect thread and a listing see it while they
// identify a camera (both run while the helper lives).
kd_camera_helper* current_helper()
{
    std::lock_guard<std::mutex> lock(helper_gate);
    return usb_device_helper.get();
}

constexpr int result_ok = 0;
constexpr int result_command_failed = 1;
constexpr int result_invalid_handle = 5;
constexpr int result_get_failed = 6;
constexpr int result_set_failed = 7;
constexpr int result_open_failed = 9;
constexpr int result_disconnected = 14;
constexpr int result_truncated = 15;
constexpr int result_null_buffer = 16;

constexpr unsigned char command_endpoint = 0x02;
constexpr unsigned char reply_endpoint = 0x82;
constexpr unsigned char data_endpoint = 0x83;
constexpr int data_requests = 8;
constexpr int data_timeout_ms = 5000;
constexpr int command_timeout_ms = 5000;
constexpr int data_request_bytes = 16384;

struct Unique_id {
    std::string text;
};

// The text answer rule. A buffer of size 0 has no room even for the NUL:
// nothing is written.
int copy_text_answer(const std::string& text, char* response, std::size_t response_size)
{
    if (!response)
        return result_null_buffer;
    if (response_size == 0)
        return result_truncated;
    if (text.size() < response_size) {
        std::memcpy(response, text.c_str(), text.size() + 1);
        return result_ok;
    }
    std::memcpy(response, text.data(), response_size - 1);
    response[response_size - 1] = '\0';
    return result_truncated;
}

// A keyword matches when the command begins with it and the byte after it
// (within the stated size) is NUL or a blank.
bool matches(const char* command, std::size_t command_size, const char* keyword)
{
    std::size_t k = std::strlen(keyword);
    if (!command || command_size < k + 1)
        return false;
    return std::memcmp(command, keyword, k) == 0 && (command[k] == '\0' || command[k] == ' ');
}

// Decimal integer as strtol reads it (leading blanks and a sign; no digits
// give 0), saturated to the range of long long.
long long read_decimal(const char* text)
{
    errno = 0;
    long long value = std::strtoll(text, nullptr, 10);
    return value;
}

int clamp_to_int(long long value)
{
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Text of at most size bytes that need not be NUL-terminated.
std::string bounded_text(const void* data, std::size_t size)
{
    const char* text = static_cast<const char*>(data);
    return std::string(text, strnlen(text, size));
}

// The pass-through: the camera's reply by the text answer rule. Without a
// response buffer nothing is sent: the answer 16 must not follow a command
// that took effect.
int send_camera_command_bytes(const char* command, std::size_t command_size, char* response,
                              std::size_t response_size, jvk_kaveric_dunomic_usb_camera* camera, const char* caller)
{
    if (!response)
        return result_null_buffer;
    char reply[UART_buffers::buffer_size] = {};
    unsigned int size = command_size > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(command_size);
    if (!camera->uart_manager.send_serial_command(command, size, reply, sizeof reply)) {
        DEV_LOG_ERROR("%s Unable to send serial command = ", caller);
        return result_command_failed;
    }
    int result = copy_text_answer(reply, response, response_size);
    DEV_LOG_TRACE("%s command = %.*s", caller, static_cast<int>(strnlen(command, size)), command);
    DEV_LOG_TRACE("%s response = %s", caller, reply);
    return result;
}

// A camera query; false (with an error line) when the exchange failed.
bool get_camera_parameter_value(jvk_kaveric_dunomic_usb_camera* camera, const char* name, unsigned int name_size,
                                std::string& value)
{
    char reply[UART_buffers::buffer_size] = {};
    if (!camera->uart_manager.send_serial_command(name, name_size, reply, 0)) {
        DEV_LOG_ERROR("Failed to get camera parameter %s", name);
        return false;
    }
    value = reply;
    return true;
}

// "arm" and "stop" to the camera, the reply into the caller's response. An
// application's response_size of 0 gets no reply text: the buffer's room is
// unknown. False when the exchange failed.
bool set_camera_parameter(jvk_kaveric_dunomic_usb_camera* camera, const char* name, unsigned int name_size,
                          char* response, std::size_t response_size)
{
    char* target = response_size == 0 ? nullptr : response;
    unsigned int size = response_size > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(response_size);
    if (camera->uart_manager.send_serial_command(name, name_size, target, size)) {
        DEV_LOG_INFORMATION_AS("set_camera_parameter", "%s response is %s", name, target ? target : "");
        return true;
    }
    DEV_LOG_ERROR_AS("set_camera_parameter", "Failed to set camera parameter %s", name);
    return false;
}

// The camera queries a frame's size is made of, with their command sizes.
struct Dimension_query {
    const char* name;
    unsigned int size;
};
constexpr Dimension_query dimension_queries[3] = {{"image_width", 12}, {"image_height", 13}, {"pixel_size", 11}};

int acquisition_bytes_per_frame(jvk_kaveric_dunomic_usb_camera* camera, char* response, std::size_t response_size)
{
    long long values[3] = {};
    for (int i = 0; i < 3; ++i) {
        char reply[256] = {};
        if (send_camera_command_bytes(dimension_queries[i].name, dimension_queries[i].size, reply, sizeof reply,
                                      camera, "get_data") !=
            result_ok)
            return result_get_failed;
        values[i] = read_decimal(reply);
    }
    long long bytes = frame_bytes_from_camera_dimensions(values[0], values[1], values[2]);
    if (camera->acquisition.Is_metadata_enabled())
        bytes += image_acquisition_data::metadata_slot_bytes;
    return copy_text_answer(std::to_string(bytes), response, response_size);
}

const char* usb_speed_text(int speed)
{
    switch (speed) {
    case 10:
        return "USB 1.0";
    case 11:
        return "USB 1.1";
    case 20:
        return "USB 2.0";
    case 30:
        return "USB 3.0";
    default:
        return "UNKNOWN";
    }
}

int usb_speed(kd_camera_helper* helper, kd_camera_record* record, char* response, std::size_t response_size)
{
    int speed = 0;
    {
        std::lock_guard<std::mutex> lock(helper->connect_disconnect.cache_mutex);
        if (record->device_descriptor)
            speed = helper->driver.get_usb_port_speed(record->device_descriptor);
    }
    return copy_text_answer(usb_speed_text(speed), response, response_size);
}

// The frame size "arm" cuts slots of, from the camera's answers. 0 when it
// has one, else the result "arm" refuses with: 1 for a failed exchange (14
// when the camera was removed meanwhile), 7 for answers that give no frame.
int query_frame_bytes(kd_camera_record* record, jvk_kaveric_dunomic_usb_camera* camera, int* frame_bytes)
{
    long long values[3] = {};
    for (int i = 0; i < 3; ++i) {
        const Dimension_query& query = dimension_queries[i];
        std::string reply;
        if (!get_camera_parameter_value(camera, query.name, query.size, reply))
            return Is_device_disconnected(record) ? result_disconnected : result_command_failed;
        values[i] = read_decimal(reply.c_str());
        if (values[i] <= 0) {
            DEV_LOG_ERROR("Camera parameter %s is \"%s\", not a positive number!", query.name, reply.c_str());
            return result_set_failed;
        }
    }
    *frame_bytes = frame_bytes_from_camera_dimensions(values[0], values[1], values[2]);
    if (*frame_bytes == 0) {
        DEV_LOG_ERROR("Image of %lld x %lld pixels of %lld bytes is too large for a frame slot!", values[0],
                      values[1], values[2]);
        return result_set_failed;
    }
    return result_ok;
}

// Refused before anything changes (the running stream and the stored
// buffer stay as they are) when the camera's dimensions cannot be read or
// the buffer is not a whole number of frame slots. Once the earlier stream
// has been halted, a cut that makes no slot or a failed "arm" exchange
// leaves no stream running: the buffer is the application's again when
// this returns.
int arm(kd_camera_record* record, jvk_kaveric_dunomic_usb_camera* camera, unsigned char* buffer, int buffer_size,
        char* response, std::size_t response_size)
{
    std::lock_guard<std::mutex> turn(camera->state_mutex);
    int frame_bytes = 0;
    if (int refused = query_frame_bytes(record, camera, &frame_bytes))
        return refused;
    long long slot_size = camera->acquisition.Slot_size(frame_bytes);
    if (slot_size <= 0 || buffer_size % slot_size != 0) {
        DEV_LOG_ERROR("Image buffer of %d bytes is not a whole number of %lld-byte frame slots!", buffer_size,
                      slot_size);
        return result_set_failed;
    }
    // The stream of an earlier arm ends first and its data requests have
    // completed: none of them writes into that buffer afterwards.
    camera->halt_stream();
    DEV_LOG_TRACE_AS("set_image_buffer_properties", "set image buffer = %x", dev_log_pointer(buffer));
    if (!camera->acquisition.Set_image_buffer_properties(buffer, buffer_size, frame_bytes)) {
        // No slot to stream into: the new stream is not started, and polls
        // and frame waits return as after "stop" instead of waiting for
        // frames that never come.
        DEV_LOG_ERROR("Image buffer of %d bytes is not a whole number of %lld-byte frame slots!", buffer_size,
                      camera->acquisition.Slot_size(frame_bytes));
        camera->halt_stream();
        return result_set_failed;
    }
    if (!camera->start_data_requests(data_request_bytes))
        return result_set_failed;
    if (!set_camera_parameter(camera, "arm", 4, response, response_size)) {
        camera->halt_stream();
        return result_command_failed;
    }
    return result_ok;
}

// The stream stops locally whatever the camera answers (the buffer is the
// application's again when this returns); 1 when the camera did not confirm.
int stop(kd_camera_record* record, jvk_kaveric_dunomic_usb_camera* camera, char* response,
         std::size_t response_size)
{
    std::lock_guard<std::mutex> turn(camera->state_mutex);
    int result = result_ok;
    if (Is_device_disconnected(record))
        DEV_LOG_INFORMATION("'stop' command not sent to camera because it is disconnected!");
    else if (!set_camera_parameter(camera, "stop", 5, response, response_size))
        result = result_command_failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    camera->stop_acquisition();
    return result;
}

// The exported table functions.

int get_device_ids(char* device_ids, int str_size)
{
    Helper_call call;
    kd_camera_helper* helper = call.get();
    usb_device_enumeration_record<jvk_kaveric_dunomic_usb_camera> enumeration{helper, {}};
    // Without a libusb context of its own the driver would list the
    // process's default context: nothing is listed.
    if (helper && helper->usb_context) {
        enumeration_context context{&kd_camera_helper::usb_device_enumeration_helper_func, &enumeration};
        int pids[jvk_kd_usb_product_id_count];
        for (int i = 0; i < jvk_kd_usb_product_id_count; ++i)
            pids[i] = helper->product_ids[i];
        helper->driver.get_devices(helper->usb_context, helper->vendor_id, pids, jvk_kd_usb_product_id_count,
                                   &context);
    }
    std::string text;
    for (kd_camera_record* record : enumeration.device_list)
        text += unique_id_to_string(record->unique_id) + ",";
    if (device_ids && str_size >= 1) {
        std::size_t n = text.size() < std::size_t(str_size) ? text.size() : std::size_t(str_size) - 1;
        std::memcpy(device_ids, text.data(), n);
        device_ids[n] = '\0';
    }
    return result_ok;
}

int create(char* device_id, void** device_handle)
{
    Helper_call call;
    kd_camera_helper* helper = call.get();
    if (!helper || !device_id || !device_handle)
        return result_open_failed;
    kd_camera_record* record = helper->Find_record(device_id);
    if (!record)
        return result_open_failed;
    void* descriptor = nullptr;
    int open_count = 0;
    switch (helper->Begin_open(record, &descriptor, &open_count)) {
    case kd_camera_helper::Open_step::refused:
        return result_open_failed;
    case kd_camera_helper::Open_step::already_open:
        *device_handle = record;
        DEV_LOG_TRACE("The device is already open so don't open it again! reference count = %d, handle = %x",
                      open_count, dev_log_pointer(record));
        return result_ok;
    case kd_camera_helper::Open_step::first_open:
        break;
    }
    // Held across the open: a removal meanwhile drops the record's own
    // reference.
    struct Reference {
        kd_camera_helper* helper;
        void* descriptor;
        ~Reference()
        {
            if (descriptor)
                helper->driver.free_device(descriptor);
        }
    } reference{helper, descriptor};
    // The interface is claimed outside every lock: the record's mark keeps
    // listings from reading its identifier meanwhile. The mark is undone on
    // every way out, or every later open and close of the camera would wait.
    try {
        auto camera = std::make_unique<jvk_kaveric_dunomic_usb_camera>(helper);
        void* interface = descriptor ? camera->create_interface_object(descriptor) : nullptr;
        if (interface) {
            camera->replace_interface_object(interface);
            if (helper->Finish_open(record, camera.get(), descriptor)) {
                camera.release();
                DEV_LOG_TRACE("Create device %x", dev_log_pointer(record));
                *device_handle = record;
                return result_ok;
            }
        }
    } catch (const std::exception& e) {
        DEV_LOG_ERROR("Failed to open the camera: %s", e.what());
    }
    helper->Abandon_open(record);
    return result_open_failed;
}

int destroy(void* device_handle)
{
    Helper_call call;
    if (!call.get())
        return result_invalid_handle;
    return call.get()->Destroy_device(device_handle);
}

// A frame request whose data cannot hold the frame's address: refused
// before it waits, nothing written.
int frame_address_does_not_fit(const char* keyword, size_t data_size)
{
    DEV_LOG_ERROR("tried to get %s into %zu bytes, less than a pointer", keyword, data_size);
    return result_get_failed;
}

int get_data(void* device_handle, const char* command, size_t command_size, void* data, size_t data_size,
             char* response, size_t response_size)
{
    if (!device_handle) {
        DEV_LOG_ERROR("Specified a NULL JVK kaveric_dunomic camera object handle!");
        return result_get_failed;
    }
    // The module's last uninitialize closed every camera: a handle from
    // before it is refused while no new initialize has run.
    Helper_call call;
    if (!call.get())
        return result_get_failed;
    auto* record = static_cast<kd_camera_record*>(device_handle);
    if (Is_device_disconnected(record))
        return result_disconnected;
    Device_use<jvk_kaveric_dunomic_usb_camera> use(record);
    jvk_kaveric_dunomic_usb_camera* camera = use.get();
    if (!camera || !command)
        return result_get_failed;
    image_acquisition_data& acquisition = camera->acquisition;
    // A wait that the last close ended fails: the handle is gone.
    auto after_wait = [camera] { return camera->waiters_released() ? result_get_failed : result_ok; };

    if (matches(command, command_size, "pjvk")) {
        char* target = response_size == 0 ? nullptr : response;
        unsigned int size = response_size > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(response_size);
        std::size_t raw_size = command_size - 5;
        unsigned int raw = raw_size > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(raw_size);
        if (!camera->uart_manager.send_serial_command(command + 5, raw, target, size)) {
            DEV_LOG_ERROR("PJVK command failed");
            return result_get_failed;
        }
        return result_ok;
    }
    if (matches(command, command_size, "image_wait")) {
        acquisition.Wait_acquisition_complete();
        return after_wait();
    }
    if (matches(command, command_size, "image_wait_per_frame")) {
        if (!data) {
            DEV_LOG_ERROR("tried to get image_wait_per_frame with a null pointer");
            return result_get_failed;
        }
        if (data_size < sizeof(unsigned char*))
            return frame_address_does_not_fit("image_wait_per_frame", data_size);
        acquisition.Wait_acquisition_per_frame_complete(data);
        return after_wait();
    }
    if (matches(command, command_size, "acquisition_bytes_per_frame"))
        return acquisition_bytes_per_frame(camera, response, response_size);
    if (matches(command, command_size, "usb_speed"))
        return usb_speed(call.get(), record, response, response_size);
    if (matches(command, command_size, "image_poll_timeout_ms"))
        return copy_text_answer(std::to_string(acquisition.Get_image_poll_timeout_ms()), response, response_size);
    if (matches(command, command_size, "image_poll")) {
        if (!data) {
            DEV_LOG_ERROR("tried to get image_poll with a null pointer");
            return result_get_failed;
        }
        if (data_size < sizeof(unsigned char*))
            return frame_address_does_not_fit("image_poll", data_size);
        unsigned char* frame = acquisition.Poll_for_available_image();
        std::memcpy(data, &frame, sizeof frame);
        return after_wait();
    }
    if (matches(command, command_size, "image_metadata"))
        return copy_text_answer(acquisition.Is_metadata_enabled() ? "on" : "off", response, response_size);
    return send_camera_command_bytes(command, command_size, response, response_size, camera, "get_data");
}

int set_data(void* device_handle, const char* command, size_t command_size, void* data, size_t data_size,
             char* response, size_t response_size)
{
    if (!device_handle) {
        DEV_LOG_ERROR("Specified a NULL JVK kaveric dunomic camera object handle!");
        return result_get_failed;
    }
    // The module's last uninitialize closed every camera: a handle from
    // before it is refused while no new initialize has run.
    Helper_call call;
    if (!call.get())
        return result_set_failed;
    auto* record = static_cast<kd_camera_record*>(device_handle);
    Device_use<jvk_kaveric_dunomic_usb_camera> use(record);
    jvk_kaveric_dunomic_usb_camera* camera = use.get();
    if (!camera || !command)
        return result_set_failed;
    image_acquisition_data& acquisition = camera->acquisition;

    if (matches(command, command_size, "arm")) {
        if (Is_device_disconnected(record))
            return result_disconnected;
        // A refused arm leaves the stored buffer as it was.
        if (!data || data_size == 0) {
            DEV_LOG_ERROR("No image buffer to arm (buffer %x of %zu bytes)!", dev_log_pointer(data), data_size);
            return result_set_failed;
        }
        // Slots are counted in int: a larger buffer must not be cut as the
        // remainder of its size.
        if (data_size > static_cast<std::size_t>(INT_MAX)) {
            DEV_LOG_ERROR("Image buffer of %zu bytes is too large for frame slots (at most %d bytes)!", data_size,
                          INT_MAX);
            return result_set_failed;
        }
        return arm(record, camera, static_cast<unsigned char*>(data), static_cast<int>(data_size), response,
                   response_size);
    }
    if (matches(command, command_size, "image_wait_release")) {
        acquisition.Signal_image_wait_events();
        return result_ok;
    }
    if (matches(command, command_size, "stop"))
        return stop(record, camera, response, response_size);
    if (matches(command, command_size, "dev_bytes_per_frame")) {
        // Four bytes are read: a shorter value counts as missing.
        if (data_size < sizeof(std::int32_t) || !data) {
            DEV_LOG_ERROR("Unable to set dev_bytes_per_frame with a null data value");
        } else {
            std::int32_t bytes;
            std::memcpy(&bytes, data, sizeof bytes);
            acquisition.Debug_set_frame_size_in_bytes(bytes);
        }
        return result_ok;
    }
    if (matches(command, command_size, "image_metadata")) {
        if (data_size == 0 || !data) {
            DEV_LOG_ERROR("Unable to set image_metadata with a null data value");
        } else {
            std::string text = bounded_text(data, data_size);
            DEV_LOG_TRACE("image metadata set to %s", text.c_str());
            // The slot size depends on it: an "arm" in progress cuts its
            // slots with the size it checked, and this waits its turn.
            std::lock_guard<std::mutex> turn(camera->state_mutex);
            // Exactly the bytes 'o', 'n', NUL within the stated size.
            acquisition.Set_metadata_enabled(data_size >= 3 && std::memcmp(data, "on", 3) == 0);
        }
        return result_ok;
    }
    if (matches(command, command_size, "image_poll_timeout_ms")) {
        if (data_size == 0 || !data) {
            DEV_LOG_ERROR("Unable to set image_poll_timeout_ms with a null data value");
        } else {
            acquisition.Set_image_poll_timeout_ms(clamp_to_int(read_decimal(bounded_text(data, data_size).c_str())));
            DEV_LOG_TRACE("image poll timeout set to %d", acquisition.Get_image_poll_timeout_ms());
        }
        return result_ok;
    }
    if (Is_device_disconnected(record))
        return result_disconnected;
    return send_camera_command_bytes(command, command_size, response, response_size, camera, "set_data");
}

int get_module_data(const char* param, void* value, int size)
{
    if (!param)
        return result_get_failed;
    std::size_t room = size > 0 ? std::size_t(size) : 0;
    if (std::strcmp(param, "connect_disconnect") == 0) {
        Helper_call call;
        std::string text;
        if (!call.get() || !call.get()->connect_disconnect.Take_event_text(text)) {
            // Released by the module's teardown, or no module: an empty text.
            copy_text_answer(text, static_cast<char*>(value), room);
            return result_get_failed;
        }
        return copy_text_answer(text, static_cast<char*>(value), room);
    }
    if (std::strcmp(param, "version") == 0)
        return copy_text_answer("BUILD_VERSION", static_cast<char*>(value), room);
    return result_get_failed;
}

int set_module_data(const char* param, void* /*value*/, int /*size*/)
{
    if (!param)
        return result_set_failed;
    if (std::strcmp(param, "connect_disconnect_release") == 0) {
        Helper_call call;
        if (call.get())
            call.get()->connect_disconnect.Release_event_waiter();
        return result_ok;
    }
    return result_set_failed;
}

// Exit-time order: the helper (threads, libusb) before the kernel client.
struct Exit_order {
    ~Exit_order()
    {
        close_helper();
        kernel.reset();
    }
};

}  // namespace

// ------------------------------------------------------------- camera object

void Module_acquisition_log::log_error(const char* file, int line, const char* function, const char* text)
{
    if (kernel)
        kernel->log_error(file, line, function, "%s", text);
}

jvk_kaveric_dunomic_usb_camera::jvk_kaveric_dunomic_usb_camera(kd_camera_helper* helper)
    : device_helper(helper), acquisition(&acquisition_log), uart_manager(uart_buffers, &helper->driver, nullptr)
{
    uart_buffers.tx_response.timeout_ms = command_timeout_ms;
    uart_buffers.rx_response.timeout_ms = command_timeout_ms;
}

jvk_kaveric_dunomic_usb_camera::~jvk_kaveric_dunomic_usb_camera()
{
    device_helper->driver.destroy_usb_interface_object(interface.exchange(nullptr));
}

void* jvk_kaveric_dunomic_usb_camera::create_interface_object(void* descriptor)
{
    return device_helper->driver.get_usb_interface_object(
        descriptor, command_endpoint, reply_endpoint, data_endpoint, data_requests, &acquisition,
        reinterpret_cast<void*>(&usb_device_base_obj::Data_acquisition_callback), data_timeout_ms,
        &uart_buffers.tx_response, reinterpret_cast<void*>(&Response_manager::response_callback),
        uart_buffers.tx_buffer, &uart_buffers.rx_response,
        reinterpret_cast<void*>(&Response_manager::response_callback), uart_buffers.rx_buffer, command_timeout_ms,
        data_request_bytes, UART_buffers::buffer_size);
}

void* jvk_kaveric_dunomic_usb_camera::replace_interface_object(void* obj)
{
    // Waits for a running exchange on the old object.
    uart_manager.set_interface(obj);
    std::lock_guard<std::mutex> lock(interface_mutex);
    return interface.exchange(obj);
}

void jvk_kaveric_dunomic_usb_camera::release_waiters()
{
    released = true;
    acquisition.Release_waiters();
    stop_data_requests();
}

void jvk_kaveric_dunomic_usb_camera::halt_stream()
{
    acquisition.Acquisition_stop();
    stop_data_requests();
}

void jvk_kaveric_dunomic_usb_camera::stop_data_requests()
{
    std::lock_guard<std::mutex> lock(interface_mutex);
    if (void* current = interface.load())
        device_helper->driver.stop_data_acquisition(current);
}

bool jvk_kaveric_dunomic_usb_camera::start_data_requests(int request_bytes)
{
    std::lock_guard<std::mutex> lock(interface_mutex);
    void* current = interface.load();
    // A last close that has begun stopped the requests for good.
    if (released || !current)
        return false;
    device_helper->driver.set_data_request_size(current, request_bytes);
    device_helper->driver.start_data_acquisition(current);
    return true;
}

void jvk_kaveric_dunomic_usb_camera::stop_acquisition()
{
    halt_stream();
    acquisition.Release_image_waiters();
}

// ------------------------------------------------------- unique identifiers

void* get_unique_id(void* device_descriptor)
{
    kd_camera_helper* helper = current_helper();
    if (!helper)
        return nullptr;
    std::string text;
    {
        jvk_kaveric_dunomic_usb_camera temporary(helper);
        void* interface = temporary.create_interface_object(device_descriptor);
        if (interface) {
            temporary.replace_interface_object(interface);
            for (int attempt = 0; attempt < 50; ++attempt) {
                char reply[UART_buffers::buffer_size] = {};
                temporary.uart_manager.send_serial_command("id", 3, reply, 0);
                DEV_LOG_TRACE("id = %s", reply);
                if (!std::strstr(reply, "error")) {
                    text = reply;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
    if (text.empty()) {
        DEV_LOG_ERROR("Failed to receive the unique_id!");
        return nullptr;
    }
    DEV_LOG_TRACE("unique_ID for descriptor %x is %s", dev_log_pointer(device_descriptor), text.c_str());
    return new Unique_id{text};
}

bool is_same_unique_id(void* a, void* b)
{
    if (!a || !b)
        return a == b;
    return static_cast<Unique_id*>(a)->text == static_cast<Unique_id*>(b)->text;
}

std::string unique_id_to_string(void* id)
{
    return id ? static_cast<Unique_id*>(id)->text : std::string();
}

void destroy_unique_id(void* id)
{
    delete static_cast<Unique_id*>(id);
}

// ------------------------------------------------------------ module hooks

const char* get_module_type()
{
    return "DEVICE";
}

const char* get_module_name()
{
    return "QUORVANE_JVK_KD_CAMERA_DEVICE";
}

const char* get_module_version()
{
    return "BUILD_VERSION";
}

int module_specific_init()
{
    // Registered at the first initialization, after the library's static
    // objects: it runs before their exit-time destructors.
    static Exit_order exit_order;
    replace_kernel_client();
    mem_alloc = kernel->mem_alloc;
    mem_free = kernel->mem_free;
    replace_containers();
    std::vector<int> pids(jvk_kd_usb_product_ids, jvk_kd_usb_product_ids + jvk_kd_usb_product_id_count);
    auto helper = std::make_unique<kd_camera_helper>(jvk_kaveric_dunomic_usb_camera::m_jvk_vid, std::move(pids));
    // The one it replaces (a failed earlier initialization) is torn down
    // like at uninitialize.
    close_helper();
    {
        std::lock_guard<std::mutex> lock(helper_gate);
        usb_device_helper = std::move(helper);
    }
    if (current_helper()->init_failed)
        return 3;
    initialize_module_function_table();
    initialize_module_attribute_table();
    return 0;
}

int module_specific_uninit()
{
    close_helper();
    containers.reset();
    kernel.reset();
    return 0;
}

void initialize_module_function_table()
{
    containers->add_function<get_device_ids_t>("get_device_ids", "void get_device_ids (char* device_ids, int str_size);",
                             "This function will get all detected devices of this type.", &get_device_ids);
    containers->add_function<create_t>("create", "int create (char* device_id, void** device_handle);",
                             "This function will create and return a JVK kaveric dunomic camera object.", &create);
    containers->add_function<destroy_t>("destroy", "int destroy (void* device_handle);",
                             "This function will destroy the specified JVK kaveric dunomic camera object.", &destroy);
    containers->add_function<get_data_t>(
        "get_data",
        "int get_parameter (void* handle, const char* command, const size_t command_size_bytes_including_null_terminator, "
        "void* data_or_null, const size_t data_size_bytes, char* response, const size_t const size_t "
        "response_size_bytes);",
        "This function will get the value of the specified parameter for the specified camera object.", &get_data);
    containers->add_function<set_data_t>(
        "set_data",
        "int set_parameter (void* handle, const char* command, const size_t command_size_bytes_including_null_terminator, "
        "void* data_or_null, const size_t data_size_bytes, char* response, const size_t const size_t "
        "response_size_bytes);",
        "This function will set the value of the specified parameter for the specified camera object.", &set_data);
    containers->add_function<get_module_data_t>("get_module_data", "int get_module_data (const char* param, void* value, int size);",
                             "This function will get the value of the specified parameter for this module.",
                             &get_module_data);
    containers->add_function<set_module_data_t>("set_module_data", "int set_module_data (const char* param, void* value, int size);",
                             "This function will set the value of the specified parameter for this module.",
                             &set_module_data);
}

void initialize_module_attribute_table()
{
}
