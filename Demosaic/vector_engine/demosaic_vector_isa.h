// The vector width of one demosaic plug-in build, chosen by the instruction
// set its kernel files are compiled for: 16 lanes of 16 bits with AVX2, 8
// with SSE4.1. Include only from kernel files (compiled with -mavx2 -mfma or
// -msse4.1); everything here is force-inlined into those files.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "demosaic_primitives.h"

#if defined(__AVX2__)

struct Vector_isa {
    using vector = __m256i;
    static constexpr std::size_t lanes = 16;

    static QV_DEMOSAIC_INLINE vector load(const unsigned short* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    // (a + b + 1) >> 1 per lane, summed in 17 bits.
    static QV_DEMOSAIC_INLINE vector average(vector a, vector b) { return _mm256_avg_epu16(a, b); }
    // Word k of each 128-bit half from b where bit k of mask is set.
    template <int mask>
    static QV_DEMOSAIC_INLINE vector blend(vector a, vector b) {
        return _mm256_blend_epi16(a, b, mask);
    }
    static QV_DEMOSAIC_INLINE void store_aligned(unsigned short* p, vector v) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
    }
    static QV_DEMOSAIC_INLINE void store_unaligned(unsigned short* p, vector v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
};

#elif defined(__SSE4_1__)

struct Vector_isa {
    using vector = __m128i;
    static constexpr std::size_t lanes = 8;

    static QV_DEMOSAIC_INLINE vector load(const unsigned short* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static QV_DEMOSAIC_INLINE vector average(vector a, vector b) { return _mm_avg_epu16(a, b); }
    template <int mask>
    static QV_DEMOSAIC_INLINE vector blend(vector a, vector b) {
        return _mm_blend_epi16(a, b, mask);
    }
    static QV_DEMOSAIC_INLINE void store_aligned(unsigned short* p, vector v) {
        _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
    }
    static QV_DEMOSAIC_INLINE void store_unaligned(unsigned short* p, vector v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }
};

#else
#error "demosaic vector kernels are compiled with -msse4.1 or -mavx2 -mfma"
#endif
