// The scalar kernel grid through the exported transforms (scalar path only:
// processors of mode 0), against the independent model, over every
// combination of the twelve options; plus the stated edge cases, the
// out-of-range input samples and the shared dispatch itself.
#include "color_test_support.h"

#include <color_kernel_dispatch.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

// Initializes the library once for the suite and terminates it after the last test. The dispatch
// test at the end uses plain TEST, since it works on a record alone and needs no processor.
class ColorModule : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(qv_color_processing_module_initialize(), 0); }
    static void TearDownTestSuite() { qv_color_processing_module_terminate(); }
};

// Matrices for the sweep: fractional and negative coefficients, exact halves
// (round half up), sums below zero and beyond 32 bits, and the identity.
const float sweep_matrices[][9] = {
    {1, 0, 0, 0, 1, 0, 0, 0, 1},
    {1.25f, -0.125f, 0.0625f, -0.3f, 1.1f, 0.2f, 0.05f, -0.45f, 1.4f},
    {0.5f, 0.5f, 0, 0, 0.5f, 0.5f, 0.5f, 0, 0.5f},
    {-1.0f, 0.25f, 0.1f, 0.7f, -0.2f, 0.9f, 2.5f, 0.0001f, -0.01f},
    {40000.0f, 0, 0, 0, -40000.0f, 1, 0.333f, 0.333f, 0.334f},
    {3.0f, 2.0f, 1.5f, 0.75f, 4.0f, -1.5f, 0, 0, 8.0f},
};

// Pixels: edge values first, then random ones.
std::vector<uint16_t> sweep_pixels(int n, std::mt19937& rng) {
    // Each row is one pixel in the order blue, green, red. Ten rows mean a caller needs n above 10
    // to get random pixels as well; n = 23 gives 13 of them.
    const uint16_t edges[][3] = {{0, 0, 0},       {65535, 65535, 65535}, {65535, 0, 0}, {0, 65535, 0},
                                 {0, 0, 65535},   {1, 2, 3},             {32768, 32767, 1},
                                 {255, 256, 257}, {5, 7, 9},             {65534, 1, 40000}};
    std::vector<uint16_t> bgr;
    for (const auto& e : edges) bgr.insert(bgr.end(), e, e + 3);
    std::uniform_int_distribution<int> value(0, 65535);
    while (static_cast<int>(bgr.size()) < 3 * n) bgr.push_back(static_cast<uint16_t>(value(rng)));
    // Cuts the list when n is below ten; otherwise the size is already 3n.
    bgr.resize(3 * n);
    return bgr;  // pixel-major b, g, r
}

// The pixel-major blue, green, red values in the layout of a format.
std::vector<uint16_t> layout(const std::vector<uint16_t>& bgr, int format) {
    // Format 1 keeps the order, 2 swaps blue and red within each pixel, and any other value gives
    // three planes, blue first. With n = 2, the blue value of the second pixel, bgr[3], goes to
    // index 3, 5 or 1 respectively.
    const int n = static_cast<int>(bgr.size() / 3);
    std::vector<uint16_t> out(bgr.size());
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            const uint16_t v = bgr[3 * i + c];
            if (format == 1) out[3 * i + c] = v;
            else if (format == 2) out[3 * i + (2 - c)] = v;
            else out[c * n + i] = v;
        }
    }
    return out;
}

// Runs one transform and the model on the same input and tables and compares them. The caller must
// already have put the matrix and the table enables of o into the processor. Failures are counted
// through the reference, and only the first ten are reported in detail, so a broken kernel does
// not flood the log.
template <class T>
void check_combination(void* processor, const Reference_options& o, const float* matrix,
                       const std::vector<uint16_t>& input, int n, int& failures) {
    const int values = (o.fourth_channel ? 4 : 3) * n;
    // Eight extra values behind the output catch writes past its end, because the comparison below
    // covers them too.
    const int guard = 8;
    // For 8-bit output the cast keeps the low byte, 0x5A.
    std::vector<T> actual(values + guard, static_cast<T>(0x5A5A));
    // Copied before the transform runs, so the guard and any value the model does not write start
    // out equal in both vectors.
    std::vector<T> expected(actual);
    const int status = run_color_transform<T>(processor, o, input.data(), actual.data(), n);
    reference_transform<T>(o, processor_tables(processor), matrix, input.data(), n, expected.data());
    // If the call fails but the buffers agree, the reported position is the vector size, values +
    // 8, which means that no value differs.
    if (status != 0 || actual != expected) {
        if (++failures <= 10) {
            ADD_FAILURE() << describe(o, sizeof(T)) << ": status " << status << ", first differing value at "
                          << (std::mismatch(actual.begin(), actual.end(), expected.begin()).first - actual.begin());
        }
    }
}

