// The vocabulary every demosaic kernel shares, scalar or vector: the color of
// a mosaic pixel, the read-only view of the mosaic, the 3 x 3 neighbourhood
// positions, the integer means, the per-site recipes and the scalar stores.
// The core's interior and border passes and the plug-ins' scalar head and
// tail all compute through these, which is what keeps their results equal.
//
// Everything here is force-inlined: a plug-in includes this header into its
// ISA-specific kernel files, and an out-of-line copy compiled there must never
// be what a baseline caller ends up linked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#include "qv_export.h"
#include "qv_processing_types.h"

#define QV_DEMOSAIC_INLINE inline __attribute__((always_inline))

// Color of a pixel relative to the color at the origin, indexed by the
// origin's color (0 red, 1 blue, 2 green in a red row, 3 green in a blue row).
// Each library that demosaics (the core and both plug-ins) defines and exports
// its own copy (demosaic_phase_tables.cpp).
QV_EXPORT extern const int32_t row_0_col_1[4];  // even row offset, odd column offset
QV_EXPORT extern const int32_t row_1_col_0[4];  // odd row offset, even column offset
QV_EXPORT extern const int32_t row_1_col_1[4];  // odd row offset, odd column offset

// Color code of pixel (row, column) for a mosaic whose pixel (origin.second,
// origin.first) = (y_origin, x_origin) has color `phase` (0 to 3, checked by
// the caller). Only the parities of the offsets matter; they are taken on the
// unsigned difference, which wraps instead of overflowing for any origin.
QV_DEMOSAIC_INLINE int determine_pixel_color(unsigned row, unsigned column, const std::pair<unsigned, unsigned>& origin,
                                             QV_COLOR_FILTER_ARRAY_PHASE phase) {
    const unsigned row_odd = (row - origin.second) & 1u;
    const unsigned column_odd = (column - origin.first) & 1u;
    if (!row_odd) {
        return column_odd ? row_0_col_1[phase] : phase;
    }
    return column_odd ? row_1_col_1[phase] : row_1_col_0[phase];
}

// Non-owning row-major view of the mosaic; the width is the row stride.
template <typename T>
struct Dimensional_array_overlay {
    T* data;
    std::size_t height;
    std::size_t width;

    QV_DEMOSAIC_INLINE Dimensional_array_overlay(T* data_, std::size_t height_, std::size_t width_)
        : data(data_), height(height_), width(width_) {}

    QV_DEMOSAIC_INLINE T operator()(std::size_t row, std::size_t column) const { return data[row * width + column]; }
};

using Mosaic_overlay = Dimensional_array_overlay<const unsigned short>;

// The nine positions of the neighbourhood of (r, c): tag k is
// (r + k / 3 - 1, c + k % 3 - 1).
template <int k>
struct Demosaic_grid {
    static constexpr int row_offset = k / 3 - 1;
    static constexpr int column_offset = k % 3 - 1;

    // The caller guarantees the position lies inside the image, so the
    // unsigned sums below never wrap below zero.
    static QV_DEMOSAIC_INLINE unsigned sample(const Mosaic_overlay& overlay, unsigned row, unsigned column) {
        return overlay(static_cast<std::size_t>(row) + row_offset, static_cast<std::size_t>(column) + column_offset);
    }
};
struct Demosaic_grid_0 : Demosaic_grid<0> {};  // up-left
struct Demosaic_grid_1 : Demosaic_grid<1> {};  // up
struct Demosaic_grid_2 : Demosaic_grid<2> {};  // up-right
struct Demosaic_grid_3 : Demosaic_grid<3> {};  // left
struct Demosaic_grid_4 : Demosaic_grid<4> {};  // centre
struct Demosaic_grid_5 : Demosaic_grid<5> {};  // right
struct Demosaic_grid_6 : Demosaic_grid<6> {};  // down-left
struct Demosaic_grid_7 : Demosaic_grid<7> {};  // down
struct Demosaic_grid_8 : Demosaic_grid<8> {};  // down-right

// Integer mean of the listed positions. Two values round half up; four values
// are the rounded mean of the rounded means of the first two and the last two
// (the pairing is part of the result); three values (border only) are the
// truncated third of the sum. Sums are at most 4 * 65535 and fit 32 bits.
template <typename Positions>
struct Pixel_averager;

template <typename A>
struct Pixel_averager<std::tuple<A>> {
    static QV_DEMOSAIC_INLINE unsigned short average(const Mosaic_overlay& o, unsigned r, unsigned c) {
        return static_cast<unsigned short>(A::sample(o, r, c));
    }
};

template <typename A, typename B>
struct Pixel_averager<std::tuple<A, B>> {
    static QV_DEMOSAIC_INLINE unsigned short average(const Mosaic_overlay& o, unsigned r, unsigned c) {
        return static_cast<unsigned short>((A::sample(o, r, c) + B::sample(o, r, c) + 1u) >> 1);
    }
};

