// The device module's layer over the USB driver module: loads the driver as
// a module client and binds its table by name, owns the libusb context and
// the hotplug registrations, and runs two threads:
// - the USB event thread: the driver's handle_events in a loop; every libusb
//   callback of the module runs on it (command and image-data completions,
//   hotplug). No command exchange may be started on it.
// - the connect thread: identifies arriving devices 1 s after their arrival
//   and updates the device cache (usb_connect_disconnect.h).
// Construction never throws for driver or libusb failures: it sets
// init_failed. Destruction releases the "connect_disconnect" waiters, closes
// the cameras still open (their waiters woken, their handles invalid), ends
// both threads, frees the libusb context and the cache records.
#pragma once

#include "degenerate_function_generator.h"
#include "module_obj.h"
#include "usb_connect_disconnect.h"
#include "usb_device_module_log.h"
#include "usb_driver_functions.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

// Base of a device module's camera object: the static data callback handed
// to get_usb_interface_object forwards each completed image-data request to
// the acquisition object named in the record.
template <typename Acquisition, typename Uart_buffers, typename Derived>
struct usb_device_base_obj {
    static void Data_acquisition_callback(USB_data_callback_data* data)
    {
        if (data && data->obj)
            static_cast<Acquisition*>(data->obj)->Data_acquisition_callback(data);
    }
};

template <typename Device>
class usb_module_device_helper;

// What the device listing hands to get_devices through its enumeration_context.
template <typename Device>
struct usb_device_enumeration_record {
    usb_module_device_helper<Device>* device_helper;
    std::vector<usb_device_handle<Device>*> device_list;
};

// The record get_devices reads: a callback and its context.
struct enumeration_context {
    void (*callback)(void* context, void* device_descriptor);
    void* context;
};

template <typename Device>
class usb_module_device_helper {
public:
    using Record = usb_device_handle<Device>;

    usb_module_device_helper(int vendor, std::vector<int> products)
        : driver_client("libquorvane_jvk_usb_driver_libusb.so"), connect_disconnect(&driver),
          vendor_id(vendor), product_ids(std::move(products))
    {
        bind_driver();
        if (driver_client.failed) {
            init_failed = true;
            return;
        }
        if (driver.init_libusb(&usb_context, 0) != 0) {
            init_failed = true;
            usb_context = nullptr;
            return;
        }
        for (int pid : product_ids) {
            int status = driver.register_connect_disconnect_callback(
                usb_context, vendor_id, pid, reinterpret_cast<void*>(&usb_connect_disconnect_callback),
                &connect_disconnect, &hotplug_handle);
            if (status != 0)
                init_failed = true;
        }
        event_thread_running = true;
        event_thread = std::thread(&usb_event_handler_func, this);
        while (!driver.event_handler_active(usb_context))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        connect_disconnect.connect_thread_running = true;
        connect_disconnect.connect_thread =
            std::thread(&usb_connect_disconnect_obj<Device>::device_connect_handler, &connect_disconnect, usb_context);
    }

