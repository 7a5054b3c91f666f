// Plug-in selection and the split of an image between a plug-in's leading
// pixels and the core's scalar rest, against fake plug-ins that mark the
// pixels they report done.
#include "color_test_support.h"
#include "fake_color_plugin.h"

#include <jvk_logger_test.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// The fakes stay open for the whole test so that their state survives the
// processors' loading and unloading.
class Fake {
public:
    // A failed dlopen leaves `state` null instead of failing here; SetUp turns that into a test
    // failure. `state` is declared after `handle`, but its null initializer still runs before this
    // body, so the pointer assigned here stands.
    explicit Fake(const char* file) : handle(dlopen(file, RTLD_NOW)) {
        if (handle) {
            state = reinterpret_cast<fake_color_plugin_state_fn>(dlsym(handle, "fake_color_plugin_state"))();
        }
    }
    ~Fake() {
        if (handle) dlclose(handle);
    }
    // Overwrites the plug-in's whole state, both the call counts and the configured results, so
    // any result a test wants must be set after it. `state` must not be null.
    void reset() { *state = Fake_plugin_state{}; }
    int transforms() const { return state->transform_8_bit_calls + state->transform_16_bit_calls; }
    void* handle;
    Fake_plugin_state* state = nullptr;
};

// The module is initialized once for the suite, while the two fakes belong to the fixture object
// and are therefore opened anew for each test, before SetUp, and closed after the test body.
class ColorPluginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(qv_color_processing_module_initialize(), 0); }
    static void TearDownTestSuite() { qv_color_processing_module_terminate(); }
    void SetUp() override {
        // A processor runs a plug-in only when it has the plug-in's
        // instructions, fakes included.
        if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || !__builtin_cpu_supports("sse4.1")) {
            // Returns from SetUp at once, and GoogleTest then does not run the test body.
            GTEST_SKIP() << "the routes assume a processor that runs both plug-ins (AVX2, FMA, SSE4.1)";
        }
        // These checks must precede the resets, which write through `state`; a fatal failure here
        // also keeps the test body from running.
        ASSERT_NE(sse.state, nullptr) << "fake SSE plug-in on the search path";
        ASSERT_NE(avx2.state, nullptr) << "fake AVX2 plug-in on the search path";
        sse.reset();
        avx2.reset();
    }
    // The dynamic loader counts references per library, so a processor that loads the same file
    // gets this same copy, and its calls show up in `state`.
    Fake sse{"libquorvane_jvk_color_processing_vector_sse.so"};
    Fake avx2{"libquorvane_jvk_color_processing_vector_avx2.so"};
};

