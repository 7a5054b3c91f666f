/*
 * Stores the pointers as given, without copying the text, so the strings and the log object must
 * outlive the timer, whose destructor measures and logs.
 */
#include "jvk_timer.h"

JVKTimer::JVKTimer(const char* message_, Jvk_log_object* log_object_, const char* file_, int line_,
                   const char* function_)
    : message(message_),
      log_object(log_object_),
      file(file_),
      line(line_),
      function(function_),
      start(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())) {}

JVKTimer::~JVKTimer() {
    if (!log_object) {
        return;
    }
    const auto elapsed = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) - start;
    // Integer division drops the fraction before the cast that %f needs: 1999 ns is logged as
    // 1.000000.
    const long long microseconds = static_cast<long long>(elapsed.count()) / 1000;
    try {
        log_object->log(2, file, line, function, "%s takes %f microseconds.", message, static_cast<double>(microseconds));
    } catch (...) {
        // A message that cannot be formatted is dropped; a destructor must not throw.
    }
}
