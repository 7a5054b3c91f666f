// The vectorized demosaic engine of both plug-ins: rows 1 to height - 2,
// columns 1 to width - 2, each row split into a scalar head that aligns the
// output (an output at an odd address cannot be aligned: its rows are all
// scalar), whole blocks of BLOCK pixels (Vector_isa::lanes) and a scalar
// tail. Blocks compute the same integer means as the scalar averagers, lane
// by lane, so every value equals the scalar interior's. Kernel files only:
// everything here has internal linkage or is force-inlined, so none of it can
// stand in for baseline code at link time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "demosaic_primitives.h"
#include "demosaic_vector_isa.h"
#include "demosaic_vector_stores.h"

namespace {

// Pixels per block: 16 in the AVX2 build, 8 in the SSE build.
constexpr std::size_t BLOCK = Vector_isa::lanes;

// Neighbourhood of one block whose first pixel is at position p: lane i of
// each vector is the sample at the named offset from pixel p + i.
struct Vectorized_pixel_data {
    Vector centre, left, right, up, up_left, up_right, down, down_left, down_right;

    QV_DEMOSAIC_INLINE Vectorized_pixel_data(const Mosaic_overlay& overlay, std::size_t centre_at, std::size_t above,
                                             std::size_t below)
        : centre(Vector_isa::load(overlay.data + centre_at)),
          left(Vector_isa::load(overlay.data + centre_at - 1)),
          right(Vector_isa::load(overlay.data + centre_at + 1)),
          up(Vector_isa::load(overlay.data + above)),
          up_left(Vector_isa::load(overlay.data + above - 1)),
          up_right(Vector_isa::load(overlay.data + above + 1)),
          down(Vector_isa::load(overlay.data + below)),
          down_left(Vector_isa::load(overlay.data + below - 1)),
          down_right(Vector_isa::load(overlay.data + below + 1)) {}
};

// The five candidate values of a lane: the scalar means of the averagers.
// The cross mean pairs top-bottom with left-right; avg is symmetric, so that
// is the scalar (left, right), (up, down) pairing.
struct Block_means {
    static QV_DEMOSAIC_INLINE Vector centre(const Vectorized_pixel_data& d) { return d.centre; }
    static QV_DEMOSAIC_INLINE Vector top_bottom(const Vectorized_pixel_data& d) {
        return Vector_isa::average(d.up, d.down);
    }
    static QV_DEMOSAIC_INLINE Vector left_right(const Vectorized_pixel_data& d) {
        return Vector_isa::average(d.left, d.right);
    }
    static QV_DEMOSAIC_INLINE Vector cross(const Vectorized_pixel_data& d) {
        return Vector_isa::average(top_bottom(d), left_right(d));
    }
    static QV_DEMOSAIC_INLINE Vector diagonal(const Vectorized_pixel_data& d) {
        return Vector_isa::average(Vector_isa::average(d.up_left, d.up_right),
                                   Vector_isa::average(d.down_left, d.down_right));
    }
};

// One channel of one row kind: the value on odd columns, then on even ones.
#define QV_DEMOSAIC_OPERATION(name, odd_choice, even_choice)                                                          \
    struct name {                                                                                                     \
        static QV_DEMOSAIC_INLINE Vector odd(const Vectorized_pixel_data& d) { return Block_means::odd_choice(d); }   \
        static QV_DEMOSAIC_INLINE Vector even(const Vectorized_pixel_data& d) { return Block_means::even_choice(d); } \
    }
QV_DEMOSAIC_OPERATION(Diagonal_first_top_bottom_second, diagonal, top_bottom);
QV_DEMOSAIC_OPERATION(Cross_first_identity_second, cross, centre);
QV_DEMOSAIC_OPERATION(Identity_first_left_right_second, centre, left_right);
QV_DEMOSAIC_OPERATION(Left_right_first_identity_second, left_right, centre);
QV_DEMOSAIC_OPERATION(Identity_first_cross_second, centre, cross);
QV_DEMOSAIC_OPERATION(Top_bottom_first_diagonal_second, top_bottom, diagonal);
#undef QV_DEMOSAIC_OPERATION

// Blue, green, red of the odd rows (the parity of row 1), then of the even rows.
template <typename Blue_odd, typename Green_odd, typename Red_odd, typename Blue_even, typename Green_even,
          typename Red_even>
struct Vector_demosaic_traits {
    template <bool odd_row>
    using blue = std::conditional_t<odd_row, Blue_odd, Blue_even>;
    template <bool odd_row>
    using green = std::conditional_t<odd_row, Green_odd, Green_even>;
    template <bool odd_row>
    using red = std::conditional_t<odd_row, Red_odd, Red_even>;
};

// Per color of pixel (1, 1); site by site the same recipes as
// Scalar_demosaic_traits_of_class.
template <int pixel_1_1_color>
struct Vector_demosaic_traits_of_class;
template <>
struct Vector_demosaic_traits_of_class<0> {
    using type = Vector_demosaic_traits<Diagonal_first_top_bottom_second, Cross_first_identity_second,
                                        Identity_first_left_right_second, Left_right_first_identity_second,
                                        Identity_first_cross_second, Top_bottom_first_diagonal_second>;
};
template <>
struct Vector_demosaic_traits_of_class<1> {
    using type = Vector_demosaic_traits<Identity_first_left_right_second, Cross_first_identity_second,
                                        Diagonal_first_top_bottom_second, Top_bottom_first_diagonal_second,
                                        Identity_first_cross_second, Left_right_first_identity_second>;
};
template <>
struct Vector_demosaic_traits_of_class<2> {
    using type = Vector_demosaic_traits<Top_bottom_first_diagonal_second, Identity_first_cross_second,
                                        Left_right_first_identity_second, Identity_first_left_right_second,
                                        Cross_first_identity_second, Diagonal_first_top_bottom_second>;
};
template <>
struct Vector_demosaic_traits_of_class<3> {
    using type = Vector_demosaic_traits<Left_right_first_identity_second, Identity_first_cross_second,
                                        Top_bottom_first_diagonal_second, Diagonal_first_top_bottom_second,
                                        Cross_first_identity_second, Identity_first_left_right_second>;
};

template <typename Scalar_store>
constexpr bool is_interleaved = !std::is_same<Scalar_store, Store_bgr_16_planar_scalar_demosaic_data>::value;

template <typename Scalar_traits, typename Vector_traits, typename Scalar_store, typename Vector_store>
class Vectorized_demosaic_engine {
public:
    Vectorized_demosaic_engine(const Mosaic_overlay* overlay_, unsigned short* output_,
                               const Vector_store& vector_store_)
        : overlay(overlay_),
          height(overlay_->height),
          width(overlay_->width),
          output(output_),
          vector_store(vector_store_) {}

