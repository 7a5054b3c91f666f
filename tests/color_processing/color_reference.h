// An independent model of the scalar color transform, written from its
// arithmetic rules with run-time options (no templates), for comparison with
// the library's kernel instances.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

struct Reference_options {
    int input_format = 0;   // 0 planar, 1 BGR, 2 RGB
    bool input_LUT[3] = {};   // blue, green, red
    bool output_LUT[3] = {};  // blue, green, red
    int shift[3] = {};        // blue, green, red: signed distance
    uint16_t min[3] = {0, 0, 0};
    uint16_t max[3] = {65535, 65535, 65535};
    bool fourth_channel = false;
    int output_format = 0;
};

struct Reference_tables {
    const int32_t* input[3] = {};   // blue, green, red
    const int32_t* output[3] = {};  // blue, green, red
};

namespace reference {

// (c0*x0 + c1*x1) + c2*x2 in 80-bit, +0.5, to double, truncated toward zero;
// no 32-bit value: the channel minimum (signalled by the flag).
inline int64_t channel_sum(const float* row, uint32_t r, uint32_t g, uint32_t b, bool& no_value) {
    long double s = static_cast<long double>(row[0]) * r;
    s = s + static_cast<long double>(row[1]) * g;
    s = s + static_cast<long double>(row[2]) * b;
    const double d = static_cast<double>(s + 0.5L);
    no_value = std::isnan(d) || d >= 2147483648.0 || d <= -2147483649.0;
    return no_value ? 0 : static_cast<int64_t>(std::trunc(d));
}

inline int32_t floor_shift_right(int32_t v, int d) {
    const int64_t p = int64_t{1} << d;
    const int64_t x = v;
    return static_cast<int32_t>(x >= 0 ? x / p : -((-x + p - 1) / p));
}

inline int32_t left_shift_bits(int32_t v, int d) {
    const uint64_t x = static_cast<uint32_t>(v);
    return static_cast<int32_t>(static_cast<uint32_t>((x * (uint64_t{1} << d)) & 0xFFFFFFFFu));
}

}  // namespace reference

// Pixels start..n-1 of a transform into output (values outside those pixels
// are left as they are).
template <class T>
void reference_transform(const Reference_options& o, const Reference_tables& t, const float* matrix,
                         const uint16_t* input, int n, T* output, int start = 0) {
    const int64_t N = n;
    for (int64_t i = start; i < N; ++i) {
        uint32_t bgr[3];  // blue, green, red
        if (o.input_format == 1) {
            bgr[0] = input[3 * i], bgr[1] = input[3 * i + 1], bgr[2] = input[3 * i + 2];
        } else if (o.input_format == 2) {
            bgr[2] = input[3 * i], bgr[1] = input[3 * i + 1], bgr[0] = input[3 * i + 2];
        } else {
            bgr[0] = input[i], bgr[1] = input[N + i], bgr[2] = input[2 * N + i];
        }
        for (int c = 0; c < 3; ++c) {
            if (o.input_LUT[c]) {
                bgr[c] = static_cast<uint32_t>(t.input[c][bgr[c]]) & 0xFFFFu;
            }
        }
        uint32_t stored[3];
        for (int c = 0; c < 3; ++c) {
            const float* row = matrix + 3 * (2 - c);  // blue row 2, green row 1, red row 0
            bool no_value = false;
            int64_t v = reference::channel_sum(row, bgr[2], bgr[1], bgr[0], no_value);
            if (no_value || v < o.min[c]) {
                v = o.min[c];
            } else if (v > o.max[c]) {
                v = o.max[c];
            }
            int32_t w = static_cast<int32_t>(v);
            if (o.output_LUT[c]) {
                w = t.output[c][w];
            }
            if (o.shift[c] > 0) {
                w = reference::left_shift_bits(w, o.shift[c]);
            } else if (o.shift[c] < 0) {
                w = reference::floor_shift_right(w, -o.shift[c]);
            }
            stored[c] = static_cast<uint32_t>(w) & (sizeof(T) == 1 ? 0xFFu : 0xFFFFu);
        }
        const int k = o.fourth_channel ? 4 : 3;
        if (o.output_format == 1 || o.output_format == 2) {
            const bool bgr_order = o.output_format == 1;
            output[k * i + 0] = static_cast<T>(stored[bgr_order ? 0 : 2]);
            output[k * i + 1] = static_cast<T>(stored[1]);
            output[k * i + 2] = static_cast<T>(stored[bgr_order ? 2 : 0]);
            if (o.fourth_channel) output[k * i + 3] = 0;
        } else {
            for (int c = 0; c < 3; ++c) output[c * N + i] = static_cast<T>(stored[c]);
            if (o.fourth_channel) output[3 * N + i] = 0;
        }
    }
}