TEST_F(ColorPluginTest, BothPluginsLoadForEveryProcessorWhateverItsMode) {
    void* a = qv_color_create_color_processor_test(8, 8, 0);
    void* b = qv_color_create_color_processor_test(8, 8, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The counts add up over both processors: one initialize each, although `a` has mode 0 and
    // will not run a plug-in.
    EXPECT_EQ(sse.state->initialize_calls, 2);
    EXPECT_EQ(avx2.state->initialize_calls, 2);
    EXPECT_EQ(qv_color_destroy_color_processor(a), 0);
    // Destroying `a` terminates each plug-in once while `b` still holds them, so the counts go 1,
    // then 2.
    EXPECT_EQ(sse.state->terminate_calls, 1);
    EXPECT_EQ(avx2.state->terminate_calls, 1);
    EXPECT_EQ(qv_color_destroy_color_processor(b), 0);
    EXPECT_EQ(sse.state->terminate_calls, 2);
    EXPECT_EQ(avx2.state->terminate_calls, 2);
}

struct Route_case {
    const char* name;
    int mode;
    int sse_initialize, avx2_initialize;  // initialize results
    const char* expected;                  // "sse", "avx2" or "scalar"
};

// Each case gives both fakes their initialize result, creates a processor with the mode, and runs
// one 8-bit and one 16-bit transform. The path is then read from the fakes' call counts: "mode 2,
// AVX2 plug-in unusable", for example, must leave two transforms in the SSE fake and none in the
// AVX2 one.
TEST_F(ColorPluginTest, ModeAndUsabilityChooseThePath) {
    const Route_case cases[] = {
        {"mode 0", 0, 0, 0, "scalar"},
        {"mode 1", 1, 0, 0, "sse"},
        {"mode 2", 2, 0, 0, "avx2"},
        {"mode 2, AVX2 plug-in unusable", 2, 0, 1, "sse"},
        {"mode 2, neither usable", 2, 1, 1, "scalar"},
        {"mode 1, SSE plug-in unusable", 1, 1, 0, "scalar"},
        {"mode 7 counts as 1 or more", 7, 0, 0, "sse"},
        {"mode -1", -1, 0, 0, "scalar"},
    };
    for (const Route_case& c : cases) {
        // Clears the counts of the previous case, since the checks below expect totals for one
        // processor only.
        sse.reset();
        avx2.reset();
        // Must be set before the processor is created, because creation is what calls initialize.
        sse.state->initialize_result = c.sse_initialize;
        avx2.state->initialize_result = c.avx2_initialize;
        sse.state->transform_result = avx2.state->transform_result = FAKE_ALL_PIXELS;
        void* p = qv_color_create_color_processor_test(8, 8, c.mode);
        ASSERT_NE(p, nullptr) << c.name;
        const uint16_t in[6] = {1, 2, 3, 4, 5, 6};
        // Two pixels: 2 * 3 values for the 24-bit output, 2 * 4 for the 64-bit one with its fourth
        // channel.
        uint8_t out8[6];
        uint16_t out16[8];
        const auto f1 = QV_COLOR_FORMAT(1);
        ASSERT_EQ(qv_color_transform_48_to_24(p, in, f1, 0, 255, 0, 255, 0, 255, 0, 0, 0, out8, f1, 2), 0);
        ASSERT_EQ(qv_color_transform_48_to_64(p, in, f1, 0, 255, 0, 255, 0, 255, 0, 0, 0, out16, f1, 2), 0);
        const char* ran = avx2.transforms() ? "avx2" : sse.transforms() ? "sse" : "scalar";
        std::printf("%s: path %s\n", c.name, ran);
        EXPECT_STREQ(ran, c.expected) << c.name;
        if (std::string(ran) != "scalar") {
            const Fake& used = std::string(ran) == "avx2" ? avx2 : sse;
            EXPECT_EQ(used.state->transform_8_bit_calls, 1) << c.name;
            EXPECT_EQ(used.state->transform_16_bit_calls, 1) << c.name;
            EXPECT_EQ(out8[0], 0xA5) << "the plug-in's pixels stand";
        } else {
            // With the untouched matrix, tables off, no shift and bounds 0 to 255, the first input
            // value 1 comes out as 1.
            EXPECT_EQ(out8[0], 1) << "scalar identity";
        }
        // Catches a transform that went to both plug-ins, which the choice of `ran` alone would
        // hide.
        EXPECT_EQ(sse.transforms() + avx2.transforms(), std::string(ran) == "scalar" ? 0 : 2) << c.name;
        EXPECT_EQ(qv_color_destroy_color_processor(p), 0);
        EXPECT_EQ(sse.state->terminate_calls, 1) << "terminate also after a failed initialize";
        EXPECT_EQ(avx2.state->terminate_calls, 1);
    }
}

// The plug-in writes its marker on `done` leading pixels (and a few more);
// the scalar code must produce the rest exactly, overwriting the extra ones.
template <class T>
void check_split(void* p, Fake& plugin, const Reference_options& o, int n, int done, int extra) {
    // Configures the fake, runs the transform, then builds the expected output in two parts: the
    // marker on the leading pixels, and the reference model from there to the end.
    plugin.state->transform_result = done;
    plugin.state->extra_written = extra;
    // A fixed seed per combination makes a failure repeatable and gives both output types the same
    // input.
    std::mt19937 rng(n + done);
    std::vector<uint16_t> input(3 * n);
    for (auto& v : input) v = static_cast<uint16_t>(rng());
    const int values = (o.fourth_channel ? 4 : 3) * n;
    // Four spare elements past the output start equal in both vectors, so a write beyond the last
    // pixel shows up as a difference.
    std::vector<T> actual(values + 4, static_cast<T>(0x11)), expected(actual);
    ASSERT_EQ(run_color_transform<T>(p, o, input.data(), actual.data(), n), 0);

    // Counts outside the image are limited to it: for n = 16, -4 means no leading pixels and 40
    // means all 16.
    const int leading = std::clamp(done, 0, n);
    const int k = o.fourth_channel ? 4 : 3;
    for (int i = 0; i < leading; ++i) {
        for (int c = 0; c < k; ++c) {
            // For n = 16, pixel 2 of channel 1 lies at 1 * 16 + 2 = 18 in planar output, and at 4
            // * 2 + 1 = 9 when interleaved with a fourth channel.
            expected[o.output_format == 0 ? c * n + i : k * i + c] = static_cast<T>(FAKE_MARKER);
        }
    }
    // The identity matches a processor whose matrix was never changed, so callers must pass one in
    // that state.
    float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    reference_transform<T>(o, processor_tables(p), matrix, input.data(), n, expected.data(), leading);
    EXPECT_EQ(actual, expected) << describe(o, sizeof(T)) << ", plug-in reports " << done << " of " << n;
}

TEST_F(ColorPluginTest, ScalarCodeFinishesAfterThePluginsCount) {
    std::printf("path: fake AVX2 plug-in for the leading pixels, scalar code for the rest\n");
    void* p = qv_color_create_color_processor_test(16, 8, 2);
    ASSERT_NE(p, nullptr);
    const int n = 16;
    for (int output_format = 0; output_format < 3; ++output_format) {
        for (int fourth = 0; fourth < 2; ++fourth) {
            Reference_options o;
            o.input_format = 1, o.output_format = output_format, o.fourth_channel = fourth;
            for (int c = 0; c < 3; ++c) o.max[c] = 255;
            // Pairs of reported count and extra pixels. With {8, 3}, pixels 8 to 10 carry markers
            // that the scalar code must replace; with {1, 15} that holds for all pixels but the
            // first.
            for (const auto& [done, extra] : {std::pair{8, 3}, std::pair{0, 5}, std::pair{-4, 2}, std::pair{16, 0},
                                              std::pair{40, 0}, std::pair{1, 15}}) {
                check_split<uint8_t>(p, avx2, o, n, done, extra);
                check_split<uint16_t>(p, avx2, o, n, done, extra);
            }
        }
    }
    EXPECT_EQ(qv_color_destroy_color_processor(p), 0);
}

TEST_F(ColorPluginTest, PlanarFourthPlaneAfterStartOnly) {
    // 16 pixels, the plug-in reports 8 and writes nothing: the scalar code
    // writes the zeros of the fourth plane at 3n + 8 to 3n + 15 only.
    avx2.state->transform_result = 8;
    // Cancels the reported 8, so the fake claims pixels it has not touched and the 0x77 filling
    // stays visible there.
    avx2.state->extra_written = -8;
    void* p = qv_color_create_color_processor_test(8, 8, 2);
    ASSERT_NE(p, nullptr);
    std::vector<uint16_t> input(48, 9);
    // Four planes of 16 bytes: the first colour plane starts at 0 and the fourth at 48.
    std::vector<uint8_t> out(64, 0x77);
    const auto f0 = QV_COLOR_FORMAT(0);
    ASSERT_EQ(qv_color_transform_48_to_32(p, input.data(), f0, 0, 255, 0, 255, 0, 255, 0, 0, 0, out.data(), f0, 16),
              0);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(out[48 + i], i < 8 ? 0x77 : 0) << "fourth plane pixel " << i;
        EXPECT_EQ(out[i], i < 8 ? 0x77 : 9) << "blue plane pixel " << i;
    }
    EXPECT_EQ(qv_color_destroy_color_processor(p), 0);
}

