// The scalar demosaic code on its own: primitives, the interior pass and the
// border pass, each against the independent per-pixel model.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <random>
#include <vector>

#include "demosaic_border_scalar.h"
#include "demosaic_interior_scalar.h"
#include "demosaic_oracle.h"
#include "demosaic_primitives.h"
#include "demosaic_test_support.h"
#include "demosaic_vector_mode.h"

namespace {

using namespace demosaic_test;

// Gives the color class of pixel (1, 1), the first pixel inside the one-pixel border, which is
// what the interior pass takes as its starting class. With phase 0 and origin (0, 0) that is 1.
// The casts keep the parity of a negative origin, since conversion to unsigned wraps modulo a
// power of two: -1 becomes an odd number.
int pixel_class(int x_origin, int y_origin, int phase) {
    return determine_pixel_color(1, 1, {unsigned(x_origin), unsigned(y_origin)}, QV_COLOR_FILTER_ARRAY_PHASE(phase));
}

void run_interior(int width, int height, int x_origin, int y_origin, int phase, int format,
                  const std::vector<uint16_t>& in, uint16_t* out) {
    // The overlay takes rows before columns, the reverse of this function's width and height.
    // Swapping them would still work on a square mosaic and misread the others.
    const Mosaic_overlay overlay(in.data(), size_t(height), size_t(width));
    demosaic_interior_scalar(overlay, out, format, pixel_class(x_origin, y_origin, phase));
}

// Turns the run-time format number into the template argument the border pass needs. The pass gets
// origin and phase as they are, while run_interior has to work out a starting class first.
void run_border(int width, int height, int x_origin, int y_origin, int phase, int format,
                const std::vector<uint16_t>& in, uint16_t* out) {
    const auto p = QV_COLOR_FILTER_ARRAY_PHASE(phase);
    switch (format) {
        case 0:
            demosaic_transform_edges_scalar_impl<QV_COLOR_FORMAT_BGR_PLANAR>(width, height, x_origin, y_origin, p,
                                                                             in.data(), out);
            break;
        case 1:
            demosaic_transform_edges_scalar_impl<QV_COLOR_FORMAT_BGR_INTERLEAVED>(width, height, x_origin, y_origin, p,
                                                                                  in.data(), out);
            break;
        // Format 2 lands here, and so would any number other than 0 and 1; the loops in this file
        // stay within 0 to 2.
        default:
            demosaic_transform_edges_scalar_impl<QV_COLOR_FORMAT_RGB_INTERLEAVED>(width, height, x_origin, y_origin, p,
                                                                                  in.data(), out);
            break;
    }
}

TEST(DemosaicPrimitives, PhaseTablesHoldThePattern) {
    // Entry p is the class of the neighbor when the top-left pixel of a 2 x 2 cell has class p.
    // Each table is its own inverse, which gives the pattern its period of two: one column right
    // of class 0 is r01[0] = 2, and one further is r01[2] = 0. The diagonal table is the other two
    // applied in turn: r10[r01[0]] = r10[2] = 1 = r11[0].
    const int32_t r01[4] = {2, 3, 0, 1}, r10[4] = {3, 2, 1, 0}, r11[4] = {1, 0, 3, 2};
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(row_0_col_1[p], r01[p]);
        EXPECT_EQ(row_1_col_0[p], r10[p]);
        EXPECT_EQ(row_1_col_1[p], r11[p]);
    }
}

// The arguments are row, then column, but the origin pair is x, then y. The first four checks walk
// one 2 x 2 cell; the last two move the origin by an odd amount, so pixel (0, 0) takes the class
// that (0, 1) or (1, 0) had before.
TEST(DemosaicPrimitives, PixelColorOfNamedCases) {
    using O = std::pair<unsigned, unsigned>;
    const auto RED = QV_COLOR_FILTER_ARRAY_PHASE_RED;
    EXPECT_EQ(determine_pixel_color(0, 0, O(0, 0), RED), 0);
    EXPECT_EQ(determine_pixel_color(0, 1, O(0, 0), RED), 2);
    EXPECT_EQ(determine_pixel_color(1, 0, O(0, 0), RED), 3);
    EXPECT_EQ(determine_pixel_color(1, 1, O(0, 0), RED), 1);
    EXPECT_EQ(determine_pixel_color(0, 0, O(1, 0), RED), 2);  // x_origin 1
    EXPECT_EQ(determine_pixel_color(0, 0, O(0, 3), RED), 3);  // y_origin 3
}

