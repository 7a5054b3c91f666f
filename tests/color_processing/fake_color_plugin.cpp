// A stand-in for a color vector plug-in: it exports the four entry points of
// the protocol, its own `logger` (opened at initialize like a real plug-in),
// and marks the pixels it reports done so that a test can tell them from the
// core's scalar pixels.
#include "fake_color_plugin.h"

#include <processing_logger.h>

#include <algorithm>
#include <cstring>

QV_DEFINE_LOGGER;

namespace {

Fake_plugin_state state;

template <class T>
int fake_transform(const Transform_arguments<T>* a, int& calls) {
    ++calls;
    static_assert(sizeof(Transform_arguments<T>) == sizeof(state.last_record), "one layout");
    std::memcpy(static_cast<void*>(&state.last_record), a, sizeof state.last_record);
    const int32_t* tables[3] = {a->blue_input_LUT_enabled ? a->blue_input_LUT : nullptr,
                                a->green_input_LUT_enabled ? a->green_input_LUT : nullptr,
                                a->red_input_LUT_enabled ? a->red_input_LUT : nullptr};
    for (int c = 0; c < 3; ++c) {
        // The protocol promises 65,536 readable entries per input table.
        state.last_input_table_end[c] = tables[c] ? tables[c][65535] : 0;
    }
    const int n = a->pixel_count;
    const int done = state.transform_result == FAKE_ALL_PIXELS ? n : state.transform_result;
    const int written = std::min(n, std::max(done, 0) + state.extra_written);
    const int values = a->fourth_channel ? 4 : 3;
    const T marker = static_cast<T>(FAKE_MARKER);
    for (int i = 0; i < written; ++i) {
        for (int c = 0; c < values; ++c) {
            if (a->output_format == QV_COLOR_FORMAT_BGR_PLANAR) {
                a->output[static_cast<long>(c) * n + i] = marker;
            } else {
                a->output[static_cast<long>(values) * i + c] = marker;
            }
        }
    }
    return done;
}

}  // namespace

#ifdef FAKE_PLUGIN_AVX2
#define FAKE_NAME(prefix, suffix) prefix##avx2##suffix
#define FAKE_MODULE "QUORVANE_JVK_COLOR_PROCESSING_VECTOR_AVX2"
#else
#define FAKE_NAME(prefix, suffix) prefix##sse##suffix
#define FAKE_MODULE "QUORVANE_JVK_COLOR_PROCESSING_VECTOR_SSE"
#endif

extern "C" {

QV_EXPORT int FAKE_NAME(qv_color_processing_vector_, _module_initialize)() {
    ++state.initialize_calls;
    logger.acquire(FAKE_MODULE);
    return state.initialize_result;
}

QV_EXPORT int FAKE_NAME(qv_color_processing_vector_, _module_terminate)() {
    ++state.terminate_calls;
    logger.release();
    return 0;
}

QV_EXPORT int FAKE_NAME(qv_color_processing_transform_8_bit_output_vector_, )(const Transform_arguments<uint8_t>* a) {
    return fake_transform(a, state.transform_8_bit_calls);
}

QV_EXPORT int FAKE_NAME(qv_color_processing_transform_16_bit_output_vector_, )(const Transform_arguments<uint16_t>* a) {
    return fake_transform(a, state.transform_16_bit_calls);
}

QV_EXPORT Fake_plugin_state* fake_color_plugin_state() { return &state; }
}
