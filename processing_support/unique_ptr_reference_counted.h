// Process-wide, reference-counted holder of one object.
//
// Every processing library keeps its log object in one of these (`logger`,
// see processing_logger.h); the demosaic and polarization libraries keep
// their plug-in loaders in them too. The first acquire creates the object,
// the last release destroys it, both under the holder's mutex. The holder is
// constant-initialized (empty, count 0) before any code of the library runs,
// so it may be a namespace-scope global of a shared library. Its destructor
// runs at library unload and at process exit; it calls into no other
// library, so an object still held then is left to the operating system
// (terminate, and a dlclose after it, free everything).
//
// Readers use get() without taking the lock: a null result means "not
// acquired", which the processing libraries use as their initialization flag.
// The caller keeps acquire/release paired and does not release the last
// reference while another thread still uses the object.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

// Present only in processes run under the address or leak sanitizer.
extern "C" void __lsan_ignore_object(const void* p) __attribute__((weak));

// An object deliberately never freed: not a leak for the leak checker
// (anything it points to stays reachable through it).
inline void unique_ptr_reference_counted_leave_to_exit(const void* object) {
    if (__lsan_ignore_object) {
        __lsan_ignore_object(object);
    }
}

// How the first acquire builds a T from acquire's arguments. Specialize for a
// held type that needs more than `new T(args...)` (the log object does).
template <class T>
struct unique_ptr_reference_counted_traits {
    template <class... Args>
    static T* create(Args&&... args) {
        return new T(std::forward<Args>(args)...);
    }
};

template <class T>
class unique_ptr_reference_counted {
public:
    constexpr unique_ptr_reference_counted() noexcept = default;
    unique_ptr_reference_counted(const unique_ptr_reference_counted&) = delete;
    unique_ptr_reference_counted& operator=(const unique_ptr_reference_counted&) = delete;

    // Library unload or process exit with the holder still bound (a module
    // terminate missing): the object is left to the operating system. Its
    // destructor would call into other libraries (the logger library, a
    // plug-in) whose own teardown may already have run at exit. The leak
    // checker is told that this is deliberate.
    ~unique_ptr_reference_counted() {
        if (T* held = object.load(std::memory_order_relaxed)) {
            unique_ptr_reference_counted_leave_to_exit(held);
        }
    }

    // One more user. When none was held, builds the object from args first;
    // if that throws, nothing changes (count stays 0, nothing held) and the
    // exception reaches the caller. A failure to lock throws std::system_error.
    template <class... Args>
    void acquire(Args&&... args) {
        std::lock_guard<std::mutex> guard(lock);
        if (count != 0 || object.load(std::memory_order_relaxed) != nullptr) {
            ++count;
            return;
        }
        T* created = unique_ptr_reference_counted_traits<T>::create(std::forward<Args>(args)...);
        object.store(created, std::memory_order_release);
        count = 1;
    }

    // One user fewer; the last one destroys the object (the pointer is
    // cleared before the object is destroyed). At count 0 nothing happens.
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        if (count == 0) {
            return;
        }
        if (--count > 0) {
            return;
        }
        delete object.exchange(nullptr, std::memory_order_acq_rel);
    }

    // The held object, null when empty. Takes no lock.
    T* get() const noexcept { return object.load(std::memory_order_acquire); }

    // Acquisitions not yet released (read under the lock; for tests and checks).
    int use_count() {
        std::lock_guard<std::mutex> guard(lock);
        return count;
    }

private:
    std::atomic<T*> object{nullptr};
    int count = 0;
    std::mutex lock;
};
