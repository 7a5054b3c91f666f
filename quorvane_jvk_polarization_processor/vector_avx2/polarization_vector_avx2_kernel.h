// Definition of the AVX2 plug-in's kernel: row pairs in 16-column blocks of
// two 8-lane halves with fused multiply-adds, then 2x2 scalar steps, the
// right edge and the last row or rows through the edge routines, all with
// the plug-in's fused dot products.
//
// Include only from the generated kernel translation units (built with
// -mavx2 -mfma). Every helper here has internal linkage, so no copy built
// with these instructions can be picked by the linker for baseline code.
#pragma once

#include <immintrin.h>

#include "polarization_pixel.h"
#include "polarization_vector_avx2_kernels.h"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "the AVX2 kernel files are built with -mavx2 -mfma"
#endif

namespace {

// Each row of the matrix times the quartet as the plug-in evaluates it: the
// product of the horizontal neighbour first, then the pixel, the vertical and
// the diagonal neighbour added, each product and its addition as one fused
// operation with a single rounding.
struct Fused_dot_product {
    static QV_POLARIZATION_INLINE float dot(const float* m, float q0, float q1, float q2, float q3) {
        float s = m[1] * q1;
        s = __builtin_fmaf(m[0], q0, s);
        s = __builtin_fmaf(m[2], q2, s);
        s = __builtin_fmaf(m[3], q3, s);
        return s;
    }
};

// The sets of vectors (data-model numbering) that the quartets of the four
// output vectors of a block use: row r low and high, row r+1 low and high.
constexpr int avx2_quartet_vectors[4][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {1, 3, 8, 9}, {5, 7, 10, 11}};

constexpr bool avx2_same_set(const int* a, const int* b, int n) {
    for (int i = 0; i < n; ++i) {
        bool found = false;
        for (int j = 0; j < n; ++j) found = found || a[i] == b[j];
        if (!found) return false;
    }
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (a[i] == a[j]) return false;
    return true;
}

// An index list names, for each output vector, the four vectors of its
// quartets in its S0 group, and those same four split into the S1 and S2
// differences.
template <class Indices>
constexpr bool avx2_index_list_consistent() {
    if (Indices::size != 32) return false;
    for (int g = 0; g < 4; ++g) {
        const int* group = Indices::values + 4 * g;
        const int stokes[4] = {Indices::values[16 + 2 * g], Indices::values[17 + 2 * g],
                               Indices::values[24 + 2 * g], Indices::values[25 + 2 * g]};
        if (!avx2_same_set(group, avx2_quartet_vectors[g], 4) || !avx2_same_set(stokes, group, 4)) return false;
    }
    return true;
}

struct Avx2_block_constants {
    __m256 coefficient[2][3][4];  // [row parity][matrix row][matrix column]; even lanes, odd lanes alternate
    __m256 max_out;
    __m256 rcp_max_in;
    __m256 azimuth_scale;  // max_out / 180
};

QV_POLARIZATION_INLINE __m256 avx2_select(__m256 mask, __m256 if_set, __m256 if_clear) {
    return _mm256_blendv_ps(if_clear, if_set, mask);
}

// (u * u) * c1 + c0, the square rounded, the rest fused.
QV_POLARIZATION_INLINE __m256 avx2_atan_polynomial(__m256 u) {
    return _mm256_fmadd_ps(_mm256_mul_ps(u, u), _mm256_set1_ps(polarization_atan_c1),
                           _mm256_set1_ps(polarization_atan_c0));
}

// The cases of polarization_atan2 per lane, every candidate computed and one
// chosen by masks, with the block's fused steps.
QV_POLARIZATION_INLINE __m256 avx2_atan2(__m256 y, __m256 x) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 pi = _mm256_set1_ps(polarization_pi);
    const __m256 half_pi = _mm256_set1_ps(polarization_half_pi);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));

    const __m256 z = _mm256_mul_ps(y, _mm256_rcp_ps(x));
    const __m256 y_ge_0 = _mm256_cmp_ps(y, zero, _CMP_GE_OQ);
    const __m256 k1 = _mm256_andnot_ps(_mm256_cmp_ps(x, zero, _CMP_GT_OQ),
                                       avx2_select(y_ge_0, pi, _mm256_sub_ps(zero, pi)));
    const __m256 a_small = _mm256_fmadd_ps(z, avx2_atan_polynomial(z), k1);

    const __m256 w = _mm256_rcp_ps(z);
    const __m256 h = avx2_select(_mm256_cmp_ps(y, zero, _CMP_GT_OQ), half_pi, _mm256_sub_ps(zero, half_pi));
    const __m256 a_large = _mm256_sub_ps(h, _mm256_mul_ps(w, avx2_atan_polynomial(w)));

    const __m256 a_axis = _mm256_andnot_ps(_mm256_cmp_ps(y, zero, _CMP_EQ_OQ), h);

    const __m256 small = _mm256_cmp_ps(_mm256_and_ps(x, abs_mask), _mm256_and_ps(y, abs_mask), _CMP_GT_OQ);
    const __m256 a = avx2_select(small, a_small, a_large);
    return avx2_select(_mm256_cmp_ps(x, zero, _CMP_EQ_OQ), a_axis, a);
}

