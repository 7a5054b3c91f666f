// Definition of the library's interior kernel: row pairs in 4-column blocks
// of 4-lane single-precision vectors, 2x2 scalar steps up to the right edge,
// the right edge and the last row or rows through the edge routines.
//
// Include only from the generated kernel translation units. The SSE4.1
// instances live in files compiled with -msse4.1, the others in files
// compiled for the baseline (SSE2), so that the code for processors without
// SSE4.1 holds no SSE4.1 instruction, its scalar steps included.
#pragma once

#include <emmintrin.h>
#include <xmmintrin.h>
#ifdef __SSE4_1__
#include <smmintrin.h>
#endif

#include "polarization_kernels.h"
#include "polarization_pixel.h"

namespace {

struct Polarization_block_constants {
    __m128 coefficient[2][3][4];  // [row parity][matrix row][matrix column], per lane
    __m128 half;
    __m128 max_out;
    __m128 rcp_max_in;
    __m128 azimuth_scale;  // max_out / 180
};

QV_POLARIZATION_INLINE __m128 polarization_select(__m128 mask, __m128 if_set, __m128 if_clear) {
    return _mm_or_ps(_mm_and_ps(mask, if_set), _mm_andnot_ps(mask, if_clear));
}

QV_POLARIZATION_INLINE __m128 polarization_atan_polynomial_v(__m128 z) {
    __m128 s = _mm_mul_ps(z, z);
    __m128 t = _mm_mul_ps(_mm_set1_ps(polarization_atan_c1), s);
    t = _mm_add_ps(_mm_set1_ps(polarization_atan_c0), t);
    return _mm_mul_ps(z, t);
}

// Lane-wise the same cases as polarization_atan2, every candidate computed
// and one chosen by masks.
QV_POLARIZATION_INLINE __m128 polarization_atan2_v(__m128 y, __m128 x) {
    const __m128 zero = _mm_setzero_ps();
    const __m128 pi = _mm_set1_ps(polarization_pi);
    const __m128 half_pi = _mm_set1_ps(polarization_half_pi);
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));

    const __m128 z = _mm_mul_ps(y, _mm_rcp_ps(x));
    const __m128 y_ge_0 = _mm_cmpge_ps(y, zero);
    const __m128 k = _mm_andnot_ps(_mm_cmpgt_ps(x, zero), polarization_select(y_ge_0, pi, _mm_sub_ps(zero, pi)));
    const __m128 a_small = _mm_add_ps(polarization_atan_polynomial_v(z), k);

    const __m128 h = polarization_select(_mm_cmpgt_ps(y, zero), half_pi, _mm_sub_ps(zero, half_pi));
    const __m128 a_large = _mm_sub_ps(h, polarization_atan_polynomial_v(_mm_rcp_ps(z)));

    const __m128 a_axis = _mm_andnot_ps(_mm_cmpeq_ps(y, zero), h);

    const __m128 small = _mm_cmplt_ps(_mm_and_ps(y, abs_mask), _mm_and_ps(x, abs_mask));
    const __m128 a = polarization_select(small, a_small, a_large);
    return polarization_select(_mm_cmpeq_ps(x, zero), a_axis, a);
}

// Four 16-bit samples from p[0..3] as floats.
template <bool sse41>
QV_POLARIZATION_INLINE __m128 polarization_load4(const uint16_t* p) {
    const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(w, _mm_setzero_si128()));
}

// Samples of columns c..c+3 (a) and c+1..c+4 (b) of one row: the quartet
// members of the four lanes' pixels in this row. From the even-column
// pattern (c, c+2, c+2, c+4) and the odd-column pattern (c+1, c+1, c+3,
// c+3), a takes the even lanes of the first and the odd lanes of the second,
// b the reverse; loading them shifted gives the same vectors directly.
template <bool sse41>
QV_POLARIZATION_INLINE void polarization_gather(const uint16_t* p, __m128& a, __m128& b) {
#ifdef __SSE4_1__
    if constexpr (sse41) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        a = _mm_cvtepi32_ps(_mm_cvtepu16_epi32(w));
        b = _mm_cvtepi32_ps(_mm_cvtepu16_epi32(_mm_srli_si128(w, 2)));
        return;
    }
#else
    static_assert(!sse41, "SSE4.1 kernel instances belong in files compiled with -msse4.1");
#endif
    a = polarization_load4<false>(p);
    b = polarization_load4<false>(p + 1);
}

