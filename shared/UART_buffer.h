// One camera's command-channel buffers and the waiters of their transfers.
//
// The USB driver's completion callback (`Response_manager::response_callback`,
// on the USB event thread) signals a waiter; the thread that runs the
// exchange waits on it. A waiter serves one transfer, one submission at a
// time, and tells the completion of its latest submission from that of an
// earlier one whose wait ended first: completions of one transfer come in
// the order of its submissions.
#pragma once

#include "usb_callback_records.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class Response_manager {
public:
    static constexpr int default_timeout_ms = 5000;

    // The callback given to the driver for both command transfers: `obj` of
    // the record is the Response_manager; a null `obj` does nothing.
    static void response_callback(USB_UART_callback_data* data);
    void obj_response_callback(USB_UART_callback_data* data);

    // Before each submission: the next wait reports this submission's
    // completion, also when it arrives before the wait begins, and never
    // the late completion of an earlier one.
    void prepare();
    // The submission after `prepare` was refused: no completion comes for it.
    void withdraw();
    // Waits up to timeout_ms for the completion of the latest submission.
    // False: it completed without error. True: it completed with an error,
    // or none came in time.
    bool wait_for_response();
    // A submission whose completion has not come yet (its wait ended first).
    bool outstanding();
    // Waits up to `limit` until every submission has completed; true then.
    bool await_outstanding(std::chrono::milliseconds limit);

    std::mutex mutex;
    std::condition_variable condition;
    unsigned submitted = 0;  // submissions prepared and not withdrawn
    unsigned completed = 0;  // completions received
    std::atomic<bool> error{false};  // of the latest submission's completion
    int timeout_ms = default_timeout_ms;
};

struct UART_buffers {
    static constexpr int buffer_size = 1024;

    unsigned char tx_buffer[buffer_size] = {};
    Response_manager tx_response;
    unsigned char rx_buffer[buffer_size] = {};
    Response_manager rx_response;
};
