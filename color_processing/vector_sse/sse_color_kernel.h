// The SSE color kernel: one instance per combination of options, 8 pixels per
// step, each channel as two vectors of 4 lanes.
//
// Per channel: input table (whole 32-bit entry), conversion to float, matrix
// row with every product and sum rounded to single precision, conversion to
// int32 with the processor's rounding (ties to even; out of range or NaN gives
// INT32_MIN), max with the minimum then min with the maximum, output table
// (whole entry), shift (left, or logical right), AND 0xFFFF, exact narrowing
// to 16 bits, for 8-bit output signed-16 saturation to 0..255.
//
// Steps S for n pixels, q = n / 8: planar 8-bit output max(q - 3, 0), planar
// 16-bit max(q - 1, 0), interleaved max(q, 0). Planar 8-bit stores write 8
// zero bytes after the step's 8 values in each plane (pixels the next step or
// the core's scalar code overwrites); interleaved 8-bit 3-channel output is
// written as two overlapping 16-byte stores per step.
//
// Included only by the kernel units, compiled with -msse4.1.
#pragma once

#include "color_shuffles_128.h"

#include <color_processing_plugin.h>

#include <cstddef>
#include <cstdint>

namespace {

struct Sse_halves {
    __m128i lo, hi;  // pixels 0-3 and 4-7 of a step, 32-bit lanes
};

struct Sse_float_halves {
    __m128 lo, hi;
};

QV_KERNEL_INLINE Sse_halves sse_widen(__m128i words) {
    return {_mm_cvtepu16_epi32(words), _mm_unpackhi_epi16(words, _mm_setzero_si128())};
}

template <bool INPUT_LUT>
QV_KERNEL_INLINE Sse_float_halves sse_to_float(__m128i words, const int32_t* table) {
    Sse_halves v = sse_widen(words);
    if constexpr (INPUT_LUT) {
        v.lo = lookup_4(table, v.lo);
        v.hi = lookup_4(table, v.hi);
    }
    return {_mm_cvtepi32_ps(v.lo), _mm_cvtepi32_ps(v.hi)};
}

// (c0*R + c1*G) + c2*B, each operation rounded to single precision.
QV_KERNEL_INLINE __m128 sse_row(__m128 r, __m128 g, __m128 b, __m128 c0, __m128 c1, __m128 c2) {
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(r, c0), _mm_mul_ps(g, c1)), _mm_mul_ps(b, c2));
}

struct Sse_channel_constants {
    __m128i min, max;
    const int32_t* output_LUT;
    __m128i shift;  // count in the low 64 bits
};

template <bool OUTPUT_LUT, SINGLE_CHANNEL_SHIFTER_STATE SHIFT>
QV_KERNEL_INLINE __m128i sse_finish_4(__m128 value, const Sse_channel_constants& k, __m128i mask) {
    __m128i v = _mm_cvtps_epi32(value);
    v = _mm_min_epi32(_mm_max_epi32(v, k.min), k.max);
    if constexpr (OUTPUT_LUT) {
        v = lookup_4(k.output_LUT, v);
    }
    if constexpr (SHIFT == LEFT_SHIFT) {
        v = _mm_sll_epi32(v, k.shift);
    } else if constexpr (SHIFT == RIGHT_SHIFT) {
        v = _mm_srl_epi32(v, k.shift);
    }
    return _mm_and_si128(v, mask);
}

// The channel's 8 values as unsigned 16-bit lanes.
template <bool OUTPUT_LUT, SINGLE_CHANNEL_SHIFTER_STATE SHIFT>
QV_KERNEL_INLINE __m128i sse_finish(__m128 lo, __m128 hi, const Sse_channel_constants& k, __m128i mask) {
    return _mm_packus_epi32(sse_finish_4<OUTPUT_LUT, SHIFT>(lo, k, mask), sse_finish_4<OUTPUT_LUT, SHIFT>(hi, k, mask));
}

