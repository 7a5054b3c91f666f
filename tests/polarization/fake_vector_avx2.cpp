// A stand-in for the AVX2 plug-in, to see how the library loads, uses and
// releases it. Variants, by compile definition:
//   FAKE_PLUGIN_WORKING       all three names; transform marks the outputs
//   FAKE_PLUGIN_INIT_FAILS    initialize returns 1
//   FAKE_PLUGIN_NO_TRANSFORM  the transform name is missing
// Calls are counted in the environment (QV_FAKE_POLARIZATION_PLUGIN_*), which
// outlives the plug-in's unload.
#include <qv_export.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vector_avx2/qv_polarization_vector_avx2.h"

namespace {
void count(const char* name) {
    const char* old = std::getenv(name);
    char text[16];
    std::snprintf(text, sizeof text, "%d", (old ? std::atoi(old) : 0) + 1);
    setenv(name, text, 1);
}
}  // namespace

// What the last transform received.
extern "C" {
QV_EXPORT int fake_plugin_last_phase = -100;
QV_EXPORT float fake_plugin_last_entry0[16] = {};
}

QV_EXTERN_C int qv_polarization_processor_vector_avx2_module_initialize() {
    count("QV_FAKE_POLARIZATION_PLUGIN_INITIALIZE");
#ifdef FAKE_PLUGIN_INIT_FAILS
    return 1;
#else
    return 0;
#endif
}

#ifndef FAKE_PLUGIN_NO_TRANSFORM
QV_EXTERN_C int qv_polarization_processor_transform_vector_avx2(const Polarization_computation_arguments* a,
                                                                 const Calibration_matrices* calib) {
    count("QV_FAKE_POLARIZATION_PLUGIN_TRANSFORM");
    fake_plugin_last_phase = a->phase;
    std::memcpy(fake_plugin_last_entry0, (*calib)[0].data(), sizeof fake_plugin_last_entry0);
    const size_t n = a->rows * a->cols;
    uint16_t* outs[5] = {a->out1, a->out2, a->out3, a->out4, a->out5};
    for (uint16_t* o : outs)
        if (o)
            for (size_t i = 0; i < n; ++i) o[i] = 0xBEEF;
    if (a->out0)
        for (size_t i = 0; i < 2 * n; ++i) a->out0[i] = 42.0f;
    return 0;
}
#endif

QV_EXTERN_C int qv_polarization_processor_vector_avx2_module_terminate() {
    count("QV_FAKE_POLARIZATION_PLUGIN_TERMINATE");
    return 0;
}
