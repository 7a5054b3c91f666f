// Baseline code: the plain unpack loop, the processor check and the choice of
// kernel. Nothing here may use instructions beyond x86-64.
#include "unpack_12_bit.h"

#include <cpuid.h>
#include <cstdint>
#include <cstring>

namespace {

// Unpacks one group of three words into four pixels, lowest bits first. With a = 0x2ABC, b =
// 0x7845 and c = 0x9ABD, p[0] takes the low 12 bits of a (0xABC), p[1] joins the top nibble of a
// to the low byte of b (0x452), p[2] joins the high byte of b to the low nibble of c (0xD78), and
// p[3] is the rest of c (0x9AB).
inline void unpack_group(unsigned short a, unsigned short b, unsigned short c, unsigned short p[4]) {
    p[0] = static_cast<unsigned short>(a & 0x0FFF);
    p[1] = static_cast<unsigned short>((a >> 12) | ((b << 4) & 0x0FF0));
    p[2] = static_cast<unsigned short>((b >> 8) | ((c << 8) & 0x0F00));
    p[3] = static_cast<unsigned short>(c >> 4);
}

// Built byte by byte, so the input needs no alignment and the result does not depend on the host's
// byte order.
inline unsigned short le_word(const unsigned char* p) {
    return static_cast<unsigned short>(p[0] | (p[1] << 8));
}

struct Cpu_features {
    bool sse41 = false;
    bool ssse3 = false;
    bool avx2 = false;
};

// AVX2 also needs the operating system to save the YMM state (OSXSAVE and
// XCR0 bits 1 and 2), and leaf 7 only exists when the highest leaf allows it.
Cpu_features detect_cpu_features() {
    Cpu_features f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf < 1 || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return f;
    }
    f.ssse3 = (ecx & bit_SSSE3) != 0;
    f.sse41 = (ecx & bit_SSE4_1) != 0;
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    bool ymm_enabled = false;
    // The OSXSAVE test must come first: xgetbv raises an invalid-opcode fault when the operating
    // system has not enabled it.
    if (osxsave && avx) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        ymm_enabled = (lo & 0x6) == 0x6;
    }
    if (max_leaf >= 7 && ymm_enabled) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        f.avx2 = (ebx & bit_AVX2) != 0;
    }
    return f;
}

const Cpu_features& cpu_features() {
    static const Cpu_features features = detect_cpu_features();
    return features;
}

// The selection takes the first supported entry, so the order here is the order of preference, and
// scalar must stay last as the fallback.
const Unpack_12_bit_path paths[] = {
    {"avx2", unpack_12_bit_avx2},
    {"sse4.1", unpack_12_bit_sse41},
    {"scalar", unpack_12_bit_scalar},
};

}  // namespace

void unpack_12_bit_data(unsigned short* out, int index, unsigned short a, unsigned short b, unsigned short c) {
    unpack_group(a, b, c, out + index);
}

void unpack_12_bit_scalar(const unsigned char* in, std::size_t groups, unsigned char* out) {
    for (std::size_t g = 0; g < groups; ++g, in += 6, out += 8) {
        unsigned short p[4];
        unpack_group(le_word(in), le_word(in + 2), le_word(in + 4), p);
        // A copy rather than a cast to unsigned short*, because out may be unaligned.
        std::memcpy(out, p, sizeof p);
    }
}

const Unpack_12_bit_path* unpack_12_bit_paths(std::size_t* count) {
    if (count) {
        *count = sizeof paths / sizeof paths[0];
    }
    return paths;
}

// Recognizes a path by its kernel address, not its name. A kernel not tested here is reported as
// supported, which is right for scalar, but a new vector kernel needs its own test.
bool unpack_12_bit_path_supported(const Unpack_12_bit_path& path) {
    if (path.kernel == unpack_12_bit_avx2) {
        return cpu_features().avx2;
    }
    if (path.kernel == unpack_12_bit_sse41) {
        // Both flags are needed, since the kernel's byte shuffle is an SSSE3 instruction and its
        // blend an SSE4.1 one.
        return cpu_features().sse41 && cpu_features().ssse3;
    }
    return true;
}

const Unpack_12_bit_path& unpack_12_bit_selected_path() {
    static const Unpack_12_bit_path& selected = [] () -> const Unpack_12_bit_path& {
        for (const Unpack_12_bit_path& p : paths) {
            if (unpack_12_bit_path_supported(p)) {
                return p;
            }
        }
        return paths[sizeof paths / sizeof paths[0] - 1];
    }();
    return selected;
}