    void demosaic() const {
        if (height - 1 <= 1) {
            return;  // no interior row
        }
        const std::size_t last_row = height - 2;
        // The head rule can only align an output at an even address; any
        // other output runs on the scalar sites, which store bytewise.
        const bool output_alignable = reinterpret_cast<std::uintptr_t>(output) % alignof(unsigned short) == 0;
        const bool rows_scalar = width - 2 < BLOCK || !output_alignable;
        const std::size_t blocks = (width - 2) / BLOCK;
        for (std::size_t row = 1; row <= last_row; row += 2) {
            const std::size_t start = row * width + 1;
            if (rows_scalar) {
                scalar_demosaic_pixels<true, true>(start, width - 2, row);
            } else {
                process_row<true, 85, 170>(blocks, start, start - width, start + width, row);
            }
            if (row + 1 > last_row) {
                break;
            }
            const std::size_t next = start + width;
            if (rows_scalar) {
                scalar_demosaic_pixels<false, true>(next, width - 2, row + 1);
            } else {
                process_row<false, 85, 170>(blocks, next, next - width, next + width, row + 1);
            }
        }
    }

private:
    static constexpr bool interleaved = is_interleaved<Scalar_store>;

    // One row from its column 1 at `start`; `above` and `below` are the
    // positions directly above and below it.
    template <bool odd_row, int odd_head_mask, int even_head_mask>
    QV_DEMOSAIC_INLINE void process_row(std::size_t blocks, std::size_t start, std::size_t above, std::size_t below,
                                        std::size_t row) const {
        // The head brings the first output buffer to a 32-byte boundary: e
        // bytes, the least multiple of 6 from 6 to 96 with d + e = 0 mod 32.
        const unsigned short* first = interleaved ? output + 3 * start : output + start;
        const unsigned d = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(first) % 32);
        const unsigned e = d % 6 > 1 ? 32 * ((d % 6) / 2) - d : 96 - d;
        const std::size_t head = interleaved ? e / 6 : e / 2;
        const std::size_t columns = width - 2;
        if (width < head + BLOCK) {
            scalar_demosaic_pixels<odd_row, true>(start, columns, row);
            return;
        }
        scalar_demosaic_pixels<odd_row, true>(start, head, row);
        const std::size_t n = blocks - head / BLOCK - (head % BLOCK > columns % BLOCK ? 1 : 0);
        // Blocks start at column head + 1; a set mask bit marks an even column.
        if (head % 2 == 1) {
            block_loop<odd_row, odd_head_mask>(n, start + head, above + head, below + head);
        } else {
            block_loop<odd_row, even_head_mask>(n, start + head, above + head, below + head);
        }
        const std::size_t done = head + n * BLOCK;
        scalar_demosaic_pixels<odd_row, true>(start + done, columns - done, row);
    }