// Clamp to 0..max_out (a NaN gives max_out), convert in the current rounding
// mode and store four 16-bit values.
template <bool sse41>
QV_POLARIZATION_INLINE void polarization_store4(uint16_t* p, __m128 v, __m128 max_out) {
    v = _mm_min_ps(v, max_out);
    v = _mm_max_ps(v, _mm_setzero_ps());
    const __m128i i = _mm_cvtps_epi32(v);
#ifdef __SSE4_1__
    if constexpr (sse41) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi32(i, i));
        return;
    }
#endif
    p[0] = static_cast<uint16_t>(_mm_extract_epi16(i, 0));
    p[1] = static_cast<uint16_t>(_mm_extract_epi16(i, 2));
    p[2] = static_cast<uint16_t>(_mm_extract_epi16(i, 4));
    p[3] = static_cast<uint16_t>(_mm_extract_epi16(i, 6));
}

QV_POLARIZATION_INLINE __m128 polarization_dot_v(const __m128* k, __m128 q0, __m128 q1, __m128 q2, __m128 q3) {
    __m128 s = _mm_mul_ps(k[0], q0);
    s = _mm_add_ps(s, _mm_mul_ps(k[1], q1));
    s = _mm_add_ps(s, _mm_mul_ps(k[2], q2));
    s = _mm_add_ps(s, _mm_mul_ps(k[3], q3));
    return s;
}

// The requested outputs of four pixels (row, c..c+3) of one row parity.
template <bool no_rescale, bool o0, bool o1, bool o2, bool o3, bool o4, bool o5, bool sse41>
QV_POLARIZATION_INLINE void polarization_block_row(const Polarization_block_constants& k, int parity, size_t row,
                                                   size_t c, __m128 q0, __m128 q1, __m128 q2, __m128 q3,
                                                   const Polarization_computation_arguments& a) {
    const __m128 s0 = _mm_mul_ps(k.half, polarization_dot_v(k.coefficient[parity][0], q0, q1, q2, q3));
    const __m128 s1 = polarization_dot_v(k.coefficient[parity][1], q0, q1, q2, q3);
    const __m128 s2 = polarization_dot_v(k.coefficient[parity][2], q0, q1, q2, q3);
    const size_t at = row * a.cols + c;
    if constexpr (o0) {
        const __m128 n1 = _mm_div_ps(s1, s0);
        const __m128 n2 = _mm_div_ps(s2, s0);
        _mm_storeu_ps(a.out0 + 2 * at, _mm_unpacklo_ps(n1, n2));
        _mm_storeu_ps(a.out0 + 2 * at + 4, _mm_unpackhi_ps(n1, n2));
    }
    auto rescaled = [&](__m128 s) {
        if constexpr (no_rescale) {
            return s;
        } else {
            return _mm_mul_ps(_mm_mul_ps(s, k.max_out), k.rcp_max_in);
        }
    };
    if constexpr (o1) polarization_store4<sse41>(a.out1 + at, rescaled(s0), k.max_out);
    if constexpr (o2) polarization_store4<sse41>(a.out2 + at, rescaled(s1), k.max_out);
    if constexpr (o3) polarization_store4<sse41>(a.out3 + at, rescaled(s2), k.max_out);
    if constexpr (o4) {
        __m128 v = _mm_mul_ps(polarization_atan2_v(s2, s1), _mm_set1_ps(polarization_degree_factor));
        v = _mm_add_ps(v, _mm_set1_ps(90.0f));
        v = _mm_mul_ps(v, k.azimuth_scale);
        polarization_store4<sse41>(a.out4 + at, v, k.max_out);
    }
    if constexpr (o5) {
        __m128 t = _mm_mul_ps(s1, s1);
        const __m128 u = _mm_mul_ps(s2, s2);
        t = _mm_add_ps(t, u);
        t = _mm_sqrt_ps(t);
        t = _mm_mul_ps(t, _mm_rcp_ps(s0));
        t = _mm_andnot_ps(_mm_cmpeq_ps(s0, _mm_setzero_ps()), t);
        polarization_store4<sse41>(a.out5 + at, _mm_mul_ps(t, k.max_out), k.max_out);
    }
}

