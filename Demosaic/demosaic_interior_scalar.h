// Scalar interior pass: rows 1 to height - 2, columns 1 to width - 2, one
// kernel instance per pattern class, output store and parity of the image
// size, so the pixel loops test neither color, layout nor image edge.
#pragma once

#include <type_traits>

#include "demosaic_primitives.h"

// Per-pixel worker of one class (Traits) and one store. Each operation
// computes the pixel at (row, column) and appends it at the store's current
// position, which the caller keeps equal to that pixel.
template <typename Traits, typename Store>
struct Assign_demosaic_pixel_values {
    Store store;
    Mosaic_overlay overlay;

    Assign_demosaic_pixel_values(const Store& store_, const Mosaic_overlay& overlay_)
        : store(store_), overlay(overlay_) {}

    QV_DEMOSAIC_INLINE void assign_row_1_odd(unsigned row, unsigned column) {
        Traits::site_1(overlay, row, column, store);
    }
    QV_DEMOSAIC_INLINE void assign_row_1_even(unsigned row, unsigned column) {
        Traits::site_2(overlay, row, column, store);
    }
    QV_DEMOSAIC_INLINE void assign_row_2_odd(unsigned row, unsigned column) {
        Traits::site_3(overlay, row, column, store);
    }
    QV_DEMOSAIC_INLINE void assign_row_2_even(unsigned row, unsigned column) {
        Traits::site_4(overlay, row, column, store);
    }
};

// One interior row of an image of odd width: column pairs (c, c + 1) from 1,
// then the lone odd column width - 2, then the skip over the row's right and
// the next row's left border pixel. The operations are function objects
// (worker, row, column), so each instance inlines its own.
template <bool width_even, typename Assign, typename Odd_column, typename Even_column>
QV_DEMOSAIC_INLINE void demosaic_row(Assign& worker, Odd_column odd_column, Even_column even_column,
                                     unsigned last_column, unsigned row) {
    static_assert(!width_even, "even widths run their column pairs directly");
    if (last_column > 1) {
        unsigned column = 1;
        for (; column + 1 < last_column; column += 2) {
            odd_column(worker, row, column);
            even_column(worker, row, column + 1);
        }
        odd_column(worker, row, column);
    }
    worker.store.skip(2);
}

// last_row = height - 1 and last_column = width - 1; height_even and
// width_even must match height and width. Writes exactly the interior pixels,
// row by row, strictly forwards.
template <bool height_even, bool width_even, typename Assign>
void demosaic_all_but_the_edges_impl(const Mosaic_overlay& overlay, unsigned short* output, unsigned last_row,
                                     unsigned last_column) {
    using Store = decltype(Assign::store);
    const std::size_t width = std::size_t(last_column) + 1;
    const std::size_t height = std::size_t(last_row) + 1;
    Store store = [&] {
        if constexpr (std::is_same<Store, Store_bgr_16_planar_scalar_demosaic_data>::value) {
            return Store(output, width * height, width + 1);
        } else {
            return Store(output, width + 1);
        }
    }();
    Assign worker(store, overlay);
    if (last_row < 2) {
        return;
    }
    auto row_pass = [&](unsigned row, auto odd_column, auto even_column) __attribute__((always_inline)) {
        if constexpr (width_even) {
            for (unsigned column = 1; column < last_column; column += 2) {
                odd_column(worker, row, column);
                even_column(worker, row, column + 1);
            }
            worker.store.skip(2);
        } else {
            demosaic_row<false>(worker, odd_column, even_column, last_column, row);
        }
    };
    const auto row_1_odd = [](Assign& w, unsigned r, unsigned c) { w.assign_row_1_odd(r, c); };
    const auto row_1_even = [](Assign& w, unsigned r, unsigned c) { w.assign_row_1_even(r, c); };
    const auto row_2_odd = [](Assign& w, unsigned r, unsigned c) { w.assign_row_2_odd(r, c); };
    const auto row_2_even = [](Assign& w, unsigned r, unsigned c) { w.assign_row_2_even(r, c); };
    for (unsigned row = 1; row < last_row; row += 2) {
        row_pass(row, row_1_odd, row_1_even);
        if (!height_even && row + 1 == last_row) {
            break;  // odd height: row + 1 is the bottom border row
        }
        row_pass(row + 1, row_2_odd, row_2_even);
    }
}

// Fills the interior of output in the given format (0 planar, 1 interleaved
// blue first, 2 interleaved red first) for an image whose pixel (1, 1) has
// color pixel_class. Requires width >= 2 and height >= 2; writes nothing when
// either is 2.
void demosaic_interior_scalar(const Mosaic_overlay& overlay, unsigned short* output, int format, int pixel_class);

// One store's share of the kernel grid (one translation unit each).
void demosaic_interior_scalar_planar(const Mosaic_overlay& overlay, unsigned short* output, int pixel_class);
void demosaic_interior_scalar_bgr(const Mosaic_overlay& overlay, unsigned short* output, int pixel_class);
void demosaic_interior_scalar_rgb(const Mosaic_overlay& overlay, unsigned short* output, int pixel_class);
