/*
 * Moves camera data and command bytes over libusb bulk transfers that are allocated once at
 * opening and submitted again and again. A submission raises a tracker; its completion runs the
 * user's callback on the thread that handles libusb events and then lowers the tracker, and a data
 * completion may first resubmit itself. Stopping and destruction cancel the transfers and wait for
 * the trackers to reach zero, so events must keep being handled on another thread meanwhile. If
 * opening fails, the constructor sets failed and creates no request objects, so failed has to be
 * checked before any transfer method is called.
 */
#include "JvkUsbInterface.h"

#include "jvklibusb.h"
#include "usb_driver_log.h"

#include <stdexcept>
#include <thread>

// --- Transfer_tracker -------------------------------------------------------

void Transfer_tracker::raise()
{
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
}

void Transfer_tracker::lower()
{
    // Notified under the lock: the waiter cannot return (and free this
    // object) before the completion has let go of it.
    std::lock_guard<std::mutex> lock(mutex);
    // Wakes waiters on every decrement, not just at zero; the predicate in wait_idle sorts out the
    // early ones.
    --count;
    idle.notify_all();
}

// Returns at once if nothing is in flight. Otherwise the result is the state at wake-up or at the
// limit, so false means at least one completion is still owed.
bool Transfer_tracker::wait_idle(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex);
    return idle.wait_for(lock, limit, [this] { return count == 0; });
}

// A snapshot: the count may change as soon as the lock is released, so zero is final only once
// nothing submits any more.
int Transfer_tracker::owed() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return count;
}

// --- usb_allocation_class ---------------------------------------------------

template <typename T>
usb_allocation_class<T>::usb_allocation_class(T* owner, libusb_device_handle* handle, unsigned char endpoint,
                                              unsigned char* buffer, int length, int timeout_ms,
                                              Transfer_tracker* tracker_)
    : transfer(libusb_alloc_transfer(0)),
      device_handle(handle),
      user_record(new user_record_t{owner, this}),
      tracker(tracker_)
{
    // A failed allocation leaves transfer null, which the other methods test for. The record
    // handed over as user_data points back to this allocation, so the allocation must stay at its
    // address while the transfer can complete.
    if (transfer)
        libusb_fill_bulk_transfer(transfer, handle, endpoint, buffer, length, &usb_allocation_class::transfer_callback,
                                  user_record.get(), unsigned(timeout_ms));
}

// The transfer must no longer be in flight here. The buffer is not freed, since this class only
// borrows it.
template <typename T>
usb_allocation_class<T>::~usb_allocation_class()
{
    if (transfer)
        libusb_free_transfer(transfer);
}

// Gives 0 or a libusb error code. Success means only that the transfer was queued; its outcome
// arrives in the callback.
template <typename T>
int usb_allocation_class<T>::submit()
{
    if (!transfer)
        return LIBUSB_ERROR_NO_MEM;
    // Raised first: the completion may run on the event thread before
    // libusb_submit_transfer returns here.
    tracker->raise();
    int result = libusb_submit_transfer(transfer);
    // A refused submission gets no completion, so the count is given back here; otherwise a later
    // wait could never reach zero.
    if (result != 0)
        tracker->lower();
    return result;
}

// Only asks for cancellation: the completion still runs later and lowers the tracker. For a
// transfer that is not in flight libusb returns an error, ignored here, so callers may cancel
// without checking.
template <typename T>
void usb_allocation_class<T>::cancel()
{
    if (transfer)
        libusb_cancel_transfer(transfer);
}

template <>
void LIBUSB_CALL usb_allocation_class<UART_thread_data>::transfer_callback(libusb_transfer* transfer)
{
    auto* record = static_cast<user_record_t*>(transfer->user_data);
    UART_thread_data* owner = record->owner;
    if (owner->uart_callback) {
        // The flag is true for every status but COMPLETED, so timeouts and cancellations count as
        // failures too. The struct lives on this stack frame; the callback must not keep its
        // address.
        USB_UART_callback_data data{owner->uart_obj, transfer->status != LIBUSB_TRANSFER_COMPLETED};
        owner->uart_callback(&data);
    }
    // Has to be the last step: once the count is zero, a waiting destructor may go on to free the
    // record and its owner.
    record->allocation->tracker->lower();
}