// The outer loops set what the processor stores, namely the enables and the matrix, while the
// inner ones vary what is passed with each call. That keeps the processor calls down to 3 x 8 x 8
// = 192 rounds.
TEST_F(ColorModule, ScalarGridMatchesModelForEveryCombination) {
    std::printf("path: scalar kernels (processor mode 0)\n");
    void* p = qv_color_create_color_processor_test(16, 16, 0);
    ASSERT_NE(p, nullptr);
    std::mt19937 rng(20261219);
    const Reference_tables t = processor_tables(p);
    for (int c = 0; c < 3; ++c) {
        // The pointers lead to the processor's own tables, so filling them through the cast
        // changes what the kernel reads as well as what the model reads.
        int32_t* in = const_cast<int32_t*>(t.input[c]);
        int32_t* out = const_cast<int32_t*>(t.output[c]);
        for (int i = 0; i < 65536; ++i) {
            in[i] = static_cast<int32_t>(rng());   // upper 16 bits must be ignored
            out[i] = static_cast<int32_t>(rng());  // full signed entries, negative ones included
        }
    }
    const int n = 23;
    const std::vector<uint16_t> bgr = sweep_pixels(n, rng);
    // The same pixels in the three layouts, indexed by format number, so the input format changes
    // the addressing but not the colors.
    const std::vector<uint16_t> inputs[3] = {layout(bgr, 0), layout(bgr, 1), layout(bgr, 2)};
    std::uniform_int_distribution<int> distance(1, 15);
    std::uniform_int_distribution<int> bound(0, 65535);

    int combinations = 0, failures = 0, matrix_index = -1;
    // Both flag words hold one bit per channel, bit 0 for blue: in_flags = 5 enables the blue and
    // red input tables.
    for (int input_format = 0; input_format < 3; ++input_format)
    for (int in_flags = 0; in_flags < 8; ++in_flags)
    for (int out_flags = 0; out_flags < 8; ++out_flags) {
        Reference_options o;
        o.input_format = input_format;
        for (int c = 0; c < 3; ++c) {
            o.input_LUT[c] = (in_flags >> c) & 1;
            o.output_LUT[c] = (out_flags >> c) & 1;
        }
        apply_enables(p, o);
        // The matrices take turns instead of multiplying the sweep. Over 192 rounds each of the
        // six is used 32 times.
        matrix_index = (matrix_index + 1) % static_cast<int>(std::size(sweep_matrices));
        const float* matrix = sweep_matrices[matrix_index];
        set_matrix(p, matrix);
        for (int shifts = 0; shifts < 27; ++shifts)
        for (int fourth = 0; fourth < 2; ++fourth)
        for (int output_format = 0; output_format < 3; ++output_format) {
            // The three base-3 digits of shifts are the states of blue, green and red: 5 gives 2,
            // 1, 0, so blue shifts right, green left and red not at all.
            for (int c = 0, s = shifts; c < 3; ++c, s /= 3) {
                const int state = s % 3;  // 0 none, 1 left, 2 right
                // The distance starts at 1, because 0 would turn a left or right state into the
                // unshifted one and leave that kernel untested.
                o.shift[c] = state == 0 ? 0 : state == 1 ? distance(rng) : -distance(rng);
                // Mostly the full range, sometimes a narrow window.
                int lo = 0, hi = 65535;
                // About one window in three is random. The swap keeps the minimum at or below the
                // maximum.
                if (rng() % 3 == 0) {
                    lo = bound(rng), hi = bound(rng);
                    if (lo > hi) std::swap(lo, hi);
                }
                o.min[c] = static_cast<uint16_t>(lo);
                o.max[c] = static_cast<uint16_t>(hi);
            }
            o.fourth_channel = fourth;
            o.output_format = output_format;
            check_combination<uint8_t>(p, o, matrix, inputs[input_format], n, failures);
            check_combination<uint16_t>(p, o, matrix, inputs[input_format], n, failures);
            combinations += 2;
        }
    }
    // 192 outer rounds x 27 shift states x 2 x 3 output formats x 2 widths = 62208. A change to
    // any loop bound must change this number too.
    EXPECT_EQ(combinations, 62208);
    // This catches the failures after the tenth, which are counted but not reported one by one.
    EXPECT_EQ(failures, 0);
    std::printf("scalar kernels checked: %d combinations x %d pixels\n", combinations, n);
    EXPECT_EQ(qv_color_destroy_color_processor(p), 0);
}

