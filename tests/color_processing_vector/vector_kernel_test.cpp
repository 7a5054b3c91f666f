// The color plug-ins' kernels, reached through their exported transforms and
// checked byte for byte against the test-side model of their own rules.
// Every buffer sits between inaccessible pages.
#include "guarded_buffer.h"
#include "vector_color_model.h"
#include "vector_plugin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

namespace {

// Checks the plug-ins' transforms against a model run on the same record: the whole output region
// is compared with an expected copy of equal size, so a stray write shows just like a wrong value.
// Tests take the rule set from their parameter, skip when the processor cannot run it, start from
// `plain_record` and change single fields. `run_grid` walks the combinations, while the case
// tables pin counts and single values. The statics here open both libraries on the first call, and
// later calls share them.
const Vector_plugin& plugin(Vector_rules rules) {
    static const Vector_plugin sse = open_vector_plugin(Vector_rules::SSE);
    static const Vector_plugin avx2 = open_vector_plugin(Vector_rules::AVX2);
    return rules == Vector_rules::SSE ? sse : avx2;
}

const float IDENTITY[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Callers set only the fields they test. The maximums have to be raised here, as a maximum of 0
// would clamp the channel to 0. The record keeps the caller's pointers, so the buffers and the
// matrix must outlive the transform call.
template <class T>
Transform_arguments<T> plain_record(const uint16_t* input, T* output, int n, const float* matrix) {
    Transform_arguments<T> a{};
    a.input = input;
    a.input_format = QV_COLOR_FORMAT_BGR_PLANAR;
    a.matrix = matrix;
    a.blue_max = a.green_max = a.red_max = 65535;
    a.output = output;
    a.output_format = QV_COLOR_FORMAT_BGR_PLANAR;
    a.pixel_count = n;
    return a;
}

std::string describe(const char* type, int input_format, int tables, const int shifts[3], bool fourth,
                     int output_format) {
    std::ostringstream s;
    s << type << " input_format " << input_format << " tables(bi gi ri bo go ro) " << ((tables >> 5) & 1)
      << ((tables >> 4) & 1) << ((tables >> 3) & 1) << ((tables >> 2) & 1) << ((tables >> 1) & 1) << (tables & 1)
      << " shifts " << shifts[0] << "," << shifts[1] << "," << shifts[2] << " fourth " << fourth
      << " output_format " << output_format;
    return s.str();
}

// Inputs and tables shared by the whole grid: samples over the full 16-bit
// range; input-table entries mostly samples, some negative and some far
// beyond 2^24 (rounded on conversion, or out of int32 range after the
// matrix); output-table entries over the full int32 range (negative entries
// show the logical right shift).
struct Grid_data {
    int n;
    std::vector<uint16_t> input;
    std::vector<int32_t> tables[6];  // blue, green, red input; blue, green, red output

    // The fixed seed gives the same samples and tables on each run, so a reported combination can
    // be repeated. `pixels` must be at least 1, since the first two samples are overwritten below
    // to put both ends of the range in.
    explicit Grid_data(int pixels) : n(pixels) {
        std::mt19937 rng(1234);
        input.resize(3 * static_cast<size_t>(n));
        for (auto& v : input) {
            v = static_cast<uint16_t>(rng());
        }
        input[0] = 0;
        input[1] = 65535;
        for (int t = 0; t < 6; ++t) {
            tables[t].resize(COLOR_INPUT_LUT_ENTRIES);
            for (auto& e : tables[t]) {
                const uint32_t r = static_cast<uint32_t>(rng());
                if (t < 3) {
                    // The last decimal digit of `r` picks the kind: 0 to 6 a plain sample, 7 and 8
                    // a negative value above -70000, 9 the raw 32 bits. For r = 1234567 the digit
                    // is 7 and the entry is -(1234567 % 70000) = -44567; for r = 123456 it is 6
                    // and the entry is 57920.
                    e = r % 10 < 7 ? static_cast<int32_t>(r % 65536) : r % 10 < 9 ? -static_cast<int32_t>(r % 70000)
                                                                                 : static_cast<int32_t>(r);
                } else {
                    e = static_cast<int32_t>(r);
                }
            }
        }
    }
};

// Matrices of the grid, used in turn: mixed fractions (rounding, negative
// sums, sums above 65535), and one with a coefficient large enough to leave
// the int32 range.
const float GRID_MATRICES[3][9] = {
    {0.299f, 0.587f, 0.114f, -0.169f, 1.331f, 0.5f, 0.5f, -0.419f, 0.919f},
    {1.7f, -0.35f, 0.1f, 0.1f, 0.1f, 0.1f, -1.25f, 0.75f, 1.5f},
    {40000.5f, 0.25f, 0.0f, 0.333f, -2.0f, 3.0f, 0.0f, 0.0f, 1.0f},
};

template <class T>
void run_grid(const Vector_plugin& p, const Grid_data& d, int& combinations, int& failures) {
    const int n = d.n;
    const size_t input_bytes = 3 * static_cast<size_t>(n) * sizeof(uint16_t);
    // Sized for four channels, so buffers with three fit too. `expected` covers all usable bytes
    // of the region, not the buffer alone, which brings writes beside the buffer into the
    // comparison.
    const size_t output_bytes = 4 * static_cast<size_t>(n) * sizeof(T);
    Guarded_region input_region(input_bytes);
    // Each turn draws exactly nine numbers, whatever its state, so both element types see the same
    // distances and limits. An added or conditional draw would change the later combinations.
    Guarded_region output_region(output_bytes);
    std::vector<uint8_t> expected(output_region.usable());
    std::mt19937 rng(99);
    const char* type = sizeof(T) == 1 ? "uint8" : "uint16";

    for (int input_format = 0; input_format < 3; ++input_format) {
        const bool input_at_end = input_format % 2 == 0;
        uint16_t* input = reinterpret_cast<uint16_t*>(input_region.place(input_bytes, input_at_end));
        std::memcpy(input, d.input.data(), input_bytes);
        for (int tables = 0; tables < 64; ++tables) {
            for (int states = 0; states < 27; ++states) {
                for (int fourth = 0; fourth < 2; ++fourth) {
                    for (int output_format = 0; output_format < 3; ++output_format) {
                        const int index = combinations++;
                        const size_t bytes = (fourth ? 4 : 3) * static_cast<size_t>(n) * sizeof(T);
                        T* output = reinterpret_cast<T*>(output_region.place(bytes, index % 2 == 0));
                        Transform_arguments<T> a = plain_record<T>(input, output, n, GRID_MATRICES[index % 3]);
                        a.input_format = static_cast<QV_COLOR_FORMAT>(input_format);
                        a.output_format = static_cast<QV_COLOR_FORMAT>(output_format);
                        a.fourth_channel = fourth != 0;
                        // A table the instance must not read is a null pointer.
                        const bool* flags[6] = {&a.blue_input_LUT_enabled,  &a.green_input_LUT_enabled,
                                                &a.red_input_LUT_enabled,   &a.blue_output_LUT_enabled,
                                                &a.green_output_LUT_enabled, &a.red_output_LUT_enabled};
                        const int32_t** pointers[6] = {&a.blue_input_LUT,  &a.green_input_LUT,  &a.red_input_LUT,
                                                       &a.blue_output_LUT, &a.green_output_LUT, &a.red_output_LUT};
                        for (int t = 0; t < 6; ++t) {
                            // Table 0 sits in the highest bit, as `describe` prints it: tables =
                            // 40 is 101000, which turns on t = 0 and t = 2, the blue and red input
                            // tables.
                            const bool on = (tables >> (5 - t)) & 1;
                            *const_cast<bool*>(flags[t]) = on;
                            *pointers[t] = on ? d.tables[t].data() : nullptr;
                        }
                        int shifts[3];
                        // Takes `states` apart in base 3, blue first: digit 0 is no shift, 1 left,
                        // 2 right. For states = 5 the digits are 2, 1, 0, so blue shifts right,
                        // green left and red not at all.
                        for (int c = 0, s = states; c < 3; ++c, s /= 3) {
                            // Drawn even for digit 0, where it goes unused, to keep the number of
                            // draws fixed. It is at least 1, so digits 1 and 2 give a real shift.
                            const int distance = 1 + static_cast<int>(rng() % 15);
                            shifts[c] = s % 3 == 0 ? 0 : s % 3 == 1 ? distance : -distance;
                        }
                        a.blue_shift = shifts[0];
                        a.green_shift = shifts[1];
                        a.red_shift = shifts[2];
                        a.blue_min = static_cast<uint16_t>(rng() % 3000);
                        a.blue_max = static_cast<uint16_t>(20000 + rng() % 45536);
                        a.green_min = static_cast<uint16_t>(rng() % 300);
                        a.green_max = static_cast<uint16_t>(200 + rng() % 65336);
                        a.red_min = static_cast<uint16_t>(rng() % 3000);
                        a.red_max = static_cast<uint16_t>(30000 + rng() % 35536);
                        if (index % 11 == 0) {
                            std::swap(a.green_min, a.green_max);  // minimum above maximum
                            // Rebuilds the pair from the old maximum, with the minimum exactly one
                            // above the new maximum: 5000 becomes minimum 5001 and maximum 5000.
                            // Setting the low bit keeps the minimum at 1 or more, so the
                            // subtraction below cannot wrap to 65535.
                            a.green_min = static_cast<uint16_t>(a.green_min | 1);
                            a.green_max = static_cast<uint16_t>(a.green_min - 1);
                        }

                        output_region.fill(0xA5);
                        std::memset(expected.data(), 0xA5, expected.size());
                        T* model_out = reinterpret_cast<T*>(expected.data() + (reinterpret_cast<uint8_t*>(output) -
                                                                               output_region.begin()));
                        const int expected_count = model_transform(p.rules, a, model_out);
                        const int count = p.transform(a);
                        const bool same = std::memcmp(expected.data(), output_region.begin(), expected.size()) == 0;
                        // The short-circuit raises `failures` only on a mismatch. The first five
                        // across both element types are printed; later ones are just counted and
                        // show in the caller's final check.
                        if ((count != expected_count || !same) && ++failures <= 5) {
                            size_t first = 0;
                            // When only the counts differ, the scan runs to the end and the
                            // message gives the region's size as the first differing byte.
                            while (first < expected.size() && expected[first] == output_region.begin()[first]) {
                                ++first;
                            }
                            ADD_FAILURE() << describe(type, input_format, tables, shifts, fourth, output_format)
                                          << ": count " << count << " (model " << expected_count
                                          << "), first differing byte " << first << " of the region, buffer at "
                                          << (reinterpret_cast<uint8_t*>(output) - output_region.begin());
                        }
                    }
                }
            }
        }
    }
}

class Vector_kernel : public ::testing::TestWithParam<Vector_rules> {
protected:
    const Vector_plugin& p() const { return plugin(GetParam()); }
};

std::string rules_test_name(const ::testing::TestParamInfo<Vector_rules>& info) { return rules_name(info.param); }

// Every instance (both output types), with two or more steps and a remainder,
// without any initialize call: the transforms do not depend on it.
TEST_P(Vector_kernel, EveryCombinationMatchesItsModelAndWritesOnlyItsRegion) {
    // When it skips, the macro returns from the function it stands in, so it has to be in the test
    // body itself, ahead of the first transform.
    QV_REQUIRE_PATH(GetParam());
    const int w = step_width(GetParam());
    // Planar 8-bit output keeps 2 steps (SSE 3 + 2, AVX2 6 + 2 whole steps of 9).
    const Grid_data d(GetParam() == Vector_rules::SSE ? 8 * 7 + 5 : 16 * 9 + 7);
    // Planar 8-bit output holds back the most steps, so a size that passes here gives the other
    // layouts two steps as well. By the pattern of the count table, 61 SSE pixels are 7 steps less
    // 3, or 32 pixels, and 151 AVX2 pixels are 9 steps less 6, or 48.
    ASSERT_GE(model_count(GetParam(), 0, true, d.n), 2 * w);
    int combinations = 0, failures = 0;
    run_grid<uint8_t>(p(), d, combinations, failures);
    run_grid<uint16_t>(p(), d, combinations, failures);
    // 2 element types x 3 input formats x 64 table sets x 27 shift states x 2 channel counts x 3
    // output formats. The number has to follow a change in the loops.
    EXPECT_EQ(combinations, 62208);
    EXPECT_EQ(failures, 0);
    std::printf("[ path     ] %s: %d instances checked on %d pixels\n", rules_name(GetParam()), combinations, d.n);
}

struct Count_case {
    Vector_rules rules;
    int output_format;
    bool bytes;
    int n;
    // In pixels, as whole steps of 8 (SSE) or 16 (AVX2). Planar output, format 0, holds steps
    // back: 40 SSE pixels to 8 bits are five steps less three, so 16, while 39 pixels have four
    // steps and give 8. For 16-bit output one step is held back, so 100 SSE pixels give 88.
    int expected;
};

// The counts as the plug-ins' step rules give them, written out by hand.
const Count_case COUNT_CASES[] = {
    {Vector_rules::SSE, 0, true, 7, 0},       {Vector_rules::SSE, 0, true, 31, 0},
    {Vector_rules::SSE, 0, true, 32, 8},      {Vector_rules::SSE, 0, true, 39, 8},
    {Vector_rules::SSE, 0, true, 40, 16},     {Vector_rules::SSE, 0, false, 15, 0},
    {Vector_rules::SSE, 0, false, 16, 8},     {Vector_rules::SSE, 0, false, 100, 88},
    {Vector_rules::SSE, 1, true, 7, 0},       {Vector_rules::SSE, 1, true, 8, 8},
    {Vector_rules::SSE, 2, false, 15, 8},     {Vector_rules::SSE, 2, true, 100, 96},
    {Vector_rules::SSE, 1, false, 0, 0},      {Vector_rules::SSE, 1, false, -9, 0},
    {Vector_rules::AVX2, 1, true, 10, 0},     {Vector_rules::AVX2, 2, true, 100, 96},
    {Vector_rules::AVX2, 1, false, 15, 0},    {Vector_rules::AVX2, 2, false, 16, 16},
    {Vector_rules::AVX2, 0, true, 111, 0},    {Vector_rules::AVX2, 0, true, 112, 16},
    {Vector_rules::AVX2, 0, true, 128, 32},   {Vector_rules::AVX2, 0, false, 31, 0},
    {Vector_rules::AVX2, 0, false, 32, 16},   {Vector_rules::AVX2, 0, false, 100, 80},
    {Vector_rules::AVX2, 0, false, -40, 0},   {Vector_rules::AVX2, 1, true, 0, 0},
};

template <class T>
void check_count(const Vector_plugin& p, const Count_case& c, bool fourth) {
    // Counts of zero or less still need real buffers to watch, so the allocation falls back to one
    // pixel while the record keeps `c.n`.
    const size_t n = c.n > 0 ? static_cast<size_t>(c.n) : 1;
    Guarded_region in(3 * n * 2), out(4 * n * sizeof(T));
    uint16_t* input = reinterpret_cast<uint16_t*>(in.place(3 * n * 2, true));
    std::memset(input, 0x11, 3 * n * 2);
    T* output = reinterpret_cast<T*>(out.place((fourth ? 4 : 3) * n * sizeof(T), true));
    Transform_arguments<T> a = plain_record<T>(input, output, c.n, IDENTITY);
    a.output_format = static_cast<QV_COLOR_FORMAT>(c.output_format);
    a.fourth_channel = fourth;
    out.fill(0xA5);
    const int count = p.transform(a);
    EXPECT_EQ(count, c.expected) << rules_name(c.rules) << " format " << c.output_format << " bytes " << c.bytes
                                 << " n " << c.n << " fourth " << fourth;
    // With no full step, the whole region must still hold the fill. `ASSERT_EQ` leaves only this
    // function at the first changed byte; the caller goes on with its next case.
    if (c.expected == 0) {
        for (size_t i = 0; i < out.usable(); ++i) {
            ASSERT_EQ(out.begin()[i], 0xA5) << "a call without a full step wrote byte " << i;
        }
    }
}

TEST_P(Vector_kernel, ReturnsItsStepCountAndWritesNothingWithoutAFullStep) {
    QV_REQUIRE_PATH(GetParam());
    int checked = 0;
    for (const Count_case& c : COUNT_CASES) {
        if (c.rules != GetParam()) {
            continue;
        }
        for (bool fourth : {false, true}) {
            if (c.bytes) {
                check_count<uint8_t>(p(), c, fourth);
            } else {
                check_count<uint16_t>(p(), c, fourth);
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

// One red value through the red row, everything else zero: the stored red
// value of pixel 0 of n = 64 pixels, interleaved RGB output.
struct Value_case {
    const char* what;
    float coefficient;   // m0: red row, red column
    float green_weight;  // m1
    float blue_weight;   // m2
    uint16_t red, green, blue;
    int input_entry;  // red input-table entry at red's sample (with use_input)
    bool use_input;
    bool use_output;
    int32_t output_entry;  // output-table entry for every index
    int shift;
    bool bytes;
    uint16_t min, max;
    // Two columns, because the matrix rounding differs between the rule sets; the first row is the
    // one where they part.
    int sse, avx2;  // expected stored red value
};

const float TENTH = 0.1f;
// Packed float-to-int32 conversion on x86 turns NaN and out-of-range values into the most negative
// int32, which the clamp then lifts to the minimum. Those rows use a minimum of 7, which tells a
// clamped result from a plain 0.
const float NAN_F = std::numeric_limits<float>::quiet_NaN();

// The rows pin the order of the steps: clamp, output table, shift, store. An entry of -1 is stored
// as 65535, so no clamp follows the table. 0x1234 shifted left by 4 is 0x12340, and the 16-bit
// store keeps 0x2340. The 8-bit store takes the low 16 bits as signed and saturates: 0x2340 gives
// 255, while 40000 is negative there and gives 0. The clamp applies the minimum first and the
// maximum last: 50 goes to 900, then to 800.
const Value_case VALUE_CASES[] = {
    {"products rounded one by one (SSE) or fused (AVX2)", TENTH, TENTH, TENTH, 4, 0, 21, 0, false, false, 0, 0, true,
     0, 255, 3, 2},
    {"2.5 rounds to even", 0.5f, 0, 0, 5, 0, 0, 0, false, false, 0, 0, false, 0, 65535, 2, 2},
    {"3.5 rounds to even", 0.5f, 0, 0, 7, 0, 0, 0, false, false, 0, 0, false, 0, 65535, 4, 4},
    {"-0.5 gives 0", -0.5f, 0, 0, 1, 0, 0, 0, false, false, 0, 0, false, 0, 65535, 0, 0},
    {"3e9 leaves int32: the minimum", 50000.0f, 0, 0, 60000, 0, 0, 0, false, false, 0, 0, false, 7, 65535, 7, 7},
    {"NaN coefficient: the minimum", NAN_F, 0, 0, 100, 0, 0, 0, false, false, 0, 0, false, 7, 65535, 7, 7},
    {"8-bit store saturates 300 to 255", 1, 0, 0, 300, 0, 0, 0, false, false, 0, 0, true, 0, 65535, 255, 255},
    {"8-bit store turns 40000 into 0", 1, 0, 0, 40000, 0, 0, 0, false, false, 0, 0, true, 0, 65535, 0, 0},
    {"output entry -1, 16-bit", 1, 0, 0, 9, 0, 0, 0, false, true, -1, 0, false, 0, 65535, 65535, 65535},
    {"output entry -1, 8-bit", 1, 0, 0, 9, 0, 0, 0, false, true, -1, 0, true, 0, 65535, 0, 0},
    {"left shift 4 of 0x1234, 16-bit", 1, 0, 0, 0x1234, 0, 0, 0, false, false, 0, 4, false, 0, 65535, 0x2340,
     0x2340},
    {"left shift 4 of 0x1234, 8-bit", 1, 0, 0, 0x1234, 0, 0, 0, false, false, 0, 4, true, 0, 65535, 255, 255},
    {"right shift 4 of 0x1234, 16-bit", 1, 0, 0, 0x1234, 0, 0, 0, false, false, 0, -4, false, 0, 65535, 0x123,
     0x123},
    {"right shift 4 of 0x1234, 8-bit", 1, 0, 0, 0x1234, 0, 0, 0, false, false, 0, -4, true, 0, 65535, 255, 255},
    {"right shift of a negative entry", 1, 0, 0, 3, 0, 0, 0, false, true, -65536 * 16, -8, false, 0, 65535,
     0xF000, 0xF000},
    {"whole input entry 70000 reaches the matrix", 0.5f, 0, 0, 12, 0, 0, 70000, true, false, 0, 0, false, 0, 65535,
     35000, 35000},
    {"minimum above maximum gives the maximum", 1, 0, 0, 50, 0, 0, 0, false, false, 0, 0, false, 900, 800, 800, 800},
    {"maximum above 255 with 8-bit clamps first", 1, 0, 0, 300, 0, 0, 0, false, false, 0, 0, true, 0, 255, 255, 255},
};

// Gives all pixels the same colour, so each lane of a vector step must produce the same red value.
// The others are compared with pixel 0, whose value is returned as an int for either element type.
template <class T>
int run_value_case(const Vector_plugin& p, const Value_case& c) {
    // A multiple of both step widths. Interleaved output holds no step back, so the transform must
    // report all 64 pixels.
    const int n = 64;
    Guarded_region in(3 * n * 2), out(3 * n * sizeof(T));
    uint16_t* input = reinterpret_cast<uint16_t*>(in.place(3 * n * 2, true));
    for (int i = 0; i < n; ++i) {
        input[3 * i] = c.red;  // RGB interleaved input
        input[3 * i + 1] = c.green;
        input[3 * i + 2] = c.blue;
    }
    // The output table holds one value throughout, so the result does not depend on the index the
    // matrix produced. The input table is zero except at `c.red`, so a lookup at another index
    // does not find the entry.
    std::vector<int32_t> in_table(COLOR_INPUT_LUT_ENTRIES, 0), out_table(COLOR_INPUT_LUT_ENTRIES, c.output_entry);
    in_table[c.red] = c.input_entry;
    const float matrix[9] = {c.coefficient, c.green_weight, c.blue_weight, 0, 0, 0, 0, 0, 0};
    T* output = reinterpret_cast<T*>(out.place(3 * n * sizeof(T), true));
    Transform_arguments<T> a = plain_record<T>(input, output, n, matrix);
    a.input_format = QV_COLOR_FORMAT_RGB_INTERLEAVED;
    a.output_format = QV_COLOR_FORMAT_RGB_INTERLEAVED;
    a.red_min = c.min;
    a.red_max = c.max;
    a.red_input_LUT_enabled = c.use_input;
    a.red_input_LUT = in_table.data();
    a.red_output_LUT_enabled = c.use_output;
    a.red_output_LUT = out_table.data();
    a.red_shift = c.shift;
    EXPECT_EQ(p.transform(a), n);
    for (int i = 1; i < n; ++i) {
        EXPECT_EQ(output[3 * i], output[0]) << "pixel " << i;
    }
    return output[0];
}

TEST_P(Vector_kernel, ValuesFollowTheKernelsArithmetic) {
    QV_REQUIRE_PATH(GetParam());
    for (const Value_case& c : VALUE_CASES) {
        const int expected = GetParam() == Vector_rules::SSE ? c.sse : c.avx2;
        const int stored = c.bytes ? run_value_case<uint8_t>(p(), c) : run_value_case<uint16_t>(p(), c);
        EXPECT_EQ(stored, expected) << c.what;
    }
}

// The canary of the two matrix rules, by itself: 0.1 three times on (4, 0, 21).
TEST_P(Vector_kernel, RoundingCanaryGivesThreeOnSseAndTwoOnAvx2) {
    QV_REQUIRE_PATH(GetParam());
    // 0.1f is slightly above 0.1, so the exact sum for 4 and 21 is about 2.50000004; its nearest
    // float is 2.5, which rounds to even, 2. Rounding 0.1f x 21 to a float first gives about
    // 2.10000014, and adding 0.4 makes about 2.50000024, which rounds to 3.
    const int stored = run_value_case<uint8_t>(p(), VALUE_CASES[0]);
    EXPECT_EQ(stored, GetParam() == Vector_rules::SSE ? 3 : 2);
    std::printf("[ path     ] %s: canary red value %d\n", rules_name(GetParam()), stored);
}

// Out-of-range formats run as planar, and any non-zero flag byte is true:
// the same output as the normalized record, and as the model.
TEST_P(Vector_kernel, DispatchReadsFormatsAndFlagBytesLikeTheCore) {
    QV_REQUIRE_PATH(GetParam());
    const Grid_data d(16 * 8 + 3);
    const int n = d.n;
    Guarded_region in(3 * n * 2), out_a(4 * n), out_b(4 * n);
    uint16_t* input = reinterpret_cast<uint16_t*>(in.place(3 * n * 2, true));
    std::memcpy(input, d.input.data(), 3 * n * 2);
    // Used in pairs with `odd_outputs`, with values below and above the valid 0 to 2, so both
    // formats of a call are out of range together.
    const int odd_inputs[3] = {3, -1, 7};
    const int odd_outputs[3] = {-3, 5, 100};
    for (int k = 0; k < 3; ++k) {
        const int odd_format = odd_inputs[k];
        // Both regions have the same size and both buffers the same placement, so the offsets
        // match and one expected copy serves for whole-region comparisons.
        uint8_t* a_out = out_a.place(4 * n, true);
        uint8_t* b_out = out_b.place(4 * n, true);
        Transform_arguments<uint8_t> odd = plain_record<uint8_t>(input, a_out, n, GRID_MATRICES[0]);
        odd.input_format = static_cast<QV_COLOR_FORMAT>(odd_format);
        odd.output_format = static_cast<QV_COLOR_FORMAT>(odd_outputs[k]);
        odd.green_input_LUT = d.tables[1].data();
        odd.red_output_LUT = d.tables[5].data();
        odd.red_max = 60000;
        // Copied in with `memcpy`, since assigning to a `bool` would turn the value into 1. The
        // lowest bit of 0x5A is clear, so code that tested that bit alone would take the flag for
        // false.
        const unsigned char byte = 0x5A;
        std::memcpy(&odd.green_input_LUT_enabled, &byte, 1);
        std::memcpy(&odd.red_output_LUT_enabled, &byte, 1);
        std::memcpy(&odd.fourth_channel, &byte, 1);
        odd.blue_shift = 3;
        Transform_arguments<uint8_t> plain = odd;
        plain.output = b_out;
        plain.input_format = QV_COLOR_FORMAT_BGR_PLANAR;
        plain.output_format = QV_COLOR_FORMAT_BGR_PLANAR;
        plain.green_input_LUT_enabled = true;
        plain.red_output_LUT_enabled = true;
        plain.fourth_channel = true;
        out_a.fill(0xA5);
        out_b.fill(0xA5);
        std::vector<uint8_t> expected(out_a.usable(), 0xA5);
        const int model = model_transform(GetParam(), odd, expected.data() + (a_out - out_a.begin()));
        EXPECT_EQ(p().transform(odd), model) << "format " << odd_format;
        EXPECT_EQ(p().transform(plain), model);
        EXPECT_EQ(std::memcmp(out_a.begin(), expected.data(), expected.size()), 0) << "format " << odd_format;
        EXPECT_EQ(std::memcmp(out_a.begin(), out_b.begin(), out_a.usable()), 0) << "format " << odd_format;
    }
}

// Buffers at any element address: input and output shifted by 1 to 3
// elements from a 16-byte boundary, every output layout.
TEST_P(Vector_kernel, BuffersAtAnyAddress) {
    QV_REQUIRE_PATH(GetParam());
    const Grid_data d(16 * 5 + 9);
    const int n = d.n;
    // The 64 spare bytes take in the shift, 6 bytes at most, and leave room where stray writes
    // show in the comparison.
    Guarded_region in(3 * n * 2 + 64), out(4 * n * 2 + 64);
    for (int offset = 1; offset < 4; ++offset) {
        for (int output_format = 0; output_format < 3; ++output_format) {
            for (int input_format = 0; input_format < 3; ++input_format) {
                // The offset counts 16-bit elements, so the buffers start 2, 4 or 6 bytes past the
                // region's start.
                uint16_t* input = reinterpret_cast<uint16_t*>(in.begin()) + offset;
                std::memcpy(input, d.input.data(), 3 * n * 2);
                uint16_t* output = reinterpret_cast<uint16_t*>(out.begin()) + offset;
                Transform_arguments<uint16_t> a = plain_record<uint16_t>(input, output, n, GRID_MATRICES[1]);
                a.input_format = static_cast<QV_COLOR_FORMAT>(input_format);
                a.output_format = static_cast<QV_COLOR_FORMAT>(output_format);
                out.fill(0x5A);
                std::vector<uint8_t> expected(out.usable(), 0x5A);
                const int model =
                    model_transform(GetParam(), a, reinterpret_cast<uint16_t*>(expected.data()) + offset);
                EXPECT_EQ(p().transform(a), model);
                EXPECT_EQ(std::memcmp(out.begin(), expected.data(), expected.size()), 0)
                    << "offset " << offset << " formats " << input_format << " " << output_format;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Plugins, Vector_kernel, ::testing::Values(Vector_rules::SSE, Vector_rules::AVX2),
                         rules_test_name);

}  // namespace