TEST(DemosaicPrimitives, PixelColorFollowsThePatternForAnyOrigin) {
    // Rows and columns both below and above the origin, origins up to the
    // extremes of int: the parity must come out right without overflow.
    const int origins[] = {0, 1, 2, 3, -1, -4, 1001, INT_MAX, INT_MIN, INT_MIN + 1, INT_MAX - 1};
    for (int phase = 0; phase < 4; ++phase) {
        for (int x : origins) {
            for (int y : origins) {
                // Six rows and columns span three periods of the pattern, so a result that is
                // right in the first cell and drifts later is caught.
                for (unsigned r = 0; r < 6; ++r) {
                    for (unsigned c = 0; c < 6; ++c) {
                        // ASSERT ends the test at the first mismatch, which keeps one wrong parity
                        // rule from printing up to 17424 failures (4 phases x 121 origins x 36
                        // pixels).
                        ASSERT_EQ(
                            determine_pixel_color(r, c, {unsigned(x), unsigned(y)}, QV_COLOR_FILTER_ARRAY_PHASE(phase)),
                            oracle::color_at(r, c, x, y, phase))
                            << "phase " << phase << " origin (" << x << ", " << y << ") pixel (" << r << ", " << c
                            << ")";
                    }
                }
            }
        }
    }
}

// A 3 x 3 mosaic around (1, 1) with the given values at positions 0 to 8.
struct Neighbourhood {
    // Nine values, row by row: 1 is up, 3 left, 4 the center, 5 right and 7 down. The corners 0,
    // 2, 6 and 8 are the diagonal neighbors.
    std::vector<uint16_t> v;
    Mosaic_overlay overlay() const { return Mosaic_overlay(v.data(), 3, 3); }
};

// Four-neighbor means round twice: for the first case (5 + 5 + 1) >> 1 = 5 and (4 + 2 + 1) >> 1 =
// 3, then (5 + 3 + 1) >> 1 = 4. Because of the double rounding the choice of pairs changes the
// result, so it is part of the contract. Three-neighbor means divide the plain sum by 3 and drop
// the remainder.
TEST(DemosaicPrimitives, MeansRoundPairsAndTruncateThirds) {
    struct Case {
        const char* what;
        std::vector<uint16_t> grid;  // positions 0..8
        // One signature for all the averaging functions lets a single table drive them. In the
        // three-neighbor rows a 9 often sits where the function must not read: "up down left" is
        // (2 + 1 + 2) / 3 = 1, and taking the 9 on the right instead of a neighbor would raise it.
        unsigned short (*mean)(const Mosaic_overlay&, unsigned, unsigned);
        unsigned short expected;
    };
    const Case cases[] = {
        // left 5, right 5, up 4, down 2: pairing left with right gives 4 (left with up would give 5)
        {"cross", {0, 4, 0, 5, 0, 5, 0, 2, 0}, average_cross_pixels, 4},
        {"diagonal", {5, 0, 5, 0, 0, 0, 4, 0, 2}, average_diagonal_pixels, 4},
        {"cross of maxima", {0, 65535, 0, 65535, 0, 65535, 0, 65535, 0}, average_cross_pixels, 65535},
        {"diagonal of maxima", {65535, 0, 65535, 0, 0, 0, 65535, 0, 65535}, average_diagonal_pixels, 65535},
        {"cross rounds each pair up", {0, 0, 0, 0, 0, 1, 0, 1, 0}, average_cross_pixels, 1},
        // up 1, down 1, right 0: two thirds truncate to 0
        {"up down right", {0, 1, 0, 0, 0, 0, 0, 1, 0}, average_up_down_right_pixels, 0},
        {"up down right of maxima", {0, 65535, 0, 0, 0, 65535, 0, 65535, 0}, average_up_down_right_pixels, 65535},
        {"up down left", {0, 2, 0, 2, 0, 9, 0, 1, 0}, average_up_down_left_pixels, 1},
        {"down left right", {9, 9, 9, 2, 0, 2, 0, 1, 0}, average_down_left_right_pixels, 1},
        {"up left right", {0, 1, 0, 1, 0, 2, 9, 9, 9}, average_up_left_right_pixels, 1},
    };
    for (const Case& k : cases) {
        // A named local keeps the grid alive for as long as the overlay points into it.
        const Neighbourhood n{k.grid};
        EXPECT_EQ(k.mean(n.overlay(), 1, 1), k.expected) << k.what;
    }
    const Neighbourhood pair{{0, 0, 0, 0, 0, 1, 0, 0, 0}};
    EXPECT_EQ(Horizontal_pair_averager::average(pair.overlay(), 1, 1), 1) << "pair of 0 and 1";
    // The sum 65535 + 65535 + 1 = 131071 needs 17 bits; halved it is 65535 again. Arithmetic cut
    // to 16 bits before the shift would give 32767.
    const Neighbourhood maxima{{0, 65535, 0, 0, 0, 0, 0, 65535, 0}};
    EXPECT_EQ(Vertical_pair_averager::average(maxima.overlay(), 1, 1), 65535) << "pair of maxima";
}

