#include "UART_buffer.h"

#include "usb_device_module_log.h"

#include <chrono>

void Response_manager::response_callback(USB_UART_callback_data* data)
{
    if (!data || !data->obj)
        return;
    static_cast<Response_manager*>(data->obj)->obj_response_callback(data);
}

void Response_manager::obj_response_callback(USB_UART_callback_data* data)
{
    error.store(data->error);
    std::lock_guard<std::mutex> lock(mutex);
    received = true;
    condition.notify_one();
}

void Response_manager::prepare()
{
    error.store(false);
    std::lock_guard<std::mutex> lock(mutex);
    received = false;
}

bool Response_manager::wait_for_response()
{
    bool r;
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return received; });
        r = received;
        received = false;
    }
    if (!r) {
        DEV_LOG_TRACE("timeout occurred!");
        return true;
    }
    return error.load();
}