// Single-pixel cases with known results.
struct Edge_case {
    const char* name;
    // Rows are the red, green and blue outputs, columns the red, green and blue inputs. This is
    // the reverse of the blue-first order of the pixel arrays in this struct, so matrix[0] takes
    // red to red.
    float matrix[9];
    uint16_t bgr[3];
    // The two formats in here are overwritten by the test, which runs each case as interleaved
    // blue, green, red.
    Reference_options o;
    // Bytes per output value: 1 selects the 8-bit transform, anything else the 16-bit one.
    int bytes;
    uint32_t expected_bgr[3];
};

// Gives the three channels the same clamp window and each its own shift; formats, tables and the
// fourth channel stay as constructed. The defaults neither clamp a 16-bit value nor shift it.
Reference_options options(uint16_t lo = 0, uint16_t hi = 65535, int blue_shift = 0, int green_shift = 0,
                          int red_shift = 0) {
    Reference_options o;
    for (int c = 0; c < 3; ++c) o.min[c] = lo, o.max[c] = hi;
    o.shift[0] = blue_shift, o.shift[1] = green_shift, o.shift[2] = red_shift;
    return o;
}

constexpr float I3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

TEST_F(ColorModule, KnownResults) {
    std::printf("path: scalar kernels (processor mode 0)\n");
    // The shift follows the clamp, and storing keeps only the low bits: 200 shifted left by 1 is
    // 400, stored in 8 bits as 400 - 256 = 144. Likewise 32768 becomes 65536 after the clamp to
    // 65535 and is stored in 16 bits as 0. In the last case 65536 x 65535 = 4294901760 exceeds a
    // signed 32-bit integer, and the result is the minimum 7, not the maximum 9.
    const Edge_case cases[] = {
        {"identity 8-bit stores 200", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {200, 200, 200}, options(), 1, {200, 200, 200}},
        {"no saturation: 300 stores 44", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {300, 300, 300}, options(), 1, {44, 44, 44}},
        {"clamp to 255", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {300, 300, 300}, options(0, 255), 1, {255, 255, 255}},
        // red = 0.5 x red input: 2.5 -> 3, 3.5 -> 4; green = 0.4999 x 5 -> 2
        {"halves round up", {0.5f, 0, 0, 0.4999f, 0, 0, 0.5f, 0, 0}, {0, 0, 5}, options(), 2, {3, 2, 3}},
        {"3.5 gives 4", {0.5f, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 7}, options(), 2, {0, 0, 4}},
        {"negative sums give the minimum", {-0.06f, 0, 0, -1.4f, 0, 0, 0, 0, 0}, {0, 0, 5}, options(3, 100), 2,
         {3, 3, 3}},
        {"red shift -8", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0x1234}, options(0, 65535, 0, 0, -8), 1, {0, 0, 0x12}},
        {"blue shift 1 of 200 stores 144", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {200, 0, 0}, options(0, 65535, 1), 1,
         {144, 0, 0}},
        {"65536 stored as 16 bits is 0", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {32768, 0, 0}, options(0, 65535, 1), 2,
         {0, 0, 0}},
        // s + 0.5 = 3 - 2^-60 exactly in extended precision: rounding to
        // double gives 3 (truncating the extended value would give 2).
        {"extended sum rounded to double before truncation", {0.5f, -0x1p-60f, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 5},
         options(), 2, {0, 0, 3}},
        {"sum beyond 32 bits gives the minimum", {0, 0, 0, 0, 0, 0, 65536.0f, 0, 0}, {0, 0, 65535}, options(7, 9), 2,
         {7, 7, 7}},
    };
    void* p = qv_color_create_color_processor_test(16, 16, 0);
    ASSERT_NE(p, nullptr);
    for (const Edge_case& c : cases) {
        // The processor is shared by the cases and keeps its settings, so matrix and enables are
        // set anew before each run.
        set_matrix(p, c.matrix);
        apply_enables(p, c.o);
        const uint16_t input[3] = {c.bgr[0], c.bgr[1], c.bgr[2]};
        Reference_options o = c.o;
        // Interleaved blue, green, red on both sides lets input and output be compared index by
        // index with the arrays of the case.
        o.input_format = 1, o.output_format = 1;
        uint32_t got[3];
        if (c.bytes == 1) {
            uint8_t out[3];
            ASSERT_EQ(run_color_transform<uint8_t>(p, o, input, out, 1), 0);
            // Widened to 32 bits, so that one comparison below serves both output widths.
            std::copy(out, out + 3, got);
        } else {
            uint16_t out[3];
            ASSERT_EQ(run_color_transform<uint16_t>(p, o, input, out, 1), 0);
            std::copy(out, out + 3, got);
        }
        EXPECT_EQ(std::vector<uint32_t>(got, got + 3), std::vector<uint32_t>(c.expected_bgr, c.expected_bgr + 3))
            << c.name;
    }
    EXPECT_EQ(qv_color_destroy_color_processor(p), 0);
}