    template <bool odd_row, int mask>
    QV_DEMOSAIC_INLINE void block_loop(std::size_t n, std::size_t p, std::size_t above, std::size_t below) const {
        using Blue = typename Vector_traits::template blue<odd_row>;
        using Green = typename Vector_traits::template green<odd_row>;
        using Red = typename Vector_traits::template red<odd_row>;
        // Local copies: the vector stores may alias anything, and would
        // otherwise make the compiler reload the input pointer, the output
        // pointer and the shuffle masks for every block.
        const Mosaic_overlay mosaic = *overlay;
        const Vector_store store = vector_store;
        for (std::size_t k = 0; k < n; ++k, p += BLOCK, above += BLOCK, below += BLOCK) {
            const Vectorized_pixel_data block(mosaic, p, above, below);
            const Vector blue = Vector_isa::blend<mask>(Blue::odd(block), Blue::even(block));
            const Vector green = Vector_isa::blend<mask>(Green::odd(block), Green::even(block));
            const Vector red = Vector_isa::blend<mask>(Red::odd(block), Red::even(block));
            store.store_vector_data(interleaved ? 3 * p : p, blue, green, red);
        }
    }

    // `count` consecutive pixels of one row from `position`, by the scalar
    // averagers of each pixel's site (the column's parity decides; a run may
    // start at an even column).
    template <bool odd_row, bool starts_odd>
    QV_DEMOSAIC_INLINE void scalar_demosaic_pixels(std::size_t position, std::size_t count, std::size_t row) const {
        if (count == 0) {
            return;
        }
        Scalar_store store = make_scalar_store(position);
        const unsigned r = static_cast<unsigned>(row);
        unsigned c = static_cast<unsigned>(position - row * width);
        std::size_t i = 0;
        if (!starts_odd || c % 2 == 0) {
            even_site<odd_row>(r, c, store);
            ++c;
            ++i;
        }
        for (; i + 1 < count; i += 2, c += 2) {
            odd_site<odd_row>(r, c, store);
            even_site<odd_row>(r, c + 1, store);
        }
        if (i < count) {
            odd_site<odd_row>(r, c, store);
        }
    }

    template <bool odd_row>
    QV_DEMOSAIC_INLINE void odd_site(unsigned r, unsigned c, Scalar_store& store) const {
        if constexpr (odd_row) {
            Scalar_traits::site_1(*overlay, r, c, store);
        } else {
            Scalar_traits::site_3(*overlay, r, c, store);
        }
    }
    template <bool odd_row>
    QV_DEMOSAIC_INLINE void even_site(unsigned r, unsigned c, Scalar_store& store) const {
        if constexpr (odd_row) {
            Scalar_traits::site_2(*overlay, r, c, store);
        } else {
            Scalar_traits::site_4(*overlay, r, c, store);
        }
    }

    QV_DEMOSAIC_INLINE Scalar_store make_scalar_store(std::size_t position) const {
        if constexpr (interleaved) {
            return Scalar_store(output, position);
        } else {
            return Scalar_store(output, width * height, position);
        }
    }

    const Mosaic_overlay* overlay;
    std::size_t height;
    std::size_t width;
    unsigned short* output;
    Vector_store vector_store;
};

// The interior of one image in the layout of the two stores; a phase
// outside 0 to 3 writes nothing.
template <typename Scalar_store, typename Vector_store>
QV_DEMOSAIC_INLINE void run_vector_interior(int width, int height, int x_origin, int y_origin,
                                            const unsigned short* input, unsigned short* output,
                                            QV_COLOR_FILTER_ARRAY_PHASE phase) {
    if (static_cast<unsigned>(phase) > 3u) {
        return;
    }
    const std::pair<unsigned, unsigned> origin(static_cast<unsigned>(x_origin), static_cast<unsigned>(y_origin));
    const int pixel_class = determine_pixel_color(1, 1, origin, phase);
    const Mosaic_overlay overlay(input, static_cast<std::size_t>(height), static_cast<std::size_t>(width));
    const Vector_store vector_store = [&] {
        if constexpr (is_interleaved<Scalar_store>) {
            return Vector_store(output);
        } else {
            return Vector_store(output, overlay.width * overlay.height);
        }
    }();
    auto run = [&](auto class_tag) {
        constexpr int k = decltype(class_tag)::value;
        using Engine =
            Vectorized_demosaic_engine<typename Scalar_demosaic_traits_of_class<k>::type,
                                       typename Vector_demosaic_traits_of_class<k>::type, Scalar_store, Vector_store>;
        const Engine engine(&overlay, output, vector_store);
        engine.demosaic();
    };
    switch (pixel_class) {
        case 0:
            run(std::integral_constant<int, 0>());
            break;
        case 1:
            run(std::integral_constant<int, 1>());
            break;
        case 2:
            run(std::integral_constant<int, 2>());
            break;
        case 3:
            run(std::integral_constant<int, 3>());
            break;
        default:
            break;
    }
}

}  // namespace
