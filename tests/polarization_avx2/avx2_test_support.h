// The AVX2 plug-in opened by its file name, as the polarization library opens
// it, and the argument record of one transform built by the test.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "cpu_features.h"
#include "polarization_avx2_model.h"
#include "polarization_test_support.h"
#include "qv_polarization_vector_avx2.h"

namespace avx2test {

const char* const plugin_file = "libquorvane_jvk_polarization_processor_vector_avx2.so";

inline bool cpu_has_avx2_group() { return cpu_features().avx2_group(); }
inline const char* const no_avx2_reason = "this processor lacks AVX2 or FMA (or the OS does not save the AVX state): "
                                          "the plug-in's kernels cannot run";

struct Plugin {
    void* library = nullptr;
    qv_polarization_processor_vector_avx2_module_initialize_fn initialize = nullptr;
    qv_polarization_processor_transform_vector_avx2_fn transform = nullptr;
    qv_polarization_processor_vector_avx2_module_terminate_fn terminate = nullptr;

    // Opens and binds; the caller checks library and the three entry points.
    Plugin() {
        library = dlopen(plugin_file, RTLD_NOW | RTLD_LOCAL);
        if (!library) return;
        initialize = reinterpret_cast<qv_polarization_processor_vector_avx2_module_initialize_fn>(
            dlsym(library, QV_POLARIZATION_VECTOR_AVX2_INITIALIZE_NAME));
        transform = reinterpret_cast<qv_polarization_processor_transform_vector_avx2_fn>(
            dlsym(library, QV_POLARIZATION_VECTOR_AVX2_TRANSFORM_NAME));
        terminate = reinterpret_cast<qv_polarization_processor_vector_avx2_module_terminate_fn>(
            dlsym(library, QV_POLARIZATION_VECTOR_AVX2_TERMINATE_NAME));
    }
    ~Plugin() {
        if (library) dlclose(library);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    bool complete() const { return library && initialize && transform && terminate; }
};

// The record as the library builds it for (frame, phase, scale, outputs).
inline Polarization_computation_arguments record(const model::Frame& f, int phase, poltest::Scale_case sc,
                                                 unsigned mask, poltest::Output_buffers& b) {
    Polarization_computation_arguments a{};
    a.rows = f.rows;
    a.cols = f.cols;
    a.phase = phase;
    a.input = f.input.data();
    a.bit_depth = sc.bit_depth;
    a.max_in = static_cast<float>((1 << sc.bit_depth) - 1);
    a.max_out = static_cast<float>(sc.max_out);
    a.max_out_int = sc.max_out;
    a.out0 = b.p0(mask);
    a.out1 = b.p(1, mask);
    a.out2 = b.p(2, mask);
    a.out3 = b.p(3, mask);
    a.out4 = b.p(4, mask);
    a.out5 = b.p(5, mask);
    return a;
}

}  // namespace avx2test