namespace {

// A request that ended like this would end the same way again at once: a
// stalled endpoint stays halted until it is cleared, a broken or removed
// device stays so. Resubmitting it from its own completion would spin the
// event thread.
bool ended_for_good(libusb_transfer_status status)
{
    // Timeouts and cancellations are not in this list, so an idle camera keeps its requests going.
    // Resubmission of cancelled ones is handled by the closing flag and by repeated cancelling.
    switch (status) {
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_STALL:
    case LIBUSB_TRANSFER_NO_DEVICE:
    case LIBUSB_TRANSFER_OVERFLOW:
        return true;
    default:
        return false;
    }
}

}  // namespace

template <>
void LIBUSB_CALL usb_allocation_class<Data_acquisition_thread_data>::transfer_callback(libusb_transfer* transfer)
{
    auto* record = static_cast<user_record_t*>(transfer->user_data);
    Data_acquisition_thread_data* owner = record->owner;
    usb_allocation_class* allocation = record->allocation;
    if (owner->data_acquisition_callback) {
        // Starts false, so a request stays out of flight unless the callback sets it through the
        // pointer. actual_length may be smaller than the buffer, and bytes may have arrived even
        // when the status is a timeout.
        bool resubmit = false;
        USB_data_callback_data data{owner->data_acquisition_obj, transfer->buffer, transfer->actual_length, &resubmit,
                                    transfer->status != LIBUSB_TRANSFER_COMPLETED};
        owner->data_acquisition_callback(&data);
        // Resubmitting before the tracker is lowered keeps the count from touching zero: one
        // request goes 1, 2, 1. In the opposite order a waiter could see 0 and free a request
        // about to be submitted again.
        if (resubmit && !owner->closing && !ended_for_good(transfer->status))
            allocation->submit();  // result ignored: the request just stays out of flight
    }
    allocation->tracker->lower();
}

// The member templates are defined in this unit, so other units can link only against the two
// owner types instantiated here.
template class usb_allocation_class<UART_thread_data>;
template class usb_allocation_class<Data_acquisition_thread_data>;

// --- Data_acquisition_thread_data ---------------------------------------------

void Data_acquisition_thread_data::submit_requests()
{
    // After a disconnect no new round is started. Results of the single submissions are ignored:
    // one that fails stays out of flight while the others run.
    if (disconnected)
        return;
    for (auto& request : requests)
        request->allocation->submit();
}

void Data_acquisition_thread_data::cancel_requests()
{
    for (auto& request : requests)
        request->allocation->cancel();
}

// Call this with no data request in flight, as libusb does not allow changing a submitted
// transfer; the new length counts from the next submission.
void Data_acquisition_thread_data::Set_data_request_size(int size)
{
    if (size < 0)
        size = 0;
    // The buffers were allocated with data_buffer_size bytes, so a larger length would let
    // incoming data run past their end. With 4096, a size of 10000 becomes 4096 and -5 becomes 0.
    if (size > data_buffer_size)
        size = data_buffer_size;
    for (auto& request : requests)
        if (request->allocation->transfer)
            request->allocation->transfer->length = size;
}

// --- JvkUsbInterface ----------------------------------------------------------