// Tries the nine pairs of input and output format. The test sets no matrix and no enables itself,
// so it counts on a new processor passing colors through unchanged.
TEST_F(ColorModule, IdentityPassesEveryLayoutThrough) {
    void* p = qv_color_create_color_processor_test(16, 16, 0);
    ASSERT_NE(p, nullptr);
    std::mt19937 rng(7);
    const int n = 37;
    const std::vector<uint16_t> bgr = sweep_pixels(n, rng);
    for (int in_format = 0; in_format < 3; ++in_format) {
        for (int out_format = 0; out_format < 3; ++out_format) {
            Reference_options o = options();
            o.input_format = in_format, o.output_format = out_format;
            std::vector<uint16_t> out(3 * n);
            // The temporary vector from layout() lives until the call has returned, so its data
            // pointer stays valid for the transform.
            ASSERT_EQ(run_color_transform<uint16_t>(p, o, layout(bgr, in_format).data(), out.data(), n), 0);
            EXPECT_EQ(out, layout(bgr, out_format)) << in_format << " -> " << out_format;
        }
    }
    EXPECT_EQ(qv_color_destroy_color_processor(p), 0);
}

TEST_F(ColorModule, OutputTableNegativeEntriesShiftArithmetically) {
    void* p = qv_color_create_color_processor_test(16, 8, 0);
    ASSERT_NE(p, nullptr);
    // The red input 10 passes the identity matrix and the clamp unchanged and selects this entry.
    qv_color_get_red_output_LUT(p)[10] = -2;
    // The flags are in the order blue, green, red, so only the red table is enabled.
    qv_color_enable_output_LUTs(p, 0, 0, 1);
    const uint16_t input[3] = {0, 0, 10};  // BGR interleaved
    // The shift acts on the table entry: -2 shifted right by 1 is -1, whose low byte is 255, and
    // without a shift the low byte of -2 is 254.
    for (const auto& [shift, expected] : {std::pair{-1, 255}, std::pair{0, 254}}) {
        Reference_options o = options(0, 255, 0, 0, shift);
        o.input_format = 1, o.output_format = 1;
        uint8_t out[3];
        ASSERT_EQ(run_color_transform<uint8_t>(p, o, input, out, 1), 0);
        EXPECT_EQ(out[2], expected) << "red shift " << shift;
    }
    EXPECT_EQ(qv_color_destroy_color_processor(p), 0);
}

TEST_F(ColorModule, SamplesBeyondSmallInputTablesReadZero) {
    // 8-bit input tables: a sample of 256 or more (corrupted frame) must not
    // read past the caller's 256 entries; the library's tables hold zeros there.
    void* p = qv_color_create_color_processor_test(8, 16, 0);
    ASSERT_NE(p, nullptr);
    int32_t* blue = qv_color_get_blue_input_LUT(p);
    // The offset of 1000 sets a value read from the table apart from a sample passed through: 255
    // gives 1255.
    for (int i = 0; i < 256; ++i) blue[i] = 1000 + i;
    qv_color_enable_input_LUTs(p, 1, 0, 0);
    // Three interleaved pixels whose blue samples are the last filled entry, the first one behind
    // it and the largest possible sample. Green and red have no table enabled.
    const uint16_t input[] = {255, 1, 2, 256, 3, 4, 65535, 5, 6};
    uint16_t out[9];
    Reference_options o = options();
    o.input_format = 1, o.output_format = 1;
    ASSERT_EQ(run_color_transform<uint16_t>(p, o, input, out, 3), 0);
    // Indexes 0, 3 and 6 are the blue values of the three pixels.
    EXPECT_EQ(out[0], 1255);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(out[6], 0);
    EXPECT_EQ(qv_color_destroy_color_processor(p), 0);
}

