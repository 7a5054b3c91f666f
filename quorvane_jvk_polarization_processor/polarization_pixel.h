// Per-pixel polarization arithmetic and the edge routines built on it.
//
// Include only from kernel translation units. Everything here has internal
// linkage: each kernel file (SSE2-only, SSE4.1, or the AVX2 plug-in's) gets
// its own copies compiled for its own instruction set, so the linker can never
// hand a baseline caller a copy built with wider instructions.
//
// The arithmetic is single precision in a fixed order; the build keeps
// -ffp-contract=off so that no product and sum are fused behind our back.
#pragma once

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "polarization_records.h"

#define QV_POLARIZATION_INLINE inline __attribute__((always_inline))

namespace {

constexpr float polarization_atan_c0 = 0.9723941f;
constexpr float polarization_atan_c1 = -0.19194795f;
constexpr float polarization_pi = 3.1415927f;
constexpr float polarization_half_pi = 1.5707964f;
// One unit in the last place below the float nearest 90/pi: turns the radian
// angle of atan2(S2, S1) into degrees of the half angle.
constexpr float polarization_degree_factor = 28.647888f;

// The processor's reciprocal estimate (relative error at most 1.5 * 2^-12).
QV_POLARIZATION_INLINE float polarization_rcp(float x) {
    return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x)));
}

QV_POLARIZATION_INLINE float polarization_sqrt(float x) {
    return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x)));
}

// min(v, max) with a NaN giving max, then max(v, 0), then the conversion in
// the current rounding mode (nearest, ties to even unless the caller changed
// it). MINSS returns its second operand when either is NaN.
QV_POLARIZATION_INLINE uint16_t polarization_clamp_convert(float v, float max_out) {
    __m128 x = _mm_min_ss(_mm_set_ss(v), _mm_set_ss(max_out));
    x = _mm_max_ss(x, _mm_setzero_ps());
    return static_cast<uint16_t>(_mm_cvtss_si32(x));
}

QV_POLARIZATION_INLINE float polarization_atan_polynomial(float z) {
    float s = z * z;
    float t = polarization_atan_c1 * s;
    t = polarization_atan_c0 + t;
    return z * t;
}

// Angle of (x, y) from the polynomial and reciprocal estimates. The three
// cases are exclusive and tested in this order; the vector form selects the
// same case per lane with masks.
QV_POLARIZATION_INLINE float polarization_atan2(float y, float x) {
    if (x == 0.0f) {
        return y == 0.0f ? 0.0f : (y > 0.0f ? polarization_half_pi : -polarization_half_pi);
    }
    const float z = y * polarization_rcp(x);
    const float ax = x < 0.0f ? -x : x;
    const float ay = y < 0.0f ? -y : y;
    if (ay < ax) {
        const float k = x > 0.0f ? 0.0f : (y >= 0.0f ? polarization_pi : -polarization_pi);
        return polarization_atan_polynomial(z) + k;
    }
    const float w = polarization_rcp(z);
    const float h = y > 0.0f ? polarization_half_pi : -polarization_half_pi;
    return h - polarization_atan_polynomial(w);
}

// One row of the matrix times the quartet, each product and sum rounded, in
// the order ((m0 q0 + m1 q1) + m2 q2) + m3 q3. The AVX2 plug-in supplies its
// own policy with fused multiply-adds.
struct Sequential_dot_product {
    static QV_POLARIZATION_INLINE float dot(const float* m, float q0, float q1, float q2, float q3) {
        float s = m[0] * q0;
        s = s + m[1] * q1;
        s = s + m[2] * q2;
        s = s + m[3] * q3;
        return s;
    }
};

// Every requested output of pixel (row, col) from its quartet, in the order
// 0 to 5.
template <bool no_rescale, bool o0, bool o1, bool o2, bool o3, bool o4, bool o5, class Dot>
QV_POLARIZATION_INLINE void polarization_pixel(size_t row, size_t col, float q0, float q1, float q2, float q3,
                                               const Calibration_matrix& m,
                                               const Polarization_computation_arguments& a,
                                               Image_buffer_overlays& views) {
    const float s0 = 0.5f * Dot::dot(&m[0], q0, q1, q2, q3);
    const float s1 = Dot::dot(&m[4], q0, q1, q2, q3);
    const float s2 = Dot::dot(&m[8], q0, q1, q2, q3);
    const float max_out = a.max_out;
    if constexpr (o0) {
        float* p = a.out0 + 2 * (row * a.cols + col);
        p[0] = s1 / s0;
        p[1] = s2 / s0;
    }
    if constexpr (o1) views.out1(row, col) = polarization_clamp_convert(no_rescale ? s0 : (s0 * max_out) / a.max_in, max_out);
    if constexpr (o2) views.out2(row, col) = polarization_clamp_convert(no_rescale ? s1 : (s1 * max_out) / a.max_in, max_out);
    if constexpr (o3) views.out3(row, col) = polarization_clamp_convert(no_rescale ? s2 : (s2 * max_out) / a.max_in, max_out);
    if constexpr (o4) {
        float v = polarization_atan2(s2, s1) * polarization_degree_factor;
        v = v + 90.0f;
        v = v * max_out;
        v = v / 180.0f;
        views.out4(row, col) = polarization_clamp_convert(v, max_out);
    }
    if constexpr (o5) {
        float v = 0.0f;
        if (s0 != 0.0f) {
            float t = s1 * s1;
            const float u = s2 * s2;
            t = t + u;
            t = polarization_sqrt(t);
            t = t * polarization_rcp(s0);
            v = t * max_out;
        }
        views.out5(row, col) = polarization_clamp_convert(v, max_out);
    }
}