JvkUsbInterface::JvkUsbInterface(void* device, unsigned char tx_endpoint_, unsigned char rx_endpoint_,
                                 unsigned char data_endpoint, int number_of_requests, void* data_acquisition_obj,
                                 void* data_acquisition_callback, int data_timeout_ms, void* uart_tx_obj,
                                 void* uart_tx_callback, unsigned char* uart_tx_data_buffer, void* uart_rx_obj,
                                 void* uart_rx_callback, unsigned char* uart_rx_data_buffer, int uart_timeout_ms,
                                 int data_buffer_size, int uart_buffer_size)
    : tx_endpoint(tx_endpoint_), rx_endpoint(rx_endpoint_)
{
    // Thrown before the device is opened: a constructor that throws gets no destructor call, so an
    // open handle would be left behind.
    if (data_buffer_size < 0)
        throw std::length_error("JvkUsbInterface: negative data buffer size");

    int result = libusb_open(static_cast<libusb_device*>(device), &device_handle);
    if (result != 0) {
        USB_LOG_ERROR("Failed to open USB device with error code %d.", result);
        // The null handle tells the destructor to skip draining and closing, for which no request
        // objects exist.
        device_handle = nullptr;
        failed = true;
        return;
    }

    data_requests.reset(new Data_acquisition_thread_data);
    data_requests->device_handle = device_handle;
    data_requests->data_acquisition_obj = data_acquisition_obj;
    data_requests->data_acquisition_callback =
        reinterpret_cast<void (*)(USB_data_callback_data*)>(data_acquisition_callback);
    data_requests->number_of_requests = number_of_requests;
    data_requests->data_buffer_size = data_buffer_size;
    for (int i = 0; i < number_of_requests; ++i) {
        std::unique_ptr<Data_request> request(new Data_request);
        // The requests own their buffers, zeroed at creation. With size 0 the pointer stays null
        // and the transfer has length 0.
        if (data_buffer_size > 0)
            request->buffer.reset(new unsigned char[std::size_t(data_buffer_size)]());
        request->allocation.reset(new usb_allocation_class<Data_acquisition_thread_data>(
            data_requests.get(), device_handle, data_endpoint, request->buffer.get(),
            data_buffer_size, data_timeout_ms, &data_tracker));
        // The failure is only noted and the loop goes on, so the object is complete and the
        // destructor can cancel and free everything without special cases.
        failed = failed || !request->allocation->transfer;
        data_requests->requests.push_back(std::move(request));
    }

    uart_tx.reset(new UART_thread_data);
    uart_tx->device_handle = device_handle;
    uart_tx->uart_obj = uart_tx_obj;
    uart_tx->uart_callback = reinterpret_cast<void (*)(USB_UART_callback_data*)>(uart_tx_callback);
    // The command buffers belong to the caller and must outlive this object. Both directions share
    // command_tracker, apart from the data requests, so stopping an acquisition does not wait for
    // a pending command.
    uart_tx->allocation.reset(new usb_allocation_class<UART_thread_data>(
        uart_tx.get(), device_handle, tx_endpoint, uart_tx_data_buffer, uart_buffer_size, uart_timeout_ms,
        &command_tracker));

    uart_rx.reset(new UART_thread_data);
    uart_rx->device_handle = device_handle;
    uart_rx->uart_obj = uart_rx_obj;
    uart_rx->uart_callback = reinterpret_cast<void (*)(USB_UART_callback_data*)>(uart_rx_callback);
    uart_rx->allocation.reset(new usb_allocation_class<UART_thread_data>(
        uart_rx.get(), device_handle, rx_endpoint, uart_rx_data_buffer, uart_buffer_size, uart_timeout_ms,
        &command_tracker));

    // A transfer libusb could not allocate could never be submitted.
    failed = failed || !uart_tx->allocation->transfer || !uart_rx->allocation->transfer;

    interface_claimed = jvk_usb_acquire_interface(device_handle);
    if (interface_claimed) {
        USB_LOG_TRACE("Successfully opened a USB device!");
    } else {
        USB_LOG_ERROR("Failed to acquire USB interface!");
        failed = true;
    }
}

