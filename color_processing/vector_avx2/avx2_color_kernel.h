// The AVX2 color kernel: one instance per combination of options, 16 pixels
// per step, each channel as two vectors of 8 lanes.
//
// Per channel: input table (whole 32-bit entry, 8-lane gather), conversion to
// float, matrix row as fma(B, c2, fma(G, c1, R * c0)) (the red-column product
// rounded, then each fused step rounded once), conversion to int32 with the
// processor's rounding (ties to even; out of range or NaN gives INT32_MIN),
// max with the minimum then min with the maximum, output table (whole entry,
// gather), shift (left, or logical right), AND 0xFFFF, exact narrowing to 16
// bits, for 8-bit output signed-16 saturation to 0..255.
//
// Steps S for n pixels, q = n / 16: planar 8-bit output max(q - 6, 0), planar
// 16-bit max(q - 1, 0), interleaved max(q, 0). Planar 8-bit stores write 16
// zero bytes after the step's 16 values in each plane (pixels the next step
// or the core's scalar code overwrites).
//
// Included only by the kernel units, compiled with -mavx2 -mfma.
#pragma once

#include "color_shuffles_128.h"

#include <color_processing_plugin.h>

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {

// The color matrix as the kernel multiplies with it: coefficient k of the
// row-major matrix in all eight lanes of vector k (0-2 the red output's row,
// 3-5 green, 6-8 blue; within a row the red, green and blue input's weight).
// Built in the kernel's own frame at entry; keeps no pointer to the matrix.
struct alignas(32) Matrix_transform_vector_avx2 {
    __m256 m[9];

    QV_KERNEL_INLINE explicit Matrix_transform_vector_avx2(const float* matrix) {
        for (int k = 0; k < 9; ++k) {
            _mm256_store_ps(reinterpret_cast<float*>(&m[k]), _mm256_set1_ps(matrix[k]));
        }
    }

    // fma(B, c2, fma(G, c1, R * c0)) for the row starting at coefficient ROW.
    template <int ROW>
    QV_KERNEL_INLINE __m256 row(__m256 r, __m256 g, __m256 b) const {
        return _mm256_fmadd_ps(b, m[ROW + 2], _mm256_fmadd_ps(g, m[ROW + 1], _mm256_mul_ps(r, m[ROW])));
    }
};

struct Avx2_float_halves {
    __m256 lo, hi;  // pixels 0-3 and 8-11, 4-7 and 12-15 of a step
};

// 16 x 16-bit samples of one channel (pixel order) to float lanes. Widened
// within the 128-bit halves: `lo` holds pixels 0-3 and 8-11, `hi` pixels 4-7
// and 12-15, the order in which the per-half 32-to-16-bit pack puts them
// back in pixel order, so no lane crosses a half on the way in or out.
template <bool INPUT_LUT>
QV_KERNEL_INLINE Avx2_float_halves avx2_to_float(__m256i words, const int32_t* table) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i lo = _mm256_unpacklo_epi16(words, zero);
    __m256i hi = _mm256_unpackhi_epi16(words, zero);
    if constexpr (INPUT_LUT) {
        lo = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), lo, 4);
        hi = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), hi, 4);
    }
    return {_mm256_cvtepi32_ps(lo), _mm256_cvtepi32_ps(hi)};
}

struct Avx2_channel_constants {
    __m256i min, max;
    const int32_t* output_LUT;
    __m128i shift;  // count in the low 64 bits
};

template <SINGLE_CHANNEL_SHIFTER_STATE SHIFT>
QV_KERNEL_INLINE Avx2_channel_constants avx2_channel_constants(uint16_t min, uint16_t max, const int32_t* output_LUT,
                                                               int distance) {
    Avx2_channel_constants k;
    k.min = _mm256_set1_epi32(min);
    k.max = _mm256_set1_epi32(max);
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

template <bool OUTPUT_LUT, SINGLE_CHANNEL_SHIFTER_STATE SHIFT>
QV_KERNEL_INLINE __m256i avx2_finish_8(__m256 value, const Avx2_channel_constants& k, __m256i mask) {
    __m256i v = _mm256_cvtps_epi32(value);
    v = _mm256_min_epi32(_mm256_max_epi32(v, k.min), k.max);
    if constexpr (OUTPUT_LUT) {
        v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(k.output_LUT), v, 4);
    }
    if constexpr (SHIFT == LEFT_SHIFT) {
        v = _mm256_sll_epi32(v, k.shift);
    } else if constexpr (SHIFT == RIGHT_SHIFT) {
        v = _mm256_srl_epi32(v, k.shift);
    }
    if constexpr (OUTPUT_LUT || SHIFT == LEFT_SHIFT) {
        return _mm256_and_si256(v, mask);
    } else {
        // Clamped to uint16 bounds (and perhaps shifted right): already
        // within 0..65535, so the mask would change nothing.
        return v;
    }
}