template <SINGLE_CHANNEL_SHIFTER_STATE SHIFT>
QV_KERNEL_INLINE Sse_channel_constants sse_channel_constants(uint16_t min, uint16_t max, const int32_t* output_LUT,
                                                             int distance) {
    Sse_channel_constants k;
    k.min = _mm_set1_epi32(min);
    k.max = _mm_set1_epi32(max);
    k.output_LUT = output_LUT;
    if constexpr (SHIFT == LEFT_SHIFT) {
        k.shift = _mm_cvtsi32_si128(distance);
    } else if constexpr (SHIFT == RIGHT_SHIFT) {
        k.shift = _mm_cvtsi32_si128(static_cast<int>(0u - static_cast<unsigned>(distance)));
    } else {
        k.shift = _mm_setzero_si128();
    }
    return k;
}

}  // namespace

template <QV_COLOR_FORMAT INPUT_FORMAT, bool BLUE_INPUT_LUT, bool GREEN_INPUT_LUT, bool RED_INPUT_LUT,
          bool BLUE_OUTPUT_LUT, bool GREEN_OUTPUT_LUT, bool RED_OUTPUT_LUT, SINGLE_CHANNEL_SHIFTER_STATE BLUE_SHIFT,
          SINGLE_CHANNEL_SHIFTER_STATE GREEN_SHIFT, SINGLE_CHANNEL_SHIFTER_STATE RED_SHIFT, bool FOURTH_CHANNEL,
          QV_COLOR_FORMAT OUTPUT_FORMAT, class T>