// Eight samples p[0..7] as floats (exact).
QV_POLARIZATION_INLINE __m256 avx2_load8(const uint16_t* p) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(w));
}

// Sixteen values of columns c..c+15, each already clamped to max_out (a NaN
// giving max_out), given as the halves c..c+7 and c+8..c+15: converted in
// the current rounding mode, the negative ones saturated to 0 by the
// packing, stored in column order with one 32-byte store.
QV_POLARIZATION_INLINE void avx2_store16(uint16_t* p, __m256 low, __m256 high) {
    // The packing works per 128-bit lane: low 0-3, high 0-3 | low 4-7, high 4-7.
    const __m256i packed = _mm256_packus_epi32(_mm256_cvtps_epi32(low), _mm256_cvtps_epi32(high));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute4x64_epi64(packed, 0xD8));
}

QV_POLARIZATION_INLINE __m256 avx2_dot(const __m256* k, const __m256 (&q)[4]) {
    __m256 s = _mm256_mul_ps(k[1], q[1]);
    s = _mm256_fmadd_ps(k[0], q[0], s);
    s = _mm256_fmadd_ps(k[2], q[2], s);
    s = _mm256_fmadd_ps(k[3], q[3], s);
    return s;
}

// The output rows of one image row, held in locals for the blocks of a row
// pair (stores through them cannot change them).
struct Avx2_row_outputs {
    float* out0;
    uint16_t *out1, *out2, *out3, *out4, *out5;
    Avx2_row_outputs(const Polarization_computation_arguments& a, size_t row) {
        const size_t at = row * a.cols;
        out0 = a.out0 ? a.out0 + 2 * at : nullptr;
        out1 = a.out1 ? a.out1 + at : nullptr;
        out2 = a.out2 ? a.out2 + at : nullptr;
        out3 = a.out3 ? a.out3 + at : nullptr;
        out4 = a.out4 ? a.out4 + at : nullptr;
        out5 = a.out5 ? a.out5 + at : nullptr;
    }
};

// S0, S1 and S2 of the eight pixels (row, c..c+7), one half of a block
// row; q is the lanes' quartet in position order.
struct Avx2_stokes {
    __m256 s0, s1, s2;
};

QV_POLARIZATION_INLINE Avx2_stokes avx2_stokes(const Avx2_block_constants& k, int parity, const __m256 (&q)[4]) {
    return {_mm256_mul_ps(_mm256_set1_ps(0.5f), avx2_dot(k.coefficient[parity][0], q)),
            avx2_dot(k.coefficient[parity][1], q), avx2_dot(k.coefficient[parity][2], q)};
}

