// Processor feature identification for choosing a kernel path.
//
// Reads CPUID leaves 0, 1 and 7 (leaf 1 only when the highest standard leaf is
// at least 1, leaf 7 only when it is at least 7) and, when the OS uses XSAVE
// (leaf 1 ECX bit 27), XCR0 through XGETBV. AVX2 and FMA are trusted only
// when the OS has enabled the SSE and AVX register state (XCR0 bits 1 and 2):
// otherwise a 256-bit instruction faults even though the processor has it.
// Baseline x86-64 code only: it runs before any plug-in is chosen.
#pragma once

#include <cstdint>

struct Cpuid_registers {
    uint32_t max_leaf = 0;   // leaf 0 EAX
    uint32_t leaf1_ecx = 0;
    uint32_t leaf1_edx = 0;
    uint32_t leaf7_ebx = 0;  // subleaf 0
    uint64_t xcr0 = 0;       // 0 when XGETBV is not available
};

struct Cpu_features {
    bool sse = false;     // leaf 1 EDX bit 25
    bool sse2 = false;    // leaf 1 EDX bit 26
    bool sse4_1 = false;  // leaf 1 ECX bit 19
    bool fma = false;     // leaf 1 ECX bit 12, and the OS saves the AVX state
    bool avx2 = false;    // leaf 7 EBX bit 5, and the OS saves the AVX state

    // SSE, SSE2 and SSE4.1: what the SSE plug-ins need.
    bool sse_group() const { return sse && sse2 && sse4_1; }
    // AVX2 and FMA: what the AVX2 plug-ins need.
    bool avx2_group() const { return avx2 && fma; }
};

// This processor's registers (no caching; a few instructions).
Cpuid_registers read_cpuid_registers();

// The features the registers report, with the rules above.
Cpu_features decode_cpu_features(const Cpuid_registers& registers);

// decode_cpu_features(read_cpuid_registers()).
Cpu_features cpu_features();

// The vector mode of the color and demosaic libraries: 2 with the AVX2 group,
// else 1 with the SSE group, else 0.
int cpu_vector_mode(const Cpu_features& features);