template <typename A, typename B, typename C>
struct Pixel_averager<std::tuple<A, B, C>> {
    static QV_DEMOSAIC_INLINE unsigned short average(const Mosaic_overlay& o, unsigned r, unsigned c) {
        return static_cast<unsigned short>((A::sample(o, r, c) + B::sample(o, r, c) + C::sample(o, r, c)) / 3u);
    }
};

template <typename A, typename B, typename C, typename D>
struct Pixel_averager<std::tuple<A, B, C, D>> {
    static QV_DEMOSAIC_INLINE unsigned short average(const Mosaic_overlay& o, unsigned r, unsigned c) {
        const unsigned first = (A::sample(o, r, c) + B::sample(o, r, c) + 1u) >> 1;
        const unsigned second = (C::sample(o, r, c) + D::sample(o, r, c) + 1u) >> 1;
        return static_cast<unsigned short>((first + second + 1u) >> 1);
    }
};

using Centre_averager = Pixel_averager<std::tuple<Demosaic_grid_4>>;
using Vertical_pair_averager = Pixel_averager<std::tuple<Demosaic_grid_1, Demosaic_grid_7>>;
using Horizontal_pair_averager = Pixel_averager<std::tuple<Demosaic_grid_3, Demosaic_grid_5>>;
using Cross_averager = Pixel_averager<std::tuple<Demosaic_grid_3, Demosaic_grid_5, Demosaic_grid_1, Demosaic_grid_7>>;
using Diagonal_averager =
    Pixel_averager<std::tuple<Demosaic_grid_0, Demosaic_grid_2, Demosaic_grid_6, Demosaic_grid_8>>;

// Green at red and blue sites of the interior; red at blue sites and blue at
// red sites.
QV_DEMOSAIC_INLINE unsigned short average_cross_pixels(const Mosaic_overlay& o, unsigned r, unsigned c) {
    return Cross_averager::average(o, r, c);
}
QV_DEMOSAIC_INLINE unsigned short average_diagonal_pixels(const Mosaic_overlay& o, unsigned r, unsigned c) {
    return Diagonal_averager::average(o, r, c);
}

// Green at red and blue sites of the four sides of the border (truncated).
QV_DEMOSAIC_INLINE unsigned short average_up_down_right_pixels(const Mosaic_overlay& o, unsigned r, unsigned c) {
    return Pixel_averager<std::tuple<Demosaic_grid_1, Demosaic_grid_7, Demosaic_grid_5>>::average(o, r, c);
}
QV_DEMOSAIC_INLINE unsigned short average_up_down_left_pixels(const Mosaic_overlay& o, unsigned r, unsigned c) {
    return Pixel_averager<std::tuple<Demosaic_grid_1, Demosaic_grid_7, Demosaic_grid_3>>::average(o, r, c);
}
QV_DEMOSAIC_INLINE unsigned short average_down_left_right_pixels(const Mosaic_overlay& o, unsigned r, unsigned c) {
    return Pixel_averager<std::tuple<Demosaic_grid_7, Demosaic_grid_3, Demosaic_grid_5>>::average(o, r, c);
}
QV_DEMOSAIC_INLINE unsigned short average_up_left_right_pixels(const Mosaic_overlay& o, unsigned r, unsigned c) {
    return Pixel_averager<std::tuple<Demosaic_grid_1, Demosaic_grid_3, Demosaic_grid_5>>::average(o, r, c);
}

// The interior averagers of one site color, as (blue, green, red).
struct Cross_site_averager {  // wraps the named function so traits stay types
    static QV_DEMOSAIC_INLINE unsigned short average(const Mosaic_overlay& o, unsigned r, unsigned c) {
        return average_cross_pixels(o, r, c);
    }
};
struct Diagonal_site_averager {
    static QV_DEMOSAIC_INLINE unsigned short average(const Mosaic_overlay& o, unsigned r, unsigned c) {
        return average_diagonal_pixels(o, r, c);
    }
};

// Recipe of one 2 x 2 tile: blue, green and red averager of site 1 (odd row,
// odd column), site 2 (odd row, even column), site 3 (even row, odd column)
// and site 4 (even row, even column), row and column counted in the image.
template <typename B1, typename G1, typename R1, typename B2, typename G2, typename R2, typename B3, typename G3,
          typename R3, typename B4, typename G4, typename R4>
struct Scalar_demosaic_traits {
    template <typename Store>
    static QV_DEMOSAIC_INLINE void site_1(const Mosaic_overlay& o, unsigned r, unsigned c, Store& s) {
        s.store(B1::average(o, r, c), G1::average(o, r, c), R1::average(o, r, c));
    }
    template <typename Store>
    static QV_DEMOSAIC_INLINE void site_2(const Mosaic_overlay& o, unsigned r, unsigned c, Store& s) {
        s.store(B2::average(o, r, c), G2::average(o, r, c), R2::average(o, r, c));
    }
    template <typename Store>
    static QV_DEMOSAIC_INLINE void site_3(const Mosaic_overlay& o, unsigned r, unsigned c, Store& s) {
        s.store(B3::average(o, r, c), G3::average(o, r, c), R3::average(o, r, c));
    }
    template <typename Store>
    static QV_DEMOSAIC_INLINE void site_4(const Mosaic_overlay& o, unsigned r, unsigned c, Store& s) {
        s.store(B4::average(o, r, c), G4::average(o, r, c), R4::average(o, r, c));
    }
};

