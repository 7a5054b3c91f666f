// The USB driver's object for one opened camera: the libusb device handle
// with interface 0 claimed, the prepared command transfers (transmit and
// receive, over buffers the caller owns) and the image-data requests, which
// run asynchronously and are resubmitted from their own completion when the
// callee asks for it.
//
// Threads: the methods run on the caller's threads; every completion
// callback, and the resubmission of a data request, runs on the thread
// inside libusb event handling for the device's context. The object keeps a
// count of the completions libusb still owes it, per kind of transfer, so
// that stopping the data requests and destruction can cancel them and wait
// for their completions.
#pragma once

#include "usb_callback_records.h"

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

// Completions libusb still owes one interface object: raised before every
// submission, lowered when it fails and at the end of every completion.
class Transfer_tracker {
public:
    void raise();
    void lower();
    // True when nothing is owed any more; false when the time ran out.
    bool wait_idle(std::chrono::milliseconds limit);
    int owed() const;

private:
    mutable std::mutex mutex;
    std::condition_variable idle;
    int count = 0;
};

// One libusb transfer of an interface object, filled once at construction
// and owned here. T is the record that holds it (UART_thread_data or
// Data_acquisition_thread_data); the transfer's user data points to
// `user_record`, which names both.
template <typename T>
class usb_allocation_class {
public:
    struct user_record_t {
        T* owner;
        usb_allocation_class* allocation;
    };

    usb_allocation_class(T* owner, libusb_device_handle* handle, unsigned char endpoint, unsigned char* buffer,
                         int length, int timeout_ms, Transfer_tracker* tracker);
    ~usb_allocation_class();
    usb_allocation_class(const usb_allocation_class&) = delete;
    usb_allocation_class& operator=(const usb_allocation_class&) = delete;

    // libusb_submit_transfer's result; 0 = in flight.
    int submit();
    void cancel();
    static void LIBUSB_CALL transfer_callback(libusb_transfer* transfer);

    libusb_transfer* transfer;  // null when libusb could not allocate one
    libusb_device_handle* device_handle;
    std::unique_ptr<user_record_t> user_record;
    Transfer_tracker* tracker;
};

struct Data_acquisition_thread_data;

struct Data_request {
    // data_buffer_size bytes, zero-filled (a plain array: a vector of a
    // standard type would put its instantiation among the library's exports)
    std::unique_ptr<unsigned char[]> buffer;
    std::unique_ptr<usb_allocation_class<Data_acquisition_thread_data>> allocation;
};

struct Data_acquisition_thread_data {
    libusb_device_handle* device_handle = nullptr;
    std::vector<std::unique_ptr<Data_request>> requests;
    void* data_acquisition_obj = nullptr;
    std::atomic<bool> disconnected{false};  // no submission at start once set
    void (*data_acquisition_callback)(USB_data_callback_data*) = nullptr;
    int number_of_requests = 0;
    int data_buffer_size = 0;
    std::atomic<bool> closing{false};  // destruction under way: no resubmission

    // Every request in array order; results ignored. Nothing when disconnected.
    void submit_requests();
    // libusb_cancel_transfer of every request in array order; no wait.
    void cancel_requests();
    // Length of every request's transfer, kept within 0..data_buffer_size.
    void Set_data_request_size(int size);
};

struct UART_thread_data {
    libusb_device_handle* device_handle = nullptr;
    std::unique_ptr<usb_allocation_class<UART_thread_data>> allocation;
    void* uart_obj = nullptr;
    void (*uart_callback)(USB_UART_callback_data*) = nullptr;
};

class JvkUsbInterface {
public:
    // device is a libusb_device* from get_devices. Opens it, prepares every
    // transfer and claims interface 0; `failed` tells whether that worked.
    // A negative data_buffer_size throws std::length_error before anything
    // is opened.
    JvkUsbInterface(void* device, unsigned char tx_endpoint, unsigned char rx_endpoint, unsigned char data_endpoint,
                    int number_of_requests, void* data_acquisition_obj, void* data_acquisition_callback,
                    int data_timeout_ms, void* uart_tx_obj, void* uart_tx_callback, unsigned char* uart_tx_data_buffer,
                    void* uart_rx_obj, void* uart_rx_callback, unsigned char* uart_rx_data_buffer, int uart_timeout_ms,
                    int data_buffer_size, int uart_buffer_size);
    // Cancels every transfer still in flight and waits for its completion,
    // releases interface 0 (if still claimed), closes the handle, pauses
    // 500 ms and frees the transfers.
    ~JvkUsbInterface();
    JvkUsbInterface(const JvkUsbInterface&) = delete;
    JvkUsbInterface& operator=(const JvkUsbInterface&) = delete;

    int SendData();     // libusb_submit_transfer of the transmit transfer
    int ReceiveData();  // the same for the receive transfer
    void Start_data_acquisition();
    // Cancels the data requests and waits (up to drain_limit) until each has
    // completed: no data callback runs once it returns. A callee that asks
    // for a cancelled request again has it cancelled again.
    void Stop_data_acquisition();
    void Set_data_request_size(int size);
    void Disconnect_cleanup();
    bool Send_vendor_command(int dir, int req, int value, int index, unsigned char* buf, int len, int timeout_ms);

    // How long stopping and destruction wait for the cancelled transfers to
    // complete; a thread must be handling the context's events for them to
    // do so.
    static constexpr std::chrono::milliseconds drain_limit{2000};

    // First in, last out: the transfers refer to them.
    Transfer_tracker data_tracker;     // the data requests
    Transfer_tracker command_tracker;  // the transmit and receive transfers
    libusb_device_handle* device_handle = nullptr;
    bool interface_claimed = false;
    std::unique_ptr<Data_acquisition_thread_data> data_requests;
    std::unique_ptr<UART_thread_data> uart_tx;
    std::unique_ptr<UART_thread_data> uart_rx;
    unsigned char tx_endpoint;
    unsigned char rx_endpoint;
    bool failed = false;
    std::atomic<bool> acquisition_active{false};

private:
    // Cancels (again on every round: a completion may have resubmitted its
    // request) until the trackers owe nothing or the limit has passed; true
    // when they owe nothing.
    template <typename Cancel>
    bool cancel_until_idle(std::initializer_list<Transfer_tracker*> trackers, Cancel cancel);
};
