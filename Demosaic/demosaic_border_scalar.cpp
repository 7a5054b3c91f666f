/*
 * Fills the one-pixel frame of the image, where a full 3 x 3 neighbourhood would reach outside.
 * Each of the eight border positions (four sides, four corners) has its own compile-time lists of
 * in-image neighbours. The edge function walks the sides, then the corners; for each pixel the
 * color selects three of its position's lists, their means become blue, green and red, and the
 * store writes them. One store serves the whole pass, but it is moved to the pixel before each
 * write, so the order of the loops does not affect the output.
 */
#include "demosaic_border_scalar.h"

namespace {

using G0 = Demosaic_grid_0;  // up-left
using G1 = Demosaic_grid_1;  // up
using G2 = Demosaic_grid_2;  // up-right
using G3 = Demosaic_grid_3;  // left
using G4 = Demosaic_grid_4;  // centre
using G5 = Demosaic_grid_5;  // right
using G6 = Demosaic_grid_6;  // down-left
using G7 = Demosaic_grid_7;  // down
using G8 = Demosaic_grid_8;  // down-right

}  // namespace

// Neighbour lists of one border position: (blue, green, red) of a blue site,
// a red site, a green site in a blue row and a green site in a red row.
template <typename BB, typename BG, typename BR, typename RB, typename RG, typename RR, typename GbB, typename GbG,
          typename GbR, typename GrB, typename GrG, typename GrR>
struct ColorPixelAveragingPrimitives {
    // The template list runs blue, red, green in a blue row, green in a red row, while the color
    // codes run in another order, so each case must pick its lists by name. The outputs are
    // assigned on every path.
    static QV_DEMOSAIC_INLINE void compute(int color, const Mosaic_overlay& o, unsigned r, unsigned c,
                                           unsigned short& blue, unsigned short& green, unsigned short& red) {
        switch (color) {
            case 0:  // red
                blue = Pixel_averager<RB>::average(o, r, c);
                // Green takes two neighbours in a corner and three on a side, and the two round
                // differently: 10 and 13 give (10 + 13 + 1) >> 1 = 12, while 10, 11 and 13 give 34
                // / 3 = 11.
                green = Pixel_averager<RG>::average(o, r, c);
                red = Pixel_averager<RR>::average(o, r, c);
                break;
            case 1:  // blue
                blue = Pixel_averager<BB>::average(o, r, c);
                green = Pixel_averager<BG>::average(o, r, c);
                red = Pixel_averager<BR>::average(o, r, c);
                break;
            case 2:  // green in a red row
                // In the top row this list is the single sample below, which is copied unchanged,
                // while red is the rounded mean of left and right.
                blue = Pixel_averager<GrB>::average(o, r, c);
                green = Pixel_averager<GrG>::average(o, r, c);
                red = Pixel_averager<GrR>::average(o, r, c);
                break;
            // Code 3 is handled as the default so that the caller's three variables are set
            // whatever the code.
            default:  // 3: green in a blue row
                blue = Pixel_averager<GbB>::average(o, r, c);
                green = Pixel_averager<GbG>::average(o, r, c);
                red = Pixel_averager<GbR>::average(o, r, c);
                break;
        }
    }
};

namespace {

// A position's primitives from its four lists: cross (green at red and blue
// sites), diagonal (red at blue, blue at red), horizontal and vertical.
template <typename Cross, typename Diagonal, typename Horizontal, typename Vertical>
using Border_position = ColorPixelAveragingPrimitives<std::tuple<G4>, Cross, Diagonal,        // blue site
                                                      Diagonal, Cross, std::tuple<G4>,        // red site
                                                      Horizontal, std::tuple<G4>, Vertical,   // green, blue row
                                                      Vertical, std::tuple<G4>, Horizontal>;  // green, red row

using Left_column = Border_position<std::tuple<G1, G7, G5>, std::tuple<G2, G8>, std::tuple<G5>, std::tuple<G1, G7>>;
using Right_column = Border_position<std::tuple<G1, G7, G3>, std::tuple<G0, G6>, std::tuple<G3>, std::tuple<G1, G7>>;
using Top_row = Border_position<std::tuple<G7, G3, G5>, std::tuple<G6, G8>, std::tuple<G3, G5>, std::tuple<G7>>;
using Bottom_row = Border_position<std::tuple<G1, G3, G5>, std::tuple<G0, G2>, std::tuple<G3, G5>, std::tuple<G1>>;
using Top_left = Border_position<std::tuple<G7, G5>, std::tuple<G8>, std::tuple<G5>, std::tuple<G7>>;
using Top_right = Border_position<std::tuple<G3, G7>, std::tuple<G6>, std::tuple<G3>, std::tuple<G7>>;
using Bottom_left = Border_position<std::tuple<G1, G5>, std::tuple<G2>, std::tuple<G5>, std::tuple<G1>>;
using Bottom_right = Border_position<std::tuple<G1, G3>, std::tuple<G0>, std::tuple<G3>, std::tuple<G1>>;

}  // namespace

