// 128-bit helpers of the color plug-ins' kernels: splitting interleaved
// 16-bit samples into channels, interleaving channels for the output, the
// per-channel pixel arithmetic on 4 lanes, and the 8-lane table reads.
//
// Included only by kernel units (compiled with -msse4.1, or with -mavx2 -mfma
// in the AVX2 plug-in, where they are VEX-encoded). Everything is in an
// anonymous namespace and forced inline, so no copy of it compiled for a
// vector instruction set can be picked by the linker for baseline code.
//
// "c0, c1, c2" are channels in memory order of an interleaved layout:
// blue, green, red for QV_COLOR_FORMAT_BGR_INTERLEAVED, red, green, blue for
// QV_COLOR_FORMAT_RGB_INTERLEAVED.
#pragma once

#include <smmintrin.h>
#include <tmmintrin.h>

#include <cstdint>

namespace {

#define QV_KERNEL_INLINE [[gnu::always_inline]] inline

// A byte-shuffle mask (plain array: no library call runs in a kernel, so no
// library code is instantiated for the kernel's instruction set).
struct Mask16 {
    alignas(16) int8_t b[16];
};
struct Order8 {
    int k[8];
};

// Lane orders that gather one channel out of three blended 8 x 16-bit
// vectors: for channel c, after taking lanes {c, c+3, c+6} of the first
// vector, the next lanes of the second and the rest of the third, output
// lane k comes from blended lane order[k]. The lane sets of the three source
// vectors are disjoint, so two blends and one byte shuffle split a channel.
constexpr Order8 SPLIT_ORDER_0 = {{0, 3, 6, 1, 4, 7, 2, 5}};
constexpr Order8 SPLIT_ORDER_1 = {{1, 4, 7, 2, 5, 0, 3, 6}};
constexpr Order8 SPLIT_ORDER_2 = {{2, 5, 0, 3, 6, 1, 4, 7}};

// Lanes {0,3,6}, {1,4,7}, {2,5} as 16-bit blend masks.
constexpr int LANES_036 = 0x49;
constexpr int LANES_147 = 0x92;
constexpr int LANES_25 = 0x24;

// Byte shuffle that puts 16-bit lane order[k] at lane k.
constexpr Mask16 word_gather_mask(const Order8& order) {
    Mask16 mask{};
    for (int k = 0; k < 8; ++k) {
        mask.b[2 * k] = static_cast<int8_t>(2 * order.k[k]);
        mask.b[2 * k + 1] = static_cast<int8_t>(2 * order.k[k] + 1);
    }
    return mask;
}

// Byte shuffle that puts 16-bit lane k at lane order[k] (the inverse).
constexpr Mask16 word_scatter_mask(const Order8& order) {
    Mask16 mask{};
    for (int k = 0; k < 8; ++k) {
        mask.b[2 * order.k[k]] = static_cast<int8_t>(2 * k);
        mask.b[2 * order.k[k] + 1] = static_cast<int8_t>(2 * k + 1);
    }
    return mask;
}

// Byte shuffle for 8-bit interleaved output: byte b of the 16 output bytes
// starting at byte `offset` of a 3-channel run takes channel C's value of
// pixel (offset + b) / 3, or zero when that byte belongs to another channel.
template <int C, int OFFSET>
constexpr Mask16 byte_interleave_mask() {
    Mask16 mask{};
    for (int b = 0; b < 16; ++b) {
        const int position = OFFSET + b;
        mask.b[b] = position % 3 == C ? static_cast<int8_t>(position / 3) : static_cast<int8_t>(-128);
    }
    return mask;
}

QV_KERNEL_INLINE __m128i load_mask(const Mask16& mask) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(mask.b));
}

constexpr Mask16 SPLIT_MASK_0 = word_gather_mask(SPLIT_ORDER_0);
constexpr Mask16 SPLIT_MASK_1 = word_gather_mask(SPLIT_ORDER_1);
constexpr Mask16 SPLIT_MASK_2 = word_gather_mask(SPLIT_ORDER_2);
constexpr Mask16 MERGE_MASK_0 = word_scatter_mask(SPLIT_ORDER_0);
constexpr Mask16 MERGE_MASK_1 = word_scatter_mask(SPLIT_ORDER_1);
constexpr Mask16 MERGE_MASK_2 = word_scatter_mask(SPLIT_ORDER_2);

struct Channels_128 {
    __m128i c0, c1, c2;
};

