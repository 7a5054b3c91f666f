// Scope timer of one exported processing call.
//
// Records the system-clock time when created; when it goes out of scope (also
// through an exception) it logs, at priority 2 with the file, line and
// function given at creation, "%s takes %f microseconds." with the message
// and the elapsed whole microseconds (nanoseconds / 1000, truncated) as a
// double. A null log object disables the message.
#pragma once

#include <jvk_log_object.h>

#include <chrono>

class JVKTimer {
public:
    JVKTimer(const char* message, Jvk_log_object* log_object, const char* file, int line, const char* function);
    ~JVKTimer();
    JVKTimer(const JVKTimer&) = delete;
    JVKTimer& operator=(const JVKTimer&) = delete;

private:
    const char* message;
    Jvk_log_object* log_object;
    const char* file;
    int line;
    const char* function;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> start;
};