// Output 0 of one half: the eight pairs (S1 / S0, S2 / S0) in column order.
QV_POLARIZATION_INLINE void avx2_store_pairs(float* p, const Avx2_stokes& s) {
    const __m256 n1 = _mm256_div_ps(s.s1, s.s0);
    const __m256 n2 = _mm256_div_ps(s.s2, s.s0);
    // Pairs of lanes 0, 1 | 4, 5 and 2, 3 | 6, 7: regroup by pixel.
    const __m256 lo = _mm256_unpacklo_ps(n1, n2);
    const __m256 hi = _mm256_unpackhi_ps(n1, n2);
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// Outputs 1 to 3 before conversion. min returns its second operand when
// either is NaN: a NaN gives max_out.
template <bool no_rescale>
QV_POLARIZATION_INLINE __m256 avx2_rescaled(const Avx2_block_constants& k, __m256 s) {
    if constexpr (no_rescale) {
        return _mm256_min_ps(s, k.max_out);
    } else {
        return _mm256_min_ps(_mm256_mul_ps(_mm256_mul_ps(s, k.max_out), k.rcp_max_in), k.max_out);
    }
}

// Output 4 before conversion.
QV_POLARIZATION_INLINE __m256 avx2_azimuth(const Avx2_block_constants& k, const Avx2_stokes& s) {
    __m256 t = _mm256_fmadd_ps(avx2_atan2(s.s2, s.s1), _mm256_set1_ps(polarization_degree_factor),
                               _mm256_set1_ps(90.0f));
    t = _mm256_mul_ps(t, k.azimuth_scale);
    return _mm256_max_ps(_mm256_min_ps(t, k.max_out), _mm256_setzero_ps());
}

// Output 5 before conversion.
QV_POLARIZATION_INLINE __m256 avx2_degree(const Avx2_block_constants& k, const Avx2_stokes& s) {
    __m256 t = _mm256_mul_ps(s.s1, s.s1);
    t = _mm256_fmadd_ps(s.s2, s.s2, t);
    t = _mm256_sqrt_ps(t);
    t = _mm256_mul_ps(_mm256_rcp_ps(s.s0), t);
    t = _mm256_andnot_ps(_mm256_cmp_ps(s.s0, _mm256_setzero_ps(), _CMP_EQ_OQ), t);
    return _mm256_min_ps(_mm256_mul_ps(t, k.max_out), k.max_out);
}

// One row of a block: the Stokes values of both halves, then each
// requested output over the 16 columns, the integer ones with one 32-byte
// store.
template <bool no_rescale, bool o0, bool o1, bool o2, bool o3, bool o4, bool o5>
QV_POLARIZATION_INLINE void avx2_block_row(const Avx2_block_constants& k, int parity, const Avx2_row_outputs& a,
                                           size_t c, const __m256 (&even)[2], const __m256 (&odd)[2],
                                           const __m256 (&even_next)[2], const __m256 (&odd_next)[2]) {
    const __m256 q_low[4] = {even[0], odd[0], even_next[0], odd_next[0]};
    const __m256 q_high[4] = {even[1], odd[1], even_next[1], odd_next[1]};
    const Avx2_stokes low = avx2_stokes(k, parity, q_low);
    const Avx2_stokes high = avx2_stokes(k, parity, q_high);
    if constexpr (o0) {
        avx2_store_pairs(a.out0 + 2 * c, low);
        avx2_store_pairs(a.out0 + 2 * (c + 8), high);
    }
    if constexpr (o1)
        avx2_store16(a.out1 + c, avx2_rescaled<no_rescale>(k, low.s0), avx2_rescaled<no_rescale>(k, high.s0));
    if constexpr (o2)
        avx2_store16(a.out2 + c, avx2_rescaled<no_rescale>(k, low.s1), avx2_rescaled<no_rescale>(k, high.s1));
    if constexpr (o3)
        avx2_store16(a.out3 + c, avx2_rescaled<no_rescale>(k, low.s2), avx2_rescaled<no_rescale>(k, high.s2));
    if constexpr (o4) avx2_store16(a.out4 + c, avx2_azimuth(k, low), avx2_azimuth(k, high));
    if constexpr (o5) avx2_store16(a.out5 + c, avx2_degree(k, low), avx2_degree(k, high));
}

// Samples of columns c+8h+j (position 0) and c+8h+j+1 (position 1) for both
// halves of one row: the members of the lanes' quartets in this row. For an
// even lane they are the even-column and odd-column samples, for an odd lane
// the reverse, which is what the quartet's position order asks for.
QV_POLARIZATION_INLINE void avx2_gather_row(const uint16_t* p, __m256 (&at)[2], __m256 (&next)[2]) {
    at[0] = avx2_load8(p);
    next[0] = avx2_load8(p + 1);
    at[1] = avx2_load8(p + 8);
    next[1] = avx2_load8(p + 9);
}

// Every block of the row pair (r, r + 1): columns 0 to 16 * blocks - 1 of
// both rows, reading the rows r, r + 1 and r + 2 up to column 16 * blocks.
// One copy per output set serves every phase and parity of the image size.
template <bool no_rescale, bool o0, bool o1, bool o2, bool o3, bool o4, bool o5>
__attribute__((noinline)) void avx2_row_pair_blocks(const Avx2_block_constants& k,
                                                    const Polarization_computation_arguments& args, size_t r,
                                                    size_t blocks) {
    const size_t cols = args.cols;
    const uint16_t* row0 = args.input + r * cols;
    const uint16_t* row1 = row0 + cols;
    const uint16_t* row2 = row1 + cols;
    const Avx2_row_outputs out_upper(args, r), out_lower(args, r + 1);
    for (size_t b = 0; b < blocks; ++b) {
        const size_t c = 16 * b;
        __m256 a0[2], b0[2], a1[2], b1[2], a2[2], b2[2];
        avx2_gather_row(row0 + c, a0, b0);
        avx2_gather_row(row1 + c, a1, b1);
        avx2_gather_row(row2 + c, a2, b2);
        avx2_block_row<no_rescale, o0, o1, o2, o3, o4, o5>(k, 0, out_upper, c, a0, b0, a1, b1);
        avx2_block_row<no_rescale, o0, o1, o2, o3, o4, o5>(k, 1, out_lower, c, a1, b1, a2, b2);
    }
}

// The per-call constants of the blocks: even lanes take the matrix of the
// even column, odd lanes that of the odd column.
inline void avx2_block_constants(Avx2_block_constants& k, const Polarization_computation_arguments& args,
                                 const Calibration_matrices& matrices) {
    for (int parity = 0; parity < 2; ++parity) {
        const Calibration_matrix& even = matrices[2 * parity];
        const Calibration_matrix& odd = matrices[2 * parity + 1];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 4; ++j) {
                const float e = even[4 * i + j];
                const float o = odd[4 * i + j];
                k.coefficient[parity][i][j] = _mm256_setr_ps(e, o, e, o, e, o, e, o);
            }
        }
    }
    k.max_out = _mm256_set1_ps(args.max_out);
    k.rcp_max_in = _mm256_rcp_ps(_mm256_set1_ps(args.max_in));
    k.azimuth_scale = _mm256_set1_ps(args.max_out / 180.0f);
}