// ---- the shared dispatch ----

struct Recording_callback {
    // Stands in for a kernel: it stores the constants the dispatch chose, in template order, and
    // touches no pixel data. The return value 7 shows that the dispatch reached this leaf and
    // handed its result back.
    template <class R, class... C, class T>
    static R call(const Transform_arguments<T>&, std::vector<int>& seen) {
        seen = {static_cast<int>(C::value)...};
        return R(7);
    }
};

// Records the seven head constants, then resolves the tail with a fixed
// head (a tree of 162 leaves), so the test stays small to compile.
struct Head_stage {
    // Returns 3 rather than 7, so the caller can tell which of the two stages answered.
    template <class R, class... C, class T>
    static R call(const Transform_arguments<T>&, std::vector<int>& seen) {
        seen = {static_cast<int>(C::value)...};
        return R(3);
    }
};

using Fixed_head = color_kernel_head<std::integral_constant<QV_COLOR_FORMAT, QV_COLOR_FORMAT(1)>,
                                     std::false_type, std::true_type, std::false_type, std::false_type,
                                     std::false_type, std::false_type>;

// Resolves the record in two steps and joins them to the twelve constants a full dispatch would
// select. Order of the result: input format, three input table flags, three output table flags,
// three shift states, fourth channel, output format; channels run blue, green, red.
std::vector<int> dispatched(const Transform_arguments<uint16_t>& a) {
    std::vector<int> head, all;
    // The extra parentheses keep the commas of the template argument list from splitting the
    // macro's arguments.
    EXPECT_EQ((dispatch_color_kernel_head<Head_stage, int>(a, head)), 3);
    EXPECT_EQ((dispatch_color_kernel_tail<Recording_callback, int, Fixed_head>(a, all)), 7);
    // Seven constants from the head and five from the tail; the splice below relies on this split.
    EXPECT_EQ(all.size(), 12u);
    // The tail's first seven come from the fixed head; its last five are the record's.
    head.insert(head.end(), all.begin() + 7, all.end());
    return head;
}

TEST(ColorDispatchTest, SelectsTheCombinationOfTheRecord) {
    // Zeroed, so the flags start false and the pointers null. That is enough here, because the
    // callbacks read nothing through the record.
    Transform_arguments<uint16_t> a{};
    a.input_format = QV_COLOR_FORMAT(1);
    a.green_input_LUT_enabled = true;
    // Only the sign matters to the choice: positive is left, zero none and negative right.
    a.blue_shift = 3, a.green_shift = 0, a.red_shift = -2;
    a.fourth_channel = true;
    a.output_format = QV_COLOR_FORMAT(2);
    EXPECT_EQ(dispatched(a), (std::vector<int>{1, 0, 1, 0, 0, 0, 0, LEFT_SHIFT, NO_SHIFT, RIGHT_SHIFT, 1, 2}));

    // The largest distances used in the sweep, with the zero moved from green to red, so the three
    // channels are seen to be resolved separately.
    a.blue_shift = 15, a.green_shift = -15, a.red_shift = 0;
    a.fourth_channel = false;
    EXPECT_EQ(dispatched(a), (std::vector<int>{1, 0, 1, 0, 0, 0, 0, LEFT_SHIFT, RIGHT_SHIFT, NO_SHIFT, 0, 2}));

    // Any non-zero byte in an enable flag selects true; formats out of range
    // select the first (planar) instance.
    const unsigned char byte = 0x40;
    // Copied in as a raw byte, because an assigned value would first be converted to the type of
    // the field.
    std::memcpy(&a.red_output_LUT_enabled, &byte, 1);
    std::memcpy(&a.fourth_channel, &byte, 1);
    // One value above and one below the valid formats 0 to 2. Both must fall back to 0, for input
    // as well as output.
    for (int format : {7, -3}) {
        a.output_format = QV_COLOR_FORMAT(format);
        a.input_format = QV_COLOR_FORMAT(format);
        const std::vector<int> seen = dispatched(a);
        // Index 6 is the red output table flag and index 10 the fourth channel, the two fields
        // overwritten above.
        EXPECT_EQ(seen[6], 1) << "byte 0x40 reads as true";
        EXPECT_EQ(seen[10], 1) << "byte 0x40 reads as true";
        EXPECT_EQ(seen[11], 0) << "output format " << format;
        EXPECT_EQ(seen[0], 0) << "input format " << format;
    }
}

}  // namespace
