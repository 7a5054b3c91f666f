// 12-bit packed pixels as the camera streams them: every three little-endian
// 16-bit words a, b, c carry four pixels. The kernels below unpack whole
// groups; the acquisition object keeps the words of an incomplete group
// between chunks.
#pragma once

#include <cstddef>

// Writes the four pixels of one group to out[index] ... out[index + 3].
void unpack_12_bit_data(unsigned short* out, int index, unsigned short a, unsigned short b, unsigned short c);

// Unpacks `groups` groups: reads exactly 6 * groups bytes at `in` and writes
// exactly 8 * groups bytes (host-order 16-bit pixels) at `out`. Neither
// pointer needs any alignment; the ranges must not overlap.
using Unpack_12_bit_kernel = void (*)(const unsigned char* in, std::size_t groups, unsigned char* out);

// The plain loop: the reference every vector kernel must match bit for bit.
void unpack_12_bit_scalar(const unsigned char* in, std::size_t groups, unsigned char* out);
// Vector kernels; each is compiled for its own instruction set and may only
// be called when `unpack_12_bit_path_supported` says so.
void unpack_12_bit_sse41(const unsigned char* in, std::size_t groups, unsigned char* out);
void unpack_12_bit_avx2(const unsigned char* in, std::size_t groups, unsigned char* out);

struct Unpack_12_bit_path {
    const char* name;             // "avx2", "sse4.1", "scalar"
    Unpack_12_bit_kernel kernel;
};

// Every path, best first; the last one (scalar) runs everywhere.
const Unpack_12_bit_path* unpack_12_bit_paths(std::size_t* count);
bool unpack_12_bit_path_supported(const Unpack_12_bit_path& path);
// The first supported path of the table, chosen once per process.
const Unpack_12_bit_path& unpack_12_bit_selected_path();
