// One camera's ASCII command channel: one exchange at a time, a command sent
// as one 1024-byte bulk OUT transfer and the reply read as one bulk IN
// transfer, each completion waited for up to 5000 ms.
//
// Threads: exchanges run on application threads, the connect thread or the
// thread that lists devices, never on the USB event thread (which delivers
// the completions). The interface object may be replaced by the connect
// thread at a re-arrival; the replacement waits for a running exchange.
// A transfer whose wait timed out is not used again, and its late
// completion is never taken for a later exchange's (see `settle`).
#pragma once

#include "UART_buffer.h"
#include "usb_driver_functions.h"

#include <chrono>
#include <mutex>

class UART_manager {
public:
    UART_manager(UART_buffers& buffers, const Usb_driver_functions* driver, void* interface)
        : buffers(buffers), driver(driver), interface(interface)
    {
    }
    UART_manager(const UART_manager&) = delete;
    UART_manager& operator=(const UART_manager&) = delete;

    // 1 when the exchange completed, 0 when it failed. command_size bytes of
    // command are sent (more than 1024 are refused, nothing is sent). With a
    // non-null response and success, the reply text (at most 1023
    // characters) is copied: response_size 0 = no limit beyond the reply's
    // own (response must then hold 1024 bytes), otherwise at most
    // response_size - 1 characters and a NUL.
    int send_serial_command(const char* command, unsigned int command_size, char* response,
                            unsigned int response_size);

    void set_interface(void* replacement);

    // How long an exchange waits for the completion of a transfer whose
    // wait ended first (libusb ends it at the same time-out) before it
    // gives up; a thread must be handling the context's events.
    static constexpr std::chrono::milliseconds settle_limit{2000};

private:
    bool settle(Response_manager& waiter);
    bool send_data(const char* data, unsigned int size);
    bool UART_send_receive();
    bool send_data_to_UART();
    bool receive_data_from_UART();

    UART_buffers& buffers;
    const Usb_driver_functions* driver;
    void* interface;  // guarded by mutex
    std::mutex mutex;
};
