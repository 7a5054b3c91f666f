// Device cache, arrival handling and the connect/disconnect event text of a
// USB device module (see usb_module_device_helper for the threads).
//
// Device must offer:
//   void notify_device_disconnected();              // marks its acquisition
//   void notify_device_connected();                 // clears that mark
//   void* interface_object();                       // current interface or null
//   void* create_interface_object(void* descriptor); // a new one, or null
//   void* replace_interface_object(void* obj);       // becomes the current one;
//                                                    // returns the previous one
//   void release_waiters();                          // ends streaming, wakes every
//                                                    // waiter for good
// The module supplies the unique identifier functions declared below.
//
// What each lock guards (a record is a usb_device_handle):
// - cache_mutex: the records list (device_cache; records are added, never
//   removed while the helper lives, and a record's unique_id never changes
//   once it is in the list), every record's device_descriptor, and the
//   `identifying` ledger (identification_done waits on it).
// - a record's open_mutex: its state and open_count (state_changed waits
//   on it).
// - a record's connection_mutex: its camera object (device), users
//   (users_left waits on it) and disconnected. disconnected is written with
//   cache_mutex held as well, so either lock suffices to read it.
// - queue_mutex: arrival_queue and removal_queue.
// - wakeup_mutex: the connect thread's wakeup flags.
// - event_mutex: the reserved texts (outbox), the posted text and its
//   waiters. No other lock is taken under it, so a text may be reserved or
//   posted under any of the others.
//
// Lock order: cache_mutex -> a record's open_mutex -> its connection_mutex
// -> event_mutex; cache_mutex -> queue_mutex -> wakeup_mutex. None of them
// is held across a command exchange or an interface's creation or teardown:
// identification, opening and closing mark the record or the device instead
// and do the USB work outside the locks.
//
// Presence: a record holds a device while its device_descriptor is set;
// disconnected tells requests and opens that its camera is away (an open
// record stays marked after a re-arrival until its new interface object is
// in place). Both change only under cache_mutex: at a removal, and at an
// arrival or a listing once the removals still queued have been applied.
//
// Reading a device's identifier claims its interface for a while, so it
// must not overlap another reading of that device or a camera opened on
// it. A reader waits under cache_mutex until the device is not in the
// ledger; then, in the same hold of cache_mutex, it asks the record
// holding the device whether its state (read under open_mutex) is closed,
// and only then enters the device in the ledger. It reads with every lock
// released and takes the device off the ledger under cache_mutex again
// (Identification does so on every path). A first open marks the record
// opening under open_mutex alone, then waits under cache_mutex until the
// record's device is not in the ledger, and only then takes the device to
// claim the interface. The mark needs no cache_mutex: a reader that saw
// the state before it did so in a hold of cache_mutex that also entered
// the ledger and ended before the opener took cache_mutex, so the opener
// waits for that reading; a reader after the mark sees the record in use
// and reads nothing. The state returns to closed (Abandon_open,
// Close_camera) under open_mutex alone, only once the camera object and
// its interface are gone, when a reading may claim it again. Finish_open
// publishes the camera under cache_mutex, having checked that the record
// still holds the device it was opened on: a removal either comes first
// and the open fails, or comes after and finds the camera.
//
// Each event text is reserved (an Event_ticket) where its removal or
// arrival is decided, so the texts of a camera keep the order of its
// removals and arrivals, and posted once cache_mutex is released.
#pragma once

#include "usb_device_module_log.h"
#include "usb_driver_functions.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Unique identifiers, objects of the device module: the reply of a camera to
// "id". get_unique_id runs a command exchange and must not run on the USB
// event thread; null when none could be read.
void* get_unique_id(void* device_descriptor);
bool is_same_unique_id(void* a, void* b);
std::string unique_id_to_string(void* id);
void destroy_unique_id(void* id);

enum CONNECT_DISCONNECT_TYPE { DEVICE_DISCONNECTED = 0, DEVICE_CONNECTED = 1 };

