// Helpers shared by the color processing tests.
#pragma once

#include "color_reference.h"

#include <quorvane_jvk_color_processing.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Connects the reference model to the exported C functions, so that one Reference_options can
// drive both sides of a comparison. A transform call carries only formats, bounds and shifts;
// table enables and the matrix are processor state, so a test sets them with apply_enables and
// set_matrix before run_color_transform. processor_tables then hands the same processor's tables
// to the model.
template <class T>
using color_transform_fn = int (*)(void*, const uint16_t*, QV_COLOR_FORMAT, uint16_t, uint16_t, uint16_t, uint16_t,
                                   uint16_t, uint16_t, int, int, int, T*, QV_COLOR_FORMAT, int);

// The exported transform for an output type and the fourth channel.
template <class T>
color_transform_fn<T> color_transform_for(bool fourth_channel) {
    // The choice must be made at compile time: the functions for the other output type have a
    // different pointer type and would not convert to the return type.
    if constexpr (sizeof(T) == 1) {
        return fourth_channel ? qv_color_transform_48_to_32 : qv_color_transform_48_to_24;
    } else {
        return fourth_channel ? qv_color_transform_48_to_64 : qv_color_transform_48_to_48;
    }
}

// Runs the exported transform with the options' formats, bounds and shifts.
template <class T>
int run_color_transform(void* processor, const Reference_options& o, const uint16_t* input, T* output, int n) {
    return color_transform_for<T>(o.fourth_channel)(
        processor, input, QV_COLOR_FORMAT(o.input_format), o.min[0], o.max[0], o.min[1], o.max[1], o.min[2],
        o.max[2], o.shift[0], o.shift[1], o.shift[2], output, QV_COLOR_FORMAT(o.output_format), n);
}

// Sets the processor's matrix to m (clear, then append).
inline void set_matrix(void* processor, const float* m) {
    // Append combines with the matrix already present, so without the clear an earlier matrix
    // would remain in the result.
    qv_color_clear_matrix(processor);
    qv_color_append_matrix(processor, m);
}

// Collects the processor's own table pointers in the model's blue, green, red order; use them only
// while the processor exists.
inline Reference_tables processor_tables(void* p) {
    Reference_tables t;
    t.input[0] = qv_color_get_blue_input_LUT(p);
    t.input[1] = qv_color_get_green_input_LUT(p);
    t.input[2] = qv_color_get_red_input_LUT(p);
    t.output[0] = qv_color_get_blue_output_LUT(p);
    t.output[1] = qv_color_get_green_output_LUT(p);
    t.output[2] = qv_color_get_red_output_LUT(p);
    return t;
}

inline void apply_enables(void* p, const Reference_options& o) {
    qv_color_enable_input_LUTs(p, o.input_LUT[0], o.input_LUT[1], o.input_LUT[2]);
    qv_color_enable_output_LUTs(p, o.output_LUT[0], o.output_LUT[1], o.output_LUT[2]);
}

// `bytes` is the size of one output value, so 2 is printed as "16-bit".
inline std::string describe(const Reference_options& o, int bytes) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "in fmt %d, in LUT b%d g%d r%d, out LUT b%d g%d r%d, shift %d/%d/%d, fourth %d, out fmt %d, %d-bit",
                  o.input_format, o.input_LUT[0], o.input_LUT[1], o.input_LUT[2], o.output_LUT[0], o.output_LUT[1],
                  o.output_LUT[2], o.shift[0], o.shift[1], o.shift[2], o.fourth_channel, o.output_format, 8 * bytes);
    return text;
}