// Every block of the row pair (r, r + 1): columns 0 to 4 * blocks - 1 of both
// rows, reading the rows r, r + 1 and r + 2. One copy per output set serves
// every parity of the image size.
template <bool no_rescale, bool o0, bool o1, bool o2, bool o3, bool o4, bool o5, bool sse41>
__attribute__((noinline)) void polarization_row_pair_blocks(const Polarization_block_constants& k,
                                                            const Polarization_computation_arguments& args,
                                                            size_t r, size_t blocks) {
    const size_t cols = args.cols;
    const uint16_t* row0 = args.input + r * cols;
    const uint16_t* row1 = row0 + cols;
    const uint16_t* row2 = row1 + cols;
    for (size_t b = 0; b < blocks; ++b) {
        const size_t c = 4 * b;
        __m128 a0, b0, a1, b1, a2, b2;
        polarization_gather<sse41>(row0 + c, a0, b0);
        polarization_gather<sse41>(row1 + c, a1, b1);
        polarization_gather<sse41>(row2 + c, a2, b2);
        polarization_block_row<no_rescale, o0, o1, o2, o3, o4, o5, sse41>(k, 0, r, c, a0, b0, a1, b1, args);
        polarization_block_row<no_rescale, o0, o1, o2, o3, o4, o5, sse41>(k, 1, r + 1, c, a1, b1, a2, b2, args);
    }
}

// The per-call constants of the blocks. Lanes 0 and 2 of a row take the
// matrix of the even column, lanes 1 and 3 that of the odd column.
inline void polarization_block_constants(Polarization_block_constants& k, const Polarization_computation_arguments& args,
                                         const Calibration_matrices& matrices) {
    for (int parity = 0; parity < 2; ++parity) {
        const Calibration_matrix& even = matrices[2 * parity];
        const Calibration_matrix& odd = matrices[2 * parity + 1];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 4; ++j) {
                const float e = even[4 * i + j];
                const float o = odd[4 * i + j];
                k.coefficient[parity][i][j] = _mm_setr_ps(e, o, e, o);
            }
        }
    }
    k.half = _mm_set1_ps(0.5f);
    k.max_out = _mm_set1_ps(args.max_out);
    k.rcp_max_in = _mm_rcp_ps(_mm_set1_ps(args.max_in));
    k.azimuth_scale = _mm_set1_ps(args.max_out / 180.0f);
}

// Every row pair above the last one or two rows; returns the first row left
// to generate_last_row_and_column.
template <bool no_rescale, bool o0, bool o1, bool o2, bool o3, bool o4, bool o5, bool cols_even, bool sse41>
__attribute__((noinline)) size_t polarization_row_pairs(const Polarization_computation_arguments& args,
                                                        const Calibration_matrices& matrices,
                                                        Image_buffer_overlays& views) {
    const size_t rows = args.rows;
    const size_t cols = args.cols;
    // The last block ends at least four columns before the row's end, so its
    // eight-sample reads stay inside the row.
    const size_t blocks = cols >= 4 ? cols / 4 - 1 : 0;
    Polarization_block_constants k;
    polarization_block_constants(k, args, matrices);

#define QV_PIXEL(r, c, entry, prev_col)                                                                       \
    generate_polarization_output_data_for_single_quartet<no_rescale, o0, o1, o2, o3, o4, o5, prev_col, false>( \
        r, c, matrices[entry], args, views)

    size_t r = 0;
    for (; r + 2 < rows; r += 2) {
        polarization_row_pair_blocks<no_rescale, o0, o1, o2, o3, o4, o5, sse41>(k, args, r, blocks);
        size_t c = 4 * blocks;
        for (; c + 2 < cols; c += 2) {
            QV_PIXEL(r, c, 0, false);
            QV_PIXEL(r, c + 1, 1, false);
            QV_PIXEL(r + 1, c, 2, false);
            QV_PIXEL(r + 1, c + 1, 3, false);
        }
        if constexpr (cols_even) {
            generate_last_column<no_rescale, o0, o1, o2, o3, o4, o5>(args, matrices, views, r, c);
        } else {
            QV_PIXEL(r, c, 0, true);
            QV_PIXEL(r + 1, c, 2, true);
        }
    }
#undef QV_PIXEL
    return r;
}

}  // namespace

template <class Indices, bool no_rescale, bool o0, bool o1, bool o2, bool o3, bool o4, bool o5, bool rows_even,
          bool cols_even, bool sse41>
void generate_polarization_output_data_impl(const Polarization_computation_arguments& args,
                                            const Calibration_matrices& matrices) {
    static_assert(Indices::size == 16, "one index list of 16 slots per phase");
    Image_buffer_overlays views(args);
    const size_t r =
        polarization_row_pairs<no_rescale, o0, o1, o2, o3, o4, o5, cols_even, sse41>(args, matrices, views);
    generate_last_row_and_column<no_rescale, o0, o1, o2, o3, o4, o5, rows_even, cols_even>(args, matrices, views, r);
}