// Where a record stands between its first open and its last close. A
// record that is not closed holds (or is about to claim) its device's
// interface, so its identifier is never read again meanwhile.
enum class Open_state { closed, opening, open, closing };

// One cached camera; the open-device handle handed to the SDK main library.
// The record holds one reference of its device_descriptor.
template <typename Device>
struct usb_device_handle {
    void* device_descriptor = nullptr;  // null while removed (guarded by cache_mutex)
    void* unique_id = nullptr;          // owned; also the cache key; never changes
    // Guarded by open_mutex; state_changed tells a waiting open or close
    // that an opening or closing has ended.
    int open_count = 0;
    Open_state state = Open_state::closed;
    std::condition_variable state_changed;
    std::mutex open_mutex;
    // Guarded by connection_mutex. `device` is the open camera object, set
    // at the end of the first open and cleared at the start of the last
    // close; `users` counts the requests (and a re-arrival's interface
    // replacement) running on it, and the last close frees it only once
    // users_left has seen them all leave. disconnected is written under
    // cache_mutex too.
    Device* device = nullptr;
    bool disconnected = false;
    int users = 0;
    std::condition_variable users_left;
    std::mutex connection_mutex;
};

template <typename Device>
class usb_connect_disconnect_obj {
public:
    using Record = usb_device_handle<Device>;

    explicit usb_connect_disconnect_obj(const Usb_driver_functions* driver) : driver(driver) {}
    usb_connect_disconnect_obj(const usb_connect_disconnect_obj&) = delete;
    usb_connect_disconnect_obj& operator=(const usb_connect_disconnect_obj&) = delete;

    // An event text's place in the order of posting, reserved by
    // Reserve_event; empty for none. Its holder posts it with Post_event
    // where the text is due; a ticket still holding its place when it is
    // destroyed (a path that left early, an exception) is posted then, so
    // the texts reserved after it are never held back. Posting takes only
    // event_mutex, so it is safe under any other lock.
    class Event_ticket {
    public:
        Event_ticket() = default;
        Event_ticket(Event_ticket&& other) noexcept : owner(other.owner), place(other.place)
        {
            other.owner = nullptr;
        }
        Event_ticket& operator=(Event_ticket&& other) noexcept
        {
            if (this != &other) {
                Post();
                owner = other.owner;
                place = other.place;
                other.owner = nullptr;
            }
            return *this;
        }
        Event_ticket(const Event_ticket&) = delete;
        Event_ticket& operator=(const Event_ticket&) = delete;
        ~Event_ticket() { Post(); }

        explicit operator bool() const { return owner != nullptr; }

    private:
        friend class usb_connect_disconnect_obj;
        Event_ticket(usb_connect_disconnect_obj* owner, std::uint64_t place) : owner(owner), place(place) {}

        void Post()
        {
            if (!owner)
                return;
            usb_connect_disconnect_obj* poster = owner;
            owner = nullptr;
            poster->Post_place(place);
        }

        usb_connect_disconnect_obj* owner = nullptr;
        std::uint64_t place = 0;
    };

    // Posts "<type>,<identifier>" after every text reserved before it,
    // replacing a text nobody took yet, and wakes one waiter. A null id
    // posts nothing.
    void Set_connect_disconnect_handler_params(CONNECT_DISCONNECT_TYPE type, void* unique_id)
    {
        Event_ticket ticket = Reserve_event(type, unique_id);
        Post_event(ticket);
    }

    // Takes the next place in the order of event texts, with its text; an
    // empty ticket for a null id. Called under cache_mutex where a removal
    // or an arrival is decided, so the texts of one camera keep the order of
    // its removals and arrivals; the caller posts the ticket as soon as it
    // has released cache_mutex.
    Event_ticket Reserve_event(CONNECT_DISCONNECT_TYPE type, void* unique_id)
    {
        if (!unique_id)
            return Event_ticket();
        std::string text = std::to_string(int(type)) + "," + unique_id_to_string(unique_id);
        std::lock_guard<std::mutex> lock(event_mutex);
        outbox.push_back({std::move(text), false});
        return Event_ticket(this, outbox_front + outbox.size() - 1);
    }

