// SSE4.1 (with SSSE3 shuffles) unpack kernel; this file alone is compiled
// with -msse4.1. Every three bytes b0 b1 b2 give two pixels: the shuffle puts
// (b0, b1) and (b1, b2) into neighbouring 16-bit lanes, the even lane keeps
// its low 12 bits and the odd lane is shifted right by 4.
#include <smmintrin.h>

#include "unpack_12_bit.h"

namespace {

inline __m128i unpack_8_pixels(__m128i v) {
    const __m128i spread = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
    const __m128i t = _mm_shuffle_epi8(v, spread);
    const __m128i even = _mm_and_si128(t, _mm_set1_epi16(0x0FFF));
    const __m128i odd = _mm_srli_epi16(t, 4);
    return _mm_blend_epi16(even, odd, 0xAA);
}

}  // namespace

void unpack_12_bit_sse41(const unsigned char* in, std::size_t groups, unsigned char* out) {
    // Each step consumes 12 bytes (two groups) but loads 16, so it runs only
    // while 16 bytes remain; the rest goes to the plain loop.
    const std::size_t bytes = groups * 6;
    std::size_t done = 0;
    while (done + 28 <= bytes) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), unpack_8_pixels(a));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), unpack_8_pixels(b));
        done += 24;
        out += 32;
    }
    while (done + 16 <= bytes) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), unpack_8_pixels(a));
        done += 12;
        out += 16;
    }
    unpack_12_bit_scalar(in + done, (bytes - done) / 6, out);
}
