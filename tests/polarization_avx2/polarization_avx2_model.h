// Per-pixel reference of the AVX2 plug-in's arithmetic, operation by
// operation: the fused dot products (fmaf) of every pixel, the exact 0.5,
// and per pixel either the block arithmetic (8-lane reciprocal estimates,
// fused polynomial, degree step and sum of squares, azimuth scaled by a
// precomputed max_out / 180) or the scalar arithmetic (single-lane
// estimates, nothing else fused, exact divisions). Which pixels lie in the
// blocks follows from the image geometry alone.
//
// The reciprocal estimates are the processor's own and may differ between
// models, so the reference takes them from the same instructions the
// plug-in executes; call it only on a processor with AVX2 and FMA.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "polarization_model.h"
#include "polarization_records.h"

namespace avx2_model {

// The frame and output types of the library's own model, so that the
// comparisons of the polarization tests serve both.
using Frame = model::Frame;
using Outputs = model::Outputs;

inline uint16_t sample(const Frame& f, size_t r, size_t c) { return f.input[r * f.cols + c]; }

struct Scale {
    float max_in;
    float max_out;
    bool no_rescale;
};

inline Scale scale_of(int bit_depth, int max_out_int) {
    return {static_cast<float>((1 << bit_depth) - 1), static_cast<float>(max_out_int),
            ((1 << bit_depth) - 1) == max_out_int};
}

// The estimates as a block lane (VRCPPS, 256 bits) and a scalar pixel (VRCPSS) get them.
__attribute__((target("avx"), noinline)) inline float rcp_lane(float x) {
    return _mm256_cvtss_f32(_mm256_rcp_ps(_mm256_set1_ps(x)));
}
__attribute__((target("avx"), noinline)) inline float rcp_scalar(float x) {
    return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x)));
}

constexpr float c0 = 0.9723941f, c1 = -0.19194795f, pi = 3.1415927f, half_pi = 1.5707964f;
constexpr float degree_factor = 28.647888f;

inline uint16_t clamp_convert(float v, float max_out) {
    v = (v < max_out) ? v : max_out;  // a NaN gives max_out
    v = (v > 0.0f) ? v : 0.0f;
    return static_cast<uint16_t>(std::nearbyint(v));
}

// Scalar pixels: nothing fused.
inline float atan_scalar(float y, float x) {
    auto polynomial = [](float z) {
        float s = z * z;
        float t = c1 * s;
        t = c0 + t;
        return z * t;
    };
    if (x == 0.0f) return y == 0.0f ? 0.0f : (y > 0.0f ? half_pi : -half_pi);
    const float z = y * rcp_scalar(x);
    if (std::fabs(y) < std::fabs(x)) {
        const float k = x > 0.0f ? 0.0f : (y >= 0.0f ? pi : -pi);
        return polynomial(z) + k;
    }
    const float w = rcp_scalar(z);
    const float h = y > 0.0f ? half_pi : -half_pi;
    return h - polynomial(w);
}

// Block lanes: p(u) = fma(u * u, c1, c0), a = fma(z, p(z), k1) or h - w * p(w).
inline float atan_block(float y, float x) {
    auto p = [](float u) { return std::fma(u * u, c1, c0); };
    if (x == 0.0f) return y == 0.0f ? 0.0f : (y > 0.0f ? half_pi : -half_pi);
    const float z = y * rcp_lane(x);
    if (std::fabs(x) > std::fabs(y)) {
        const float k1 = x > 0.0f ? 0.0f : (y >= 0.0f ? pi : -pi);
        return std::fma(z, p(z), k1);
    }
    const float w = rcp_lane(z);
    const float h = y > 0.0f ? half_pi : -half_pi;
    const float t = w * p(w);
    return h - t;
}

// One matrix row times the quartet: m1 q1 rounded, then m0 q0, m2 q2, m3 q3
// added, each in one fused step.
inline float fused_dot(const Calibration_matrix& m, int row, const float q[4]) {
    float s = m[4 * row + 1] * q[1];
    s = std::fma(m[4 * row], q[0], s);
    s = std::fma(m[4 * row + 2], q[2], s);
    s = std::fma(m[4 * row + 3], q[3], s);
    return s;
}

