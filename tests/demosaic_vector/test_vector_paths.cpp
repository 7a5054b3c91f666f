// Paths 0 (scalar), 1 (SSE plug-in) and 2 (AVX2 plug-in) of the demosaic
// library's test export give byte-identical output, each also equal to the
// model: every width from 2 to 3 x 16 + 5, several heights, every phase and
// origin parity, all three layouts, random and extreme samples, and output
// addresses 0 to 31 bytes past a 32-byte boundary (the head of each row
// depends on the address; an odd one cannot be aligned at all). Before comparing, each plug-in must be shown
// loaded and initialized: a forced path falls back to scalar silently.
#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>

#include "vector_test_support.h"

namespace {

using demosaic_test::Demosaic_api;
using demosaic_test::Region;
using vector_test::Output_buffer;

// Less the two border columns, 53 leaves 51 interior pixels: three blocks of 16 and a tail of
// three.
const int MAX_WIDTH = 3 * 16 + 5;

// Each test gets the list of runnable paths from SetUp and hands its cases to paths_agree, which
// runs them on every listed path.
class VectorPaths : public ::testing::Test {
protected:
    // Runs once, before the first SetUp, which relies on the plug-ins being loaded by this
    // initialize. An incomplete library is skipped here so that SetUp can report it instead of a
    // call going through a missing export.
    static void SetUpTestSuite() {
        const Demosaic_api& api = Demosaic_api::get();
        if (api.complete()) {
            api.initialize();
        }
    }
    static void TearDownTestSuite() {
        const Demosaic_api& api = Demosaic_api::get();
        if (api.complete()) {
            api.terminate();
        }
    }

    void SetUp() override {
        ASSERT_TRUE(api().complete()) << "the demosaic library or one of its exports is missing";
        paths.clear();
        // The scalar path must come first: paths_agree keeps its output as the reference for the
        // paths after it.
        paths.push_back(0);
        for (const bool avx2 : {false, true}) {
            const char* file =
                avx2 ? "libquorvane_jvk_demosaic_vector_avx2.so" : "libquorvane_jvk_demosaic_vector_sse.so";
            // Loaded by the library's initialize and initialized by it: the
            // plug-in's own logger holder is held.
            void* handle = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
            // RTLD_NOLOAD gives a handle only for a library already in the process, so a null
            // handle means initialize did not load it, and the test cannot hide that by loading it
            // itself.
            ASSERT_NE(handle, nullptr) << file << " was not loaded by the demosaic library";
            const auto* holder = static_cast<const demosaic_test::Holder_view*>(dlsym(handle, "logger"));
            // Gives back the reference that dlopen added. The plug-in stays mapped through the
            // demosaic library's own reference, which is why the holder can still be read below.
            dlclose(handle);
            ASSERT_NE(holder, nullptr) << file << " has no logger";
            ASSERT_NE(holder->object, nullptr) << file << " was not initialized by the demosaic library";
            const Cpu_features f = cpu_features();
            // A plug-in the processor cannot run must still be loaded and initialized; it is just
            // left out of the comparison.
            if (avx2 ? f.avx2_group() : f.sse_group()) {
                paths.push_back(avx2 ? 2 : 1);
            } else {
                std::printf("[ path      ] %s plug-in loaded; this processor cannot run it, path %d not compared\n",
                            avx2 ? "AVX2" : "SSE", avx2 ? 2 : 1);
            }
        }
        std::printf("[ path      ] comparing paths:");
        for (int path : paths) {
            std::printf(" %s", path == 0 ? "0 scalar" : path == 1 ? "1 sse" : "2 avx2");
        }
        std::printf("\n");
        // With the scalar path alone there is nothing to compare, so the test is reported as
        // skipped and not as passed.
        if (paths.size() == 1) {
            GTEST_SKIP() << "this processor runs neither plug-in: only the scalar path exists";
        }
    }

    static const Demosaic_api& api() { return Demosaic_api::get(); }

    struct Case {
        int width, height, x_origin, y_origin, phase, format;
        // Distance of the output from a 32-byte boundary; an odd value puts the samples at odd
        // addresses.
        unsigned offset_bytes;
    };