JvkUsbInterface::~JvkUsbInterface()
{
    // Nothing libusb may still complete is freed: stop resubmissions, cancel
    // every transfer and wait until each completion has run.
    if (device_handle) {
        // Set before the first cancel, so completions that run from now on do not put their
        // request back in flight.
        data_requests->closing = true;
        cancel_until_idle({&data_tracker, &command_tracker}, [this] {
            data_requests->cancel_requests();
            uart_tx->allocation->cancel();
            uart_rx->allocation->cancel();
        });
    }
    // Skipped when the claim failed or when Disconnect_cleanup cleared the flag for a device that
    // is gone.
    if (interface_claimed)
        jvk_usb_release_interface(device_handle);
    if (device_handle) {
        // Closing also takes libusb's event lock, so no completion of this
        // handle is running once it returns, even one that did not finish
        // within the limit above (libusb then drops it with the handle).
        libusb_close(device_handle);
        USB_LOG_TRACE("Successfully closed a USB device!");
        device_handle = nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // resumed after a signal
    // The records and data buffers go only after the close, since completions read them until
    // then.
    data_requests.reset();
    uart_tx.reset();
    uart_rx.reset();
}

// Sends the caller's transmit buffer at the full length given at construction. There is one
// transfer per direction, so a call before the previous completion returns libusb's busy error.
int JvkUsbInterface::SendData()
{
    return uart_tx->allocation->submit();
}

// Arms a single receive; it does not rearm itself, so each further block needs another call.
int JvkUsbInterface::ReceiveData()
{
    return uart_rx->allocation->submit();
}

void JvkUsbInterface::Start_data_acquisition()
{
    data_requests->submit_requests();
    acquisition_active = true;
}

void JvkUsbInterface::Stop_data_acquisition()
{
    // Without a preceding start there is nothing to wait for. Calling this from the data callback
    // would stall until the limit, because that completion is itself still counted.
    if (!acquisition_active)
        return;
    if (!cancel_until_idle({&data_tracker}, [this] { data_requests->cancel_requests(); }))
        USB_LOG_ERROR("%d data requests still in flight after stop!", data_tracker.owed());
    acquisition_active = false;
}

// Cancels and waits in rounds until every tracker is idle, or returns false once drain_limit has
// passed. One cancel is not enough during a stop: a callback may ask for resubmission just after
// its request was cancelled, and the next round catches it.
template <typename Cancel>
bool JvkUsbInterface::cancel_until_idle(std::initializer_list<Transfer_tracker*> trackers, Cancel cancel)
{
    auto idle = [&] {
        for (Transfer_tracker* t : trackers)
            if (t->owed() != 0)
                return false;
        return true;
    };
    // The steady clock keeps the limit unaffected by changes to the system time.
    const auto end = std::chrono::steady_clock::now() + drain_limit;
    while (!idle()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        cancel();
        // Breaking at the first tracker still busy after 20 ms leads straight to the next cancel
        // instead of waiting on the others as well.
        for (Transfer_tracker* t : trackers)
            if (!t->wait_idle(std::chrono::milliseconds(20)))
                break;
    }
    return true;
}

void JvkUsbInterface::Set_data_request_size(int size)
{
    data_requests->Set_data_request_size(size);
}

void JvkUsbInterface::Disconnect_cleanup()
{
    // Keeps the destructor from releasing an interface on a removed device. Nothing is cancelled
    // here and the handle stays open; the destructor still drains and closes.
    interface_claimed = false;
    data_requests->disconnected = true;
}

bool JvkUsbInterface::Send_vendor_command(int dir, int req, int value, int index, unsigned char* buf, int len,
                                          int timeout_ms)
{
    // Any nonzero dir reads from the device, 0 writes to it. This path bypasses the trackers, so a
    // stop or the destructor does not wait for a command in progress.
    return jvk_usb_send_vendor_cmd(device_handle, LIBUSB_RECIPIENT_INTERFACE,
                                   dir ? LIBUSB_ENDPOINT_IN : LIBUSB_ENDPOINT_OUT, req, value, index, buf, len,
                                   timeout_ms);
}
