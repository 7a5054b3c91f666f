// AVX2 unpack kernel; this file alone is compiled with -mavx2. One 32-byte
// load covers 24 bytes (four groups); a dword permute gives each 128-bit lane
// its 12 bytes, and the per-lane shuffle works as in the SSE4.1 kernel.
#include <immintrin.h>

#include "unpack_12_bit.h"

namespace {

inline __m256i unpack_16_pixels(__m256i v) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
    const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,
                                            0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
    const __m256i t = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(v, lanes), spread);
    const __m256i even = _mm256_and_si256(t, _mm256_set1_epi16(0x0FFF));
    const __m256i odd = _mm256_srli_epi16(t, 4);
    return _mm256_blend_epi16(even, odd, 0xAA);
}

inline __m256i load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline void store(unsigned char* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

}  // namespace

void unpack_12_bit_avx2(const unsigned char* in, std::size_t groups, unsigned char* out) {
    // Each step consumes 24 bytes but loads 32, so it runs only while 32
    // bytes remain; the rest goes to the plain loop.
    const std::size_t bytes = groups * 6;
    std::size_t done = 0;
    while (done + 80 <= bytes) {
        const __m256i a = load(in + done);
        const __m256i b = load(in + done + 24);
        const __m256i c = load(in + done + 48);
        store(out, unpack_16_pixels(a));
        store(out + 32, unpack_16_pixels(b));
        store(out + 64, unpack_16_pixels(c));
        done += 72;
        out += 96;
    }
    while (done + 32 <= bytes) {
        store(out, unpack_16_pixels(load(in + done)));
        done += 24;
        out += 32;
    }
    unpack_12_bit_scalar(in + done, (bytes - done) / 6, out);
}