    // Runs the case on every path; the scalar output must match the model
    // and every other path must match the scalar output value for value.
    ::testing::AssertionResult paths_agree(const Case& c, const std::vector<uint16_t>& in) const {
        const size_t pixels = size_t(c.width) * c.height;
        // One buffer serves all paths, so they write to the same address and meet the same
        // alignment.
        Output_buffer out(pixels, c.offset_bytes);
        std::vector<uint16_t> scalar;
        for (int path : paths) {
            // Without the refill, a path that wrote nothing would still hold the previous path's
            // correct output and pass.
            out.reset();
            const int code = api().transform_test(c.width, c.height, c.x_origin, c.y_origin,
                                                  QV_COLOR_FILTER_ARRAY_PHASE(c.phase), QV_COLOR_FORMAT(c.format), 0,
                                                  16, const_cast<uint16_t*>(in.data()), out.data(), path);
            // Captures by reference, so the message carries the path of the current turn of the
            // loop.
            auto fail = [&] {
                return ::testing::AssertionFailure()
                       << "path " << path << ", " << c.width << "x" << c.height << " origin (" << c.x_origin << ", "
                       << c.y_origin << ") phase " << c.phase << " format " << c.format << " offset " << c.offset_bytes
                       << ": ";
            };
            if (code != 0) {
                return fail() << "returned " << code;
            }
            if (!out.front_untouched()) {
                return fail() << "wrote before the output";
            }
            if (path == 0) {
                // The copy includes the guard behind the image, so the comparison of later paths
                // also covers writes past the end.
                scalar = out.with_guard();
                const auto model = demosaic_test::matches_model(Region::ALL, c.width, c.height, c.x_origin, c.y_origin,
                                                                c.phase, c.format, in, scalar);
                if (!model) {
                    return fail() << model.message();
                }
            } else {
                // Equality with the scalar output, already matched to the model, makes this path
                // equal to the model as well without running the model again.
                const auto same = vector_test::same_output(out.with_guard(), scalar);
                if (!same) {
                    return fail() << same.message();
                }
            }
        }
        return ::testing::AssertionSuccess();
    }

