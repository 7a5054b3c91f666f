// The mono-to-color library as a program loads it (by file name, exports
// bound by name), and the record of the fake libraries' calls.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qv_mono_to_color_processing.h"

namespace m2c_test {

// Every call reported by a fake library since the last clear, as
// "source:event".
std::vector<std::string>& events();

// The library, opened once for the process (null when it does not open).
inline void* library() {
    static void* handle = [] {
        void* h = dlopen("libquorvane_jvk_mono_to_color_processing.so", RTLD_NOW);
        if (!h) {
            std::fprintf(stderr, "cannot open the mono-to-color library: %s\n", dlerror());
        }
        return h;
    }();
    return handle;
}

// The library's export of that name (function or data), null when absent.
inline void* symbol(const char* name) { return library() ? dlsym(library(), name) : nullptr; }

template <class F>
F function(const char* name) {
    return reinterpret_cast<F>(symbol(name));
}

// An exported pointer variable's current value.
inline void* pointer_value(const char* name) {
    void** slot = static_cast<void**>(symbol(name));
    return slot ? *slot : reinterpret_cast<void*>(1);  // absent: never equal to a bound value or null
}

// True while the process has the named library loaded.
inline bool library_loaded(const char* file_name) {
    void* h = dlopen(file_name, RTLD_LAZY | RTLD_NOLOAD);
    if (h) {
        dlclose(h);
    }
    return h != nullptr;
}

inline std::string last_error() {
    auto get = function<const char* (*)()>("qv_mono_to_color_get_last_error");
    return get ? get() : "<no qv_mono_to_color_get_last_error>";
}

// The start of the library's `logger` holder: object pointer, use count.
struct Holder_view {
    void* object;
    int count;
};
inline const Holder_view* logger_holder() { return static_cast<const Holder_view*>(symbol("logger")); }

}  // namespace m2c_test