// Quartet of pixel (r, c): right and lower neighbours, mirrored to the left
// in the last column and upwards in the last row.
inline void quartet(const Frame& f, size_t r, size_t c, float q[4]) {
    const size_t c1 = (c + 1 < f.cols) ? c + 1 : c - 1;
    const size_t r1 = (r + 1 < f.rows) ? r + 1 : r - 1;
    q[0] = sample(f, r, c);
    q[1] = sample(f, r, c1);
    q[2] = sample(f, r1, c);
    q[3] = sample(f, r1, c1);
}

// Rows of a row pair that has a row below it, columns of the cols / 16 - 1
// leading 16-column blocks.
inline size_t block_count(size_t cols) { return cols >= 16 ? cols / 16 - 1 : 0; }
inline bool in_vector_block(const Frame& f, size_t r, size_t c) {
    const size_t pair_start = r - r % 2;
    return pair_start + 2 < f.rows && c < 16 * block_count(f.cols);
}

struct Stokes {
    float s0, s1, s2;
};

inline Stokes stokes(const Frame& f, const Calibration_matrices& calib, size_t r, size_t c) {
    float q[4];
    avx2_model::quartet(f, r, c, q);
    const Calibration_matrix& m = calib[2 * (r % 2) + (c % 2)];
    return {0.5f * fused_dot(m, 0, q), fused_dot(m, 1, q), fused_dot(m, 2, q)};
}

// Writes all six outputs of pixel i from its Stokes values.
inline void pixel_outputs(Outputs& o, size_t i, Stokes st, bool block, Scale sc) {
    const float s0 = st.s0, s1 = st.s1, s2 = st.s2;
    o.out0[2 * i] = s1 / s0;
    o.out0[2 * i + 1] = s2 / s0;
    const float s[3] = {s0, s1, s2};
    for (int k = 0; k < 3; ++k) {
        float v = s[k];
        if (!sc.no_rescale) v = block ? (v * sc.max_out) * rcp_lane(sc.max_in) : (v * sc.max_out) / sc.max_in;
        o.out[k + 1][i] = clamp_convert(v, sc.max_out);
    }
    float v;
    if (block) {
        v = std::fma(atan_block(s2, s1), degree_factor, 90.0f);
        v = v * (sc.max_out / 180.0f);
    } else {
        v = atan_scalar(s2, s1) * degree_factor;
        v = v + 90.0f;
        v = v * sc.max_out;
        v = v / 180.0f;
    }
    o.out[4][i] = clamp_convert(v, sc.max_out);
    float d = 0.0f;
    if (s0 != 0.0f) {
        float t = s1 * s1;
        if (block) {
            t = std::fma(s2, s2, t);
            t = std::sqrt(t);
            t = rcp_lane(s0) * t;
        } else {
            const float u = s2 * s2;
            t = t + u;
            t = std::sqrt(t);
            t = t * rcp_scalar(s0);
        }
        d = t * sc.max_out;
    }
    o.out[5][i] = clamp_convert(d, sc.max_out);
}

inline Outputs allocate(const Frame& f) {
    Outputs o;
    const size_t n = f.rows * f.cols;
    o.out0.assign(2 * n, 0.0f);
    for (int k = 1; k <= 5; ++k) o.out[k].assign(n, 0);
    return o;
}

// Every output of every pixel (the caller compares those it requested).
inline Outputs exact_model(const Frame& f, const Calibration_matrices& calib, Scale sc) {
    Outputs o = allocate(f);
    for (size_t r = 0; r < f.rows; ++r)
        for (size_t c = 0; c < f.cols; ++c)
            pixel_outputs(o, r * f.cols + c, avx2_model::stokes(f, calib, r, c), avx2_model::in_vector_block(f, r, c), sc);
    return o;
}

}  // namespace avx2_model