    ~usb_module_device_helper()
    {
        connect_disconnect.Close_event_waiters();
        connect_disconnect.connect_thread_running = false;
        if (connect_disconnect.connect_thread.joinable()) {
            {
                std::lock_guard<std::mutex> queue_lock(connect_disconnect.queue_mutex);
                std::lock_guard<std::mutex> wakeup_lock(connect_disconnect.wakeup_mutex);
                connect_disconnect.wakeup_pending = true;
                connect_disconnect.wakeup_condition.notify_one();
            }
            connect_disconnect.connect_thread.join();
        }
        // While the event thread still runs: destroying an interface cancels
        // its requests and waits for their completions.
        Close_open_devices();
        event_thread_running = false;
        if (event_thread.joinable()) {
            // Deregistering wakes the pending handle_events.
            if (usb_context)
                driver.unregister_connect_disconnect_callback(usb_context, hotplug_handle);
            event_thread.join();
        }
        // The references of queued arrivals and of the records go back
        // before the context ends.
        {
            std::lock_guard<std::mutex> queue_lock(connect_disconnect.queue_mutex);
            for (void* descriptor : connect_disconnect.arrival_queue)
                driver.free_device(descriptor);
            connect_disconnect.arrival_queue.clear();
            for (void* descriptor : connect_disconnect.removal_queue)
                driver.free_device(descriptor);
            connect_disconnect.removal_queue.clear();
        }
        {
            std::lock_guard<std::mutex> cache_lock(connect_disconnect.cache_mutex);
            for (auto& entry : connect_disconnect.device_cache)
                if (entry.second->device_descriptor) {
                    driver.free_device(entry.second->device_descriptor);
                    entry.second->device_descriptor = nullptr;
                }
        }
        if (usb_context)
            driver.free_libusb(usb_context);
        std::lock_guard<std::mutex> cache_lock(connect_disconnect.cache_mutex);
        for (auto& entry : connect_disconnect.device_cache) {
            destroy_unique_id(entry.second->unique_id);
            delete entry.second;
        }
        connect_disconnect.device_cache.clear();
    }

    usb_module_device_helper(const usb_module_device_helper&) = delete;
    usb_module_device_helper& operator=(const usb_module_device_helper&) = delete;

    static void usb_event_handler_func(usb_module_device_helper* self)
    {
        while (self->event_thread_running) {
            int r = self->driver.handle_events(self->usb_context);
            if (r != 0)
                DEV_LOG_ERROR("Failed to handle events with error code = %d", r);
        }
    }

    // The hotplug callback (libusb's form); `user` is the connect/disconnect
    // object. Runs on the USB event thread; keeps the registration.
    static int usb_connect_disconnect_callback(void* /*context*/, void* device, int event, void* user)
    {
        auto* self = static_cast<usb_connect_disconnect_obj<Device>*>(user);
        DEV_LOG_INFORMATION("device descriptor = %x", dev_log_pointer(device));
        int t = self->driver->device_connect_disconnect_event_translator(event);
        if (t == 0) {
            DEV_LOG_INFORMATION("A USB device was CONNECTED!");
            DEV_LOG_TRACE("USB port speed = %d", self->driver->get_usb_port_speed(device));
            self->Queue_arrival(device);
        } else if (t == 1) {
            DEV_LOG_INFORMATION("A USB device was DISCONNECTED!");
            self->Device_disconnect_handler(device);
        } else {
            DEV_LOG_ERROR("Invalid USB connect/disconnect event detected!");
        }
        return 0;
    }

    // Called from inside get_devices for each matching device, which comes
    // with one reference that this function owns.
    static void usb_device_enumeration_helper_func(void* user, void* device)
    {
        if (!user)
            return;
        auto* enumeration = static_cast<usb_device_enumeration_record<Device>*>(user);
        usb_module_device_helper* self = enumeration->device_helper;
        auto& cd = self->connect_disconnect;
        DEV_LOG_TRACE("called usb helper device enumeration function!");
        std::unique_lock<std::mutex> cache_lock(cd.cache_mutex);
        typename usb_connect_disconnect_obj<Device>::Identification reading(cd, cache_lock, device);
        if (Record* holder = reading.holder()) {
            // A camera being opened, open or being closed is listed from its
            // record, unless its new interface object after a re-arrival is
            // not in place yet.
            bool present;
            {
                std::lock_guard<std::mutex> connection_lock(holder->connection_mutex);
                present = !holder->disconnected;
            }
            if (present)
                enumeration->device_list.push_back(holder);
            cache_lock.unlock();
            self->driver.free_device(device);
            return;
        }
        cache_lock.unlock();
        void* id = get_unique_id(device);
        cache_lock.lock();
        std::vector<typename usb_connect_disconnect_obj<Device>::Event_ticket> removed;
        bool present = reading.End(removed);
        if (!id || !present) {
            // A device that left while it was read is neither listed nor
            // given to its record.
            cache_lock.unlock();
            destroy_unique_id(id);
            self->driver.free_device(device);
            cd.Post_removals(removed);
            return;
        }
        add_new_device(enumeration, id, device);
        cache_lock.unlock();
        cd.Post_removals(removed);
    }