// The channel's 16 values as unsigned 16-bit lanes in pixel order (the
// halves as avx2_to_float arranges them).
template <bool OUTPUT_LUT, SINGLE_CHANNEL_SHIFTER_STATE SHIFT>
QV_KERNEL_INLINE __m256i avx2_finish(__m256 lo, __m256 hi, const Avx2_channel_constants& k, __m256i mask) {
    return _mm256_packus_epi32(avx2_finish_8<OUTPUT_LUT, SHIFT>(lo, k, mask), avx2_finish_8<OUTPUT_LUT, SHIFT>(hi, k, mask));
}

// 16 values (signed-16 saturated to bytes) followed by 16 zero bytes.
QV_KERNEL_INLINE __m256i avx2_bytes(__m256i words) {
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(words, _mm256_setzero_si256()), 0xD8);
}

QV_KERNEL_INLINE __m256i avx2_split_mask(const Mask16& mask) {
    return _mm256_broadcastsi128_si256(load_mask(mask));
}

// Three channels of 16 words (pixels 0-7 in the low halves, 8-15 in the high
// halves) into 48 interleaved words at out: the 128-bit interleave runs in
// both halves at once, then the six 16-byte pieces go out as three 32-byte
// stores.
QV_KERNEL_INLINE void avx2_store_words_3(uint16_t* out, __m256i c0, __m256i c1, __m256i c2) {
    const __m256i p0 = _mm256_shuffle_epi8(c0, avx2_split_mask(MERGE_MASK_0));
    const __m256i p1 = _mm256_shuffle_epi8(c1, avx2_split_mask(MERGE_MASK_1));
    const __m256i p2 = _mm256_shuffle_epi8(c2, avx2_split_mask(MERGE_MASK_2));
    // Words 0-7, 8-15, 16-23 of pixels 0-7 in the low halves, of pixels 8-15
    // in the high halves.
    const __m256i y0 = _mm256_blend_epi16(_mm256_blend_epi16(p0, p1, LANES_147), p2, LANES_25);
    const __m256i y1 = _mm256_blend_epi16(_mm256_blend_epi16(p0, p1, LANES_25), p2, LANES_036);
    const __m256i y2 = _mm256_blend_epi16(_mm256_blend_epi16(p0, p1, LANES_036), p2, LANES_147);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(y0, y1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_blend_epi32(y2, y0, 0xF0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(y1, y2, 0x31));
}

// The same with a zero fourth value per pixel: 64 words at out.
QV_KERNEL_INLINE void avx2_store_words_4(uint16_t* out, __m256i c0, __m256i c1, __m256i c2) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo01 = _mm256_unpacklo_epi16(c0, c1);  // pixels 0-3 | 8-11
    const __m256i hi01 = _mm256_unpackhi_epi16(c0, c1);  // pixels 4-7 | 12-15
    const __m256i lo2z = _mm256_unpacklo_epi16(c2, zero);
    const __m256i hi2z = _mm256_unpackhi_epi16(c2, zero);
    const __m256i q0 = _mm256_unpacklo_epi32(lo01, lo2z);  // pixels 0-1 | 8-9
    const __m256i q1 = _mm256_unpackhi_epi32(lo01, lo2z);  // pixels 2-3 | 10-11
    const __m256i q2 = _mm256_unpacklo_epi32(hi01, hi2z);  // pixels 4-5 | 12-13
    const __m256i q3 = _mm256_unpackhi_epi32(hi01, hi2z);  // pixels 6-7 | 14-15
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(q0, q1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_permute2x128_si256(q2, q3, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(q0, q1, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 48), _mm256_permute2x128_si256(q2, q3, 0x31));
}

// 8 words at lo and 8 words at hi as the low and high half.
QV_KERNEL_INLINE __m256i avx2_load_halves(const uint16_t* lo, const uint16_t* hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

}  // namespace

template <QV_COLOR_FORMAT INPUT_FORMAT, bool BLUE_INPUT_LUT, bool GREEN_INPUT_LUT, bool RED_INPUT_LUT,
          bool BLUE_OUTPUT_LUT, bool GREEN_OUTPUT_LUT, bool RED_OUTPUT_LUT, SINGLE_CHANNEL_SHIFTER_STATE BLUE_SHIFT,
          SINGLE_CHANNEL_SHIFTER_STATE GREEN_SHIFT, SINGLE_CHANNEL_SHIFTER_STATE RED_SHIFT, bool FOURTH_CHANNEL,
          QV_COLOR_FORMAT OUTPUT_FORMAT, class T>
[[gnu::noinline]] static int color_process_vector_avx2_impl(const Transform_arguments<T>& a) {
    constexpr bool BYTES = sizeof(T) == 1;
    constexpr bool PLANAR_OUT = OUTPUT_FORMAT == QV_COLOR_FORMAT_BGR_PLANAR;
    constexpr bool RGB_OUT = OUTPUT_FORMAT == QV_COLOR_FORMAT_RGB_INTERLEAVED;
    const std::ptrdiff_t n = a.pixel_count;
    const int q = a.pixel_count / 16;
    int steps = PLANAR_OUT ? (BYTES ? q - 6 : q - 1) : q;
    if (steps < 0) {
        steps = 0;
    }

    const Matrix_transform_vector_avx2 matrix(a.matrix);
    const __m256i mask = _mm256_set1_epi32(0xFFFF);

    const int32_t* const blue_in = BLUE_INPUT_LUT ? a.blue_input_LUT : nullptr;
    const int32_t* const green_in = GREEN_INPUT_LUT ? a.green_input_LUT : nullptr;
    const int32_t* const red_in = RED_INPUT_LUT ? a.red_input_LUT : nullptr;
    const Avx2_channel_constants kb = avx2_channel_constants<BLUE_SHIFT>(
        a.blue_min, a.blue_max, BLUE_OUTPUT_LUT ? a.blue_output_LUT : nullptr, BLUE_SHIFT != NO_SHIFT ? a.blue_shift : 0);
    const Avx2_channel_constants kg = avx2_channel_constants<GREEN_SHIFT>(
        a.green_min, a.green_max, GREEN_OUTPUT_LUT ? a.green_output_LUT : nullptr,
        GREEN_SHIFT != NO_SHIFT ? a.green_shift : 0);
    const Avx2_channel_constants kr = avx2_channel_constants<RED_SHIFT>(
        a.red_min, a.red_max, RED_OUTPUT_LUT ? a.red_output_LUT : nullptr, RED_SHIFT != NO_SHIFT ? a.red_shift : 0);

    const uint16_t* const input = a.input;
    T* const output = a.output;

    for (int step = 0; step < steps; ++step) {
        const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(step) * 16;

        // Load: blue, green, red as 16 x 16-bit in pixel order.
        __m256i bw, gw, rw;
        if constexpr (INPUT_FORMAT == QV_COLOR_FORMAT_BGR_INTERLEAVED || INPUT_FORMAT == QV_COLOR_FORMAT_RGB_INTERLEAVED) {
            const uint16_t* p = input + 3 * i;
            // Samples 0-23 (pixels 0-7) in the low halves, 24-47 (pixels
            // 8-15) in the high halves, loaded as such; then the 128-bit
            // split in each half.
            const __m256i x0 = avx2_load_halves(p, p + 24);
            const __m256i x1 = avx2_load_halves(p + 8, p + 32);
            const __m256i x2 = avx2_load_halves(p + 16, p + 40);
            const __m256i t0 = _mm256_blend_epi16(_mm256_blend_epi16(x0, x1, LANES_147), x2, LANES_25);
            const __m256i t1 = _mm256_blend_epi16(_mm256_blend_epi16(x0, x1, LANES_25), x2, LANES_036);
            const __m256i t2 = _mm256_blend_epi16(_mm256_blend_epi16(x0, x1, LANES_036), x2, LANES_147);
            const __m256i c0 = _mm256_shuffle_epi8(t0, avx2_split_mask(SPLIT_MASK_0));
            const __m256i c1 = _mm256_shuffle_epi8(t1, avx2_split_mask(SPLIT_MASK_1));
            const __m256i c2 = _mm256_shuffle_epi8(t2, avx2_split_mask(SPLIT_MASK_2));
            if constexpr (INPUT_FORMAT == QV_COLOR_FORMAT_BGR_INTERLEAVED) {
                bw = c0;
                gw = c1;
                rw = c2;
            } else {
                rw = c0;
                gw = c1;
                bw = c2;
            }
        } else {
            bw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + i));
            gw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + n + i));
            rw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + 2 * n + i));
        }

        const Avx2_float_halves B = avx2_to_float<BLUE_INPUT_LUT>(bw, blue_in);
        const Avx2_float_halves G = avx2_to_float<GREEN_INPUT_LUT>(gw, green_in);
        const Avx2_float_halves R = avx2_to_float<RED_INPUT_LUT>(rw, red_in);

        const __m256i red = avx2_finish<RED_OUTPUT_LUT, RED_SHIFT>(matrix.row<0>(R.lo, G.lo, B.lo),
                                                                   matrix.row<0>(R.hi, G.hi, B.hi), kr, mask);
        const __m256i green = avx2_finish<GREEN_OUTPUT_LUT, GREEN_SHIFT>(matrix.row<3>(R.lo, G.lo, B.lo),
                                                                         matrix.row<3>(R.hi, G.hi, B.hi), kg, mask);
        const __m256i blue = avx2_finish<BLUE_OUTPUT_LUT, BLUE_SHIFT>(matrix.row<6>(R.lo, G.lo, B.lo),
                                                                      matrix.row<6>(R.hi, G.hi, B.hi), kb, mask);

        // Channels in the output's memory order.
        const __m256i o0 = RGB_OUT ? red : blue;
        const __m256i o2 = RGB_OUT ? blue : red;

        if constexpr (PLANAR_OUT) {
            const __m256i zero = _mm256_setzero_si256();
            if constexpr (BYTES) {
                // 16 values and 16 zero bytes per plane.
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + i), avx2_bytes(blue));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + n + i), avx2_bytes(green));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + 2 * n + i), avx2_bytes(red));
            } else {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + i), blue);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + n + i), green);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + 2 * n + i), red);
            }
            if constexpr (FOURTH_CHANNEL) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + 3 * n + i), zero);
            }
        } else if constexpr (BYTES) {
            // Two channels per pack: [c0 0-7, c1 0-7 | c0 8-15, c1 8-15],
            // then the 64-bit lanes reordered to [c0 0-15 | c1 0-15].
            const __m256i c01 = _mm256_permute4x64_epi64(_mm256_packus_epi16(o0, green), 0xD8);
            const __m256i c22 = _mm256_permute4x64_epi64(_mm256_packus_epi16(o2, o2), 0x08);
            const Channels_128 c{_mm256_castsi256_si128(c01), _mm256_extracti128_si256(c01, 1),
                                 _mm256_castsi256_si128(c22)};
            if constexpr (FOURTH_CHANNEL) {
                uint8_t* out = reinterpret_cast<uint8_t*>(output) + 4 * i;
                store_bytes_4_128(out, c);
                store_bytes_4_128(out + 32, {_mm_unpackhi_epi64(c.c0, c.c0), _mm_unpackhi_epi64(c.c1, c.c1),
                                             _mm_unpackhi_epi64(c.c2, c.c2)});
            } else {
                uint8_t* out = reinterpret_cast<uint8_t*>(output) + 3 * i;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), interleave_bytes_3_128<0>(c));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), interleave_bytes_3_128<16>(c));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), interleave_bytes_3_128<32>(c));
            }
        } else {
            uint16_t* out = reinterpret_cast<uint16_t*>(output);
            if constexpr (FOURTH_CHANNEL) {
                avx2_store_words_4(out + 4 * i, o0, green, o2);
            } else {
                avx2_store_words_3(out + 3 * i, o0, green, o2);
            }
        }
    }
    // Clean upper halves for the SSE code that runs next (the caller's, or
    // the SSE plug-in's): below -O2 the compiler does not add this itself.
    _mm256_zeroupper();
    return 16 * steps;
}
