// Whether a thread of this process is asleep in a futex wait (a mutex or a
// condition variable), as /proc tells it. Lets a test release a waiter only
// once it sits in its wait; where /proc does not tell, the wait runs out and
// the test goes on (its assertions hold either way).
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace thread_wait {

inline long this_thread_id()
{
    return static_cast<long>(syscall(SYS_gettid));
}

inline bool sleeps_in_futex(long tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return file >> number && number == SYS_futex;
}

// Checked every millisecond; false when the limit ran out.
inline bool until_asleep(long tid, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (tid != 0 && sleeps_in_futex(tid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace thread_wait