[[gnu::noinline]] static int color_process_vector_sse_impl(const Transform_arguments<T>& a) {
    constexpr bool BYTES = sizeof(T) == 1;
    constexpr bool PLANAR_OUT = OUTPUT_FORMAT == QV_COLOR_FORMAT_BGR_PLANAR;
    const std::ptrdiff_t n = a.pixel_count;
    const int q = a.pixel_count / 8;
    int steps = PLANAR_OUT ? (BYTES ? q - 3 : q - 1) : q;
    if (steps < 0) {
        steps = 0;
    }

    const float* m = a.matrix;
    const __m128 m0 = _mm_set1_ps(m[0]), m1 = _mm_set1_ps(m[1]), m2 = _mm_set1_ps(m[2]);
    const __m128 m3 = _mm_set1_ps(m[3]), m4 = _mm_set1_ps(m[4]), m5 = _mm_set1_ps(m[5]);
    const __m128 m6 = _mm_set1_ps(m[6]), m7 = _mm_set1_ps(m[7]), m8 = _mm_set1_ps(m[8]);
    const __m128i mask = _mm_set1_epi32(0xFFFF);
    const __m128i zero = _mm_setzero_si128();

    const int32_t* const blue_in = BLUE_INPUT_LUT ? a.blue_input_LUT : nullptr;
    const int32_t* const green_in = GREEN_INPUT_LUT ? a.green_input_LUT : nullptr;
    const int32_t* const red_in = RED_INPUT_LUT ? a.red_input_LUT : nullptr;
    const Sse_channel_constants kb = sse_channel_constants<BLUE_SHIFT>(
        a.blue_min, a.blue_max, BLUE_OUTPUT_LUT ? a.blue_output_LUT : nullptr, BLUE_SHIFT != NO_SHIFT ? a.blue_shift : 0);
    const Sse_channel_constants kg = sse_channel_constants<GREEN_SHIFT>(
        a.green_min, a.green_max, GREEN_OUTPUT_LUT ? a.green_output_LUT : nullptr,
        GREEN_SHIFT != NO_SHIFT ? a.green_shift : 0);
    const Sse_channel_constants kr = sse_channel_constants<RED_SHIFT>(
        a.red_min, a.red_max, RED_OUTPUT_LUT ? a.red_output_LUT : nullptr, RED_SHIFT != NO_SHIFT ? a.red_shift : 0);

    const uint16_t* const input = a.input;
    T* const output = a.output;

    for (int step = 0; step < steps; ++step) {
        const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(step) * 8;

        // Load: blue, green, red as 8 x 16-bit.
        __m128i bw, gw, rw;
        if constexpr (INPUT_FORMAT == QV_COLOR_FORMAT_BGR_INTERLEAVED || INPUT_FORMAT == QV_COLOR_FORMAT_RGB_INTERLEAVED) {
            const uint16_t* p = input + 3 * i;
            const Channels_128 c =
                split_words_128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
            if constexpr (INPUT_FORMAT == QV_COLOR_FORMAT_BGR_INTERLEAVED) {
                bw = c.c0;
                gw = c.c1;
                rw = c.c2;
            } else {
                rw = c.c0;
                gw = c.c1;
                bw = c.c2;
            }
        } else {
            bw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i));
            gw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + n + i));
            rw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 2 * n + i));
        }

        const Sse_float_halves B = sse_to_float<BLUE_INPUT_LUT>(bw, blue_in);
        const Sse_float_halves G = sse_to_float<GREEN_INPUT_LUT>(gw, green_in);
        const Sse_float_halves R = sse_to_float<RED_INPUT_LUT>(rw, red_in);

        const __m128i red = sse_finish<RED_OUTPUT_LUT, RED_SHIFT>(sse_row(R.lo, G.lo, B.lo, m0, m1, m2),
                                                                  sse_row(R.hi, G.hi, B.hi, m0, m1, m2), kr, mask);
        const __m128i green = sse_finish<GREEN_OUTPUT_LUT, GREEN_SHIFT>(
            sse_row(R.lo, G.lo, B.lo, m3, m4, m5), sse_row(R.hi, G.hi, B.hi, m3, m4, m5), kg, mask);
        const __m128i blue = sse_finish<BLUE_OUTPUT_LUT, BLUE_SHIFT>(sse_row(R.lo, G.lo, B.lo, m6, m7, m8),
                                                                     sse_row(R.hi, G.hi, B.hi, m6, m7, m8), kb, mask);

        // Channels in the output's memory order.
        const bool rgb_out = OUTPUT_FORMAT == QV_COLOR_FORMAT_RGB_INTERLEAVED;
        const __m128i o0 = rgb_out ? red : blue;
        const __m128i o2 = rgb_out ? blue : red;

        if constexpr (PLANAR_OUT) {
            if constexpr (BYTES) {
                // 8 values and 8 zero bytes per plane.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(output + i), _mm_packus_epi16(blue, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(output + n + i), _mm_packus_epi16(green, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(output + 2 * n + i), _mm_packus_epi16(red, zero));
                if constexpr (FOURTH_CHANNEL) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(output + 3 * n + i), zero);
                }
            } else {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(output + i), blue);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(output + n + i), green);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(output + 2 * n + i), red);
                if constexpr (FOURTH_CHANNEL) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(output + 3 * n + i), zero);
                }
            }
        } else if constexpr (BYTES) {
            const Channels_128 c{_mm_packus_epi16(o0, zero), _mm_packus_epi16(green, zero), _mm_packus_epi16(o2, zero)};
            if constexpr (FOURTH_CHANNEL) {
                store_bytes_4_128(reinterpret_cast<uint8_t*>(output) + 4 * i, c);
            } else {
                uint8_t* out = reinterpret_cast<uint8_t*>(output) + 3 * i;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), interleave_bytes_3_128<0>(c));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), interleave_bytes_3_128<8>(c));
            }
        } else {
            const Channels_128 c{o0, green, o2};
            if constexpr (FOURTH_CHANNEL) {
                store_words_4_128(reinterpret_cast<uint16_t*>(output) + 4 * i, c);
            } else {
                store_words_3_128(reinterpret_cast<uint16_t*>(output) + 3 * i, c);
            }
        }
    }
    return 8 * steps;
}
