// One camera's command-channel buffers and the waiters of their transfers.
//
// The USB driver's completion callback (`Response_manager::response_callback`,
// on the USB event thread) signals a waiter; the thread that runs the
// exchange waits on it. A waiter serves one transfer at a time.
#pragma once

#include "usb_callback_records.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

class Response_manager {
public:
    static constexpr int default_timeout_ms = 5000;

    // The callback given to the driver for both command transfers: `obj` of
    // the record is the Response_manager; a null `obj` does nothing.
    static void response_callback(USB_UART_callback_data* data);
    void obj_response_callback(USB_UART_callback_data* data);

    // Before each submission: forgets the error and any completion left
    // over from a transfer whose wait timed out, so that the next wait
    // reports this transfer's completion, also when it arrives before the
    // wait begins.
    void prepare();
    // Waits up to timeout_ms for a completion. False: it completed without
    // error. True: it completed with an error, or none came in time.
    bool wait_for_response();

    std::mutex mutex;
    std::condition_variable condition;
    bool received = false;  // a completion arrived and was not yet taken
    std::atomic<bool> error{false};
    int timeout_ms = default_timeout_ms;
};

struct UART_buffers {
    static constexpr int buffer_size = 1024;

    unsigned char tx_buffer[buffer_size] = {};
    Response_manager tx_response;
    unsigned char rx_buffer[buffer_size] = {};
    Response_manager rx_response;
};
