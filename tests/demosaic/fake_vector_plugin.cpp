// A stand-in for one demosaic vector plug-in, to prove which interior path a
// call took and how the library drives a plug-in's life cycle. Its interior
// writes a marker instead of demosaicing; every call is reported to the test
// program through demosaic_test_plugin_event when the program exports it.
//
// FAKE_ISA_SSE or FAKE_ISA_AVX2 picks the names; FAKE_INITIALIZE_RESULT the
// initialize result; FAKE_WITHOUT_INTERIOR leaves the interior symbol out.
#include "fake_vector_plugin.h"

#include <dlfcn.h>

#include <cstddef>

#include "demosaic_vector_plugin.h"

#ifndef FAKE_INITIALIZE_RESULT
#define FAKE_INITIALIZE_RESULT 0
#endif

namespace {

#ifdef FAKE_ISA_SSE
const char* const ISA = "sse";
const unsigned short MARKER = FAKE_PLUGIN_SSE_MARKER;
#else
const char* const ISA = "avx2";
const unsigned short MARKER = FAKE_PLUGIN_AVX2_MARKER;
#endif

void report(const char* event) {
    auto sink = reinterpret_cast<demosaic_test_plugin_event_fn>(dlsym(RTLD_DEFAULT, "demosaic_test_plugin_event"));
    if (sink) {
        sink(ISA, event);
    }
}

int initialize() {
    report("initialize");
    return FAKE_INITIALIZE_RESULT;
}

int terminate() {
    report("terminate");
    return 0;
}

[[maybe_unused]] void interior(int width, int height, QV_COLOR_FORMAT format, unsigned short* output) {
    report("interior");
    const std::size_t pixels = std::size_t(width) * height;
    for (int r = 1; r + 1 < height; ++r) {
        for (int c = 1; c + 1 < width; ++c) {
            const std::size_t p = std::size_t(r) * width + c;
            for (std::size_t k = 0; k < 3; ++k) {
                output[format == QV_COLOR_FORMAT_BGR_PLANAR ? k * pixels + p : 3 * p + k] = MARKER;
            }
        }
    }
}

}  // namespace

#ifdef FAKE_ISA_SSE
int qv_demosaic_vector_sse_module_initialize() { return initialize(); }
int qv_demosaic_vector_sse_module_terminate() { return terminate(); }
#ifndef FAKE_WITHOUT_INTERIOR
void qv_demosaic_transform_interior_16_to_48_vector_sse(int width, int height, int, int, QV_COLOR_FILTER_ARRAY_PHASE,
                                                        QV_COLOR_FORMAT format, const unsigned short*,
                                                        unsigned short* output) {
    interior(width, height, format, output);
}
#endif
#else
int qv_demosaic_vector_avx2_module_initialize() { return initialize(); }
int qv_demosaic_vector_avx2_module_terminate() { return terminate(); }
#ifndef FAKE_WITHOUT_INTERIOR
void qv_demosaic_transform_interior_16_to_48_vector_avx2(int width, int height, int, int, QV_COLOR_FILTER_ARRAY_PHASE,
                                                         QV_COLOR_FORMAT format, const unsigned short*,
                                                         unsigned short* output) {
    interior(width, height, format, output);
}
#endif
#endif
