// The demosaic library as an application loads it: by file name, through
// the dynamic loader, with its exports bound by name.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "quorvane_jvk_demosaic.h"

namespace demosaic_test {

// The start of a reference-counted holder: object pointer, then use count.
struct Holder_view {
    void* object;
    int count;
};

struct Demosaic_api {
    void* library = nullptr;
    decltype(&qv_demosaic_module_initialize) initialize = nullptr;
    decltype(&qv_demosaic_module_terminate) terminate = nullptr;
    decltype(&qv_demosaic_transform_16_to_48) transform = nullptr;
    decltype(&qv_demosaic_transform_test_16_to_48) transform_test = nullptr;
    const int32_t* row_0_col_1 = nullptr;
    const int32_t* row_1_col_0 = nullptr;
    const int32_t* row_1_col_1 = nullptr;
    const Holder_view* logger = nullptr;
    const Holder_view* sse_holder = nullptr;
    const Holder_view* avx2_holder = nullptr;

    // Opens the library (kept open for the process) and binds every export.
    static const Demosaic_api& get() {
        static const Demosaic_api api = [] {
            Demosaic_api a;
            a.library = dlopen("libquorvane_jvk_demosaic.so", RTLD_NOW);
            if (!a.library) {
                std::fprintf(stderr, "cannot open the demosaic library: %s\n", dlerror());
                return a;
            }
            a.bind(a.initialize, "qv_demosaic_module_initialize");
            a.bind(a.terminate, "qv_demosaic_module_terminate");
            a.bind(a.transform, "qv_demosaic_transform_16_to_48");
            a.bind(a.transform_test, "qv_demosaic_transform_test_16_to_48");
            a.bind(a.row_0_col_1, "row_0_col_1");
            a.bind(a.row_1_col_0, "row_1_col_0");
            a.bind(a.row_1_col_1, "row_1_col_1");
            a.bind(a.logger, "logger");
            a.bind(a.sse_holder, "vector_sse_demosaic_module");
            a.bind(a.avx2_holder, "vector_avx2_demosaic_module");
            return a;
        }();
        return api;
    }

    bool complete() const {
        return initialize && terminate && transform && transform_test && row_0_col_1 && row_1_col_0 && row_1_col_1 &&
               logger && sse_holder && avx2_holder;
    }

private:
    template <class T>
    void bind(T& slot, const char* name) {
        slot = reinterpret_cast<T>(dlsym(library, name));
    }
};

// True when the library currently has the named library loaded.
inline bool library_loaded(const char* file_name) {
    void* h = dlopen(file_name, RTLD_LAZY | RTLD_NOLOAD);
    if (h) {
        dlclose(h);
    }
    return h != nullptr;
}

}  // namespace demosaic_test
