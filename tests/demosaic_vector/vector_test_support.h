// Helpers of the vector plug-in tests: output buffers at a chosen offset from
// 32-byte alignment with sentinels around them, the plug-ins opened by file
// name, and which paths this processor and build can run.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_features.h"
#include "demosaic_api_loader.h"
#include "demosaic_test_support.h"
#include "demosaic_vector_plugin.h"

namespace vector_test {

using demosaic_test::GUARD;
using demosaic_test::SENTINEL;

// 3 x pixels output values whose first value lies `offset_bytes` (0 to 31,
// odd offsets included) past a 32-byte boundary, GUARD sentinels before and
// after. Values are read and written bytewise: at an odd offset no value is
// aligned.
class Output_buffer {
public:
    Output_buffer(size_t pixels, unsigned offset_bytes)
        : values(3 * pixels), storage(2 * (3 * pixels + 2 * GUARD) + 64) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(storage.data() + 2 * GUARD);
        const uintptr_t aligned = (address + 31) & ~uintptr_t(31);
        first = (aligned - reinterpret_cast<uintptr_t>(storage.data())) + offset_bytes;
        reset();
    }

    void reset() {
        for (size_t i = 0; i + 1 < storage.size(); i += 2) {
            std::memcpy(&storage[i], &SENTINEL, 2);
        }
    }
    uint16_t* data() { return reinterpret_cast<uint16_t*>(storage.data() + first); }

    // The values, then the GUARD sentinels after them (as matches_model expects).
    std::vector<uint16_t> with_guard() const {
        std::vector<uint16_t> out(values + GUARD);
        std::memcpy(out.data(), storage.data() + first, 2 * out.size());
        return out;
    }

    // The GUARD values before the output still hold the sentinel.
    ::testing::AssertionResult front_untouched() const {
        for (size_t i = 1; i <= GUARD; ++i) {
            uint16_t v;
            std::memcpy(&v, storage.data() + first - 2 * i, 2);
            if (v != SENTINEL) {
                return ::testing::AssertionFailure() << "value " << -int(i) << " before the output written";
            }
        }
        return ::testing::AssertionSuccess();
    }

private:
    size_t values;
    std::vector<unsigned char> storage;
    size_t first = 0;
};

// First differing value of two outputs of the same layout.
inline ::testing::AssertionResult same_output(const std::vector<uint16_t>& got, const std::vector<uint16_t>& expected) {
    if (got.size() != expected.size()) {
        return ::testing::AssertionFailure() << "sizes differ";
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != expected[i]) {
            return ::testing::AssertionFailure() << "value " << i << ": " << got[i] << ", scalar " << expected[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// One plug-in library opened by file name (kept open for the process).
struct Plugin {
    const char* name;       // "sse" or "avx2"
    const char* file_name;  // libquorvane_jvk_demosaic_vector_<name>.so
    size_t lanes;
    bool processor_runs;
    void* library = nullptr;
    demosaic_vector_initialize_fn initialize = nullptr;
    demosaic_vector_interior_fn interior = nullptr;
    demosaic_vector_terminate_fn terminate = nullptr;
    const demosaic_test::Holder_view* logger = nullptr;
    const int32_t* tables[3] = {nullptr, nullptr, nullptr};

    bool complete() const {
        return initialize && interior && terminate && logger && tables[0] && tables[1] && tables[2];
    }
};

inline Plugin& plugin(bool avx2) {
    static Plugin plugins[2] = {
        {"sse", "libquorvane_jvk_demosaic_vector_sse.so", 8, cpu_features().sse_group()},
        {"avx2", "libquorvane_jvk_demosaic_vector_avx2.so", 16, cpu_features().avx2_group()},
    };
    Plugin& p = plugins[avx2 ? 1 : 0];
    if (!p.library) {
        p.library = dlopen(p.file_name, RTLD_NOW | RTLD_LOCAL);
        if (!p.library) {
            std::fprintf(stderr, "cannot open %s: %s\n", p.file_name, dlerror());
            return p;
        }
        const std::string suffix = p.name;
        p.initialize = reinterpret_cast<demosaic_vector_initialize_fn>(
            dlsym(p.library, ("qv_demosaic_vector_" + suffix + "_module_initialize").c_str()));
        p.interior = reinterpret_cast<demosaic_vector_interior_fn>(
            dlsym(p.library, ("qv_demosaic_transform_interior_16_to_48_vector_" + suffix).c_str()));
        p.terminate = reinterpret_cast<demosaic_vector_terminate_fn>(
            dlsym(p.library, ("qv_demosaic_vector_" + suffix + "_module_terminate").c_str()));
        p.logger = static_cast<const demosaic_test::Holder_view*>(dlsym(p.library, "logger"));
        p.tables[0] = static_cast<const int32_t*>(dlsym(p.library, "row_0_col_1"));
        p.tables[1] = static_cast<const int32_t*>(dlsym(p.library, "row_1_col_0"));
        p.tables[2] = static_cast<const int32_t*>(dlsym(p.library, "row_1_col_1"));
    }
    return p;
}

}  // namespace vector_test