    // Under cache_mutex: the identified device goes to its record (found or
    // new) and onto the list; takes over the id and the device's reference.
    static void add_new_device(usb_device_enumeration_record<Device>* enumeration, void* id, void* device)
    {
        usb_module_device_helper* self = enumeration->device_helper;
        auto& cd = self->connect_disconnect;
        Record* found = cd.find_by_id_locked(id);
        if (found) {
            destroy_unique_id(id);
            if (cd.Is_present_elsewhere_locked(found, device)) {
                cd.Refuse_duplicate(found, device);
                return;
            }
            if (!cd.Take_back_locked(found)) {
                self->driver.free_device(device);
                return;
            }
            DEV_LOG_INFORMATION("The device is already in the cache!");
            enumeration->device_list.push_back(found);
            // The record keeps the reference it already holds; one that lost
            // its descriptor at a removal takes this one.
            if (!found->device_descriptor) {
                found->device_descriptor = device;
            } else {
                self->driver.free_device(device);
            }
            return;
        }
        Record* fresh = new Record;
        fresh->device_descriptor = device;
        fresh->unique_id = id;
        if (cd.device_cache.emplace(id, fresh).second) {
            DEV_LOG_TRACE("Inserted handle %x in cache!", dev_log_pointer(fresh));
            enumeration->device_list.push_back(fresh);
        } else {
            DEV_LOG_ERROR("Failed to insert handle in cache!");
            self->driver.free_device(device);
            destroy_unique_id(id);
            delete fresh;
        }
    }

    // The cache record whose identifier text is `id_text`, or null.
    Record* Find_record(const char* id_text)
    {
        std::lock_guard<std::mutex> cache_lock(connect_disconnect.cache_mutex);
        for (auto& entry : connect_disconnect.device_cache)
            if (unique_id_to_string(entry.second->unique_id) == id_text)
                return entry.second;
        return nullptr;
    }

    enum class Open_step { refused, already_open, first_open };

    // The first half of an open. already_open: the count went up (new count
    // in *open_count). first_open: the record is marked opening and
    // *descriptor holds a reference of its device (null when it has none)
    // that the caller gives back; the caller creates the camera object
    // outside every lock and ends with Finish_open or Abandon_open.
    // refused: the camera was removed.
    Open_step Begin_open(Record* record, void** descriptor, int* open_count)
    {
        *descriptor = nullptr;
        {
            std::unique_lock<std::mutex> open_lock(record->open_mutex);
            record->state_changed.wait(open_lock, [record] {
                return record->state == Open_state::closed || record->state == Open_state::open;
            });
            {
                std::lock_guard<std::mutex> connection_lock(record->connection_mutex);
                if (record->disconnected)
                    return Open_step::refused;
            }
            if (record->state == Open_state::open) {
                *open_count = ++record->open_count;
                return Open_step::already_open;
            }
            record->state = Open_state::opening;
        }
        // Every reading that begins from here on sees the mark; one that
        // began before it entered the ledger in a hold of cache_mutex that
        // has ended, and holds the interface until it is done.
        auto& cd = connect_disconnect;
        std::unique_lock<std::mutex> cache_lock(cd.cache_mutex);
        cd.identification_done.wait(cache_lock,
                                    [&] { return cd.identifying.count(record->device_descriptor) == 0; });
        *descriptor = record->device_descriptor;
        if (*descriptor)
            driver.ref_device(*descriptor);
        return Open_step::first_open;
    }

