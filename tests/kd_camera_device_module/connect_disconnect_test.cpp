// The pairings of the hotplug helper's connect/disconnect object, without a
// USB bus: an event text reserved is posted, and a reading of a device's
// identifier begun is ended, on every path out, exceptions included. The
// devices are plain addresses and the identifiers texts this file hands out.
#include "kernel_obj.h"
#include "usb_connect_disconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The module-wide kernel client the helper logs through; none here.
std::unique_ptr<kernel_obj> kernel;

namespace {

using namespace std::chrono_literals;

// Only the arrivals and removals of closed records are driven here: no
// camera object is ever made.
struct Camera {
    void notify_device_disconnected() {}
    void notify_device_connected() {}
    void* interface_object() { return nullptr; }
    void* create_interface_object(void*) { return nullptr; }
    void* replace_interface_object(void*) { return nullptr; }
    void release_waiters() {}
};

using Connect_disconnect = usb_connect_disconnect_obj<Camera>;

// What the identifier functions below answer; set by each test.
std::map<void*, std::string> answers;
std::atomic<bool> reading_throws{false};
std::atomic<bool> comparing_throws{false};
// Identifiers are interned texts, so one an exception left behind leaks
// nothing.
std::set<std::string> interned;

struct Injected_fault : std::runtime_error {
    Injected_fault() : std::runtime_error("injected") {}
};

// Device references are not counted here.
void ref_device(void*) {}
void free_device(void*) {}
void disconnect_cleanup(void*) {}

Usb_driver_functions driver_table()
{
    Usb_driver_functions table{};
    table.ref_device = &ref_device;
    table.free_device = &free_device;
    table.disconnect_cleanup = &disconnect_cleanup;
    return table;
}

}  // namespace

void* get_unique_id(void* device_descriptor)
{
    if (reading_throws)
        throw Injected_fault();
    auto answer = answers.find(device_descriptor);
    if (answer == answers.end())
        return nullptr;
    return const_cast<std::string*>(&*interned.insert(answer->second).first);
}

bool is_same_unique_id(void* a, void* b)
{
    if (comparing_throws)
        throw Injected_fault();
    return *static_cast<std::string*>(a) == *static_cast<std::string*>(b);
}

std::string unique_id_to_string(void* id)
{
    return *static_cast<std::string*>(id);
}

void destroy_unique_id(void*) {}

namespace {

class Connect_disconnect_test : public ::testing::Test {
protected:
    Connect_disconnect_test()
    {
        answers.clear();
        reading_throws = false;
        comparing_throws = false;
    }
    ~Connect_disconnect_test() override
    {
        cd.Close_event_waiters();
        for (auto& entry : cd.device_cache)
            delete entry.second;
    }

    // The next posted text, or "<none>" when none comes within a watchdog
    // that only catches a stall (the waiters are then closed for good).
    static std::string next_text(Connect_disconnect& events)
    {
        auto taken = std::async(std::launch::async, [&events] {
            std::string text;
            return events.Take_event_text(text) ? text : std::string("<closed>");
        });
        if (taken.wait_for(20s) != std::future_status::ready) {
            events.Close_event_waiters();
            taken.wait();
            return "<none>";
        }
        return taken.get();
    }

    // Whether an arrival of `descriptor` is processed within the watchdog;
    // a stalled one is let go by emptying the ledger it waits on.
    bool arrival_processed(void* descriptor)
    {
        auto done = std::async(std::launch::async, [this, descriptor] { cd.Process_device_connect(descriptor); });
        if (done.wait_for(20s) == std::future_status::ready) {
            done.get();
            return true;
        }
        {
            std::lock_guard<std::mutex> lock(cd.cache_mutex);
            cd.identifying.clear();
            cd.identification_done.notify_all();
        }
        done.wait();
        return false;
    }

    bool ledger_empty()
    {
        std::lock_guard<std::mutex> lock(cd.cache_mutex);
        return cd.identifying.empty();
    }

    // A removal the event thread leaves to the connect thread because the
    // cache is busy.
    void queue_removal(void* descriptor)
    {
        std::promise<void> held;
        std::promise<void> queued;
        std::thread busy([&] {
            std::lock_guard<std::mutex> lock(cd.cache_mutex);
            held.set_value();
            queued.get_future().wait();
        });
        held.get_future().wait();
        cd.Device_disconnect_handler(descriptor);
        queued.set_value();
        busy.join();
    }

