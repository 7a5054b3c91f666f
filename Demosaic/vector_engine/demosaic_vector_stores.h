// Vector stores: one block of L pixels (lane i = the block's first column
// + i), given as blue, green and red vectors, written in the layout of the
// output format. The engine's head rule aligns the first output buffer (the
// interleaved buffer or the blue plane) for every block; the green and red
// planes lie at any 2-byte-aligned address. Kernel files only.
#pragma once

#include <cstddef>

#include "demosaic_vector_isa.h"

namespace {

using Vector = Vector_isa::vector;

// Planar (format 0): index is the block's first pixel p.
struct Store_bgr_16_separate_vector_demosaic_data {
    unsigned short* blue;
    unsigned short* green;
    unsigned short* red;

    Store_bgr_16_separate_vector_demosaic_data(unsigned short* output, std::size_t pixel_count)
        : blue(output), green(output + pixel_count), red(output + 2 * pixel_count) {}

    QV_DEMOSAIC_INLINE void store_vector_data(std::size_t index, Vector b, Vector g, Vector r) const {
        Vector_isa::store_aligned(blue + index, b);
        Vector_isa::store_unaligned(green + index, g);
        Vector_isa::store_unaligned(red + index, r);
    }
};

#if defined(__AVX2__)

// Word orders inside each 128-bit half that start the interleave: word k of
// the result is word n of the argument (bytes 2n, 2n + 1).
#define QV_WORDS(a, b, c, d, e, f, g, h)                                                                               \
    2 * a, 2 * a + 1, 2 * b, 2 * b + 1, 2 * c, 2 * c + 1, 2 * d, 2 * d + 1, 2 * e, 2 * e + 1, 2 * f, 2 * f + 1, 2 * g, \
        2 * g + 1, 2 * h, 2 * h + 1
alignas(32) constexpr unsigned char INTERLEAVE_FIRST_MASK[32] = {QV_WORDS(0, 3, 6, 1, 4, 7, 2, 5),
                                                                 QV_WORDS(0, 3, 6, 1, 4, 7, 2, 5)};
alignas(32) constexpr unsigned char INTERLEAVE_SECOND_MASK[32] = {QV_WORDS(5, 0, 3, 6, 1, 4, 7, 2),
                                                                  QV_WORDS(5, 0, 3, 6, 1, 4, 7, 2)};
alignas(32) constexpr unsigned char INTERLEAVE_THIRD_MASK[32] = {QV_WORDS(2, 5, 0, 3, 6, 1, 4, 7),
                                                                 QV_WORDS(2, 5, 0, 3, 6, 1, 4, 7)};
#undef QV_WORDS

// Interleaved (formats 1 and 2): index is 3p; writes the 48 elements of the
// block's 16 records with three aligned non-temporal stores, so the frame
// does not evict the input from the caches. The interior export ends with a
// store fence, which orders these stores before anything the caller does
// next (a release store handing the frame to another thread included).
template <bool bgr>
struct Interleaved_vector {
    unsigned short* output;
    __m256i first_mask;
    __m256i second_mask;
    __m256i third_mask;

    explicit Interleaved_vector(unsigned short* output_)
        : output(output_),
          first_mask(_mm256_load_si256(reinterpret_cast<const __m256i*>(INTERLEAVE_FIRST_MASK))),
          second_mask(_mm256_load_si256(reinterpret_cast<const __m256i*>(INTERLEAVE_SECOND_MASK))),
          third_mask(_mm256_load_si256(reinterpret_cast<const __m256i*>(INTERLEAVE_THIRD_MASK))) {}

