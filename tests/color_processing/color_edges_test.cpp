// The color transforms at the edges of their contract: forced vector modes on
// processors that lack the instructions, outputs that overlap the input by
// part, and tables whose lookup-table library was terminated under the color
// library. A refused call writes nothing.
#include <quorvane_jvk_LUT.h>
#include <quorvane_jvk_color_processing.h>

#include <color_plugin_choice.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

// ---- forced modes ----

// The synthetic registers of the demosaic path tests.
const uint32_t SSE = 1u << 25, SSE2 = 1u << 26;                       // leaf 1 EDX
const uint32_t FMA = 1u << 12, SSE41 = 1u << 19, OSXSAVE = 1u << 27;  // leaf 1 ECX
const uint32_t AVX2 = 1u << 5;                                        // leaf 7 EBX

TEST(ColorForcedMode, NeverRunsInstructionsTheProcessorLacks) {
    const Cpuid_registers everything{7, FMA | SSE41 | OSXSAVE, SSE | SSE2, AVX2, 0x7};
    const Cpuid_registers no_avx_state{7, FMA | SSE41 | OSXSAVE, SSE | SSE2, AVX2, 0x3};
    const Cpuid_registers no_osxsave{7, FMA | SSE41, SSE | SSE2, AVX2, 0x7};
    const Cpuid_registers sse_only{7, SSE41, SSE | SSE2, 0, 0};
    const Cpuid_registers no_sse41{7, OSXSAVE, SSE | SSE2, 0, 0x7};
    const Cpuid_registers avx2_without_fma{7, SSE41 | OSXSAVE, SSE | SSE2, AVX2, 0x7};
    const Cpuid_registers nothing{0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        Cpuid_registers registers;
        int mode;
        bool avx2_usable, sse_usable;
        int plugin;
    };
    const Case cases[] = {
        {"mode 2, everything", everything, 2, true, true, 2},
        {"mode 1, everything", everything, 1, true, true, 1},
        {"mode 0, everything", everything, 0, true, true, 0},
        {"mode 7 counts as 1 or more", everything, 7, true, true, 1},
        {"mode -1", everything, -1, true, true, 0},
        {"mode 2, AVX2 plug-in unusable", everything, 2, false, true, 1},
        {"mode 2, OS does not save the AVX state", no_avx_state, 2, true, true, 1},
        {"mode 2, no OSXSAVE", no_osxsave, 2, true, true, 1},
        {"mode 2, AVX2 without FMA", avx2_without_fma, 2, true, true, 1},
        {"mode 2 on an SSE4.1 processor", sse_only, 2, true, true, 1},
        {"mode 2 on an SSE4.1 processor, SSE plug-in unusable", sse_only, 2, true, false, 0},
        {"mode 2 without SSE4.1", no_sse41, 2, true, true, 0},
        {"mode 1 without SSE4.1", no_sse41, 1, true, true, 0},
        {"mode 1 without leaf 1", nothing, 1, true, true, 0},
        {"mode 2 without leaf 1", nothing, 2, true, true, 0},
    };
    for (const Case& c : cases) {
        const Cpu_features features = decode_cpu_features(c.registers);
        const int plugin = choose_color_plugin(c.mode, features, c.avx2_usable, c.sse_usable);
        EXPECT_EQ(plugin, c.plugin) << c.what;
        // The automatic mode of this processor reaches the same plug-in as
        // the strongest forced mode.
        if (c.mode == 2) {
            EXPECT_EQ(plugin, choose_color_plugin(cpu_vector_mode(features), features, c.avx2_usable, c.sse_usable))
                << c.what;
        }
    }
}

// ---- overlap ----

class ColorEdges : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(qv_color_processing_module_initialize(), 0); }
    static void TearDownTestSuite() { qv_color_processing_module_terminate(); }
};

enum class Kind { T48, T64, T32, T24 };

// Runs one transform on raw addresses of an arena, identity matrix, no
// tables, full clamp range for the output width.
int run(void* p, Kind kind, const uint16_t* input, void* output, int n) {
    const auto f = QV_COLOR_FORMAT_BGR_INTERLEAVED;
    switch (kind) {
        case Kind::T48:
            return qv_color_transform_48_to_48(p, input, f, 0, 65535, 0, 65535, 0, 65535, 0, 0, 0,
                                               static_cast<uint16_t*>(output), f, n);
        case Kind::T64:
            return qv_color_transform_48_to_64(p, input, f, 0, 65535, 0, 65535, 0, 65535, 0, 0, 0,
                                               static_cast<uint16_t*>(output), f, n);
        case Kind::T32:
            return qv_color_transform_48_to_32(p, input, f, 0, 255, 0, 255, 0, 255, 0, 0, 0,
                                               static_cast<uint8_t*>(output), f, n);
        case Kind::T24:
            return qv_color_transform_48_to_24(p, input, f, 0, 255, 0, 255, 0, 255, 0, 0, 0,
                                               static_cast<uint8_t*>(output), f, n);
    }
    return -1;
}

