// An independent model of the demosaic output, pixel by pixel, from the one
// rule: a pixel's color from the 2 x 2 pattern at the origin, its neighbours
// inside the image grouped as cross, diagonal, horizontal and vertical, and
// the group means (1: the sample, 2: rounded half up, 3: truncated third,
// 4: rounded mean of the two rounded pair means).
#pragma once

#include <cstdint>
#include <vector>

namespace demosaic_oracle {

enum Color { RED = 0, BLUE = 1, GREEN_RED_ROW = 2, GREEN_BLUE_ROW = 3 };

// The 2 x 2 tile whose top-left pixel is the origin, per phase.
inline Color color_at(long long row, long long column, long long x_origin, long long y_origin, int phase) {
    static const Color tiles[4][2][2] = {
        {{RED, GREEN_RED_ROW}, {GREEN_BLUE_ROW, BLUE}},
        {{BLUE, GREEN_BLUE_ROW}, {GREEN_RED_ROW, RED}},
        {{GREEN_RED_ROW, RED}, {BLUE, GREEN_BLUE_ROW}},
        {{GREEN_BLUE_ROW, BLUE}, {RED, GREEN_RED_ROW}},
    };
    const long long dr = row - y_origin;
    const long long dc = column - x_origin;
    return tiles[phase][dr & 1][dc & 1];
}

struct Image {
    int width;
    int height;
    const std::vector<uint16_t>& samples;

    bool inside(long long r, long long c) const { return r >= 0 && c >= 0 && r < height && c < width; }
    uint32_t at(long long r, long long c) const { return samples[size_t(r) * size_t(width) + size_t(c)]; }
};

inline uint32_t pair_mean(uint32_t a, uint32_t b) { return (a + b + 1) / 2; }

// Mean of the in-image members of a group given as (first pair, second pair).
inline uint32_t group_mean(const Image& im, long long r, long long c, const int (*offsets)[2], int count) {
    uint32_t values[4];
    int n = 0;
    for (int i = 0; i < count; ++i) {
        if (im.inside(r + offsets[i][0], c + offsets[i][1])) {
            values[n++] = im.at(r + offsets[i][0], c + offsets[i][1]);
        }
    }
    switch (n) {
        case 1:
            return values[0];
        case 2:
            return pair_mean(values[0], values[1]);
        case 3:
            return (values[0] + values[1] + values[2]) / 3;
        default:
            return pair_mean(pair_mean(values[0], values[1]), pair_mean(values[2], values[3]));
    }
}

struct Bgr {
    uint16_t blue, green, red;
};

inline Bgr pixel(const Image& im, int r, int c, long long x_origin, long long y_origin, int phase) {
    static const int cross[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};       // left, right, up, down
    static const int diagonal[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};  // UL, UR, DL, DR
    static const int horizontal[2][2] = {{0, -1}, {0, 1}};
    static const int vertical[2][2] = {{-1, 0}, {1, 0}};
    const uint32_t own = im.at(r, c);
    auto m = [&](const int(*o)[2], int n) { return group_mean(im, r, c, o, n); };
    uint32_t b, g, rd;
    switch (color_at(r, c, x_origin, y_origin, phase)) {
        case RED:
            b = m(diagonal, 4);
            g = m(cross, 4);
            rd = own;
            break;
        case BLUE:
            b = own;
            g = m(cross, 4);
            rd = m(diagonal, 4);
            break;
        case GREEN_RED_ROW:
            b = m(vertical, 2);
            g = own;
            rd = m(horizontal, 2);
            break;
        default:
            b = m(horizontal, 2);
            g = own;
            rd = m(vertical, 2);
            break;
    }
    return Bgr{uint16_t(b), uint16_t(g), uint16_t(rd)};
}

// Position of pixel p's three values in an output of the given format.
struct Layout {
    size_t blue, green, red;
};
inline Layout layout(int format, size_t p, size_t pixels) {
    switch (format) {
        case 0:
            return Layout{p, pixels + p, 2 * pixels + p};
        case 1:
            return Layout{3 * p, 3 * p + 1, 3 * p + 2};
        default:
            return Layout{3 * p + 2, 3 * p + 1, 3 * p};
    }
}

}  // namespace demosaic_oracle
