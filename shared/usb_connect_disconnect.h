// Device cache, arrival handling and the connect/disconnect event text of a
// USB device module (see usb_module_device_helper for the threads).
//
// Device must offer:
//   void notify_device_disconnected();              // marks its acquisition
//   void* interface_object();                       // current interface or null
//   void* create_interface_object(void* descriptor); // a new one, or null
//   void replace_interface_object(void* obj);        // becomes the current one
//   void stop_acquisition();                         // ends streaming, wakes waiters
// The module supplies the unique identifier functions declared below.
//
// Lock order: cache_mutex -> a record's open_mutex -> its connection_mutex;
// queue_mutex -> wakeup_mutex; event_mutex alone.
#pragma once

#include "usb_device_module_log.h"
#include "usb_driver_functions.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// Unique identifiers, objects of the device module: the reply of a camera to
// "id". get_unique_id runs a command exchange and must not run on the USB
// event thread; null when none could be read.
void* get_unique_id(void* device_descriptor);
bool is_same_unique_id(void* a, void* b);
std::string unique_id_to_string(void* id);
void destroy_unique_id(void* id);

enum CONNECT_DISCONNECT_TYPE { DEVICE_DISCONNECTED = 0, DEVICE_CONNECTED = 1 };

// One cached camera; the open-device handle handed to the SDK main library.
// The record holds one reference of its device_descriptor.
template <typename Device>
struct usb_device_handle {
    void* device_descriptor = nullptr;  // null while removed (guarded by cache_mutex)
    Device* device = nullptr;           // open camera object (guarded by open_mutex)
    void* unique_id = nullptr;          // owned; also the cache key
    int open_count = 0;
    std::mutex open_mutex;
    bool disconnected = false;  // guarded by connection_mutex
    std::mutex connection_mutex;
};

template <typename Device>
class usb_connect_disconnect_obj {
public:
    using Record = usb_device_handle<Device>;

    explicit usb_connect_disconnect_obj(const Usb_driver_functions* driver) : driver(driver) {}
    usb_connect_disconnect_obj(const usb_connect_disconnect_obj&) = delete;
    usb_connect_disconnect_obj& operator=(const usb_connect_disconnect_obj&) = delete;

    // Posts "<type>,<identifier>", replacing a text nobody took yet, and
    // wakes one waiter. A null id posts nothing.
    void Set_connect_disconnect_handler_params(CONNECT_DISCONNECT_TYPE type, void* unique_id)
    {
        if (!unique_id)
            return;
        std::string text = std::to_string(int(type)) + "," + unique_id_to_string(unique_id);
        std::lock_guard<std::mutex> lock(event_mutex);
        event_text = std::move(text);
        event_pending = true;
        event_condition.notify_one();
    }

    // Waits without a limit for an event or a release and consumes it.
    std::string Take_event_text()
    {
        std::unique_lock<std::mutex> lock(event_mutex);
        event_condition.wait(lock, [this] { return event_pending; });
        event_pending = false;
        return event_text;
    }

    // Wakes one waiter, which receives the last posted text again.
    void Release_event_waiter()
    {
        std::lock_guard<std::mutex> lock(event_mutex);
        event_pending = true;
        event_condition.notify_one();
    }

    // Hotplug arrival, on the USB event thread: queued for the connect thread.
    // The queue holds a reference of the device until it is processed.
    void Queue_arrival(void* device_descriptor)
    {
        driver->ref_device(device_descriptor);
        std::lock_guard<std::mutex> queue_lock(queue_mutex);
        arrival_queue.push_back(device_descriptor);
        std::lock_guard<std::mutex> wakeup_lock(wakeup_mutex);
        wakeup_pending = true;
        wakeup_condition.notify_one();
    }

    // Hotplug removal, on the USB event thread, which holds libusb's event
    // lock here. A thread that holds cache_mutex may be closing a device
    // handle, which waits for that lock: then the removal is left to the
    // connect thread instead of waiting for cache_mutex.
    void Device_disconnect_handler(void* device_descriptor)
    {
        DEV_LOG_TRACE("In USB device helper disconnect handler!");
        std::unique_lock<std::mutex> cache_lock(cache_mutex, std::try_to_lock);
        if (!cache_lock.owns_lock()) {
            driver->ref_device(device_descriptor);
            std::lock_guard<std::mutex> queue_lock(queue_mutex);
            removal_queue.push_back(device_descriptor);
            std::lock_guard<std::mutex> wakeup_lock(wakeup_mutex);
            removal_pending = true;
            wakeup_condition.notify_one();
            return;
        }
        Handle_removal(device_descriptor, cache_lock);
    }

    // Removals left to the connect thread, oldest first; each held a
    // reference of its device while it waited.
    void Process_queued_removals()
    {
        while (true) {
            void* descriptor;
            {
                std::lock_guard<std::mutex> queue_lock(queue_mutex);
                if (removal_queue.empty())
                    return;
                descriptor = removal_queue.front();
                removal_queue.pop_front();
            }
            std::unique_lock<std::mutex> cache_lock(cache_mutex);
            Handle_removal(descriptor, cache_lock);
            driver->free_device(descriptor);
        }
    }