    // Publishes the new camera object, made on `descriptor`; false (nothing
    // changed) when the device left or was replaced meanwhile.
    bool Finish_open(Record* record, Device* camera, void* descriptor)
    {
        std::lock_guard<std::mutex> cache_lock(connect_disconnect.cache_mutex);
        std::lock_guard<std::mutex> open_lock(record->open_mutex);
        if (record->device_descriptor != descriptor)
            return false;
        {
            // The removal handler reads it under connection_mutex.
            std::lock_guard<std::mutex> connection_lock(record->connection_mutex);
            record->device = camera;
        }
        record->open_count = 1;
        record->state = Open_state::open;
        record->state_changed.notify_all();
        return true;
    }

    // After a failed first open, once its camera object is gone. The state
    // is open_mutex's alone: readings take it to see the record in use.
    void Abandon_open(Record* record)
    {
        std::lock_guard<std::mutex> open_lock(record->open_mutex);
        record->state = Open_state::closed;
        record->state_changed.notify_all();
    }

    // One close of a record; the last one frees the camera object once every
    // request on it has returned. The record stays in the cache.
    // 0, or 5 for a null handle, one that is no cache record or a record
    // that is not open (a close too many).
    int Destroy_device(void* device_handle)
    {
        if (!device_handle) {
            DEV_LOG_ERROR("Invalid device handle!");
            return 5;
        }
        auto& cd = connect_disconnect;
        Record* record = nullptr;
        {
            std::lock_guard<std::mutex> cache_lock(cd.cache_mutex);
            for (auto& entry : cd.device_cache)
                if (entry.second == device_handle)
                    record = entry.second;
        }
        if (!record)
            return 5;
        {
            std::unique_lock<std::mutex> open_lock(record->open_mutex);
            Wait_for_settled_locked(record, open_lock);
            // A further close of a closed record changes nothing, so no later
            // open can hand out a record without a camera object.
            if (record->state != Open_state::open) {
                DEV_LOG_INFORMATION("The device has already been destroyed!");
                return 5;
            }
            record->open_count -= 1;
            if (record->open_count != 0) {
                DEV_LOG_TRACE("Reference count is %d so don't cleanup the device! Device handle = %x",
                              record->open_count, dev_log_pointer(record));
                return 0;
            }
            DEV_LOG_TRACE("Destroy device %x", dev_log_pointer(record));
            record->state = Open_state::closing;
        }
        Close_camera(record);
        return 0;
    }

    // Every camera the application left open: acquisition stopped, waiters
    // woken, interface given back once their requests have returned, record
    // closed.
    void Close_open_devices()
    {
        auto& cd = connect_disconnect;
        std::vector<Record*> records;
        {
            // Records are never removed while the helper lives.
            std::lock_guard<std::mutex> cache_lock(cd.cache_mutex);
            for (auto& entry : cd.device_cache)
                records.push_back(entry.second);
        }
        for (Record* record : records) {
            {
                std::unique_lock<std::mutex> open_lock(record->open_mutex);
                Wait_for_settled_locked(record, open_lock);
                record->open_count = 0;
                if (record->state != Open_state::open)
                    continue;
                DEV_LOG_TRACE("Destroy device %x left open", dev_log_pointer(record));
                record->state = Open_state::closing;
            }
            Close_camera(record);
        }
    }

    // Teardown of the module: every "connect_disconnect" waiter released and
    // gone, every camera left open closed (see Close_open_devices).
    void Release_waiters()
    {
        connect_disconnect.Close_event_waiters();
        Close_open_devices();
    }

    // The module's count of calls running on this helper reaches 0 under
    // the module's own mutex.
    std::condition_variable calls_left;

    module_obj driver_client;
    Usb_driver_functions driver{};
    usb_connect_disconnect_obj<Device> connect_disconnect;
    int vendor_id;
    std::vector<int> product_ids;
    std::thread event_thread;
    std::atomic<bool> event_thread_running{false};
    void* usb_context = nullptr;
    int hotplug_handle = 0;
    bool init_failed = false;

private:
    // Under open_lock: until no other thread is opening or closing the record.
    static void Wait_for_settled_locked(Record* record, std::unique_lock<std::mutex>& open_lock)
    {
        record->state_changed.wait(open_lock, [record] {
            return record->state == Open_state::closed || record->state == Open_state::open;
        });
    }