    std::vector<int> paths;
};

// The color pattern repeats every two rows and columns, so these four origins stand for all
// parities.
const std::pair<int, int> PARITIES[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};

TEST_F(VectorPaths, every_width_height_phase_parity_and_layout) {
    int cases = 0;
    for (int width = 2; width <= MAX_WIDTH; ++width) {
        // Height 2 has no interior row and 3 has exactly one; the rest add rows of both parities.
        for (int height : {2, 3, 4, 5, 6, 9}) {
            const auto in = demosaic_test::random_mosaic(width, height, uint32_t(width * 977 + height), 65535);
            for (int format = 0; format < 3; ++format) {
                for (int phase = 0; phase < 4; ++phase) {
                    for (const auto& o : PARITIES) {
                        // Even offsets from 0 to 30, spread over the cases instead of multiplying
                        // them. Width 10, height 3, phase 1, format 2 gives 10 + 9 + 5 + 2 = 26,
                        // 26 % 16 = 10, so 20 bytes.
                        const unsigned offset = 2u * unsigned((width + 3 * height + 5 * phase + format) % 16);
                        ASSERT_TRUE(paths_agree({width, height, o.first, o.second, phase, format, offset}, in));
                        ++cases;
                    }
                }
            }
        }
    }
    // Reached only when no assertion has ended the test: 52 widths x 6 heights x 3 formats x 4
    // phases x 4 origins = 14976 cases.
    std::printf("[ path      ] %d cases agree on every path\n", cases);
}

TEST_F(VectorPaths, every_output_offset_from_32_byte_alignment) {
    int cases = 0;
    for (unsigned offset = 0; offset < 32; ++offset) {
        for (int width = 2; width <= MAX_WIDTH; ++width) {
            for (int height : {3, 4}) {
                const auto in = demosaic_test::random_mosaic(width, height, uint32_t(offset * 7919 + width), 65535);
                for (int format = 0; format < 3; ++format) {
                    // The phase steps with each width and the origin with every fourth, so for one
                    // offset and format any 16 consecutive widths meet all 16 pairs of phase and
                    // origin. Offset 5 with width 10 gives (10 + 2 + 1) % 4 = 1.
                    const int phase = (width + offset / 2 + offset % 2) % 4;
                    const auto& o = PARITIES[(width / 4 + format) % 4];
                    ASSERT_TRUE(paths_agree({width, height, o.first, o.second, phase, format, offset}, in));
                    ++cases;
                }
            }
        }
    }
    std::printf("[ path      ] %d cases agree on every path\n", cases);
}

TEST_F(VectorPaths, extreme_samples_and_origins) {
    // All 0, all 65535, a random mix of the two, and the pairing pattern
    // (left 5, right 5, up 4, down 2 around a red or blue site).
    const int widths[] = {11, 17, 18, 34, 47, 53, 130};
    int cases = 0;
    for (int width : widths) {
        const int height = 7;
        const size_t pixels = size_t(width) * height;
        std::vector<std::vector<uint16_t>> inputs(4, std::vector<uint16_t>(pixels));
        // The upper limit of 1 makes this a mosaic of zeros and ones, which the loop below turns
        // into 0 and 65535.
        const auto mix = demosaic_test::random_mosaic(width, height, uint32_t(width), 1);
        for (size_t i = 0; i < pixels; ++i) {
            inputs[0][i] = 0;
            inputs[1][i] = 65535;
            inputs[2][i] = mix[i] ? 65535 : 0;
            const size_t r = i / width, c = i % width;
            inputs[3][i] = uint16_t(r % 2 == 0 ? (c % 2 == 0 ? 4 : 5) : (c % 2 == 0 ? 5 : 2));
        }
        for (const auto& in : inputs) {
            for (int format = 0; format < 3; ++format) {
                for (int phase = 0; phase < 4; ++phase) {
                    for (const auto& o : demosaic_test::ORIGINS) {
                        const unsigned offset = 2u * unsigned((width + phase + format) % 16);
                        ASSERT_TRUE(paths_agree({width, height, o.first, o.second, phase, format, offset}, in));
                        ++cases;
                    }
                }
            }
        }
    }
    std::printf("[ path      ] %d cases agree on every path\n", cases);
}

TEST_F(VectorPaths, sensor_sized_rows) {
    // Full-width rows of a 2448-pixel sensor and an odd size with many blocks.
    const struct { int width, height; } sizes[] = {{2448, 6}, {1441, 9}, {257, 31}};
    for (const auto& s : sizes) {
        const auto in = demosaic_test::random_mosaic(s.width, s.height, uint32_t(s.width), 65535);
        for (int format = 0; format < 3; ++format) {
            for (int phase = 0; phase < 4; ++phase) {
                const auto& o = PARITIES[(phase + format) % 4];
                ASSERT_TRUE(
                    paths_agree({s.width, s.height, o.first, o.second, phase, format, 2u * unsigned(phase)}, in));
            }
        }
    }
}

TEST_F(VectorPaths, odd_output_addresses_on_every_entry) {
    // Frames with many blocks per row at odd addresses, through the forced
    // paths and through the normal transform, which picks the widest path.
    const struct { int width, height; } sizes[] = {{200, 6}, {64, 9}};
    for (const auto& s : sizes) {
        const auto in = demosaic_test::random_mosaic(s.width, s.height, uint32_t(s.width + 1), 65535);
        const size_t pixels = size_t(s.width) * s.height;
        for (int format = 0; format < 3; ++format) {
            for (unsigned offset : {1u, 3u, 17u, 31u}) {
                // Phase and origin rotate with offset and format: offset 17 with format 1 gives
                // phase 18 % 4 = 2 and origin PARITIES[(8 + 1) % 4], which is (1, 0).
                const int phase = int(offset + format) % 4;
                const auto& o = PARITIES[(offset / 2 + format) % 4];
                ASSERT_TRUE(paths_agree({s.width, s.height, o.first, o.second, phase, format, offset}, in));
                // Two buffers with the same offset let both results exist at once while the two
                // calls see the same alignment. The forced one uses path 0, so the normal entry,
                // which paths_agree does not call, is checked against scalar output.
                Output_buffer forced(pixels, offset), normal(pixels, offset);
                ASSERT_EQ(api().transform_test(s.width, s.height, o.first, o.second, QV_COLOR_FILTER_ARRAY_PHASE(phase),
                                               QV_COLOR_FORMAT(format), 0, 16, const_cast<uint16_t*>(in.data()),
                                               forced.data(), 0),
                          0);
                ASSERT_EQ(api().transform(s.width, s.height, o.first, o.second, QV_COLOR_FILTER_ARRAY_PHASE(phase),
                                          QV_COLOR_FORMAT(format), 0, 16, const_cast<uint16_t*>(in.data()),
                                          normal.data()),
                          0);
                EXPECT_TRUE(normal.front_untouched());
                EXPECT_TRUE(vector_test::same_output(normal.with_guard(), forced.with_guard()))
                    << s.width << "x" << s.height << " format " << format << " offset " << offset;
            }
        }
    }
}

}  // namespace