    // With cache_mutex held by cache_lock; releases it before posting.
    void Handle_removal(void* device_descriptor, std::unique_lock<std::mutex>& cache_lock)
    {
        void* id = nullptr;
        {
            Record* record = find_by_descriptor_locked(device_descriptor);
            if (!record) {
                DEV_LOG_ERROR("Could not find device handle for device descriptor %x!",
                              dev_log_pointer(device_descriptor));
                return;
            }
            DEV_LOG_TRACE("Found device handle %x with device descriptor %x!", dev_log_pointer(record),
                          dev_log_pointer(device_descriptor));
            {
                std::lock_guard<std::mutex> connection_lock(record->connection_mutex);
                record->disconnected = true;
                // The camera object is published and destroyed under
                // connection_mutex: it cannot change here.
                Device* camera = record->device;
                if (camera) {
                    DEV_LOG_TRACE("This device is open!");
                    camera->notify_device_disconnected();
                    driver->disconnect_cleanup(camera->interface_object());
                } else {
                    DEV_LOG_TRACE("This device is closed!");
                }
            }
            record->device_descriptor = nullptr;
            driver->free_device(device_descriptor);
            id = record->unique_id;
        }
        cache_lock.unlock();
        Set_connect_disconnect_handler_params(DEVICE_DISCONNECTED, id);
    }

    // Body of the connect thread.
    static void device_connect_handler(usb_connect_disconnect_obj* self, void* usb_context)
    {
        while (true) {
            bool empty;
            {
                std::lock_guard<std::mutex> lock(self->queue_mutex);
                empty = self->arrival_queue.empty();
            }
            bool arrival_wakeup = true;
            if (empty) {
                std::unique_lock<std::mutex> lock(self->wakeup_mutex);
                self->wakeup_condition.wait(lock, [self] { return self->wakeup_pending || self->removal_pending; });
                arrival_wakeup = self->wakeup_pending;
                self->wakeup_pending = false;
                self->removal_pending = false;
            }
            if (!self->connect_thread_running)
                return;
            self->Process_queued_removals();
            if (!arrival_wakeup)
                continue;
            while (!self->driver->event_handler_active(usb_context) && self->connect_thread_running)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // sleep_for resumes after signals for the remaining time.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            // Removals queued meanwhile go before the arrival.
            self->Process_queued_removals();
            void* descriptor = self->Get_device_descriptor_from_queue();
            if (!descriptor)
                continue;
            self->Process_device_connect(descriptor);
        }
    }

    void* Get_device_descriptor_from_queue()
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (arrival_queue.empty()) {
            DEV_LOG_ERROR("Fatal error: device descriptor queue is empty!  Unable to process device connect event!");
            return nullptr;
        }
        void* descriptor = arrival_queue.front();
        arrival_queue.pop_front();
        return descriptor;
    }

    // One arrival, on the connect thread; takes over the queue's reference.
    void Process_device_connect(void* descriptor)
    {
        DEV_LOG_TRACE("In USB device helper connect handler! descriptor = %x", dev_log_pointer(descriptor));
        void* post_id = nullptr;
        {
            std::lock_guard<std::mutex> cache_lock(cache_mutex);
            void* id = get_unique_id(descriptor);
            if (!id) {
                DEV_LOG_ERROR("Received an invalid unique ID!");
                driver->free_device(descriptor);
                return;
            }
            Record* record = find_by_id_locked(id);
            if (record) {
                destroy_unique_id(id);
                Update_cached_device_on_connect(record, descriptor);
                post_id = record->unique_id;
            } else {
                DEV_LOG_INFORMATION_AS("Add_new_device_to_cache_on_connect",
                                       "Adding a new device to cache on connect event!");
                Record* fresh = new Record;
                fresh->device_descriptor = descriptor;
                fresh->unique_id = id;
                device_cache.emplace(id, fresh);
                post_id = id;
            }
        }
        Set_connect_disconnect_handler_params(DEVICE_CONNECTED, post_id);
    }

    // Under cache_mutex.
    void Update_cached_device_on_connect(Record* record, void* descriptor)
    {
        std::lock_guard<std::mutex> connection_lock(record->connection_mutex);
        record->disconnected = false;
        // The record holds one reference: the queue's replaces its old one
        // (a listing may have stored this same device meanwhile).
        if (record->device_descriptor)
            driver->free_device(record->device_descriptor);
        record->device_descriptor = descriptor;
        Device* camera = record->device;
        if (camera) {
            void* replacement = camera->create_interface_object(descriptor);
            if (!replacement)
                DEV_LOG_ERROR("Failed to create usb interface object on reconnect!");
            camera->replace_interface_object(replacement);
        }
    }

    // Under cache_mutex: the first record (cache order) of this descriptor.
    Record* find_by_descriptor_locked(void* descriptor)
    {
        for (auto& entry : device_cache)
            if (entry.second->device_descriptor == descriptor)
                return entry.second;
        return nullptr;
    }

    // Under cache_mutex: the first record whose identifier has the same text.
    Record* find_by_id_locked(void* id)
    {
        for (auto& entry : device_cache)
            if (is_same_unique_id(entry.second->unique_id, id))
                return entry.second;
        return nullptr;
    }

    const Usb_driver_functions* driver;

    std::mutex event_mutex;
    std::condition_variable event_condition;
    bool event_pending = false;
    std::string event_text;

    std::map<void*, Record*> device_cache;
    std::mutex cache_mutex;

    std::deque<void*> arrival_queue;
    std::deque<void*> removal_queue;  // removals the event thread could not handle at once
    std::mutex queue_mutex;

    std::thread connect_thread;
    std::atomic<bool> connect_thread_running{false};

    std::mutex wakeup_mutex;
    std::condition_variable wakeup_condition;
    bool wakeup_pending = false;
    bool removal_pending = false;  // guarded by wakeup_mutex
};