TEST(DemosaicPrimitives, StoresLayOutTheirRecords) {
    uint16_t bgr[6] = {}, rgb[6] = {};
    // Both stores start at pixel 1, element 3, so the three leading zeros also show that pixel 0
    // is left alone. The arguments are blue, green, red in both; the template flag decides whether
    // they land in that order or reversed.
    Interleaved_scalar<true> a(bgr, 1);
    Interleaved_scalar<false> b(rgb, 1);
    a.store(10, 20, 30);
    b.store(10, 20, 30);
    EXPECT_EQ((std::vector<uint16_t>(bgr, bgr + 6)), (std::vector<uint16_t>{0, 0, 0, 10, 20, 30}));
    EXPECT_EQ((std::vector<uint16_t>(rgb, rgb + 6)), (std::vector<uint16_t>{0, 0, 0, 30, 20, 10}));

    uint16_t planes[3 * 4] = {};
    // With 4 pixels per plane, one store writes elements index, index + 4 and index + 8 and then
    // advances the index. After seek(2) the two stores fill pixels 2 and 3 and leave the index at
    // 4.
    Store_bgr_16_planar_scalar_demosaic_data p(planes, 4, 0);
    p.seek(2);
    p.store(1, 2, 3);
    p.store(4, 5, 6);
    EXPECT_EQ((std::vector<uint16_t>(planes, planes + 12)),
              (std::vector<uint16_t>{0, 0, 1, 4, 0, 0, 2, 5, 0, 0, 3, 6}));
    EXPECT_EQ(p.index, 4u);
}

// Runs the chosen pass or passes over all sizes, origins, phases and formats and compares the
// result with the model for that region.
void sweep(Region region) {
    // Indexed by the numeric value of Region, so the order of the names must follow the order of
    // the enumerators.
    const char* names[] = {"interior", "border", "interior and border"};
    std::printf("path: scalar %s pass\n", names[int(region)]);
    // A fixed start and one step per size give different mosaics that are the same in every run,
    // so a failure can be repeated from its message.
    uint32_t seed = 1;
    for (Size s : sizes()) {
        // Inputs stay below the sentinel so an unwritten value is always seen.
        const auto in = random_mosaic(s.width, s.height, seed++, SENTINEL - 1);
        for (const auto& origin : ORIGINS) {
            for (int phase = 0; phase < 4; ++phase) {
                for (int format = 0; format < 3; ++format) {
                    // The buffer is refilled for each combination, since pixels left by an earlier
                    // pass would hide ones the current pass misses. The GUARD elements after the
                    // three samples per pixel show writes beyond the image.
                    std::vector<uint16_t> out(3 * in.size() + GUARD, SENTINEL);
                    if (region != Region::BORDER) {
                        run_interior(s.width, s.height, origin.first, origin.second, phase, format, in, out.data());
                    }
                    if (region != Region::INTERIOR) {
                        run_border(s.width, s.height, origin.first, origin.second, phase, format, in, out.data());
                    }
                    ASSERT_TRUE(
                        matches_model(region, s.width, s.height, origin.first, origin.second, phase, format, in, out))
                        << s.width << " x " << s.height << " origin (" << origin.first << ", " << origin.second
                        << ") phase " << phase << " format " << format;
                }
            }
        }
    }
}

TEST(DemosaicScalarPasses, InteriorWritesExactlyTheInterior) { sweep(Region::INTERIOR); }
TEST(DemosaicScalarPasses, BorderWritesExactlyTheBorder) { sweep(Region::BORDER); }
// Run alone, a pass shows that it stays out of the other's pixels; run together, the two must
// leave no gap between them.
TEST(DemosaicScalarPasses, BothPassesGiveTheWholeImage) { sweep(Region::ALL); }

