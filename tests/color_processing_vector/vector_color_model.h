// Test-side model of the color plug-ins' arithmetic and stores, written from
// their rules (not from their code): what a record must leave in the output
// buffer after the SSE or the AVX2 plug-in ran on it.
#pragma once

#include <color_processing_plugin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

enum class Vector_rules { SSE, AVX2 };

inline const char* rules_name(Vector_rules rules) { return rules == Vector_rules::SSE ? "SSE" : "AVX2"; }

// Pixels per step.
inline int step_width(Vector_rules rules) { return rules == Vector_rules::SSE ? 8 : 16; }

// Formats as the dispatch reads them: 1 and 2 select themselves, anything else 0.
inline int normalized_format(int format) { return format == 1 || format == 2 ? format : 0; }

inline bool flag_byte(const bool& flag) {
    unsigned char byte;
    std::memcpy(&byte, &flag, 1);
    return byte != 0;
}

// Leading pixels the plug-in writes for n pixels.
inline int model_count(Vector_rules rules, int output_format, bool bytes, int n) {
    const int w = step_width(rules);
    const int q = n / w;
    int steps = q;
    if (normalized_format(output_format) == 0) {
        steps = bytes ? q - (rules == Vector_rules::SSE ? 3 : 6) : q - 1;
    }
    return steps < 0 ? 0 : steps * w;
}

// float to int32, rounding to nearest with ties to even; out of range and NaN
// give INT32_MIN (the processor's conversion).
inline int32_t convert_to_int32(float x) {
    if (!(x >= -2147483648.0f && x < 2147483648.0f)) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(std::nearbyint(x));
}

inline float matrix_row(Vector_rules rules, const float* row, float r, float g, float b) {
    if (rules == Vector_rules::SSE) {
        const float rg = row[0] * r + row[1] * g;  // each product and sum rounded (no contraction)
        return rg + row[2] * b;
    }
    const float red_column = r * row[0];
    return std::fma(b, row[2], std::fma(g, row[1], red_column));
}

// One channel after the matrix: conversion, clamp (max, then min), output
// table, shift, mask, store width.
template <class T>
T finish_channel(float value, uint16_t min, uint16_t max, const int32_t* output_LUT, bool use_output_LUT, int shift) {
    int32_t v = convert_to_int32(value);
    v = v < static_cast<int32_t>(min) ? min : v;
    v = v > static_cast<int32_t>(max) ? max : v;
    if (use_output_LUT) {
        v = output_LUT[static_cast<uint32_t>(v)];
    }
    uint32_t u = static_cast<uint32_t>(v);
    if (shift > 0) {
        u = shift > 31 ? 0 : u << shift;
    } else if (shift < 0) {
        const unsigned count = 0u - static_cast<unsigned>(shift);
        u = count > 31 ? 0 : u >> count;
    }
    u &= 0xFFFF;
    if constexpr (sizeof(T) == 1) {
        return static_cast<T>(u <= 255 ? u : u < 32768 ? 255 : 0);
    } else {
        return static_cast<T>(u);
    }
}

// Applies the plug-in's writes for record `a` to `out` (which holds whatever
// the buffer held before) and returns the count the plug-in must return.
template <class T>
int model_transform(Vector_rules rules, const Transform_arguments<T>& a, T* out) {
    const std::ptrdiff_t n = a.pixel_count;
    const int input_format = normalized_format(a.input_format);
    const int output_format = normalized_format(a.output_format);
    const bool fourth = flag_byte(a.fourth_channel);
    const bool in_lut[3] = {flag_byte(a.blue_input_LUT_enabled), flag_byte(a.green_input_LUT_enabled),
                            flag_byte(a.red_input_LUT_enabled)};
    const int32_t* in_table[3] = {a.blue_input_LUT, a.green_input_LUT, a.red_input_LUT};
    const bool out_lut[3] = {flag_byte(a.blue_output_LUT_enabled), flag_byte(a.green_output_LUT_enabled),
                             flag_byte(a.red_output_LUT_enabled)};
    const int32_t* out_table[3] = {a.blue_output_LUT, a.green_output_LUT, a.red_output_LUT};
    const uint16_t mins[3] = {a.blue_min, a.green_min, a.red_min};
    const uint16_t maxs[3] = {a.blue_max, a.green_max, a.red_max};
    const int shifts[3] = {a.blue_shift, a.green_shift, a.red_shift};

    const int count = model_count(rules, output_format, sizeof(T) == 1, a.pixel_count);
    const int w = step_width(rules);
    for (std::ptrdiff_t start = 0; start < count; start += w) {
        for (std::ptrdiff_t i = start; i < start + w; ++i) {
            // Input samples, blue = 0, green = 1, red = 2.
            uint16_t s[3];
            if (input_format == 0) {
                s[0] = a.input[i];
                s[1] = a.input[n + i];
                s[2] = a.input[2 * n + i];
            } else {
                const bool rgb = input_format == 2;
                s[0] = a.input[3 * i + (rgb ? 2 : 0)];
                s[1] = a.input[3 * i + 1];
                s[2] = a.input[3 * i + (rgb ? 0 : 2)];
            }
            float f[3];
            for (int c = 0; c < 3; ++c) {
                f[c] = in_lut[c] ? static_cast<float>(in_table[c][s[c]]) : static_cast<float>(s[c]);
            }
            // Matrix rows: 0 red, 1 green, 2 blue; columns red, green, blue.
            T value[3];
            for (int c = 0; c < 3; ++c) {
                const int row = 2 - c;
                const float x = matrix_row(rules, a.matrix + 3 * row, f[2], f[1], f[0]);
                value[c] = finish_channel<T>(x, mins[c], maxs[c], out_table[c], out_lut[c], shifts[c]);
            }
            if (output_format == 0) {
                for (int c = 0; c < 3; ++c) {
                    out[c * n + i] = value[c];
                }
            } else {
                const int k = fourth ? 4 : 3;
                const bool rgb = output_format == 2;
                out[k * i + 0] = value[rgb ? 2 : 0];
                out[k * i + 1] = value[1];
                out[k * i + 2] = value[rgb ? 0 : 2];
                if (fourth) {
                    out[k * i + 3] = 0;
                }
            }
        }
        if (output_format == 0) {
            // Planar 8-bit: each plane's store carries one step of zeros after
            // the values; the fourth plane gets two steps of zeros.
            if (sizeof(T) == 1) {
                for (int c = 0; c < 3; ++c) {
                    for (std::ptrdiff_t i = start + w; i < start + 2 * w; ++i) {
                        out[c * n + i] = 0;
                    }
                }
            }
            if (fourth) {
                const std::ptrdiff_t zeros = sizeof(T) == 1 ? 2 * w : w;
                for (std::ptrdiff_t i = start; i < start + zeros; ++i) {
                    out[3 * n + i] = 0;
                }
            }
        }
    }
    return count;
}