// One border pixel: its color from the phase and origin, the three means of
// its position's lists, stored at the pixel's own place.
template <typename Primitives, typename Store>
QV_DEMOSAIC_INLINE void compute_color_pixel_values(const Mosaic_overlay& overlay, unsigned row, unsigned column,
                                                   QV_COLOR_FILTER_ARRAY_PHASE phase, unsigned width,
                                                   const std::pair<unsigned, unsigned>& origin, Store& store) {
    unsigned short blue, green, red;
    Primitives::compute(determine_pixel_color(row, column, origin, phase), overlay, row, column, blue, green, red);
    // Border pixels of a column are a full row apart, so the store cannot just append as in the
    // interior. The row is widened before multiplying to keep large images from wrapping in 32
    // bits; width 6, row 2, column 5 gives pixel 17.
    store.seek(std::size_t(row) * width + column);
    store.store(blue, green, red);
}

// Side loops leave the corners out, so each border pixel is written exactly once. For 4 x 3 (width
// x height) that is 1 + 1 + 2 + 2 side pixels and 4 corners, 10 of 12, leaving the 2 interior
// pixels untouched.
template <QV_COLOR_FORMAT format>
void demosaic_transform_edges_scalar_impl(int width, int height, int x_origin, int y_origin,
                                          QV_COLOR_FILTER_ARRAY_PHASE phase, const unsigned short* input,
                                          unsigned short* output) {
    const Mosaic_overlay overlay(input, std::size_t(height), std::size_t(width));
    // Column offset first, row offset second, as determine_pixel_color expects. A negative origin
    // keeps its parity through the conversion: -1 becomes 4294967295, still odd.
    const std::pair<unsigned, unsigned> origin(static_cast<unsigned>(x_origin), static_cast<unsigned>(y_origin));
    const unsigned w = static_cast<unsigned>(width);
    const unsigned h = static_cast<unsigned>(height);
    // The two store types take different constructor arguments, so the choice has to be made at
    // compile time. The starting pixel 0 has no effect here because each write seeks first.
    auto store = [&] {
        if constexpr (format == QV_COLOR_FORMAT_BGR_PLANAR) {
            // The plane size places the green and red planes behind the blue one, so it must count
            // the whole image, not just the border.
            return Store_bgr_16_planar_scalar_demosaic_data(output, std::size_t(w) * h, 0);
        } else {
            return Interleaved_scalar<format == QV_COLOR_FORMAT_BGR_INTERLEAVED>(output, 0);
        }
    }();
    // With height 2 the left and right columns consist of corners alone. The bound is written r +
    // 1 < h, which involves no unsigned subtraction.
    if (h >= 3) {
        for (unsigned r = 1; r + 1 < h; ++r) {
            compute_color_pixel_values<Left_column>(overlay, r, 0, phase, w, origin, store);
        }
        for (unsigned r = 1; r + 1 < h; ++r) {
            compute_color_pixel_values<Right_column>(overlay, r, w - 1, phase, w, origin, store);
        }
    }
    if (w >= 3) {
        for (unsigned c = 1; c + 1 < w; ++c) {
            compute_color_pixel_values<Top_row>(overlay, 0, c, phase, w, origin, store);
        }
        for (unsigned c = 1; c + 1 < w; ++c) {
            compute_color_pixel_values<Bottom_row>(overlay, h - 1, c, phase, w, origin, store);
        }
    }
    // A corner has two cross neighbours and one diagonal neighbour. In a 2 x 2 image these four
    // calls produce the entire output, and the top left pixel reads just (0, 1), (1, 0) and (1, 1)
    // besides itself.
    compute_color_pixel_values<Top_left>(overlay, 0, 0, phase, w, origin, store);
    compute_color_pixel_values<Top_right>(overlay, 0, w - 1, phase, w, origin, store);
    compute_color_pixel_values<Bottom_left>(overlay, h - 1, 0, phase, w, origin, store);
    compute_color_pixel_values<Bottom_right>(overlay, h - 1, w - 1, phase, w, origin, store);
}

// The template body is visible in this source file alone and the header declares these instances
// extern, so callers link against the ones below. Another format would need an entry in both
// places.
template void demosaic_transform_edges_scalar_impl<QV_COLOR_FORMAT_BGR_PLANAR>(int, int, int, int,
                                                                               QV_COLOR_FILTER_ARRAY_PHASE,
                                                                               const unsigned short*, unsigned short*);
template void demosaic_transform_edges_scalar_impl<QV_COLOR_FORMAT_BGR_INTERLEAVED>(int, int, int, int,
                                                                                    QV_COLOR_FILTER_ARRAY_PHASE,
                                                                                    const unsigned short*,
                                                                                    unsigned short*);
template void demosaic_transform_edges_scalar_impl<QV_COLOR_FORMAT_RGB_INTERLEAVED>(int, int, int, int,
                                                                                    QV_COLOR_FILTER_ARRAY_PHASE,
                                                                                    const unsigned short*,
                                                                                    unsigned short*);
