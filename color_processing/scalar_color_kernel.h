// The scalar color kernel: one instance per combination of options.
//
// Per pixel and channel: input table (low 16 bits of the entry), matrix row
// (products and sums in extended precision), +0.5 then rounding to double and
// truncation toward zero, clamp to [min, max], output table (full signed
// entry), shift (left as unsigned 32-bit, right arithmetic), store of the low
// 8 or 16 bits without saturation. A channel sum with no 32-bit value (out of
// range or NaN) gives the channel's minimum.
//
// Included only by the kernel units (the instance grid); the loop has no
// branch on the options, and every instance stays a function of its own
// (noinline) so that the units compile in bounded time.
#pragma once

#include "color_processing_plugin.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace color_scalar {

// s = (c0*x0 + c1*x1) + c2*x2 in extended precision; v = s + 0.5 rounded to
// double, truncated to int32. Out of range or NaN: INT32_MIN, which the clamp
// turns into the channel minimum.
[[gnu::always_inline]] inline int32_t matrix_row(long double c0, long double c1, long double c2, uint32_t x0,
                                                 uint32_t x1, uint32_t x2) {
    const long double s = (c0 * static_cast<long double>(x0) + c1 * static_cast<long double>(x1)) +
                          c2 * static_cast<long double>(x2);
    const double v = static_cast<double>(s + 0.5L);
    if (!(v > -2147483649.0 && v < 2147483648.0)) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

template <bool OUTPUT_LUT, SINGLE_CHANNEL_SHIFTER_STATE SHIFT>
[[gnu::always_inline]] inline int32_t finish(int32_t v, int32_t min, int32_t max, const int32_t* output_LUT,
                                             int distance) {
    v = std::min(v, max);
    v = std::max(v, min);
    if constexpr (OUTPUT_LUT) {
        v = output_LUT[static_cast<uint32_t>(v)];
    }
    if constexpr (SHIFT == LEFT_SHIFT) {
        v = static_cast<int32_t>(static_cast<uint32_t>(v) << distance);
    } else if constexpr (SHIFT == RIGHT_SHIFT) {
        v = v >> distance;
    }
    return v;
}

}  // namespace color_scalar

template <QV_COLOR_FORMAT INPUT_FORMAT, bool BLUE_INPUT_LUT, bool GREEN_INPUT_LUT, bool RED_INPUT_LUT,
          bool BLUE_OUTPUT_LUT, bool GREEN_OUTPUT_LUT, bool RED_OUTPUT_LUT, SINGLE_CHANNEL_SHIFTER_STATE BLUE_SHIFT,
          SINGLE_CHANNEL_SHIFTER_STATE GREEN_SHIFT, SINGLE_CHANNEL_SHIFTER_STATE RED_SHIFT, bool FOURTH_CHANNEL,
          QV_COLOR_FORMAT OUTPUT_FORMAT, class T>
[[gnu::noinline]] void scalar_process_impl(const Transform_arguments<T>& a, int start) {
    using namespace color_scalar;
    // Offsets in ptrdiff_t: 3n + i must not overflow for large images.
    const std::ptrdiff_t n = a.pixel_count;
    const uint16_t* const input = a.input;
    T* const output = a.output;

    const long double m00 = a.matrix[0], m01 = a.matrix[1], m02 = a.matrix[2];
    const long double m10 = a.matrix[3], m11 = a.matrix[4], m12 = a.matrix[5];
    const long double m20 = a.matrix[6], m21 = a.matrix[7], m22 = a.matrix[8];
    const int32_t blue_min = a.blue_min, blue_max = a.blue_max;
    const int32_t green_min = a.green_min, green_max = a.green_max;
    const int32_t red_min = a.red_min, red_max = a.red_max;

    const int32_t* const blue_in = BLUE_INPUT_LUT ? a.blue_input_LUT : nullptr;
    const int32_t* const green_in = GREEN_INPUT_LUT ? a.green_input_LUT : nullptr;
    const int32_t* const red_in = RED_INPUT_LUT ? a.red_input_LUT : nullptr;
    const int32_t* const blue_out = BLUE_OUTPUT_LUT ? a.blue_output_LUT : nullptr;
    const int32_t* const green_out = GREEN_OUTPUT_LUT ? a.green_output_LUT : nullptr;
    const int32_t* const red_out = RED_OUTPUT_LUT ? a.red_output_LUT : nullptr;
    const int blue_distance = BLUE_SHIFT == LEFT_SHIFT ? a.blue_shift : BLUE_SHIFT == RIGHT_SHIFT ? -a.blue_shift : 0;
    const int green_distance =
        GREEN_SHIFT == LEFT_SHIFT ? a.green_shift : GREEN_SHIFT == RIGHT_SHIFT ? -a.green_shift : 0;
    const int red_distance = RED_SHIFT == LEFT_SHIFT ? a.red_shift : RED_SHIFT == RIGHT_SHIFT ? -a.red_shift : 0;

    for (std::ptrdiff_t i = start; i < n; ++i) {
        uint32_t b, g, r;
        if constexpr (INPUT_FORMAT == QV_COLOR_FORMAT_BGR_INTERLEAVED) {
            b = input[3 * i];
            g = input[3 * i + 1];
            r = input[3 * i + 2];
        } else if constexpr (INPUT_FORMAT == QV_COLOR_FORMAT_RGB_INTERLEAVED) {
            r = input[3 * i];
            g = input[3 * i + 1];
            b = input[3 * i + 2];
        } else {
            b = input[i];
            g = input[n + i];
            r = input[2 * n + i];
        }
        if constexpr (BLUE_INPUT_LUT) {
            b = static_cast<uint16_t>(blue_in[b]);
        }
        if constexpr (GREEN_INPUT_LUT) {
            g = static_cast<uint16_t>(green_in[g]);
        }
        if constexpr (RED_INPUT_LUT) {
            r = static_cast<uint16_t>(red_in[r]);
        }

        const int32_t blue = finish<BLUE_OUTPUT_LUT, BLUE_SHIFT>(matrix_row(m20, m21, m22, r, g, b), blue_min,
                                                                 blue_max, blue_out, blue_distance);
        const int32_t green = finish<GREEN_OUTPUT_LUT, GREEN_SHIFT>(matrix_row(m10, m11, m12, r, g, b), green_min,
                                                                    green_max, green_out, green_distance);
        const int32_t red = finish<RED_OUTPUT_LUT, RED_SHIFT>(matrix_row(m00, m01, m02, r, g, b), red_min, red_max,
                                                              red_out, red_distance);

        if constexpr (OUTPUT_FORMAT == QV_COLOR_FORMAT_BGR_INTERLEAVED ||
                      OUTPUT_FORMAT == QV_COLOR_FORMAT_RGB_INTERLEAVED) {
            constexpr std::ptrdiff_t k = FOURTH_CHANNEL ? 4 : 3;
            T* const p = output + k * i;
            p[OUTPUT_FORMAT == QV_COLOR_FORMAT_BGR_INTERLEAVED ? 0 : 2] = static_cast<T>(blue);
            p[1] = static_cast<T>(green);
            p[OUTPUT_FORMAT == QV_COLOR_FORMAT_BGR_INTERLEAVED ? 2 : 0] = static_cast<T>(red);
            if constexpr (FOURTH_CHANNEL) {
                p[3] = 0;
            }
        } else {
            output[i] = static_cast<T>(blue);
            output[n + i] = static_cast<T>(green);
            output[2 * n + i] = static_cast<T>(red);
            if constexpr (FOURTH_CHANNEL) {
                output[3 * n + i] = 0;
            }
        }
    }
}