    // The text of `ticket` is due; it and every due text after it go out
    // once those reserved before them have. The ticket is empty afterwards.
    void Post_event(Event_ticket& ticket) { ticket.Post(); }

    // Waits without a limit for an event or a release and consumes it into
    // `text`. False, with an empty text, once the waiters were closed.
    bool Take_event_text(std::string& text)
    {
        std::unique_lock<std::mutex> lock(event_mutex);
        ++event_waiters;
        event_condition.wait(lock, [this] { return event_pending || events_closed; });
        --event_waiters;
        if (events_closed) {
            // Under the lock: the closing thread cannot go on before this
            // waiter is done with the object.
            if (event_waiters == 0)
                event_waiters_left.notify_all();
            text.clear();
            return false;
        }
        event_pending = false;
        text = event_text;
        return true;
    }

    // Teardown: every waiter returns (and every later take fails at once);
    // returns once none is left inside Take_event_text.
    void Close_event_waiters()
    {
        std::unique_lock<std::mutex> lock(event_mutex);
        events_closed = true;
        event_condition.notify_all();
        event_waiters_left.wait(lock, [this] { return event_waiters == 0; });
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
        std::vector<Event_ticket> removed;
        {
            std::lock_guard<std::mutex> cache_lock(cache_mutex);
            Take_queued_removals_locked(removed);
        }
        Post_removals(removed);
    }

    // Under cache_mutex: marks the records of every queued removal; their
    // texts, to be posted once cache_mutex is released, go to `removed`.
    // An arrival or a listing runs this before it compares identifiers, so a
    // camera whose removal is still queued does not count as present.
    void Take_queued_removals_locked(std::vector<Event_ticket>& removed)
    {
        std::deque<void*> queued;
        {
            std::lock_guard<std::mutex> queue_lock(queue_mutex);
            // Room first: a removal taken from the queue is not lost to a
            // failed allocation.
            removed.reserve(removed.size() + removal_queue.size());
            queued.swap(removal_queue);
        }
        for (void* descriptor : queued) {
            Event_ticket ticket = Mark_removed_locked(descriptor);
            driver->free_device(descriptor);
            if (ticket)
                removed.push_back(std::move(ticket));
        }
    }

    // Posts every ticket of `removed`, which is empty afterwards.
    void Post_removals(std::vector<Event_ticket>& removed)
    {
        for (Event_ticket& ticket : removed)
            Post_event(ticket);
        removed.clear();
    }

    // With cache_mutex held by cache_lock; releases it before posting.
    void Handle_removal(void* device_descriptor, std::unique_lock<std::mutex>& cache_lock)
    {
        Event_ticket ticket = Mark_removed_locked(device_descriptor);
        cache_lock.unlock();
        Post_event(ticket);
    }

