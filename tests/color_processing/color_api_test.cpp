// The color processing API: module lifecycle, processor creation, tables,
// enables, matrix stack, the argument checks of the transforms with their
// texts, and the timing records.
#include "color_test_support.h"

#include <jvk_logger_test.h>

#include <gtest/gtest.h>

#include <regex>

namespace {

// Drives a color processor through its exported functions and checks return codes, pixel results
// and the exact records left in the in-memory logger. Table contents, enables and the matrix are
// observed indirectly, by pushing a few pixels through the 48-bit transform. The argument checks
// are table-driven: a list of deliberately bad calls is built once and replayed against the four
// transforms. The logger's lists and the module's initialize count are shared by the process, so
// tests clear the lists before counting and leave the module terminated.
const char* const MODULE = "QUORVANE_JVK_COLOR_PROCESSING";
const char* const NULL_HANDLE = "ERROR:  The specified color processor handle is NULL!";
// Matched against the whole text, so extra words before or after would fail. The time has to be a
// whole number of microseconds printed with six zero decimals.
const std::regex TIMING("color processing transform 48 to (24|32|48|64) takes [0-9]+\\.000000 microseconds\\.");

// Gives each test an initialized module and a fresh processor with 16-bit input and 8-bit output
// tables, that is 65536 and 256 entries. The clamp tests below depend on the 256: with an output
// table enabled, 255 is the largest max value accepted.
class ColorApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qv_color_processing_module_initialize(), 0);
        processor = qv_color_create_color_processor_test(16, 8, 0);
        ASSERT_NE(processor, nullptr);
        // Initialize and creation may log; clearing here lets the tests index records from 0.
        jvk_test_clear();
    }
    void TearDown() override {
        EXPECT_EQ(qv_color_destroy_color_processor(processor), 0);
        EXPECT_EQ(qv_color_processing_module_terminate(), 0);
        EXPECT_EQ(jvk_test_open_logs(MODULE, ""), 0);
    }
    void* processor = nullptr;
};

int timing_records(const std::vector<jvk_test_record>& records) {
    int n = 0;
    for (const auto& r : records) n += std::regex_match(r.text, TIMING);
    return n;
}

// ---- before initialize ----

TEST(ColorUninitializedTest, EveryFunctionAnswersNotInitializedSilently) {
    jvk_test_clear();
    EXPECT_EQ(qv_color_processing_module_terminate(), 0) << "a terminate too many changes nothing";
    int fake = 0;
    void* h = &fake;  // never dereferenced: the module test comes first
    const float m[9] = {};
    uint16_t in[3] = {};
    uint8_t out8[4] = {};
    uint16_t out16[4] = {};
    EXPECT_EQ(qv_color_create_color_processor(8, 8), nullptr);
    EXPECT_EQ(qv_color_create_color_processor_test(8, 8, 0), nullptr);
    EXPECT_EQ(qv_color_destroy_color_processor(h), 1);
    // The two calls differ in the handle alone, and both must give null: before initialize, a
    // valid-looking handle and a null one are not told apart.
    for (auto getter : {qv_color_get_blue_input_LUT, qv_color_get_green_input_LUT, qv_color_get_red_input_LUT,
                        qv_color_get_blue_output_LUT, qv_color_get_green_output_LUT, qv_color_get_red_output_LUT}) {
        EXPECT_EQ(getter(h), nullptr);
        EXPECT_EQ(getter(nullptr), nullptr);
    }
    EXPECT_EQ(qv_color_enable_input_LUTs(h, 1, 1, 1), 1);
    EXPECT_EQ(qv_color_enable_output_LUTs(nullptr, 1, 1, 1), 1);
    EXPECT_EQ(qv_color_append_matrix(h, m), 1);
    EXPECT_EQ(qv_color_clear_matrix(nullptr), 1);
    const auto f0 = QV_COLOR_FORMAT(0);
    EXPECT_EQ(qv_color_transform_48_to_24(h, in, f0, 0, 1, 0, 1, 0, 1, 0, 0, 0, out8, f0, 1), 1);
    EXPECT_EQ(qv_color_transform_48_to_32(nullptr, in, f0, 0, 1, 0, 1, 0, 1, 0, 0, 0, out8, f0, 1), 1);
    EXPECT_EQ(qv_color_transform_48_to_48(h, in, f0, 0, 1, 0, 1, 0, 1, 0, 0, 0, out16, f0, 1), 1);
    // A null input buffer would be code 3 on an initialized module; here the module check wins
    // with 1.
    EXPECT_EQ(qv_color_transform_48_to_64(h, nullptr, f0, 0, 1, 0, 1, 0, 1, 0, 0, 0, out16, f0, 1), 1);
    EXPECT_TRUE(jvk_test_records().empty());
    EXPECT_TRUE(jvk_test_events().empty());
}