    // The last close of a record marked closing: new requests are refused,
    // the waiters of the running ones woken; the camera object is freed
    // outside every lock once they have all returned. Only then is the
    // record closed (under open_mutex), when a reading may claim the
    // interface.
    void Close_camera(Record* record)
    {
        Device* camera;
        {
            std::lock_guard<std::mutex> connection_lock(record->connection_mutex);
            camera = record->device;
            record->device = nullptr;
        }
        if (camera) {
            camera->release_waiters();
            {
                std::unique_lock<std::mutex> connection_lock(record->connection_mutex);
                record->users_left.wait(connection_lock, [record] { return record->users == 0; });
            }
            delete camera;
        }
        std::lock_guard<std::mutex> open_lock(record->open_mutex);
        record->state = Open_state::closed;
        record->state_changed.notify_all();
    }

    template <typename F>
    void bind(F& field, const char* name)
    {
        bind_or_stub(field, driver_client.get_function(name));
    }

    void bind_driver()
    {
        bind(driver.init_libusb, "init_libusb");
        bind(driver.free_libusb, "free_libusb");
        bind(driver.get_devices, "get_devices");
        bind(driver.free_device, "free_device");
        bind(driver.ref_device, "ref_device");
        bind(driver.is_usb_connect_disconnect_supported, "is_usb_connect_disconnect_supported");
        bind(driver.handle_events, "handle_events");
        bind(driver.get_usb_interface_object, "get_usb_interface_object");
        bind(driver.destroy_usb_interface_object, "destroy_usb_interface_object");
        bind(driver.send_data, "send_data");
        bind(driver.receive_data, "receive_data");
        bind(driver.start_data_acquisition, "start_data_acquisition");
        bind(driver.stop_data_acquisition, "stop_data_acquisition");
        bind(driver.send_vendor_command, "send_vendor_command");
        bind(driver.register_connect_disconnect_callback, "register_connect_disconnect_callback");
        bind(driver.unregister_connect_disconnect_callback, "unregister_connect_disconnect_callback");
        bind(driver.device_connect_disconnect_event_translator, "device_connect_disconnect_event_translator");
        bind(driver.get_usb_port_speed, "get_usb_port_speed");
        bind(driver.set_data_request_size, "set_data_request_size");
        bind(driver.disconnect_cleanup, "disconnect_cleanup");
        bind(driver.event_handler_active, "event_handler_active");
    }
};

// Whether a cached camera was removed and has not come back.
template <typename Device>
bool Is_device_disconnected(usb_device_handle<Device>* record)
{
    std::lock_guard<std::mutex> lock(record->connection_mutex);
    if (record->disconnected) {
        DEV_LOG_TRACE("Device %x is disconnected!", dev_log_pointer(record));
        return true;
    }
    return false;
}

// Holds a record's open camera object while a request runs on it: the last
// close frees the object only after every holder has let go. get() is null
// for a record that is closed or being closed.
template <typename Device>
class Device_use {
public:
    explicit Device_use(usb_device_handle<Device>* record) : record(record)
    {
        std::lock_guard<std::mutex> lock(record->connection_mutex);
        device = record->device;
        if (device)
            ++record->users;
    }
    ~Device_use()
    {
        if (!device)
            return;
        // Notified under the lock: the closing thread cannot free the
        // camera before this holder is done with the record.
        std::lock_guard<std::mutex> lock(record->connection_mutex);
        if (--record->users == 0)
            record->users_left.notify_all();
    }
    Device_use(const Device_use&) = delete;
    Device_use& operator=(const Device_use&) = delete;

    Device* get() const { return device; }

private:
    usb_device_handle<Device>* record;
    Device* device = nullptr;
};
