// Direct access to one block store of each plug-in build, compiled from the
// plug-ins' own store code into kernel files of this test (vector_store_probe.cpp,
// built once with -msse4.1 and once with -mavx2 -mfma). Call a probe only on a
// processor that runs its instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

// Lanes per block of each build.
constexpr std::size_t PROBE_SSE_LANES = 8;
constexpr std::size_t PROBE_AVX2_LANES = 16;

// Writes one block (blue, green, red: `lanes` values each) through the vector
// store of `format` (0 planar over an image of pixel_count pixels, 1 and 2
// interleaved) at pixel `pixel` of output, then fences. The store's alignment
// rules apply: output + 3 * pixel (interleaved) or output + pixel (planar, the
// blue plane) aligned to the block's vector size.
void probe_store_block_sse(int format, const uint16_t* blue, const uint16_t* green, const uint16_t* red,
                           uint16_t* output, std::size_t pixel_count, std::size_t pixel);
void probe_store_block_avx2(int format, const uint16_t* blue, const uint16_t* green, const uint16_t* red,
                            uint16_t* output, std::size_t pixel_count, std::size_t pixel);