// ---- null handle ----

TEST_F(ColorApiTest, NullHandleReturns2AndLogsWithoutTiming) {
    const float m[9] = {};
    uint16_t in[3] = {};
    uint8_t out8[4] = {};
    uint16_t out16[4] = {};
    const auto f0 = QV_COLOR_FORMAT(0);
    struct Case {
        const char* function;
        bool ok;
    };
    // The calls run in list order, so record i is the one made by case i. The four transforms
    // report the same function name because they share one implementation. The last case also
    // passes null buffers and still gets 2, which shows that the handle is checked before them.
    const Case cases[] = {
        {"qv_color_destroy_color_processor", qv_color_destroy_color_processor(nullptr) == 2},
        {"qv_color_get_blue_input_LUT", qv_color_get_blue_input_LUT(nullptr) == nullptr},
        {"qv_color_get_green_input_LUT", qv_color_get_green_input_LUT(nullptr) == nullptr},
        {"qv_color_get_red_input_LUT", qv_color_get_red_input_LUT(nullptr) == nullptr},
        {"qv_color_get_blue_output_LUT", qv_color_get_blue_output_LUT(nullptr) == nullptr},
        {"qv_color_get_green_output_LUT", qv_color_get_green_output_LUT(nullptr) == nullptr},
        {"qv_color_get_red_output_LUT", qv_color_get_red_output_LUT(nullptr) == nullptr},
        {"qv_color_enable_input_LUTs", qv_color_enable_input_LUTs(nullptr, 1, 1, 1) == 2},
        {"qv_color_enable_output_LUTs", qv_color_enable_output_LUTs(nullptr, 1, 1, 1) == 2},
        {"qv_color_append_matrix", qv_color_append_matrix(nullptr, m) == 2},
        {"qv_color_clear_matrix", qv_color_clear_matrix(nullptr) == 2},
        {"qv_color_processor_transform_impl",
         qv_color_transform_48_to_24(nullptr, in, f0, 0, 1, 0, 1, 0, 1, 0, 0, 0, out8, f0, 1) == 2},
        {"qv_color_processor_transform_impl",
         qv_color_transform_48_to_32(nullptr, in, f0, 0, 1, 0, 1, 0, 1, 0, 0, 0, out8, f0, 1) == 2},
        {"qv_color_processor_transform_impl",
         qv_color_transform_48_to_48(nullptr, in, f0, 0, 1, 0, 1, 0, 1, 0, 0, 0, out16, f0, 1) == 2},
        {"qv_color_processor_transform_impl",
         qv_color_transform_48_to_64(nullptr, nullptr, f0, 0, 1, 0, 1, 0, 1, 0, 0, 0, nullptr, f0, 1) == 2},
    };
    const auto records = jvk_test_records();
    // A null handle is refused before the timed part, unlike the bad arguments further down, which
    // do leave a timing record.
    ASSERT_EQ(records.size(), std::size(cases)) << "one error record each, no timing record";
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(cases[i].ok) << cases[i].function;
        EXPECT_EQ(records[i].text, NULL_HANDLE) << cases[i].function;
        EXPECT_EQ(records[i].function, cases[i].function);
        EXPECT_EQ(records[i].priority, 0);
        EXPECT_EQ(records[i].module_id, MODULE);
        EXPECT_EQ(records[i].file, "quorvane_jvk_color_processing.cpp");
    }
}

// ---- creation and tables ----

