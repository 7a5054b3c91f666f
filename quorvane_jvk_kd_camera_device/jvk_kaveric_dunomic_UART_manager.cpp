#include "jvk_kaveric_dunomic_UART_manager.h"

#include "usb_device_module_log.h"

#include <cstring>

namespace {

// The command as text for the log: up to its NUL, never past its size.
int printable_length(const char* text, unsigned int size)
{
    return text ? static_cast<int>(strnlen(text, size)) : 0;
}

}  // namespace

int UART_manager::send_serial_command(const char* command, unsigned int command_size, char* response,
                                      unsigned int response_size)
{
    std::lock_guard<std::mutex> lock(mutex);
    DEV_LOG_TRACE("sending: %.*s", printable_length(command, command_size), command ? command : "");
    if (command_size > UART_buffers::buffer_size || (!command && command_size > 0)) {
        DEV_LOG_ERROR("Command of %u bytes does not fit the %d-byte transmit buffer!", command_size,
                      UART_buffers::buffer_size);
        return 0;
    }
    bool ok = send_data(command, command_size);
    if (ok && response) {
        const char* reply = reinterpret_cast<const char*>(buffers.rx_buffer);
        std::size_t n = strnlen(reply, UART_buffers::buffer_size - 1);
        if (response_size != 0 && n > response_size - 1)
            n = response_size - 1;
        std::memcpy(response, reply, n);
        response[n] = '\0';
        DEV_LOG_TRACE("received: %s", response);
    }
    return ok ? 1 : 0;
}

void UART_manager::set_interface(void* replacement)
{
    std::lock_guard<std::mutex> lock(mutex);
    interface = replacement;
}

bool UART_manager::send_data(const char* data, unsigned int size)
{
    // Neither transfer is used again, nor its buffer cleared, while libusb
    // may still complete it.
    if (!settle(buffers.tx_response) || !settle(buffers.rx_response))
        return false;
    std::memset(buffers.tx_buffer, 0, sizeof buffers.tx_buffer);
    std::memset(buffers.rx_buffer, 0, sizeof buffers.rx_buffer);
    if (size > 0)
        std::memcpy(buffers.tx_buffer, data, size);
    DEV_LOG_TRACE("about to call UART_send_receive()!");
    return UART_send_receive();
}

bool UART_manager::UART_send_receive()
{
    DEV_LOG_TRACE("About to call send_data_to_UART()!");
    if (!send_data_to_UART()) {
        DEV_LOG_ERROR("send_data_to_UART FAILED!");
        return false;
    }
    DEV_LOG_TRACE("About to call receive_data_from_UART()!");
    return receive_data_from_UART();
}

bool UART_manager::send_data_to_UART()
{
    // A camera whose interface could not be re-created after a re-arrival
    // has none: its commands fail here instead of reaching the driver.
    buffers.tx_response.prepare();
    if (!interface || driver->send_data(interface) != 0) {
        buffers.tx_response.withdraw();
        DEV_LOG_ERROR("Failed to send serial command!");
        return false;
    }
    bool failed = buffers.tx_response.wait_for_response();
    settle(buffers.tx_response);
    return !failed;
}

bool UART_manager::receive_data_from_UART()
{
    buffers.rx_response.prepare();
    if (driver->receive_data(interface) != 0) {
        buffers.rx_response.withdraw();
        DEV_LOG_ERROR("Failed to send request to receive data!");
        return false;
    }
    bool failed = buffers.rx_response.wait_for_response();
    settle(buffers.rx_response);
    return !failed;
}

// A transfer whose wait ended before its completion is ended by libusb at
// its own time-out, which is the wait's: its completion (and any late reply
// in it) is taken here, so that it never lands in a later exchange.
bool UART_manager::settle(Response_manager& waiter)
{
    if (waiter.await_outstanding(settle_limit))
        return true;
    DEV_LOG_ERROR("A command transfer is still in flight after its wait!");
    return false;
}