    // Under cache_mutex: the removal of one device. A reading of its
    // identifier in progress is marked, so what it reads is given to no
    // record. The ticket of the record's "0,<id>", empty when no record
    // holds the device.
    Event_ticket Mark_removed_locked(void* device_descriptor)
    {
        auto reading = identifying.find(device_descriptor);
        if (reading != identifying.end()) {
            reading->second = true;
            DEV_LOG_TRACE_AS("Handle_removal", "Device descriptor %x left while its unique ID was being read!",
                             dev_log_pointer(device_descriptor));
        }
        Record* record = find_by_descriptor_locked(device_descriptor);
        if (!record) {
            if (reading == identifying.end())
                DEV_LOG_ERROR_AS("Handle_removal", "Could not find device handle for device descriptor %x!",
                                 dev_log_pointer(device_descriptor));
            return Event_ticket();
        }
        DEV_LOG_TRACE_AS("Handle_removal", "Found device handle %x with device descriptor %x!",
                         dev_log_pointer(record), dev_log_pointer(device_descriptor));
        {
            std::lock_guard<std::mutex> connection_lock(record->connection_mutex);
            record->disconnected = true;
            // The camera object is published and withdrawn under
            // connection_mutex: it cannot change here.
            Device* camera = record->device;
            if (camera) {
                DEV_LOG_TRACE_AS("Handle_removal", "This device is open!");
                camera->notify_device_disconnected();
                driver->disconnect_cleanup(camera->interface_object());
            } else {
                DEV_LOG_TRACE_AS("Handle_removal", "This device is closed!");
            }
        }
        record->device_descriptor = nullptr;
        driver->free_device(device_descriptor);
        return Reserve_event(DEVICE_DISCONNECTED, record->unique_id);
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
        std::unique_lock<std::mutex> cache_lock(cache_mutex);
        Identification reading(*this, cache_lock, descriptor);
        if (Record* holder = reading.holder()) {
            // A listing took this device back for its record and the camera
            // was opened on it (perhaps while this arrival waited for the
            // listing's reading): it holds the interface, so there is
            // nothing to identify or replace.
            Event_ticket ticket = Reserve_event(DEVICE_CONNECTED, holder->unique_id);
            cache_lock.unlock();
            driver->free_device(descriptor);
            Post_event(ticket);
            return;
        }
        cache_lock.unlock();
        void* id = get_unique_id(descriptor);
        cache_lock.lock();
        std::vector<Event_ticket> removed;
        bool present = reading.End(removed);
        if (!id || !present) {
            // A device that left while it was read is not back: its next
            // arrival is identified afresh.
            cache_lock.unlock();
            if (!id)
                DEV_LOG_ERROR("Received an invalid unique ID!");
            destroy_unique_id(id);
            driver->free_device(descriptor);
            Post_removals(removed);
            return;
        }
        Event_ticket arrival;
        Device* camera = nullptr;
        Record* record = find_by_id_locked(id);
        if (record) {
            destroy_unique_id(id);
            if (Is_present_elsewhere_locked(record, descriptor)) {
                Refuse_duplicate(record, descriptor);
                record = nullptr;
            } else {
                camera = Update_cached_device_on_connect(record, descriptor);
                // An open camera is back only once its new interface object
                // is in place (Replace_interface_on_connect posts it then).
                if (!camera)
                    arrival = Reserve_event(DEVICE_CONNECTED, record->unique_id);
            }
        } else {
            DEV_LOG_INFORMATION_AS("Add_new_device_to_cache_on_connect",
                                   "Adding a new device to cache on connect event!");
            Record* fresh = new Record;
            fresh->device_descriptor = descriptor;
            fresh->unique_id = id;
            device_cache.emplace(id, fresh);
            arrival = Reserve_event(DEVICE_CONNECTED, id);
        }
        cache_lock.unlock();
        Post_removals(removed);
        Post_event(arrival);
        if (camera)
            Replace_interface_on_connect(record, camera, descriptor);
    }

    // Under cache_mutex. The camera object when the record is open: it is
    // then held (users) for Replace_interface_on_connect, with one more
    // reference of the descriptor, and stays marked disconnected until its
    // new interface object is in place.
    Device* Update_cached_device_on_connect(Record* record, void* descriptor)
    {
        std::lock_guard<std::mutex> connection_lock(record->connection_mutex);
        // The record holds one reference: the queue's replaces its old one
        // (a listing may have stored this same device meanwhile).
        if (record->device_descriptor)
            driver->free_device(record->device_descriptor);
        record->device_descriptor = descriptor;
        Device* camera = record->device;
        if (!camera) {
            record->disconnected = false;
            return nullptr;
        }
        ++record->users;
        driver->ref_device(descriptor);
        return camera;
    }