TEST(ColorCreateTest, BitDepthsAndMessages) {
    ASSERT_EQ(qv_color_processing_module_initialize(), 0);
    jvk_test_clear();
    struct Case {
        int input_bits, output_bits;
        bool created;
        const char* message;
    };
    // Zero bits is valid and gives tables of one entry, since 1 << 0 is 1. The limit is 16 bits,
    // 65536 entries, for input and output alike.
    const Case cases[] = {
        {0, 0, true, nullptr},
        {16, 16, true, nullptr},
        {17, 8, false, "ERROR:  A LUT size greater than 2^16 is invalid!"},
        {8, 17, false, "ERROR:  A LUT size greater than 2^16 is invalid!"},
        {-1, 8, false, "ERROR:  A negative bit depth is invalid!"},
        {17, -1, false, "ERROR:  A negative bit depth is invalid!"},  // negative is tested first
    };
    for (const Case& c : cases) {
        jvk_test_clear();
        void* p = qv_color_create_color_processor_test(c.input_bits, c.output_bits, 0);
        EXPECT_EQ(p != nullptr, c.created) << c.input_bits << "/" << c.output_bits;
        const auto records = jvk_test_records();
        if (c.message) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].text, c.message);
            EXPECT_EQ(records[0].function, "create_color_processor_impl");
            EXPECT_EQ(records[0].priority, 0);
        } else {
            EXPECT_TRUE(records.empty());
        }
        if (p) {
            // Every entry of 2^bits writable and zero at creation.
            const int32_t* tables[] = {qv_color_get_blue_input_LUT(p),  qv_color_get_green_input_LUT(p),
                                       qv_color_get_red_input_LUT(p),   qv_color_get_blue_output_LUT(p),
                                       qv_color_get_green_output_LUT(p), qv_color_get_red_output_LUT(p)};
            for (int t = 0; t < 6; ++t) {
                ASSERT_NE(tables[t], nullptr);
                // Tables 0 to 2 are the input side and 3 to 5 the output side, so for a 16-bit
                // depth this is 1 << 16 = 65536.
                const int entries = 1 << (t < 3 ? c.input_bits : c.output_bits);
                // The getters return writable pointers; the const was added by the local array and
                // is taken off again here.
                int32_t* data = const_cast<int32_t*>(tables[t]);
                for (int i = 0; i < entries; ++i) {
                    ASSERT_EQ(data[i], 0) << "table " << t << " entry " << i;
                    // Leaves non-zero values behind from entry 1 on, so a later table sharing this
                    // memory would fail its zero check.
                    data[i] = -i;
                }
                EXPECT_EQ(data[entries - 1], -(entries - 1));
            }
            EXPECT_EQ(qv_color_get_red_output_LUT(p), tables[5]) << "the same table on every call";
            // Needed for the 0-bit case, where the single entry is written with 0 and overlapping
            // tables would not show in the loop.
            EXPECT_NE(tables[0], tables[1]);
            EXPECT_EQ(qv_color_destroy_color_processor(p), 0);
        }
    }
    jvk_test_clear();
    void* p = qv_color_create_color_processor(8, 8);
    ASSERT_NE(p, nullptr);
    const auto records = jvk_test_records();
    // Further records may follow the creation message, so the count is a lower bound and the first
    // record alone is compared.
    ASSERT_GE(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Creating a color processor instance!");
    EXPECT_EQ(records[0].priority, 2);
    EXPECT_EQ(qv_color_destroy_color_processor(p), 0);
    EXPECT_EQ(qv_color_processing_module_terminate(), 0);
}

// ---- matrix and enables, observed through 48-bit transforms ----

std::vector<uint16_t> transform_48(void* p, const std::vector<uint16_t>& bgr_interleaved, uint16_t max = 65535) {
    // The input length has to be a multiple of 3, because the pixel count is size / 3. The same
    // max is used for the three channels. A caller that has enabled a 256-entry output table must
    // pass at most 255, or the transform returns 12 and the check below fails.
    std::vector<uint16_t> out(bgr_interleaved.size());
    const auto f1 = QV_COLOR_FORMAT(1);
    EXPECT_EQ(qv_color_transform_48_to_48(p, bgr_interleaved.data(), f1, 0, max, 0, max, 0, max, 0, 0, 0, out.data(),
                                          f1, static_cast<int>(out.size() / 3)),
              0);
    return out;
}

