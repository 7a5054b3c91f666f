// Helpers shared by the demosaic tests: inputs, sizes and origins, and the
// whole-output check against the model.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "demosaic_oracle.h"

namespace demosaic_test {

namespace oracle = demosaic_oracle;

inline const uint16_t SENTINEL = 0xFFFF;
inline const size_t GUARD = 16;

// Origins with every parity pair, negative ones and the extremes of int.
inline const std::pair<int, int> ORIGINS[] = {{0, 0},
                                              {1, 0},
                                              {0, 1},
                                              {1, 1},
                                              {-1, -2},
                                              {-3, 5},
                                              {2, -2},
                                              {INT_MIN, INT_MAX},
                                              {INT_MAX, INT_MIN},
                                              {INT_MIN, INT_MIN + 1}};

inline std::vector<uint16_t> random_mosaic(int width, int height, uint32_t seed, uint16_t max_value) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(0, max_value);
    std::vector<uint16_t> v(size_t(width) * height);
    for (auto& s : v) {
        s = uint16_t(dist(rng));
    }
    return v;
}

inline bool on_border(int r, int c, int width, int height) {
    return r == 0 || c == 0 || r == height - 1 || c == width - 1;
}

// Which pixels a pass must write; all others must keep the sentinel.
enum class Region { INTERIOR, BORDER, ALL };

// Checks out (3 * w * h values, then GUARD sentinels) against the model.
// With a marker, the interior must hold that value everywhere instead (what
// a fake plug-in writes) and the border the model's values.
inline ::testing::AssertionResult matches_model(Region region, int width, int height, int x_origin, int y_origin,
                                                int phase, int format, const std::vector<uint16_t>& in,
                                                const std::vector<uint16_t>& out, uint16_t interior_marker = 0) {
    const oracle::Image image{width, height, in};
    const size_t pixels = size_t(width) * height;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const bool border = on_border(r, c, width, height);
            const bool written = region == Region::ALL || (region == Region::BORDER) == border;
            const auto at = oracle::layout(format, size_t(r) * width + c, pixels);
            oracle::Bgr expected = written ? oracle::pixel(image, r, c, x_origin, y_origin, phase)
                                           : oracle::Bgr{SENTINEL, SENTINEL, SENTINEL};
            if (interior_marker != 0 && !border) {
                expected = oracle::Bgr{interior_marker, interior_marker, interior_marker};
            }
            if (out[at.blue] != expected.blue || out[at.green] != expected.green || out[at.red] != expected.red) {
                return ::testing::AssertionFailure()
                       << "pixel (" << r << ", " << c << ") " << (written ? "computed" : "must stay untouched")
                       << ": got b/g/r " << out[at.blue] << "/" << out[at.green] << "/" << out[at.red] << ", expected "
                       << expected.blue << "/" << expected.green << "/" << expected.red;
            }
        }
    }
    for (size_t i = 3 * pixels; i < out.size(); ++i) {
        if (out[i] != SENTINEL) {
            return ::testing::AssertionFailure() << "value " << i - 3 * pixels << " past the end was written";
        }
    }
    return ::testing::AssertionSuccess();
}

// Every pass, every size from 2 x 2 to 9 x 9 and a few wider and taller ones,
// every phase, origin and format: exactly its own pixels written, each equal
// to the model, nothing past the end touched.
struct Size {
    int width, height;
};
inline std::vector<Size> sizes() {
    std::vector<Size> s;
    for (int w = 2; w <= 9; ++w) {
        for (int h = 2; h <= 9; ++h) {
            s.push_back({w, h});
        }
    }
    for (Size extra : {Size{2, 17}, Size{17, 2}, Size{33, 3}, Size{3, 33}, Size{40, 31}, Size{31, 40}}) {
        s.push_back(extra);
    }
    return s;
}

}  // namespace demosaic_test