    Usb_driver_functions driver = driver_table();
    Connect_disconnect cd{&driver};
    std::string a_id = "A-1";
    std::string b_id = "B-2";
};

// A ticket still held when an exception leaves its scope; a later text is
// posted while it is held (due behind it) or only after it is gone.
TEST_F(Connect_disconnect_test, ATicketLeftByAnExceptionIsPostedAndTheTextsAfterItGoOut)
{
    struct Case {
        const char* name;
        bool later_while_held;
        std::vector<std::string> taken;  // what the waiter takes, in order
    } cases[] = {
        // Both go out at once: the later text replaces the one nobody took.
        {"later text due behind it", true, {"1,B-2"}},
        {"later text after it", false, {"0,A-1", "1,B-2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connect_disconnect events{&driver};
        try {
            Connect_disconnect::Event_ticket held = events.Reserve_event(DEVICE_DISCONNECTED, &a_id);
            ASSERT_TRUE(held);
            if (c.later_while_held) {
                events.Set_connect_disconnect_handler_params(DEVICE_CONNECTED, &b_id);
                std::lock_guard<std::mutex> lock(events.event_mutex);
                EXPECT_FALSE(events.event_pending) << "went out before the text reserved ahead of it";
            }
            throw Injected_fault();
        } catch (const Injected_fault&) {
        }
        std::vector<std::string> taken{next_text(events)};
        if (!c.later_while_held) {
            events.Set_connect_disconnect_handler_params(DEVICE_CONNECTED, &b_id);
            taken.push_back(next_text(events));
        }
        EXPECT_EQ(taken, c.taken);
        {
            std::lock_guard<std::mutex> lock(events.event_mutex);
            EXPECT_TRUE(events.outbox.empty());
        }
        events.Close_event_waiters();
    }
}

// A moved ticket is posted once, by its last holder: the next text still
// goes out in its place.
TEST_F(Connect_disconnect_test, AMovedTicketIsPostedOnceByItsLastHolder)
{
    {
        Connect_disconnect::Event_ticket first = cd.Reserve_event(DEVICE_DISCONNECTED, &a_id);
        std::vector<Connect_disconnect::Event_ticket> removed;
        removed.push_back(std::move(first));
        EXPECT_FALSE(first);
        Connect_disconnect::Event_ticket reassigned;
        reassigned = std::move(removed.front());
        cd.Post_removals(removed);
        EXPECT_TRUE(removed.empty());
        cd.Post_event(reassigned);
        EXPECT_FALSE(reassigned);
    }
    EXPECT_EQ(next_text(cd), "0,A-1");
    cd.Set_connect_disconnect_handler_params(DEVICE_CONNECTED, &b_id);
    EXPECT_EQ(next_text(cd), "1,B-2");
    std::lock_guard<std::mutex> lock(cd.event_mutex);
    EXPECT_TRUE(cd.outbox.empty());
}

// The arrival's reading throws: the device leaves the ledger, so its next
// arrival is identified instead of waiting for that reading forever.
TEST_F(Connect_disconnect_test, AnArrivalWhoseReadingThrowsEndsIt)
{
    int device = 0;
    answers[&device] = a_id;
    reading_throws = true;
    EXPECT_THROW(cd.Process_device_connect(&device), Injected_fault);
    EXPECT_TRUE(ledger_empty());

    reading_throws = false;
    ASSERT_TRUE(arrival_processed(&device)) << "the next arrival waited for the reading that threw";
    EXPECT_EQ(next_text(cd), "1,A-1");
    EXPECT_TRUE(ledger_empty());
}

// The arrival throws after its reading ended and a queued removal was
// applied: the removal's text still goes out, and the texts after it.
TEST_F(Connect_disconnect_test, ARemovalTextTakenByAnArrivalThatThrowsStillGoesOut)
{
    int first = 0;
    int second = 0;
    int third = 0;
    answers[&first] = a_id;
    answers[&second] = b_id;
    answers[&third] = "C-3";
    ASSERT_TRUE(arrival_processed(&first));
    ASSERT_EQ(next_text(cd), "1,A-1");

    queue_removal(&first);
    comparing_throws = true;
    EXPECT_THROW(cd.Process_device_connect(&second), Injected_fault);
    comparing_throws = false;
    EXPECT_EQ(next_text(cd), "0,A-1");
    EXPECT_TRUE(ledger_empty());

    // No text is held back: a camera that arrives later is announced.
    ASSERT_TRUE(arrival_processed(&third));
    EXPECT_EQ(next_text(cd), "1,C-3");
}

// The guard on its own: a reading begun and left by an exception, with the
// cache lock held or released at the throw, is ended; one ended by hand
// tells whether the device left meanwhile.
TEST_F(Connect_disconnect_test, AReadingIsEndedOnEveryPathAndTellsWhetherTheDeviceStayed)
{
    int device = 0;
    for (bool locked_at_throw : {true, false}) {
        SCOPED_TRACE(locked_at_throw ? "locked at the throw" : "released at the throw");
        try {
            std::unique_lock<std::mutex> cache_lock(cd.cache_mutex);
            Connect_disconnect::Identification reading(cd, cache_lock, &device);
            ASSERT_EQ(reading.holder(), nullptr);
            ASSERT_FALSE(cd.identifying.empty());
            if (!locked_at_throw)
                cache_lock.unlock();
            throw Injected_fault();
        } catch (const Injected_fault&) {
        }
        // A reading left on the ledger would stall the next one for good.
        ASSERT_TRUE(ledger_empty());
    }

    for (bool removed_meanwhile : {false, true}) {
        SCOPED_TRACE(removed_meanwhile ? "removed during the reading" : "stayed");
        std::unique_lock<std::mutex> cache_lock(cd.cache_mutex);
        Connect_disconnect::Identification reading(cd, cache_lock, &device);
        cache_lock.unlock();
        if (removed_meanwhile)
            cd.Device_disconnect_handler(&device);
        cache_lock.lock();
        std::vector<Connect_disconnect::Event_ticket> removed;
        EXPECT_EQ(reading.End(removed), !removed_meanwhile);
        EXPECT_TRUE(cd.identifying.empty());
    }
}

}  // namespace