TEST_F(ColorApiTest, AppendMultipliesOldTimesNewAndClearRestoresIdentity) {
    const std::vector<uint16_t> pixels = {100, 200, 300, 7, 11, 13};  // b, g, r per pixel
    EXPECT_EQ(transform_48(processor, pixels), pixels) << "identity at creation";

    const float A[9] = {1, 2, 0, 0, 1, 0, 0, 0, 1};
    // A and B do not commute, so the result tells the two multiplication orders apart. With the
    // first pixel, A x B gives red 2500, while B x A would give 300 + 2 * 200 = 700.
    const float B[9] = {1, 0, 0, 3, 1, 0, 0, 0, 1};
    ASSERT_EQ(qv_color_append_matrix(processor, A), 0);
    ASSERT_EQ(qv_color_append_matrix(processor, B), 0);
    // A x B = {7, 2, 0; 3, 1, 0; 0, 0, 1} (B x A would be {1, 2, 0; 3, 7, 0; 0, 0, 1}).
    const float AB[9] = {7, 2, 0, 3, 1, 0, 0, 0, 1};
    Reference_options o;
    o.input_format = 1, o.output_format = 1;
    std::vector<uint16_t> expected(pixels.size());
    reference_transform<uint16_t>(o, Reference_tables{}, AB, pixels.data(), 2, expected.data());
    // Checks the reference result by hand: 2100 + 400 = 2500. It also pins the layout: matrix rows
    // and columns run red, green, blue, while the samples are stored blue, green, red, which puts
    // red at index 2.
    EXPECT_EQ(expected[2], 7 * 300 + 2 * 200);
    EXPECT_EQ(transform_48(processor, pixels), expected);

    // One clear drops both appended matrices, not just the last.
    ASSERT_EQ(qv_color_clear_matrix(processor), 0);
    EXPECT_EQ(transform_48(processor, pixels), pixels);
}

TEST_F(ColorApiTest, EnablesAreNonZeroFlagsPerChannel) {
    // Output tables of 256 entries mapping every value to 1000 + channel.
    int32_t* tables[3] = {qv_color_get_blue_output_LUT(processor), qv_color_get_green_output_LUT(processor),
                          qv_color_get_red_output_LUT(processor)};
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i) tables[c][i] = 1000 + c;
    // Both 5 and -1 count as on, so the flags are tested against zero and not against 1 or for
    // being positive.
    ASSERT_EQ(qv_color_enable_output_LUTs(processor, 5, 0, -1), 0);
    // Blue and red come from their tables as 1000 and 1002, while green passes through as 20. The
    // max of 255 keeps the samples inside the 256 entries.
    EXPECT_EQ(transform_48(processor, {10, 20, 30}, 255), (std::vector<uint16_t>{1000, 20, 1002}));
    ASSERT_EQ(qv_color_enable_output_LUTs(processor, 0, 0, 0), 0);
    EXPECT_EQ(transform_48(processor, {10, 20, 30}, 255), (std::vector<uint16_t>{10, 20, 30}));

    int32_t* input_green = qv_color_get_green_input_LUT(processor);
    input_green[20] = 0x70000 + 77;  // only the low 16 bits count
    // Blue and red input tables still hold zeros from creation, so enabling either by mistake
    // would turn 10 or 30 into 0. The full max of 65535 is allowed below because the output tables
    // are off again.
    ASSERT_EQ(qv_color_enable_input_LUTs(processor, 0, 9, 0), 0);
    EXPECT_EQ(transform_48(processor, {10, 20, 30}), (std::vector<uint16_t>{10, 77, 30}));
}

// ---- argument checks ----

struct Check_case {
    const char* name;
    int code;
    const char* text;  // after "ERROR:  "; null: success
    // call arguments
    bool null_input = false, null_output = false, same_buffer = false;
    // The defaults from here on describe a call that succeeds; a case changes just what it wants
    // to break. The arrays are in the order blue, green, red.
    int input_format = 0, output_format = 0;
    int shift[3] = {0, 0, 0};
    // 255 is the last index of a 256-entry output table, so the default range passes with the
    // table on or off.
    uint16_t min[3] = {0, 0, 0}, max[3] = {255, 255, 255};
    bool blue_output_table = false;
};