// One pixel with the matrix passed. use_prev_col takes column col - 1 in
// place of col + 1, use_prev_row row row - 1 in place of row + 1; the quartet
// keeps its positions, so the matrix of the pixel's parity still applies.
// Not inlined: the edges call it from many places, and one copy per output
// set and quartet form keeps the kernel grid small; the pixel loops pay one
// call per edge pixel.
template <bool no_rescale, bool o0, bool o1, bool o2, bool o3, bool o4, bool o5, bool use_prev_col,
          bool use_prev_row, class Dot = Sequential_dot_product>
__attribute__((noinline)) void generate_polarization_output_data_for_single_quartet(
    size_t row, size_t col, const Calibration_matrix& matrix, const Polarization_computation_arguments& a,
    Image_buffer_overlays& views) {
    const size_t c1 = use_prev_col ? col - 1 : col + 1;
    const size_t r1 = use_prev_row ? row - 1 : row + 1;
    const auto& in = views.input;
    polarization_pixel<no_rescale, o0, o1, o2, o3, o4, o5, Dot>(row, col, in(row, col), in(row, c1), in(r1, col),
                                                                in(r1, c1), matrix, a, views);
}

// The last two columns of the row pair (row, row + 1) of an even column
// count, col = cols - 2; the pair's lower neighbours lie in row + 2.
template <bool no_rescale, bool o0, bool o1, bool o2, bool o3, bool o4, bool o5, class Dot = Sequential_dot_product>
void generate_last_column(const Polarization_computation_arguments& a, const Calibration_matrices& m,
                          Image_buffer_overlays& views, size_t row, size_t col) {
    generate_polarization_output_data_for_single_quartet<no_rescale, o0, o1, o2, o3, o4, o5, false, false, Dot>(
        row, col, m[0], a, views);
    generate_polarization_output_data_for_single_quartet<no_rescale, o0, o1, o2, o3, o4, o5, true, false, Dot>(
        row, col + 1, m[1], a, views);
    generate_polarization_output_data_for_single_quartet<no_rescale, o0, o1, o2, o3, o4, o5, false, false, Dot>(
        row + 1, col, m[2], a, views);
    generate_polarization_output_data_for_single_quartet<no_rescale, o0, o1, o2, o3, o4, o5, true, false, Dot>(
        row + 1, col + 1, m[3], a, views);
}

// The last row (odd row count, row = rows - 1) or the last two rows (even
// row count, row = rows - 2), all columns. row is even in both cases.
template <bool no_rescale, bool o0, bool o1, bool o2, bool o3, bool o4, bool o5, bool rows_even, bool cols_even,
          class Dot = Sequential_dot_product>
void generate_last_row_and_column(const Polarization_computation_arguments& a, const Calibration_matrices& m,
                                  Image_buffer_overlays& views, size_t row) {
#define QV_QUARTET(prev_col, prev_row)                                                                     \
    generate_polarization_output_data_for_single_quartet<no_rescale, o0, o1, o2, o3, o4, o5, prev_col, prev_row, \
                                                         Dot>
    const size_t cols = a.cols;
    size_t c = 0;
    for (; c + 2 < cols; c += 2) {
        if constexpr (rows_even) {
            QV_QUARTET(false, false)(row, c, m[0], a, views);
            QV_QUARTET(false, false)(row, c + 1, m[1], a, views);
            QV_QUARTET(false, true)(row + 1, c, m[2], a, views);
            QV_QUARTET(false, true)(row + 1, c + 1, m[3], a, views);
        } else {
            QV_QUARTET(false, true)(row, c, m[0], a, views);
            QV_QUARTET(false, true)(row, c + 1, m[1], a, views);
        }
    }
    if constexpr (!rows_even && !cols_even) {
        QV_QUARTET(true, true)(row, c, m[0], a, views);
    } else if constexpr (!rows_even && cols_even) {
        QV_QUARTET(false, true)(row, c, m[0], a, views);
        QV_QUARTET(true, true)(row, c + 1, m[1], a, views);
    } else if constexpr (rows_even && !cols_even) {
        QV_QUARTET(true, false)(row, c, m[0], a, views);
        QV_QUARTET(true, true)(row + 1, c, m[2], a, views);
    } else {
        QV_QUARTET(false, false)(row, c, m[0], a, views);
        QV_QUARTET(true, false)(row, c + 1, m[1], a, views);
        QV_QUARTET(false, true)(row + 1, c, m[2], a, views);
        QV_QUARTET(true, true)(row + 1, c + 1, m[3], a, views);
    }
#undef QV_QUARTET
}

}  // namespace