// 24 interleaved samples (v0 = samples 0-7, v1 = 8-15, v2 = 16-23) into
// three channels of 8 samples.
QV_KERNEL_INLINE Channels_128 split_words_128(__m128i v0, __m128i v1, __m128i v2) {
    const __m128i t0 = _mm_blend_epi16(_mm_blend_epi16(v0, v1, LANES_147), v2, LANES_25);
    const __m128i t1 = _mm_blend_epi16(_mm_blend_epi16(v0, v1, LANES_25), v2, LANES_036);
    const __m128i t2 = _mm_blend_epi16(_mm_blend_epi16(v0, v1, LANES_036), v2, LANES_147);
    return {_mm_shuffle_epi8(t0, load_mask(SPLIT_MASK_0)), _mm_shuffle_epi8(t1, load_mask(SPLIT_MASK_1)),
            _mm_shuffle_epi8(t2, load_mask(SPLIT_MASK_2))};
}

// Three channels of 8 16-bit values into 24 interleaved values at out.
QV_KERNEL_INLINE void store_words_3_128(uint16_t* out, const Channels_128& c) {
    const __m128i p0 = _mm_shuffle_epi8(c.c0, load_mask(MERGE_MASK_0));
    const __m128i p1 = _mm_shuffle_epi8(c.c1, load_mask(MERGE_MASK_1));
    const __m128i p2 = _mm_shuffle_epi8(c.c2, load_mask(MERGE_MASK_2));
    const __m128i o0 = _mm_blend_epi16(_mm_blend_epi16(p0, p1, LANES_147), p2, LANES_25);
    const __m128i o1 = _mm_blend_epi16(_mm_blend_epi16(p0, p1, LANES_25), p2, LANES_036);
    const __m128i o2 = _mm_blend_epi16(_mm_blend_epi16(p0, p1, LANES_036), p2, LANES_147);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), o0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), o1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), o2);
}

// Three channels of 8 16-bit values and a zero fourth into 32 values at out.
QV_KERNEL_INLINE void store_words_4_128(uint16_t* out, const Channels_128& c) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo01 = _mm_unpacklo_epi16(c.c0, c.c1);
    const __m128i hi01 = _mm_unpackhi_epi16(c.c0, c.c1);
    const __m128i lo2z = _mm_unpacklo_epi16(c.c2, zero);
    const __m128i hi2z = _mm_unpackhi_epi16(c.c2, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(lo01, lo2z));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi32(lo01, lo2z));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpacklo_epi32(hi01, hi2z));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm_unpackhi_epi32(hi01, hi2z));
}

// 16 interleaved output bytes starting at byte OFFSET of a 3-channel run,
// from channels holding one byte per pixel (pixel k at byte k).
template <int OFFSET>
QV_KERNEL_INLINE __m128i interleave_bytes_3_128(const Channels_128& c) {
    static constexpr Mask16 m0 = byte_interleave_mask<0, OFFSET>();
    static constexpr Mask16 m1 = byte_interleave_mask<1, OFFSET>();
    static constexpr Mask16 m2 = byte_interleave_mask<2, OFFSET>();
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(c.c0, load_mask(m0)), _mm_shuffle_epi8(c.c1, load_mask(m1))),
                        _mm_shuffle_epi8(c.c2, load_mask(m2)));
}

// Channels of 8 bytes (pixels 0-7 in the low bytes) and a zero fourth into 32
// bytes at out.
QV_KERNEL_INLINE void store_bytes_4_128(uint8_t* out, const Channels_128& c) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i p01 = _mm_unpacklo_epi8(c.c0, c.c1);
    const __m128i p2z = _mm_unpacklo_epi8(c.c2, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(p01, p2z));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(p01, p2z));
}

// Table lookup of 4 lanes: 4 single 32-bit reads inserted into the lanes.
// Lane values are table indices (0 to 65535 here).
QV_KERNEL_INLINE __m128i lookup_4(const int32_t* table, __m128i v) {
    __m128i r = _mm_cvtsi32_si128(table[static_cast<uint32_t>(_mm_cvtsi128_si32(v))]);
    r = _mm_insert_epi32(r, table[static_cast<uint32_t>(_mm_extract_epi32(v, 1))], 1);
    r = _mm_insert_epi32(r, table[static_cast<uint32_t>(_mm_extract_epi32(v, 2))], 2);
    r = _mm_insert_epi32(r, table[static_cast<uint32_t>(_mm_extract_epi32(v, 3))], 3);
    return r;
}

}  // namespace