// Sets the name and the expected outcome and leaves the call arguments at their passing defaults,
// for the edit step to change.
Check_case check(const char* name, int code, const char* text) {
    Check_case c;
    c.name = name, c.code = code, c.text = text;
    return c;
}

std::vector<Check_case> check_cases() {
    std::vector<Check_case> cases;
    // Takes the case by value, lets edit change its arguments and stores the result, so one case
    // cannot affect another.
    auto add = [&](Check_case c, auto&& edit) {
        edit(c);
        cases.push_back(c);
    };
    const char* clamp_blue =
        "a max value less than the min was specified for the blue channel or max clamp value exceeds enabled output "
        "LUT size!";
    const char* clamp_green =
        "a max value less than the min was specified for the green channel or max clamp value exceeds enabled output "
        "LUT size!";
    const char* clamp_red =
        "a max value less than the min was specified for the red channel or max clamp value exceeds enabled output "
        "LUT size!";
    // Each failure is tested with every later check failing too, so the order shows.
    auto all_bad = [](Check_case& c) {
        // Breaks both formats, the three shifts and the three ranges at once: 300 is above the
        // default max of 255. A case then repairs the checks that come before the one it targets,
        // and the expected code shows which check was reached first. The buffers stay valid.
        c.input_format = 3, c.output_format = -1, c.shift[0] = c.shift[1] = c.shift[2] = 16;
        c.min[0] = c.min[1] = c.min[2] = 300;
    };
    // With both pointers null the answer has to be 3, so the input is tested before the output.
    add(check("null input", 3, "The specified input buffer is NULL!"), [&](Check_case& c) {
        all_bad(c), c.null_input = true, c.null_output = true;
    });
    add(check("null output", 4, "The specified output buffer is NULL!"), [&](Check_case& c) {
        all_bad(c), c.null_output = true;
    });
    add(check("same buffer", 5, "Different input and output buffer must be specified."), [&](Check_case& c) {
        all_bad(c), c.same_buffer = true;
    });
    // Buffers are valid here, so the input format is the first check left to fail. 3 is one above
    // the accepted range; the cases further down use 2 to get past this check.
    add(check("input format 3", 9, "Invalid input buffer format specified!"), all_bad);
    add(check("input format -1", 9, "Invalid input buffer format specified!"), [](Check_case& c) { c.input_format = -1; });
    add(check("blue shift 16", 11, "Invalid blue shift distance specified!"), [&](Check_case& c) {
        all_bad(c), c.input_format = 2;
    });
    add(check("blue shift -16", 11, "Invalid blue shift distance specified!"), [](Check_case& c) { c.shift[0] = -16; });
    // Blue at 15 is the largest accepted shift, so the check moves on to green, still at 16. The
    // three channels share code 11 and differ in the text.
    add(check("green shift 16", 11, "Invalid green shift distance specified!"), [&](Check_case& c) {
        all_bad(c), c.input_format = 2, c.shift[0] = 15;
    });
    // Blue and green sit on the two accepted limits, 15 and -15, and red is one step past the
    // lower one.
    add(check("red shift -16", 11, "Invalid red shift distance specified!"), [&](Check_case& c) {
        all_bad(c), c.input_format = 2, c.shift[0] = 15, c.shift[1] = -15, c.shift[2] = -16;
    });
    add(check("shifts 15 and -15 pass", 0, nullptr), [](Check_case& c) {
        c.shift[0] = 15, c.shift[1] = -15, c.shift[2] = 15;
    });
    // Zero shifts lead on to the range check. The values 10 and 9 miss by one, and green and red
    // are still broken at 300 over 255, so the blue text shows that blue is tested first.
    add(check("blue max below min", 12, clamp_blue), [&](Check_case& c) {
        all_bad(c), c.input_format = 2, c.shift[0] = c.shift[1] = c.shift[2] = 0, c.min[0] = 10, c.max[0] = 9;
    });
    // A min of 0 repairs blue, leaving green as the first bad range; the red case below repairs
    // green in the same way.
    add(check("green max below min", 12, clamp_green), [&](Check_case& c) {
        all_bad(c), c.input_format = 2, c.shift[0] = c.shift[1] = c.shift[2] = 0, c.min[0] = 0;
    });
    add(check("red max below min", 12, clamp_red), [&](Check_case& c) {
        all_bad(c), c.input_format = 2, c.shift[0] = c.shift[1] = c.shift[2] = 0, c.min[0] = c.min[1] = 0;
    });
    // A 256-entry table has indexes 0 to 255, so a max of 256 could address one entry past its
    // end. The next two cases show that 255 passes, and that the limit does not apply while the
    // table is disabled.
    add(check("blue max 256 with enabled 256-entry table", 12, clamp_blue), [](Check_case& c) {
        c.blue_output_table = true, c.max[0] = 256;
    });
    add(check("blue max 255 with enabled 256-entry table", 0, nullptr), [](Check_case& c) {
        c.blue_output_table = true, c.max[0] = 255;
    });
    add(check("blue max 65535 with the table disabled", 0, nullptr), [](Check_case& c) { c.max[0] = 65535; });
    // The output format is checked last, although its code 10 is lower than the 12 of the ranges:
    // the range cases above derived from all_bad also had output format -1 and still reported 12.
    add(check("output format -1", 10, "Invalid output buffer format specified!"), [](Check_case& c) {
        c.output_format = -1;
    });
    add(check("output format 3", 10, "Invalid output buffer format specified!"), [](Check_case& c) {
        c.output_format = 3;
    });
    return cases;
}