// (blue, green, red) averagers per site color.
#define QV_DEMOSAIC_RED_SITE Diagonal_site_averager, Cross_site_averager, Centre_averager
#define QV_DEMOSAIC_BLUE_SITE Centre_averager, Cross_site_averager, Diagonal_site_averager
#define QV_DEMOSAIC_GREEN_RED_ROW_SITE Vertical_pair_averager, Centre_averager, Horizontal_pair_averager
#define QV_DEMOSAIC_GREEN_BLUE_ROW_SITE Horizontal_pair_averager, Centre_averager, Vertical_pair_averager

// One instance per color of pixel (1, 1) (the image's class).
template <int pixel_1_1_color>
struct Scalar_demosaic_traits_of_class;
template <>
struct Scalar_demosaic_traits_of_class<0> {
    using type = Scalar_demosaic_traits<QV_DEMOSAIC_RED_SITE, QV_DEMOSAIC_GREEN_RED_ROW_SITE,
                                        QV_DEMOSAIC_GREEN_BLUE_ROW_SITE, QV_DEMOSAIC_BLUE_SITE>;
};
template <>
struct Scalar_demosaic_traits_of_class<1> {
    using type = Scalar_demosaic_traits<QV_DEMOSAIC_BLUE_SITE, QV_DEMOSAIC_GREEN_BLUE_ROW_SITE,
                                        QV_DEMOSAIC_GREEN_RED_ROW_SITE, QV_DEMOSAIC_RED_SITE>;
};
template <>
struct Scalar_demosaic_traits_of_class<2> {
    using type = Scalar_demosaic_traits<QV_DEMOSAIC_GREEN_RED_ROW_SITE, QV_DEMOSAIC_RED_SITE, QV_DEMOSAIC_BLUE_SITE,
                                        QV_DEMOSAIC_GREEN_BLUE_ROW_SITE>;
};
template <>
struct Scalar_demosaic_traits_of_class<3> {
    using type = Scalar_demosaic_traits<QV_DEMOSAIC_GREEN_BLUE_ROW_SITE, QV_DEMOSAIC_BLUE_SITE, QV_DEMOSAIC_RED_SITE,
                                        QV_DEMOSAIC_GREEN_RED_ROW_SITE>;
};

#undef QV_DEMOSAIC_RED_SITE
#undef QV_DEMOSAIC_BLUE_SITE
#undef QV_DEMOSAIC_GREEN_RED_ROW_SITE
#undef QV_DEMOSAIC_GREEN_BLUE_ROW_SITE

// One output value. The caller's buffer may sit at any byte address, so the
// value is copied bytewise (a plain 16-bit move on x86).
QV_DEMOSAIC_INLINE void store_value(unsigned short* at, unsigned short value) {
    std::memcpy(at, &value, sizeof value);
}

// Scalar store of the planar format: three planes of width x height values,
// appended at a running pixel index. The index and the plane size are
// pointer-wide: a frame may hold more than 2^31 values in all.
struct Store_bgr_16_planar_scalar_demosaic_data {
    unsigned short* blue;
    unsigned short* green;
    unsigned short* red;
    std::size_t index;

    QV_DEMOSAIC_INLINE Store_bgr_16_planar_scalar_demosaic_data(unsigned short* output, std::size_t pixel_count,
                                                                std::size_t first_pixel)
        : blue(output), green(output + pixel_count), red(output + 2 * pixel_count), index(first_pixel) {}

    QV_DEMOSAIC_INLINE void store(unsigned short b, unsigned short g, unsigned short r) {
        store_value(blue + index, b);
        store_value(green + index, g);
        store_value(red + index, r);
        ++index;
    }
    QV_DEMOSAIC_INLINE void skip(std::size_t pixels) { index += pixels; }
    QV_DEMOSAIC_INLINE void seek(std::size_t pixel) { index = pixel; }
};

// Scalar store of the interleaved formats: one record of three values per
// pixel, blue first (bgr = true, format 1) or red first (false, format 2).
template <bool bgr>
struct Interleaved_scalar {
    unsigned short* base;
    unsigned short* cursor;

    QV_DEMOSAIC_INLINE Interleaved_scalar(unsigned short* output, std::size_t first_pixel)
        : base(output), cursor(output + 3 * first_pixel) {}

    QV_DEMOSAIC_INLINE void store(unsigned short b, unsigned short g, unsigned short r) {
        store_value(cursor, bgr ? b : r);
        store_value(cursor + 1, g);
        store_value(cursor + 2, bgr ? r : b);
        cursor += 3;
    }
    QV_DEMOSAIC_INLINE void skip(std::size_t pixels) { cursor += 3 * pixels; }
    QV_DEMOSAIC_INLINE void seek(std::size_t pixel) { cursor = base + 3 * pixel; }
};