TEST(DemosaicScalarPasses, FullRangeSamplesRoundWithoutOverflow) {
    // Extreme values next to each other: 65535 sums and odd pair sums.
    std::printf("path: scalar interior and border passes\n");
    const int width = 12, height = 11;
    std::vector<uint16_t> in(size_t(width) * height);
    for (size_t i = 0; i < in.size(); ++i) {
        // i * 7 % 5 is below 3 when i mod 5 is 0, 1 or 3, so three of five samples are 65535. The
        // others are 65534, or 0 where i divides by 3: element 2 is 65534, element 9 is 0. Pairing
        // 65535 with 65534 gives (131069 + 1) >> 1 = 65535, which exercises the carry and the
        // rounding at once.
        in[i] = (i * 7 % 5) < 3 ? 65535 : uint16_t(i % 3 == 0 ? 0 : 65534);
    }
    for (int phase = 0; phase < 4; ++phase) {
        for (int format = 0; format < 3; ++format) {
            std::vector<uint16_t> out(3 * in.size() + GUARD, SENTINEL);
            run_interior(width, height, 0, 0, phase, format, in, out.data());
            run_border(width, height, 0, 0, phase, format, in, out.data());
            EXPECT_TRUE(matches_model(Region::ALL, width, height, 0, 0, phase, format, in, out))
                << "phase " << phase << " format " << format;
        }
    }
}

// Hand-computed values that also pin the model's rules.
TEST(DemosaicScalarPasses, HandComputedBorderValues) {
    std::printf("path: scalar border pass\n");
    // 2 x 2, phase 0, origin (0, 0): (0, 0) is red: red = own, green =
    // rounded mean of right and down, blue = the sample at (1, 1).
    {
        const std::vector<uint16_t> in = {100, 7, 8, 50};
        std::vector<uint16_t> out(12, SENTINEL);
        // A 2 x 2 image has no interior, so the border pass alone produces all of it. Format 1
        // stores blue, green, red, hence blue at out[0] and red at out[2].
        run_border(2, 2, 0, 0, 0, 1, in, out.data());
        EXPECT_EQ(out[0], 50);
        EXPECT_EQ(out[1], 8);  // (7 + 8 + 1) >> 1
        EXPECT_EQ(out[2], 100);
    }
    // Left column, width 3, phase 0 with origin (0, 1): (1, 0) is red with
    // up 1, down 1, right 0, so green = 2 / 3 truncated = 0.
    {
        const std::vector<uint16_t> in = {1, 7, 7,  //
                                          5, 0, 7,  //
                                          1, 7, 7,  //
                                          7, 7, 7};
        std::vector<uint16_t> out(3 * in.size(), SENTINEL);
        // Row 1 is neither first nor last in a height of 4, so (1, 0) has three neighbors and no
        // corner. Pixel (1, 0) starts at element 3 * 3 = 9. Rounding to nearest would give 1 here,
        // so the expected 0 separates the two rules.
        run_border(3, 4, 0, 1, 0, 1, in, out.data());  // (1, 0) red
        EXPECT_EQ(out[3 * 3 + 1], 0) << "left-column red site: (1 + 1 + 0) / 3 truncates";
        EXPECT_EQ(out[3 * 3 + 2], 5) << "red site keeps its sample";
    }
    {
        const std::vector<uint16_t> in = {5, 0, 9, 1, 9, 9, 9, 9, 9};
        std::vector<uint16_t> out(3 * in.size(), SENTINEL);
        // A corner has just two green neighbors, and two are averaged with rounding, unlike the
        // three of the left-column case. The 9s are samples that must not enter the result.
        run_border(3, 3, 0, 0, 0, 1, in, out.data());  // (0, 0) red
        // Corner (0, 0), red, with right 0 and down 1.
        EXPECT_EQ(out[1], 1) << "corner red site: (0 + 1 + 1) >> 1 rounds up";
    }
    // Top-row green site in a red row, phase 0 origin (0, 0), pixel (0, 1):
    // red = rounded mean of left and right, blue = the sample below.
    {
        const std::vector<uint16_t> in = {10, 0, 13, 0, 40, 0, 0, 0, 0};
        std::vector<uint16_t> out(3 * in.size(), SENTINEL);
        // Truncating would give 23 >> 1 = 11 for red, so 12 fixes the rounding. Blue comes from a
        // single sample because the row above does not exist.
        run_border(3, 3, 0, 0, 0, 1, in, out.data());
        EXPECT_EQ(out[3 * 1 + 0], 40);
        EXPECT_EQ(out[3 * 1 + 2], 12);  // (10 + 13 + 1) >> 1
    }
}

