// Models of the polarization kernels for the tests.
//
// exact_model: what the library's own kernels must write, bit for bit: the
// scalar arithmetic for pixels outside the vector blocks and the block
// arithmetic (reciprocal estimate of max_in for rescaled outputs 1 to 3,
// azimuth scaled by a precomputed max_out / 180) inside them. The pixel
// classification is derived from the image geometry, not from the kernels.
//
// double_reference: the formulas in double precision with a true atan2 and
// true divisions; results are compared within tolerances derived from the
// approximations the kernels are allowed.
#pragma once

#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "polarization_records.h"

namespace model {

struct Frame {
    size_t rows, cols;
    std::vector<uint16_t> input;
};

struct Outputs {
    std::vector<float> out0;
    std::vector<uint16_t> out[6];  // out[1] to out[5]
};

// The reciprocal estimates as the scalar code (RCPSS) and the blocks (RCPPS)
// get them.
inline float rcp_scalar(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }
inline float rcp_lane(float x) { return _mm_cvtss_f32(_mm_rcp_ps(_mm_set1_ps(x))); }

inline uint16_t clamp_convert(float v, float max_out) {
    v = (v < max_out) ? v : max_out;  // NaN gives max_out
    v = (v > 0.0f) ? v : 0.0f;
    return static_cast<uint16_t>(std::nearbyint(v));
}

inline float polynomial(float z) {
    float s = z * z;
    float t = -0.19194795f * s;
    t = 0.9723941f + t;
    return z * t;
}

inline float atan_approx(float y, float x, float (*rcp)(float)) {
    const float pi = 3.1415927f, half_pi = 1.5707964f;
    if (x == 0.0f) {
        if (y == 0.0f) return 0.0f;
        return y > 0.0f ? half_pi : -half_pi;
    }
    float z = y * rcp(x);
    if (std::fabs(y) < std::fabs(x)) {
        float k = 0.0f;
        if (x < 0.0f) k = (y >= 0.0f) ? pi : -pi;
        return polynomial(z) + k;
    }
    float w = rcp(z);
    float h = y > 0.0f ? half_pi : -half_pi;
    return h - polynomial(w);
}

// Quartet of pixel (r, c): right and lower neighbours, mirrored to the left
// in the last column and upwards in the last row.
inline void quartet(const Frame& f, size_t r, size_t c, float q[4]) {
    const size_t c1 = (c + 1 < f.cols) ? c + 1 : c - 1;
    const size_t r1 = (r + 1 < f.rows) ? r + 1 : r - 1;
    q[0] = f.input[r * f.cols + c];
    q[1] = f.input[r * f.cols + c1];
    q[2] = f.input[r1 * f.cols + c];
    q[3] = f.input[r1 * f.cols + c1];
}

// Whether the library's interior kernel computes the pixel in a vector block:
// rows of a row pair that has a row below it, columns of the cols / 4 - 1
// leading four-column groups.
inline bool in_vector_block(const Frame& f, size_t r, size_t c) {
    const size_t pair_start = r - r % 2;
    const size_t blocks = f.cols >= 4 ? f.cols / 4 - 1 : 0;
    return pair_start + 2 < f.rows && c < 4 * blocks;
}

inline float row_dot(const Calibration_matrix& m, int row, const float q[4]) {
    float s = m[4 * row] * q[0];
    s = s + m[4 * row + 1] * q[1];
    s = s + m[4 * row + 2] * q[2];
    s = s + m[4 * row + 3] * q[3];
    return s;
}

struct Scale {
    float max_in;
    float max_out;
    bool no_rescale;
};

inline Scale scale_of(int bit_depth, int max_out_int) {
    Scale s;
    s.max_in = static_cast<float>((1 << bit_depth) - 1);
    s.max_out = static_cast<float>(max_out_int);
    s.no_rescale = ((1 << bit_depth) - 1) == max_out_int;
    return s;
}

// Every output of every pixel (all six computed; the caller compares those
// it requested).
inline Outputs exact_model(const Frame& f, const Calibration_matrices& calib, Scale sc) {
    Outputs o;
    const size_t n = f.rows * f.cols;
    o.out0.assign(2 * n, 0.0f);
    for (int k = 1; k <= 5; ++k) o.out[k].assign(n, 0);
    for (size_t r = 0; r < f.rows; ++r) {
        for (size_t c = 0; c < f.cols; ++c) {
            const bool block = in_vector_block(f, r, c);
            float (*rcp)(float) = block ? rcp_lane : rcp_scalar;
            float q[4];
            quartet(f, r, c, q);
            const Calibration_matrix& m = calib[2 * (r % 2) + (c % 2)];
            const float s0 = 0.5f * row_dot(m, 0, q);
            const float s1 = row_dot(m, 1, q);
            const float s2 = row_dot(m, 2, q);
            const size_t i = r * f.cols + c;
            o.out0[2 * i] = s1 / s0;
            o.out0[2 * i + 1] = s2 / s0;
            const float s[3] = {s0, s1, s2};
            for (int k = 0; k < 3; ++k) {
                float v = s[k];
                if (!sc.no_rescale) {
                    v = block ? (v * sc.max_out) * rcp_lane(sc.max_in) : (v * sc.max_out) / sc.max_in;
                }
                o.out[k + 1][i] = clamp_convert(v, sc.max_out);
            }
            float a = atan_approx(s2, s1, rcp);
            float v = a * 28.647888f;
            v = v + 90.0f;
            if (block) {
                v = v * (sc.max_out / 180.0f);
            } else {
                v = v * sc.max_out;
                v = v / 180.0f;
            }
            o.out[4][i] = clamp_convert(v, sc.max_out);
            float d = 0.0f;
            if (s0 != 0.0f) {
                float t = s1 * s1;
                float u = s2 * s2;
                t = t + u;
                t = std::sqrt(t);
                t = t * rcp(s0);
                d = t * sc.max_out;
            }
            o.out[5][i] = clamp_convert(d, sc.max_out);
        }
    }
    return o;
}

// The formulas in double precision.
struct Reference_pixel {
    double s0, s1, s2;
    double magnitude[3];  // sum of |M(i,j) q_j| per row: bounds the rounding of the float sums
    double out0[2];
    double out[6];        // out[1] to out[5] before rounding to integers, clamped
};

inline double clamp_d(double v, double max_out) {
    if (std::isnan(v)) return max_out;
    return v < 0 ? 0 : (v > max_out ? max_out : v);
}

inline Reference_pixel double_reference(const Frame& f, const Calibration_matrices& calib, Scale sc, size_t r,
                                        size_t c) {
    Reference_pixel p;
    float qf[4];
    quartet(f, r, c, qf);
    const Calibration_matrix& m = calib[2 * (r % 2) + (c % 2)];
    double s[3];
    for (int i = 0; i < 3; ++i) {
        s[i] = 0;
        p.magnitude[i] = 0;
        for (int j = 0; j < 4; ++j) {
            s[i] += double(m[4 * i + j]) * qf[j];
            p.magnitude[i] += std::fabs(double(m[4 * i + j]) * qf[j]);
        }
    }
    p.s0 = 0.5 * s[0];
    p.magnitude[0] *= 0.5;
    p.s1 = s[1];
    p.s2 = s[2];
    p.out0[0] = p.s1 / p.s0;
    p.out0[1] = p.s2 / p.s0;
    const double max_in = sc.max_in, max_out = sc.max_out;
    const double st[3] = {p.s0, p.s1, p.s2};
    for (int k = 0; k < 3; ++k) {
        p.out[k + 1] = clamp_d(sc.no_rescale ? st[k] : st[k] * max_out / max_in, max_out);
    }
    const double y = p.s2 == 0 ? 0.0 : p.s2;  // a zero y of either sign counts as positive
    const double angle = std::atan2(y, p.s1);
    p.out[4] = clamp_d((angle * 90.0 / M_PI + 90.0) * max_out / 180.0, max_out);
    p.out[5] = p.s0 == 0 ? 0.0 : clamp_d(std::sqrt(p.s1 * p.s1 + p.s2 * p.s2) / p.s0 * max_out, max_out);
    return p;
}

}  // namespace model