    QV_DEMOSAIC_INLINE void store_vector_data(std::size_t index, Vector b, Vector g, Vector r) const {
        const Vector first = bgr ? b : r;
        const Vector third = bgr ? r : b;
        // Within each half: F0 F3 F6 F1 F4 F7 F2 F5, S5 S0 S3 S6 S1 S4 S7 S2,
        // T2 T5 T0 T3 T6 T1 T4 T7.
        const Vector f1 = _mm256_shuffle_epi8(first, first_mask);
        const Vector s1 = _mm256_shuffle_epi8(g, second_mask);
        const Vector t1 = _mm256_shuffle_epi8(third, third_mask);
        // Bring in the words that belong to the other half's records.
        const Vector f2 = _mm256_blend_epi16(f1, _mm256_permute2x128_si256(f1, f1, 0x01), 0x92);
        const Vector s2 = _mm256_blend_epi16(s1, _mm256_permute2x128_si256(s1, s1, 0x01), 0x24);
        const Vector t2 = _mm256_blend_epi16(t1, _mm256_permute2x128_si256(t1, t1, 0x01), 0x49);
        const Vector fs = _mm256_blend_epi16(f2, s2, 0xAA);
        const Vector tf = _mm256_blend_epi16(t2, f2, 0xAA);
        const Vector st = _mm256_blend_epi16(s2, t2, 0xAA);
        const Vector out0 = _mm256_blend_epi32(_mm256_blend_epi32(fs, tf, 0x92), st, 0x24);
        const Vector out1 = _mm256_blend_epi32(_mm256_blend_epi32(st, fs, 0x92), tf, 0x24);
        const Vector out2 = _mm256_blend_epi32(_mm256_blend_epi32(tf, st, 0x92), fs, 0x24);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(output + index), out0);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(output + index + 16), out1);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(output + index + 32), out2);
    }
};

#else

// Interleaved (formats 1 and 2): index is 3p; writes the 24 elements of the
// block's 8 records with three aligned ordinary stores.
template <bool bgr>
struct Interleaved_vector {
    unsigned short* output;

    explicit Interleaved_vector(unsigned short* output_) : output(output_) {}

    QV_DEMOSAIC_INLINE void store_vector_data(std::size_t index, Vector b, Vector g, Vector r) const {
        Vector first = bgr ? b : r;
        Vector second = g;
        Vector third = bgr ? r : b;
        // F0 F3 F6 F1 F4 F7 F2 F5: words 0 3 2 1 of each half, then words 2
        // and 6 exchanged (through a copy with the halves swapped).
        first = _mm_shufflehi_epi16(_mm_shufflelo_epi16(first, _MM_SHUFFLE(1, 2, 3, 0)), _MM_SHUFFLE(1, 2, 3, 0));
        first = _mm_blend_epi16(first, _mm_shuffle_epi32(first, _MM_SHUFFLE(1, 0, 3, 2)), 0x44);
        // S5 S0 S3 S6 S1 S4 S7 S2: words 1 0 3 2, then 0/4 and 3/7 exchanged.
        second = _mm_shufflehi_epi16(_mm_shufflelo_epi16(second, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
        second = _mm_blend_epi16(second, _mm_shuffle_epi32(second, _MM_SHUFFLE(1, 0, 3, 2)), 0x99);
        // T2 T5 T0 T3 T6 T1 T4 T7: words 2 1 0 3, then 1/5 exchanged.
        third = _mm_shufflehi_epi16(_mm_shufflelo_epi16(third, _MM_SHUFFLE(3, 0, 1, 2)), _MM_SHUFFLE(3, 0, 1, 2));
        third = _mm_blend_epi16(third, _mm_shuffle_epi32(third, _MM_SHUFFLE(1, 0, 3, 2)), 0x22);
        // Words 0, 3, 6 / 1, 4, 7 / 2, 5 of each output from one input each.
        const Vector out0 = _mm_blend_epi16(_mm_blend_epi16(first, second, 0x92), third, 0x24);
        const Vector out1 = _mm_blend_epi16(_mm_blend_epi16(third, first, 0x92), second, 0x24);
        const Vector out2 = _mm_blend_epi16(_mm_blend_epi16(second, third, 0x92), first, 0x24);
        Vector_isa::store_aligned(output + index, out0);
        Vector_isa::store_aligned(output + index + 8, out1);
        Vector_isa::store_aligned(output + index + 16, out2);
    }
};

#endif

}  // namespace