TEST_F(ColorEdges, AnyOverlapOfInputAndOutputIsRefusedAndWritesNothing) {
    const int n = 40;
    const std::ptrdiff_t in_bytes = 3 * n * 2;
    struct Case {
        const char* what;
        Kind kind;
        std::ptrdiff_t output_offset_bytes;  // from the input's first byte
        int expected;
    };
    const Case cases[] = {
        {"48->48 at input + 3 values", Kind::T48, 6, 5},
        {"48->48 at input - 3 values", Kind::T48, -6, 5},
        {"48->48 at input + 1 byte", Kind::T48, 1, 5},
        {"48->48 ending on the input's first value", Kind::T48, -in_bytes + 2, 5},
        {"48->24 starting inside the input", Kind::T24, in_bytes - 10, 5},
        {"48->24 ending inside the input", Kind::T24, -3 * n + 1, 5},
        {"48->24 inside the input", Kind::T24, 40, 5},
        {"48->32 over the input's last byte", Kind::T32, in_bytes - 1, 5},
        {"48->64 at input - 3n values", Kind::T64, -6 * n, 5},
        {"48->64 over the whole input", Kind::T64, -4, 5},
        {"48->48 right after the input", Kind::T48, in_bytes, 0},
        {"48->48 ending right before the input", Kind::T48, -in_bytes, 0},
        {"48->64 ending right before the input", Kind::T64, -8 * n, 0},
        {"48->24 right after the input", Kind::T24, in_bytes, 0},
        {"48->24 ending right before the input", Kind::T24, -3 * n, 0},
    };
    for (int mode : {0, 1, 2}) {
        void* p = qv_color_create_color_processor_test(8, 8, mode);
        ASSERT_NE(p, nullptr);
        for (const Case& c : cases) {
            // The input in the middle of an arena of sentinels, 2-aligned.
            std::vector<uint16_t> arena(12 * n + 64, 0xABCD);
            unsigned char* base = reinterpret_cast<unsigned char*>(arena.data()) + 2 * (4 * n + 16);
            uint16_t* input = reinterpret_cast<uint16_t*>(base);
            for (int i = 0; i < 3 * n; ++i) {
                input[i] = uint16_t(i % 200);
            }
            const std::vector<uint16_t> before = arena;
            const std::vector<uint16_t> original_input(input, input + 3 * n);
            const int code = run(p, c.kind, input, base + c.output_offset_bytes, n);
            EXPECT_EQ(code, c.expected) << c.what << ", mode " << mode;
            if (c.expected != 0) {
                EXPECT_TRUE(arena == before) << c.what << ", mode " << mode << ": a refused call wrote";
            } else {
                EXPECT_TRUE(std::equal(input, input + 3 * n, original_input.begin()))
                    << c.what << ", mode " << mode << ": a disjoint output must leave the input alone";
            }
        }
        EXPECT_EQ(qv_color_destroy_color_processor(p), 0);
    }
}

TEST_F(ColorEdges, IdenticalBuffersAreRefusedAlsoWithoutPixels) {
    void* p = qv_color_create_color_processor_test(8, 8, 0);
    ASSERT_NE(p, nullptr);
    uint16_t buffer[12] = {};
    EXPECT_EQ(run(p, Kind::T48, buffer, buffer, 0), 5);
    EXPECT_EQ(run(p, Kind::T48, buffer, buffer + 1, 0), 0) << "no pixel, no range to share";
    EXPECT_EQ(qv_color_destroy_color_processor(p), 0);
}

// ---- the lookup-table library terminated under the color library ----

TEST_F(ColorEdges, EnabledTableWithoutDataIsRefusedAndDestroyStillFrees) {
    struct Case {
        const char* what;
        bool input_tables;
        Kind kind;
    };
    const Case cases[] = {
        {"48->24 with output tables", false, Kind::T24},
        {"48->48 with input tables", true, Kind::T48},
    };
    for (const Case& c : cases) {
        void* p = qv_color_create_color_processor_test(8, 8, 0);
        ASSERT_NE(p, nullptr);
        if (c.input_tables) {
            ASSERT_EQ(qv_color_enable_input_LUTs(p, 1, 1, 1), 0);
        } else {
            ASSERT_EQ(qv_color_enable_output_LUTs(p, 1, 1, 1), 0);
        }
        const int n = 16;
        std::vector<uint16_t> input(3 * n, 7);
        std::vector<uint16_t> output(3 * n, 0x5A5A);

        // One terminate more than this program initialized: the only
        // initialization, the color library's, is undone.
        ASSERT_EQ(qv_LUT_module_terminate(), 0);
        ASSERT_EQ(qv_color_get_blue_output_LUT(p), nullptr) << c.what << ": the tables have no data now";
        EXPECT_EQ(run(p, c.kind, input.data(), output.data(), n), 1) << c.what;
        EXPECT_EQ(output, std::vector<uint16_t>(3 * n, 0x5A5A)) << c.what << ": a refused call wrote";
        // With the tables disabled nothing is read through them.
        ASSERT_EQ(qv_color_enable_input_LUTs(p, 0, 0, 0), 0);
        ASSERT_EQ(qv_color_enable_output_LUTs(p, 0, 0, 0), 0);
        EXPECT_EQ(run(p, Kind::T48, input.data(), output.data(), n), 0) << c.what;
        EXPECT_EQ(output, input);
        // Destroy frees the six tables although the library answers "not
        // initialized" (the leak check of the sanitizer build sees a leak).
        EXPECT_EQ(qv_color_destroy_color_processor(p), 0) << c.what;
        EXPECT_EQ(qv_destroy_LUT(nullptr), 1) << "the lookup-table library is left as the program left it";

        // Rebalance for the next case: the color library holds one initialization.
        ASSERT_EQ(qv_LUT_module_initialize(), 0);
        void* q = qv_color_create_color_processor_test(8, 8, 0);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(qv_color_destroy_color_processor(q), 0);
    }
}

}  // namespace
