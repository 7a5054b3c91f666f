// How the fake libraries of these tests report their calls: through
// m2c_test_event, looked up in the test program when it exports one.
#pragma once

#include <dlfcn.h>

using m2c_test_event_fn = void (*)(const char* source, const char* event);

inline void m2c_report(const char* source, const char* event) {
    auto sink = reinterpret_cast<m2c_test_event_fn>(dlsym(RTLD_DEFAULT, "m2c_test_event"));
    if (sink) {
        sink(source, event);
    }
}
