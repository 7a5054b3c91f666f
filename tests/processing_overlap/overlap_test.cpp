// The demosaic and polarization transforms refuse an output that shares any
// byte with the input (not only the same address), and a refused call
// writes nothing. Disjoint neighbours, touching the input at either end, pass.
#include <quorvane_jvk_demosaic.h>
#include <quorvane_jvk_polarization_processor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Checks which output positions the two transforms accept around a fixed input. Each case takes a
// fresh Arena, snapshots it, runs one transform with the output at a chosen offset from the input,
// then compares memory with the snapshot. A refusal must leave the whole arena equal to it, an
// accepted call just the input. The module, and for polarization the processor handle, must exist
// before the loop and is released after it.
const int WIDTH = 8, HEIGHT = 4, PIXELS = WIDTH * HEIGHT;

// An arena of sentinels with the input in its middle.
struct Arena {
    // With 32 pixels the input fills values 256 to 287 of 512. The outputs tried reach from value
    // 128 to value 383, so even a wrongly accepted call stays inside the vector.
    static constexpr int INPUT_AT = 8 * PIXELS;
    std::vector<uint16_t> values = std::vector<uint16_t>(16 * PIXELS, 0xBEEF);
    Arena() {
        for (int i = 0; i < PIXELS; ++i) {
            input()[i] = uint16_t(100 + 7 * i);
        }
    }
    uint16_t* input() { return values.data() + INPUT_AT; }
};

// A demosaic output takes three 16-bit values per pixel, 96 here, which is why the offsets that
// end near the input start from -3 * PIXELS. Offset -95 covers values 161 to 256 and shares just
// the input's first value; offset -96 ends at 255 and shares none.
struct Placement {
    const char* what;
    int output_at;  // in 16-bit values from the input's first value
    bool overlaps;
};

TEST(DemosaicOverlap, AnySharedByteIsRefused) {
    ASSERT_EQ(qv_demosaic_module_initialize(), 0);
    const Placement placements[] = {
        {"at input + 1", 1, true},
        {"at input + last value", PIXELS - 1, true},
        {"ending on the input's first value", -3 * PIXELS + 1, true},
        {"around the input", -PIXELS, true},
        {"right after the input", PIXELS, false},
        {"ending right before the input", -3 * PIXELS, false},
    };
    for (const Placement& p : placements) {
        for (int format = 0; format < 3; ++format) {
            // Rebuilt for each format, so that what an accepted call wrote can't reach the next
            // comparison.
            Arena arena;
            const std::vector<uint16_t> before = arena.values;
            const int code = qv_demosaic_transform_16_to_48(WIDTH, HEIGHT, 0, 0, QV_COLOR_FILTER_ARRAY_PHASE_RED,
                                                            QV_COLOR_FORMAT(format), 0, 16, arena.input(),
                                                            arena.input() + p.output_at);
            EXPECT_EQ(code, p.overlaps ? 5 : 0) << p.what << ", format " << format;
            if (p.overlaps) {
                EXPECT_TRUE(arena.values == before) << p.what << ": a refused call wrote";
            } else {
                EXPECT_TRUE(std::equal(arena.input(), arena.input() + PIXELS, before.begin() + Arena::INPUT_AT))
                    << p.what << ": the input must stay as it was";
            }
        }
    }
    EXPECT_EQ(qv_demosaic_module_terminate(), 0);
}

TEST(PolarizationOverlap, AnySharedByteWithTheInputIsRefused) {
    ASSERT_EQ(qv_polarization_processor_module_initialize(), 0);
    void* handle = nullptr;
    ASSERT_EQ(qv_polarization_processor_create_polarization_processor(&handle), 0);
    struct Case {
        const char* what;
        // Output 0 needs four 16-bit values per pixel, 128 in all, the others one per pixel. Hence
        // -4 * PIXELS + 2 covers values 130 to 257, and the step of 2 keeps the floats on a 4-byte
        // boundary.
        int output;     // which output: 0 (two floats per pixel) to 5
        int output_at;  // in 16-bit values from the input's first value
        bool overlaps;
    };
    const Case cases[] = {
        {"intensity at input + 1", 1, 1, true},
        {"azimuth ending on the input's first value", 4, -PIXELS + 1, true},
        {"Stokes pairs around the input", 0, -2 * PIXELS, true},
        {"Stokes pairs ending on the input's first value", 0, -4 * PIXELS + 2, true},
        {"intensity right after the input", 1, PIXELS, false},
        {"degree ending right before the input", 5, -PIXELS, false},
        {"Stokes pairs ending right before the input", 0, -4 * PIXELS, false},
    };
    for (const Case& c : cases) {
        Arena arena;
        const std::vector<uint16_t> before = arena.values;
        // Outputs left null are not requested, so the one under test alone decides the result.
        void* outputs[6] = {};
        outputs[c.output] = arena.input() + c.output_at;
        const int code = qv_polarization_processor_transform(
            handle, 0, arena.input(), 0, 0, WIDTH, HEIGHT, 12, 65535, static_cast<float*>(outputs[0]),
            static_cast<uint16_t*>(outputs[1]), static_cast<uint16_t*>(outputs[2]), static_cast<uint16_t*>(outputs[3]),
            static_cast<uint16_t*>(outputs[4]), static_cast<uint16_t*>(outputs[5]));
        EXPECT_EQ(code, c.overlaps ? QV_POLARIZATION_ERROR_INPUT_IS_OUTPUT : 0) << c.what;
        if (c.overlaps) {
            EXPECT_TRUE(arena.values == before) << c.what << ": a refused call wrote";
        } else {
            EXPECT_TRUE(std::equal(arena.input(), arena.input() + PIXELS, before.begin() + Arena::INPUT_AT))
                << c.what << ": the input must stay as it was";
        }
    }
    EXPECT_EQ(qv_polarization_processor_destroy_polarization_processor(handle), 0);
    EXPECT_EQ(qv_polarization_processor_module_terminate(), 0);
}

}  // namespace
