// Frames, calibration sets, guarded output buffers and comparisons shared by
// the polarization tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "polarization_model.h"
#include "polarization_records.h"

namespace poltest {

// Angle index (0 = 0 deg, 1 = 45, 2 = 90, 3 = 135) over parity class
// 2 * (r % 2) + (c % 2) for each phase: the sensor's 2x2 pattern.
constexpr int pattern[4][4] = {
    {0, 3, 1, 2},
    {1, 2, 0, 3},
    {2, 1, 3, 0},
    {3, 0, 2, 1},
};

// Four matrices (by angle) and the phase's set pointing into them.
struct Calibration {
    Calibration_matrix by_angle[4];
    Calibration_matrices set;
    Calibration(const Calibration&) = delete;
    Calibration& operator=(const Calibration&) = delete;
    Calibration(int phase, const Calibration_matrix (&m)[4]) {
        for (int a = 0; a < 4; ++a) by_angle[a] = m[a];
        for (int k = 0; k < 4; ++k) set.matrix[k] = &by_angle[pattern[phase][k]];
    }
};

// The default matrices, written out from the calibration table.
inline void default_matrices(Calibration_matrix (&m)[4]) {
    m[0] = {1, 1, 1, 1, 1, 0, 0, -1, 0, -1, 1, 0, 0, 0, 0, 0};
    m[1] = {1, 1, 1, 1, 0, -1, 1, 0, 1, 0, 0, -1, 0, 0, 0, 0};
    m[2] = {1, 1, 1, 1, -1, 0, 0, 1, 0, 1, -1, 0, 0, 0, 0, 0};
    m[3] = {1, 1, 1, 1, 0, 1, -1, 0, -1, 0, 0, 1, 0, 0, 0, 0};
}

// Matrices that differ per angle and entry: weights near the defaults with
// fractional parts, so that rounding of products and sums matters.
inline void custom_matrices(Calibration_matrix (&m)[4], std::mt19937& rng) {
    std::uniform_real_distribution<float> jitter(-0.3f, 0.3f);
    default_matrices(m);
    for (auto& matrix : m)
        for (int i = 0; i < 12; ++i) matrix[i] = matrix[i] * 0.9f + jitter(rng);
}

inline model::Frame random_frame(size_t rows, size_t cols, int bit_depth, std::mt19937& rng) {
    model::Frame f{rows, cols, std::vector<uint16_t>(rows * cols)};
    // Mostly in range, some above it (samples are not masked), some zeros.
    const uint32_t max_in = (1u << bit_depth) - 1;
    std::uniform_int_distribution<uint32_t> value(0, max_in);
    std::uniform_int_distribution<int> kind(0, 15);
    for (auto& s : f.input) {
        const int k = kind(rng);
        s = k == 0 ? 0 : k == 1 ? static_cast<uint16_t>(rng()) : static_cast<uint16_t>(value(rng));
    }
    return f;
}

// One output buffer with guard zones on both sides, filled with a sentinel.
template <class T>
struct Guarded {
    static constexpr size_t guard = 32;
    std::vector<T> storage;
    size_t n = 0;
    T sentinel{};
    void reset(size_t count, T fill) {
        n = count;
        sentinel = fill;
        storage.assign(count + 2 * guard, fill);
    }
    T* data() { return storage.data() + guard; }
    const T* data() const { return storage.data() + guard; }
    bool guards_intact() const {
        for (size_t i = 0; i < guard; ++i) {
            if (std::memcmp(&storage[i], &sentinel, sizeof(T)) != 0) return false;
            if (std::memcmp(&storage[guard + n + i], &sentinel, sizeof(T)) != 0) return false;
        }
        return true;
    }
};

struct Output_buffers {
    Guarded<float> out0;
    Guarded<uint16_t> out[6];
    void reset(size_t pixels, unsigned mask, uint16_t fill16, float fill32) {
        if (mask & 1) out0.reset(2 * pixels, fill32);
        for (int k = 1; k <= 5; ++k)
            if (mask & (1u << k)) out[k].reset(pixels, fill16);
    }
    float* p0(unsigned mask) { return (mask & 1) ? out0.data() : nullptr; }
    uint16_t* p(int k, unsigned mask) { return (mask & (1u << k)) ? out[k].data() : nullptr; }
};

inline bool same_float(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

inline std::string describe(size_t rows, size_t cols, int phase, int bit_depth, int max_out, unsigned mask) {
    std::ostringstream s;
    s << rows << "x" << cols << " phase " << phase << " bits " << bit_depth << " max " << max_out << " outputs 0x"
      << std::hex << mask;
    return s.str();
}

// Compares the requested outputs with the exact model; reports the first
// difference of each output.
inline ::testing::AssertionResult equals_model(const model::Outputs& expected, Output_buffers& got, unsigned mask,
                                               size_t rows, size_t cols) {
    const size_t n = rows * cols;
    if (mask & 1) {
        for (size_t i = 0; i < 2 * n; ++i)
            if (!same_float(expected.out0[i], got.out0.data()[i]))
                return ::testing::AssertionFailure()
                       << "out0 float " << i << " (pixel " << (i / 2) / cols << "," << (i / 2) % cols << "): expected "
                       << expected.out0[i] << " got " << got.out0.data()[i];
        if (!got.out0.guards_intact()) return ::testing::AssertionFailure() << "out0 written outside its buffer";
    }
    for (int k = 1; k <= 5; ++k) {
        if (!(mask & (1u << k))) continue;
        for (size_t i = 0; i < n; ++i)
            if (expected.out[k][i] != got.out[k].data()[i])
                return ::testing::AssertionFailure() << "out" << k << " pixel " << i / cols << "," << i % cols
                                                     << ": expected " << expected.out[k][i] << " got "
                                                     << got.out[k].data()[i];
        if (!got.out[k].guards_intact())
            return ::testing::AssertionFailure() << "out" << k << " written outside its buffer";
    }
    return ::testing::AssertionSuccess();
}

// Bit depth and maximum output pairs: unscaled ones (max = 2^bits - 1) and
// scaled ones, bit depth 0 (max_in = 0) included.
struct Scale_case {
    int bit_depth;
    int max_out;
};
constexpr Scale_case scale_cases[] = {{16, 65535}, {12, 4095}, {8, 255}, {12, 65535}, {8, 65535}, {10, 1000}, {0, 1}};

}  // namespace poltest