// Replays the whole case list against one transform, which the sample type and the fourth flag
// select together. For each case it checks the code, the error record and the timing record, and
// on failure that the output kept its fill.
template <class T>
void run_checks(void* processor, bool fourth) {
    for (const Check_case& c : check_cases()) {
        // Set anew for each case, because the processor is shared by the loop and would otherwise
        // keep the previous case's enable. It comes before the clear, so nothing it might log is
        // counted.
        qv_color_enable_output_LUTs(processor, c.blue_output_table, 0, 0);
        jvk_test_clear();
        // Three pixels need 9 input samples and at most 12 output samples, so both buffers are
        // large enough for the four transforms. The 0x33 fill makes a stray write visible.
        std::vector<uint16_t> input(12, 5);
        std::vector<T> output(16, static_cast<T>(0x33));
        const uint16_t* in = c.null_input ? nullptr : input.data();
        // The cast keeps the address, so the same-buffer check is also reached when the output
        // samples are 8 bits wide.
        T* out = c.null_output ? nullptr : c.same_buffer ? reinterpret_cast<T*>(input.data()) : output.data();
        const int result = color_transform_for<T>(fourth)(
            processor, in, QV_COLOR_FORMAT(c.input_format), c.min[0], c.max[0], c.min[1], c.max[1], c.min[2],
            c.max[2], c.shift[0], c.shift[1], c.shift[2], out, QV_COLOR_FORMAT(c.output_format), 3);
        const std::string what = std::string(c.name) + ", " + std::to_string(8 * sizeof(T)) + "-bit, fourth " +
                                 std::to_string(fourth);
        EXPECT_EQ(result, c.code) << what;
        const auto records = jvk_test_records();
        // Once the handle is accepted, a call is timed even if its arguments are refused. The
        // error is logged inside the timed part and therefore comes first.
        ASSERT_EQ(records.size(), c.text ? 2u : 1u) << what << ": an error record (if any), then the timing record";
        if (c.text) {
            EXPECT_EQ(records[0].text, std::string("ERROR:  ") + c.text) << what;
            EXPECT_EQ(records[0].function, "transform") << what;
            EXPECT_EQ(records[0].file, "color_correction.cpp") << what;
            EXPECT_EQ(records[0].priority, 0) << what;
            EXPECT_EQ(output, std::vector<T>(16, static_cast<T>(0x33))) << what << ": nothing written";
        }
        const auto& timing = records.back();
        EXPECT_TRUE(std::regex_match(timing.text, TIMING)) << timing.text;
        EXPECT_EQ(timing.priority, 2);
        EXPECT_EQ(timing.function, "qv_color_processor_transform_impl");
        EXPECT_EQ(timing.file, "quorvane_jvk_color_processing.cpp");
    }
}

TEST_F(ColorApiTest, ChecksRunInOrderWithTheirTextsAndEveryCallIsTimed) {
    run_checks<uint8_t>(processor, false);
    run_checks<uint8_t>(processor, true);
    run_checks<uint16_t>(processor, false);
    run_checks<uint16_t>(processor, true);
}