TEST_F(ColorPluginTest, PluginReceivesTheRecordOfTheCall) {
    void* p = qv_color_create_color_processor_test(8, 8, 1);
    ASSERT_NE(p, nullptr);
    qv_color_get_blue_input_LUT(p)[255] = 1;
    // The 7 checks that any nonzero value enables a table, as the red flag is expected to be true
    // below.
    qv_color_enable_input_LUTs(p, 1, 0, 7);
    qv_color_enable_output_LUTs(p, 0, 1, 0);
    const float m[9] = {2, 0, 0, 0, 3, 0, 0, 0, 4};
    qv_color_append_matrix(p, m);
    std::vector<uint16_t> input(30, 1);
    std::vector<uint16_t> out(40);
    // The bounds 1 to 6 and the three shifts all differ, so two swapped arguments cannot go
    // unnoticed.
    ASSERT_EQ(qv_color_transform_48_to_64(p, input.data(), QV_COLOR_FORMAT(2), 1, 2, 3, 4, 5, 6, 7, -8, 0,
                                          out.data(), QV_COLOR_FORMAT(1), 10),
              0);
    ASSERT_EQ(sse.state->transform_16_bit_calls, 1);
    // A reference into the fake's state, not a copy. The processor has to live until the checks
    // end, because the expected table pointers are fetched from it.
    const Transform_arguments<uint16_t>& r = sse.state->last_record;
    EXPECT_EQ(r.input, input.data());
    EXPECT_EQ(r.input_format, 2);
    EXPECT_EQ(r.blue_input_LUT, qv_color_get_blue_input_LUT(p));
    EXPECT_EQ(r.green_input_LUT, qv_color_get_green_input_LUT(p));
    EXPECT_EQ(r.red_output_LUT, qv_color_get_red_output_LUT(p));
    EXPECT_TRUE(r.blue_input_LUT_enabled);
    EXPECT_FALSE(r.green_input_LUT_enabled);
    EXPECT_TRUE(r.red_input_LUT_enabled);
    EXPECT_FALSE(r.blue_output_LUT_enabled);
    EXPECT_TRUE(r.green_output_LUT_enabled);
    EXPECT_FALSE(r.red_output_LUT_enabled);
    EXPECT_EQ(std::vector<float>(r.matrix, r.matrix + 9), std::vector<float>(m, m + 9));
    const std::vector<int> bounds = {r.blue_min, r.blue_max, r.green_min, r.green_max, r.red_min, r.red_max};
    EXPECT_EQ(bounds, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    const std::vector<int> shifts = {r.blue_shift, r.green_shift, r.red_shift};
    EXPECT_EQ(shifts, (std::vector<int>{7, -8, 0}));
    EXPECT_EQ(r.output, out.data());
    EXPECT_EQ(r.output_format, 1);
    EXPECT_TRUE(r.fourth_channel);
    EXPECT_EQ(r.pixel_count, 10);
    // Input tables hold 65,536 entries whatever the bit depth (zero beyond 2^bits).
    EXPECT_EQ(sse.state->last_input_table_end[0], 0);
    EXPECT_EQ(qv_color_destroy_color_processor(p), 0);
}

}  // namespace
