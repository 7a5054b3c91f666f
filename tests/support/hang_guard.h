// Limits on waits that must end: a wait that has not ended long after it
// should have ends the test program with a failure that names the wait,
// instead of leaving it to hang until ctest's limit. The program ends rather
// than going on, because a thread stuck inside the SDK can be neither joined
// nor left running while the test's objects are destroyed.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace test_support {

// Far beyond what any of these waits takes on a loaded machine under a
// sanitizer: the limits only catch hangs.
constexpr std::chrono::seconds hang_limit{60};

// Watches the scope it lives in.
class Hang_guard {
public:
    explicit Hang_guard(std::string what, std::chrono::seconds limit = hang_limit) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string text = "Failure: ";
        if (test != nullptr) {
            text += std::string(test->test_suite_name()) + "." + test->name() + ": ";
        }
        text += what + ": not done within " + std::to_string(limit.count()) + " s; the test program ends here\n";
        watcher = std::thread([this, limit, text = std::move(text)] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!wake.wait_for(lock, limit, [this] { return done; })) {
                // No stdio: a stuck thread may hold its locks.
                ssize_t ignored = write(2, text.data(), text.size());
                (void)ignored;
                _exit(1);
            }
        });
    }

    ~Hang_guard() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        wake.notify_one();
        watcher.join();
    }

    Hang_guard(const Hang_guard&) = delete;
    Hang_guard& operator=(const Hang_guard&) = delete;

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread watcher;
};

// A call on a thread of its own, as std::async runs it, whose result is
// waited for under a Hang_guard named `what`; so is the end of the call when
// the task goes out of scope unread (after a failed assertion).
template <class T>
class Watched_task {
public:
    template <class F>
    Watched_task(std::string name, F&& call)
        : what(std::move(name)), result(std::async(std::launch::async, std::forward<F>(call))) {}

    ~Watched_task() {
        if (result.valid()) {
            Hang_guard guard(what + " (ending at the end of the test)");
            result.wait();
        }
    }

    Watched_task(const Watched_task&) = delete;
    Watched_task& operator=(const Watched_task&) = delete;

    T get() {
        Hang_guard guard(what);
        return result.get();
    }

    template <class Rep, class Period>
    std::future_status wait_for(const std::chrono::duration<Rep, Period>& limit) const {
        return result.wait_for(limit);
    }

private:
    std::string what;
    std::future<T> result;
};

template <class F>
Watched_task(std::string, F&&) -> Watched_task<std::invoke_result_t<std::decay_t<F>>>;

// std::thread::join under a Hang_guard.
inline void join_within(std::thread& thread, const std::string& what) {
    Hang_guard guard(what);
    thread.join();
}

}  // namespace test_support