    // Outside every lock: the open camera gets a new interface object on
    // the device that came back; the one the removal left is destroyed once
    // the swap has waited out its last user (a command exchange, "arm" or
    // "stop"), before the camera is let go. The camera is back when the new
    // object is in place and the device did not leave meanwhile.
    // Without a new object the camera keeps its old one and stays marked
    // disconnected, and the record lets the device go, so the device's next
    // arrival tries again. Posts "1,<id>" when the camera is back, in its
    // place among the removals decided before and after.
    void Replace_interface_on_connect(Record* record, Device* camera, void* descriptor)
    {
        void* replacement = camera->create_interface_object(descriptor);
        void* replaced = nullptr;
        if (replacement)
            replaced = camera->replace_interface_object(replacement);
        else
            DEV_LOG_ERROR_AS("Update_cached_device_on_connect", "Failed to create usb interface object on reconnect!");
        Event_ticket arrival;
        {
            std::lock_guard<std::mutex> cache_lock(cache_mutex);
            std::lock_guard<std::mutex> connection_lock(record->connection_mutex);
            if (record->device_descriptor == descriptor) {
                if (replacement) {
                    // Its data requests are resubmitted again: the next
                    // "arm" streams.
                    record->disconnected = false;
                    camera->notify_device_connected();
                    arrival = Reserve_event(DEVICE_CONNECTED, record->unique_id);
                } else {
                    record->device_descriptor = nullptr;
                    driver->free_device(descriptor);
                }
            }
        }
        Post_event(arrival);
        // A removal that read the old object did so under connection_mutex,
        // so it is done with it.
        driver->destroy_usb_interface_object(replaced);
        driver->free_device(descriptor);
        std::lock_guard<std::mutex> connection_lock(record->connection_mutex);
        if (--record->users == 0)
            record->users_left.notify_all();
    }

    // Under cache_mutex: a listing identified a device as the camera of
    // this record. What a listing shows opens: a closed record marked
    // disconnected is present again; an open one stays marked until the
    // connect thread has given its camera a new interface object, and is
    // not listed meanwhile (false).
    bool Take_back_locked(Record* record)
    {
        std::lock_guard<std::mutex> open_lock(record->open_mutex);
        std::lock_guard<std::mutex> connection_lock(record->connection_mutex);
        if (!record->disconnected)
            return true;
        if (record->state != Open_state::closed)
            return false;
        record->disconnected = false;
        return true;
    }

    // Under cache_mutex: whether another device that is attached already
    // holds this record (a second camera answering "id" with the same text).
    // A record marked disconnected, or without a device, is taken over.
    bool Is_present_elsewhere_locked(Record* record, void* descriptor)
    {
        if (!record->device_descriptor || record->device_descriptor == descriptor)
            return false;
        std::lock_guard<std::mutex> connection_lock(record->connection_mutex);
        return !record->disconnected;
    }

    // A device whose identifier is already that of an attached camera: not
    // cached, not listed, its reference given back.
    void Refuse_duplicate(Record* record, void* descriptor)
    {
        DEV_LOG_ERROR("Device %x answers with the unique ID %s of an attached device; it is ignored!",
                      dev_log_pointer(descriptor), unique_id_to_string(record->unique_id).c_str());
        driver->free_device(descriptor);
    }

    // Under cache_lock: who may read this device's identifier. Waits until
    // no other thread reads it (two temporary interface objects cannot both
    // claim it). Then a record that holds the device and is being opened, is
    // open or is being closed holds its interface or is about to claim it:
    // that record is returned and nothing is read. Otherwise the device is
    // marked as being read (a removal meanwhile leaves its mark) and null
    // is returned; the reading is ended by End_identification_locked, or
    // by Identification on any path that does not get there.
    Record* Begin_identification_locked(std::unique_lock<std::mutex>& cache_lock, void* descriptor)
    {
        identification_done.wait(cache_lock, [&] { return identifying.count(descriptor) == 0; });
        Record* holder = find_by_descriptor_locked(descriptor);
        if (holder && Is_in_use_locked(holder))
            return holder;
        identifying.emplace(descriptor, false);
        return nullptr;
    }

    // Under cache_mutex: the reading of this device's identifier is over.
    // Removals still queued are applied first (their texts go to `removed`).
    // False when the device left meanwhile: what was read belongs to no
    // record then.
    bool End_identification_locked(void* descriptor, std::vector<Event_ticket>& removed)
    {
        Take_queued_removals_locked(removed);
        return Drop_identification_locked(descriptor);
    }

