/*
 * Matches transfer completions to submissions with two counters under one mutex: prepare raises
 * one, the driver's callback raises the other, and a wait ends once they are equal.
 */
#include "UART_buffer.h"

#include "usb_device_module_log.h"

void Response_manager::response_callback(USB_UART_callback_data* data)
{
    if (!data || !data->obj)
        return;
    static_cast<Response_manager*>(data->obj)->obj_response_callback(data);
}

void Response_manager::obj_response_callback(USB_UART_callback_data* data)
{
    std::lock_guard<std::mutex> lock(mutex);
    // With a timed-out first submission and a second prepared, submitted is 2: the late completion
    // gives 1 and its error is dropped, the next gives 2 and counts.
    ++completed;
    // Only the latest submission's completion speaks for the exchange.
    if (completed == submitted)
        error.store(data->error);
    condition.notify_all();
}

void Response_manager::prepare()
{
    std::lock_guard<std::mutex> lock(mutex);
    ++submitted;
    error.store(false);
}

void Response_manager::withdraw()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Without this the counters could not meet again, and later waits would run into their
    // timeout.
    --submitted;
}

bool Response_manager::wait_for_response()
{
    bool done;
    {
        std::unique_lock<std::mutex> lock(mutex);
        done = condition.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [this] { return completed == submitted; });
    }
    if (!done) {
        DEV_LOG_TRACE("timeout occurred!");
        // The counters stay unequal, so outstanding() reports the transfer until its late
        // completion arrives.
        return true;
    }
    return error.load();
}

bool Response_manager::outstanding()
{
    std::lock_guard<std::mutex> lock(mutex);
    return completed != submitted;
}

bool Response_manager::await_outstanding(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex);
    return condition.wait_for(lock, limit, [this] { return completed == submitted; });
}