TEST_F(ColorApiTest, TimingMessageNamesTheTransform) {
    const uint16_t in[3] = {1, 2, 3};
    uint8_t out8[4];
    uint16_t out16[4];
    const auto f1 = QV_COLOR_FORMAT(1);
    // One pixel reads 3 samples and writes 3 or 4, so the four-sample output buffers fit the four
    // calls.
    qv_color_transform_48_to_24(processor, in, f1, 0, 255, 0, 255, 0, 255, 0, 0, 0, out8, f1, 1);
    qv_color_transform_48_to_32(processor, in, f1, 0, 255, 0, 255, 0, 255, 0, 0, 0, out8, f1, 1);
    qv_color_transform_48_to_48(processor, in, f1, 0, 255, 0, 255, 0, 255, 0, 0, 0, out16, f1, 1);
    qv_color_transform_48_to_64(processor, in, f1, 0, 255, 0, 255, 0, 255, 0, 0, 0, out16, f1, 1);
    const auto records = jvk_test_records();
    ASSERT_EQ(records.size(), 4u);
    const char* names[] = {"24", "32", "48", "64"};
    for (int i = 0; i < 4; ++i) {
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test.
        EXPECT_EQ(records[i].text.rfind(std::string("color processing transform 48 to ") + names[i] + " takes ", 0),
                  0u)
            << records[i].text;
    }
    // The prefix test leaves the number and unit open; this compares the full texts.
    EXPECT_EQ(timing_records(records), 4);
}

TEST_F(ColorApiTest, ZeroPixelsWriteNothing) {
    const uint16_t in[3] = {1, 2, 3};
    uint8_t out[4] = {9, 9, 9, 9};
    const auto f0 = QV_COLOR_FORMAT(0);
    // A count of zero is a success, not an argument error, and the 9s must survive it.
    EXPECT_EQ(qv_color_transform_48_to_32(processor, in, f0, 0, 255, 0, 255, 0, 255, 0, 0, 0, out, f0, 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(4, 9));
}

// ---- lifecycle ----

TEST(ColorLifecycleTest, NestedInitializationKeepsTheLibraryBoundUntilTheLastTerminate) {
    jvk_test_clear();
    ASSERT_EQ(qv_color_processing_module_initialize(), 0);
    ASSERT_EQ(qv_color_processing_module_initialize(), 0);
    // The color module initializes the lookup-table library itself; that library's open log is the
    // visible sign of it.
    EXPECT_EQ(jvk_test_open_logs("QUORVANE_JVK_LUT", ""), 1) << "the lookup-table library is initialized once";
    ASSERT_EQ(qv_color_processing_module_terminate(), 0);
    void* p = qv_color_create_color_processor_test(4, 4, 0);
    ASSERT_NE(p, nullptr) << "still bound after the inner terminate";
    // 4 bits give 16 entries, so index 3 is in range; the write shows that the table is still
    // usable.
    qv_color_get_red_input_LUT(p)[3] = 1;
    EXPECT_EQ(qv_color_destroy_color_processor(p), 0);
    ASSERT_EQ(qv_color_processing_module_terminate(), 0);
    EXPECT_EQ(qv_color_create_color_processor_test(4, 4, 0), nullptr);
    // The lookup-table library keeps its log until its own last terminate, so an initialize left
    // without its terminate would leave 1 here.
    EXPECT_EQ(jvk_test_open_logs("QUORVANE_JVK_LUT", ""), 0) << "the last terminate terminates the LUT library";
    EXPECT_EQ(jvk_test_open_logs(MODULE, ""), 0);

    // Initialize, terminate, initialize: a new log each time.
    ASSERT_EQ(qv_color_processing_module_initialize(), 0);
    ASSERT_EQ(qv_color_processing_module_terminate(), 0);
    int opens = 0;
    // The event list also holds the lookup-table library's opens, hence the module test. The
    // nested period counts once and the later one once, which gives 2.
    for (const auto& e : jvk_test_events()) opens += e.kind == jvk_test_event::OPEN && e.module_id == MODULE;
    EXPECT_EQ(opens, 2);
}

}  // namespace