// Every row pair above the last one or two rows; returns the first row left
// to generate_last_row_and_column.
template <bool no_rescale, bool o0, bool o1, bool o2, bool o3, bool o4, bool o5, bool cols_even>
__attribute__((noinline)) size_t avx2_row_pairs(const Polarization_computation_arguments& args,
                                                const Calibration_matrices& matrices, Image_buffer_overlays& views) {
    const size_t rows = args.rows;
    const size_t cols = args.cols;
    // The last block ends 16 to 31 columns before the row's end, so its
    // reads (up to column 16 * blocks) stay inside the row.
    const size_t blocks = cols >= 16 ? cols / 16 - 1 : 0;
    Avx2_block_constants k;
    avx2_block_constants(k, args, matrices);

#define QV_PIXEL(r, c, entry, prev_col)                                                                           \
    generate_polarization_output_data_for_single_quartet<no_rescale, o0, o1, o2, o3, o4, o5, prev_col, false,     \
                                                         Fused_dot_product>(r, c, matrices[entry], args, views)

    size_t r = 0;
    for (; r + 2 < rows; r += 2) {
        avx2_row_pair_blocks<no_rescale, o0, o1, o2, o3, o4, o5>(k, args, r, blocks);
        size_t c = 16 * blocks;
        for (; c + 2 < cols; c += 2) {
            QV_PIXEL(r, c, 0, false);
            QV_PIXEL(r, c + 1, 1, false);
            QV_PIXEL(r + 1, c, 2, false);
            QV_PIXEL(r + 1, c + 1, 3, false);
        }
        if constexpr (cols_even) {
            generate_last_column<no_rescale, o0, o1, o2, o3, o4, o5, Fused_dot_product>(args, matrices, views, r, c);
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
          bool cols_even>
int generate_polarization_output_data_vector_avx2(const Polarization_computation_arguments& args,
                                                  const Calibration_matrices& calib) {
    static_assert(avx2_index_list_consistent<Indices>(), "an index list of 32 slots naming each block's quartets");
    static_assert(o0 || o1 || o2 || o3 || o4 || o5, "no instance exists without an output");
    Image_buffer_overlays views(args);
    const size_t r = avx2_row_pairs<no_rescale, o0, o1, o2, o3, o4, o5, cols_even>(args, calib, views);
    generate_last_row_and_column<no_rescale, o0, o1, o2, o3, o4, o5, rows_even, cols_even, Fused_dot_product>(
        args, calib, views, r);
    return 0;
}