    // Under cache_mutex: takes the device off the ledger and wakes the
    // readers and openers waiting for it; false when it left meanwhile.
    bool Drop_identification_locked(void* descriptor)
    {
        bool present = false;
        auto reading = identifying.find(descriptor);
        if (reading != identifying.end()) {
            present = !reading->second;
            identifying.erase(reading);
        }
        identification_done.notify_all();
        return present;
    }

    // One reading of a device's identifier, begun on construction under
    // cache_lock (Begin_identification_locked). With holder() null the
    // caller reads outside the lock and ends the reading with End() under
    // it; a reading not ended so (a path that left early, an exception) is
    // ended on destruction, under cache_mutex taken through cache_lock when
    // that does not hold it, so nobody waits for the device forever. Lives
    // inside the scope of cache_lock, where no lock after cache_mutex in the
    // lock order is held.
    class Identification {
    public:
        Identification(usb_connect_disconnect_obj& owner, std::unique_lock<std::mutex>& cache_lock,
                       void* descriptor)
            : owner(owner), cache_lock(cache_lock), descriptor(descriptor),
              in_use_by(owner.Begin_identification_locked(cache_lock, descriptor)), reading(!in_use_by)
        {
        }
        ~Identification()
        {
            if (!reading)
                return;
            if (cache_lock.owns_lock()) {
                owner.Drop_identification_locked(descriptor);
                return;
            }
            cache_lock.lock();
            owner.Drop_identification_locked(descriptor);
            cache_lock.unlock();
        }
        Identification(const Identification&) = delete;
        Identification& operator=(const Identification&) = delete;

        // The record in use that holds the device; then nothing is read.
        Record* holder() const { return in_use_by; }

        // Under cache_lock: End_identification_locked; false when the device
        // left during the reading.
        bool End(std::vector<Event_ticket>& removed)
        {
            bool present = owner.End_identification_locked(descriptor, removed);
            reading = false;
            return present;
        }

    private:
        usb_connect_disconnect_obj& owner;
        std::unique_lock<std::mutex>& cache_lock;
        void* descriptor;
        Record* in_use_by;
        bool reading;
    };

    // Under cache_mutex: true while the record is being opened, is open or
    // is being closed.
    static bool Is_in_use_locked(Record* record)
    {
        std::lock_guard<std::mutex> open_lock(record->open_mutex);
        return record->state != Open_state::closed;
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
    // Reserved texts not yet posted, oldest first (guarded by event_mutex);
    // outbox_front is the place of the first.
    struct Reserved_event {
        std::string text;
        bool due;
    };
    std::deque<Reserved_event> outbox;
    std::uint64_t outbox_front = 1;
    bool events_closed = false;  // guarded by event_mutex
    int event_waiters = 0;       // guarded by event_mutex
    std::condition_variable event_waiters_left;

    std::map<void*, Record*> device_cache;
    std::mutex cache_mutex;
    // Devices whose identifier a thread is reading, each true once the
    // device left meanwhile (guarded by cache_mutex).
    std::map<void*, bool> identifying;
    std::condition_variable identification_done;

    std::deque<void*> arrival_queue;
    std::deque<void*> removal_queue;  // removals the event thread could not handle at once
    std::mutex queue_mutex;

    std::thread connect_thread;
    std::atomic<bool> connect_thread_running{false};

    std::mutex wakeup_mutex;
    std::condition_variable wakeup_condition;
    bool wakeup_pending = false;
    bool removal_pending = false;  // guarded by wakeup_mutex

private:
    // Through Event_ticket only, which posts each place once.
    void Post_place(std::uint64_t place)
    {
        std::lock_guard<std::mutex> lock(event_mutex);
        outbox[std::size_t(place - outbox_front)].due = true;
        while (!outbox.empty() && outbox.front().due) {
            event_text = std::move(outbox.front().text);
            outbox.pop_front();
            ++outbox_front;
            event_pending = true;
            event_condition.notify_one();
        }
    }
};
