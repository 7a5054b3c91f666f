/*
 * Splits detection into a raw register read and a decode that depends only on the values passed
 * in, so decoding also works on made-up registers; the vector mode is then picked from the decoded
 * flags.
 */
#include "cpu_features.h"

#include <cpuid.h>

namespace {

constexpr uint32_t bit(int n) { return uint32_t{1} << n; }

uint64_t read_xcr0() {
    uint32_t low = 0, high = 0;
    // Encoded by the assembler; no ISA flag needed on this file.
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (uint64_t{high} << 32) | low;
}

}  // namespace

Cpuid_registers read_cpuid_registers() {
    Cpuid_registers r;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0, eax, ebx, ecx, edx);
    r.max_leaf = eax;
    if (r.max_leaf >= 1) {
        __cpuid(1, eax, ebx, ecx, edx);
        r.leaf1_ecx = ecx;
        r.leaf1_edx = edx;
        // Without this bit XGETBV raises an invalid-opcode fault, so xcr0 stays 0 and the decoder
        // leaves AVX2 and FMA off.
        if (ecx & bit(27)) {  // OSXSAVE: XGETBV is enabled
            r.xcr0 = read_xcr0();
        }
    }
    if (r.max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        r.leaf7_ebx = ebx;
    }
    return r;
}

Cpu_features decode_cpu_features(const Cpuid_registers& r) {
    Cpu_features f;
    if (r.max_leaf >= 1) {
        f.sse = (r.leaf1_edx & bit(25)) != 0;
        f.sse2 = (r.leaf1_edx & bit(26)) != 0;
        f.sse4_1 = (r.leaf1_ecx & bit(19)) != 0;
    }
    // Both bits must be set: xcr0 0x7 masks to 0x6 and passes, 0x3 masks to 0x2 and fails.
    const bool os_saves_avx_state =
        r.max_leaf >= 1 && (r.leaf1_ecx & bit(27)) != 0 && (r.xcr0 & 0x6) == 0x6;
    if (os_saves_avx_state) {
        f.fma = (r.leaf1_ecx & bit(12)) != 0;
        f.avx2 = r.max_leaf >= 7 && (r.leaf7_ebx & bit(5)) != 0;
    }
    return f;
}

Cpu_features cpu_features() { return decode_cpu_features(read_cpuid_registers()); }

int cpu_vector_mode(const Cpu_features& features) {
    // Widest group first; AVX2 without FMA falls through to the SSE test.
    if (features.avx2_group()) {
        return 2;
    }
    if (features.sse_group()) {
        return 1;
    }
    return 0;
}