TEST(DemosaicScalarPasses, OriginShiftsTheColorsLikeThePhase) {
    // The same mosaic with origin (1, 0) and phase 0 is phase 2 at (0, 0);
    // origins (0, 0) and (2, -2) are the same.
    std::printf("path: scalar interior and border passes\n");
    const int width = 7, height = 6;
    const auto in = random_mosaic(width, height, 99, 65535);
    // Builds a whole planar image from both passes, so the comparisons below cover interior and
    // border together.
    auto full = [&](int x, int y, int phase) {
        std::vector<uint16_t> out(3 * in.size(), SENTINEL);
        run_interior(width, height, x, y, phase, 0, in, out.data());
        run_border(width, height, x, y, phase, 0, in, out.data());
        return out;
    };
    // The class at (0, 0) decides the entire pattern: one column of shift maps phase 0 to
    // row_0_col_1[0] = 2, and one row maps it to row_1_col_0[0] = 3.
    EXPECT_EQ(full(1, 0, 0), full(0, 0, 2));
    EXPECT_EQ(full(0, 1, 0), full(0, 0, 3));
    EXPECT_EQ(full(2, -2, 1), full(0, 0, 1));
    // Phases 0 and 1 exchange the red and blue sites, so the images must differ; without this
    // check a transform that ignored the phase would pass the third comparison.
    EXPECT_NE(full(0, 0, 0), full(0, 0, 1));
}

// The choice of the interior path: a plug-in only with its whole feature
// group, and AVX2 and FMA only when the OS saves the wide register state.
TEST(DemosaicVectorMode, NeedsTheFeatureGroupAndAUsablePlugin) {
    const uint32_t SSE = 1u << 25, SSE2 = 1u << 26;                       // leaf 1 EDX
    const uint32_t FMA = 1u << 12, SSE41 = 1u << 19, OSXSAVE = 1u << 27;  // leaf 1 ECX
    const uint32_t AVX2 = 1u << 5;                                        // leaf 7 EBX
    struct Case {
        const char* what;
        // Filled by position: highest leaf, leaf 1 ECX, leaf 1 EDX, leaf 7 EBX, then the
        // register-state mask. In that mask 0x7 includes the AVX state and 0x3 lacks it.
        Cpuid_registers registers;
        bool avx2_usable, sse_usable;
        // 2 is AVX2, 1 is SSE and 0 is scalar. The choice falls one step at a time: without FMA
        // the SSE path still runs, and only when its group or its plug-in is missing too does it
        // end at 0.
        int mode;
    };
    const Case cases[] = {
        {"everything", {7, FMA | SSE41 | OSXSAVE, SSE | SSE2, AVX2, 0x7}, true, true, 2},
        {"AVX2 plug-in unusable", {7, FMA | SSE41 | OSXSAVE, SSE | SSE2, AVX2, 0x7}, false, true, 1},
        {"no plug-in usable", {7, FMA | SSE41 | OSXSAVE, SSE | SSE2, AVX2, 0x7}, false, false, 0},
        {"AVX2 without FMA", {7, SSE41 | OSXSAVE, SSE | SSE2, AVX2, 0x7}, true, true, 1},
        {"FMA without AVX2", {7, FMA | SSE41 | OSXSAVE, SSE | SSE2, 0, 0x7}, true, true, 1},
        {"OS does not save the AVX state", {7, FMA | SSE41 | OSXSAVE, SSE | SSE2, AVX2, 0x3}, true, true, 1},
        {"no OSXSAVE", {7, FMA | SSE41, SSE | SSE2, AVX2, 0x7}, true, true, 1},
        {"leaf 7 not reported", {6, FMA | SSE41 | OSXSAVE, SSE | SSE2, AVX2, 0x7}, true, true, 1},
        {"no SSE4.1", {7, OSXSAVE, SSE | SSE2, 0, 0x7}, true, true, 0},
        {"no SSE2", {7, SSE41 | OSXSAVE, SSE, 0, 0x7}, true, true, 0},
        {"SSE group, SSE plug-in unusable", {7, SSE41, SSE | SSE2, 0, 0}, true, false, 0},
        {"leaf 1 not reported", {0, FMA | SSE41 | OSXSAVE, SSE | SSE2, AVX2, 0x7}, true, true, 0},
    };
    for (const Case& k : cases) {
        // The registers come from the table, not from the processor running the test, so
        // combinations this machine lacks are covered as well.
        EXPECT_EQ(choose_demosaic_vector_mode(decode_cpu_features(k.registers), k.avx2_usable, k.sse_usable), k.mode)
            << k.what;
    }
}

}  // namespace
