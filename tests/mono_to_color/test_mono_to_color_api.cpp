// The mono-to-color library over the real color processing and demosaic
// libraries: the arithmetic of a transform (matrix order, tables, gains,
// output sizes and layouts), every error path with its code and text, the
// last-error text, and the own-API loader.
//
// Suites FreshLibrary, GlobalColorLibrary and RealLibraries run in processes of their own
// (CMakeLists.txt); every other suite runs in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jvk_logger_test.h"
#include "m2c_api.h"

namespace {

using namespace m2c_test;

// Module id that records logged by the mono-to-color library carry. my_records compares against
// it, so a change of this string in the library leaves every "logged once" check with an empty
// list.
const char* const MODULE = "QUORVANE_JVK_MONO_TO_COLOR_PROCESSOR";
const float IDENTITY[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Copies out the captured log records whose module id is MODULE, in the order they were logged.
// Tests count these instead of the raw list so that a record from another library using the same
// logger does not upset a check for exactly one record. The result is a snapshot: a later
// jvk_test_clear or failing call does not change it.
std::vector<jvk_test_record> my_records() {
    std::vector<jvk_test_record> mine;
    for (const auto& r : jvk_test_records()) {
        if (r.module_id == MODULE) {
            mine.push_back(r);
        }
    }
    return mine;
}

// The sRGB entry as the tables define it, written out independently.
int32_t srgb_entry(int64_t i, int64_t d) {
    // d is the highest index, 2^bits - 1, so x runs from 0 to 1. With d = 0 the division is 0/0
    // and gives NaN, which fails the comparison below, passes through pow, and then fails v >= 0,
    // so the single entry at bit depth 0 becomes 0.
    const double x = double(i) / double(d);
    double y;
    if (x <= 0.0031308) {
        y = x * 12.92;
    } else {
        y = std::pow(x, 0.4166666666666667) * 1.055 - 0.055;
    }
    // The cast truncates and does not round. For i = 1 and d = 255, y is about 0.0498 and v about
    // 12.7, so the entry is 12. At i = d the curve comes out just under 1 in double arithmetic, so
    // the last entry is d - 1, for example 254. The order of the multiplications matters too,
    // because a product that should be a whole number can land just below it.
    const double v = y * double(d);
    return v >= 0 ? int32_t(v) : 0;
}

// Fixture that brackets a test with one module initialize and as many terminates as are needed to
// reach a use count of zero. The logger holder's count serves as the measure of how often the
// library is initialized, so a test may initialize or terminate on its own without breaking the
// next one.
class M2c : public ::testing::Test {
protected:
    const Api& api = Api::get();
    // Handles made through create(), which TearDown destroys. A handle that a test creates by
    // calling the API directly is not in this list, and the test has to destroy it itself.
    std::vector<void*> processors;

    void SetUp() override {
        ASSERT_TRUE(api.complete) << "the library or one of its exports is missing";
        // The suites on this fixture share a process, so a count left above zero would carry over.
        // It would make the "before initialization" checks and the exact counts in the loader test
        // come out wrong, far from the test that caused it.
        ASSERT_EQ(logger_holder()->count, 0) << "a test left the library initialized";
        ASSERT_EQ(api.qv_mono_to_color_processing_module_initialize(), 0) << api.qv_mono_to_color_get_last_error();
        // Clears after initialize, so that anything logged while the libraries were being loaded
        // is not counted by the test.
        jvk_test_clear();
    }
    void TearDown() override {
        // Processors go first, while the module is still initialized: after the last terminate,
        // destroy answers 4 without looking at the handle, and the processor would stay allocated.
        for (void* p : processors) {
            api.qv_mono_to_color_destroy_mono_to_color_processor(p);
        }
        // Loops because the count can be 0, 1 or more here. A test that already terminated skips
        // the loop, and one that stopped between the loader's initialize and terminate needs two
        // rounds.
        while (logger_holder()->count > 0) {
            api.qv_mono_to_color_processing_module_terminate();
        }
    }

    // Creates a Bayer processor, by default with identity matrices and phase 0, and registers it
    // for TearDown. A failure is recorded with EXPECT, since a function returning a value cannot
    // use ASSERT, and null is returned. Callers that go on to use the handle can stop the test
    // with their own ASSERT_NE.
    void* create(int bit_depth, const float* ccm = IDENTITY, const float* wb = IDENTITY, int phase = 0) {
        void* handle = nullptr;
        const int r = api.qv_mono_to_color_create_mono_to_color_processor(
            QV_CAMERA_SENSOR_TYPE_BAYER, QV_COLOR_FILTER_ARRAY_PHASE(phase), ccm, wb, bit_depth, &handle);
        EXPECT_EQ(r, 0) << api.qv_mono_to_color_get_last_error();
        if (handle) {
            processors.push_back(handle);
        }
        return handle;
    }

    void set_space(void* h, int space) {
        // A failed ASSERT here leaves only this helper, not the calling test, which goes on with
        // the previous color space. The failure is still recorded.
        ASSERT_EQ(api.qv_mono_to_color_set_color_space(h, QV_MONO_TO_COLOR_SPACE(space)), 0);
    }
    void set_format(void* h, int format) {
        ASSERT_EQ(api.qv_mono_to_color_set_output_format(h, QV_COLOR_FORMAT(format)), 0);
    }

    // 48-bit RGB-interleaved output of a flat frame: pixel (0, 0).
    std::vector<uint16_t> flat_48(void* h, uint16_t v, int width = 4, int height = 2) {
        // The result holds the whole frame, three values per pixel. A new processor outputs RGB
        // interleaved, so out[0], out[1] and out[2] are red, green and blue as long as the test
        // has not called set_format. Width and height must be at least 2, because the demosaic
        // step refuses a size of 1 in either direction.
        std::vector<uint16_t> raw(size_t(width) * height, v);
        std::vector<uint16_t> out(3 * raw.size());
        EXPECT_EQ(api.qv_mono_to_color_transform_to_48(h, raw.data(), width, height, out.data()), 0)
            << api.qv_mono_to_color_get_last_error();
        return out;
    }
};

// ---------------------------------------------------------------- arithmetic

// A flat frame demosaics to (v, v, v), so the output is exactly the matrix
// product. WB x CCM and CCM x WB differ in red and blue here, and both
// clamps are reached.
TEST_F(M2c, FlatFrameGivesWhiteBalanceTimesColorCorrection) {
    const float ccm[9] = {1, 0.5f, 0, 0, 1, 0, -0.5f, 0, 1};
    const float wb[9] = {2, 0, 0, 0, 1, 0, 0, 0, 0.5f};
    // WB x CCM rows: (2, 1, 0), (0, 1, 0), (-0.25, 0, 0.5): red 3v, green v, blue v/4.
    // (CCM x WB would give red 2.5v and blue -v/2.)
    void* h = create(12, ccm, wb);
    ASSERT_NE(h, nullptr);
    set_space(h, QV_MONO_TO_COLOR_SPACE_LINEAR_SRGB);
    // The inputs are multiples of 4, so blue v/4 is exact and no rounding rule enters the
    // comparison. 1364 and 1368 lie on either side of the red limit: 3 x 1364 = 4092 still fits in
    // 12 bits, while 3 x 1368 = 4104 is cut to 4095.
    for (uint16_t v : {0, 4, 1000, 1364, 1368, 2000, 4092}) {
        const auto out = flat_48(h, v);
        const uint16_t red = uint16_t(std::min(3 * v, 4095));
        for (size_t p = 0; p < out.size() / 3; ++p) {
            ASSERT_EQ(out[3 * p + 0], red) << "v " << v << " pixel " << p;
            ASSERT_EQ(out[3 * p + 1], v) << "v " << v << " pixel " << p;
            ASSERT_EQ(out[3 * p + 2], v / 4) << "v " << v << " pixel " << p;
        }
    }
}

TEST_F(M2c, FlatFrameNegativeResultClampsToZero) {
    // The blue row is (-2, 0, 1), so a flat 600 gives -1200 + 600 = -600. A result stored without
    // the lower clamp would wrap to a large 16-bit value instead of 0. Red and green have identity
    // rows and show that the clamp touches blue alone.
    const float ccm[9] = {1, 0, 0, 0, 1, 0, -2, 0, 1};  // blue = -v
    void* h = create(10, ccm, IDENTITY);
    set_space(h, QV_MONO_TO_COLOR_SPACE_LINEAR_SRGB);
    const auto out = flat_48(h, 600);
    EXPECT_EQ(out[0], 600);
    EXPECT_EQ(out[1], 600);
    EXPECT_EQ(out[2], 0);
}

// The settings of one random frame, held as plain ints and cast to the API's enums at the call.
// Format 0 is BGR planar, 1 BGR interleaved and 2 RGB interleaved; space 0 is sRGB and 1 is
// linear.
struct Random_case {
    int bit_depth;
    int phase;
    int format;
    int space;
    int width;
    int height;
};

// A random frame against the same chain built from the public demosaic and
// color calls: demosaic to planar, one color processor with WB x CCM and
// the tables filled by the test's own formula, shift 8 - bit depth for
// 8-bit outputs.
TEST_F(M2c, RandomFrameMatchesTheChainOfPublicCalls) {
    const Reference_api& ref = Reference_api::get();
    ASSERT_TRUE(ref.complete);
    // The test initializes the two libraries for its own calls, in addition to what the
    // mono-to-color module does with them, and pairs that with the two terminates at the end.
    ASSERT_EQ(ref.qv_color_processing_module_initialize(), 0);
    ASSERT_EQ(ref.qv_demosaic_module_initialize(), 0);
    const float ccm[9] = {1.31f, -0.2f, -0.11f, -0.27f, 1.4f, -0.13f, 0.05f, -0.52f, 1.47f};
    const float wb[9] = {1.9f, 0.01f, 0, 0.02f, 1.0f, -0.01f, 0, 0.03f, 1.6f};
    const Random_case cases[] = {
        {12, 0, 2, 0, 37, 23}, {12, 1, 0, 1, 16, 9}, {10, 2, 1, 0, 5, 7},
        {16, 3, 2, 1, 33, 3},  {8, 0, 0, 0, 2, 2},   {14, 3, 1, 0, 64, 17},
    };
    // The fixed seed makes a failing frame repeatable. One generator runs through all the cases,
    // so inserting or reordering cases changes the frames of those that follow.
    std::mt19937 rng(12345);
    for (const auto& c : cases) {
        SCOPED_TRACE("bit depth " + std::to_string(c.bit_depth) + " phase " + std::to_string(c.phase) + " format " +
                     std::to_string(c.format) + " space " + std::to_string(c.space) + " " + std::to_string(c.width) +
                     "x" + std::to_string(c.height));
        void* h = create(c.bit_depth, ccm, wb, c.phase);
        ASSERT_NE(h, nullptr);
        set_space(h, c.space);
        set_format(h, c.format);
        // Changing a gain after creation must replace element 0 of the working white balance and
        // rebuild the matrix product. wb_now mirrors that on the reference side: 1.9 becomes 2.1,
        // and the off-diagonal values 0.01 and 0.02 stay.
        ASSERT_EQ(api.qv_mono_to_color_set_red_gain(h, 2.1f), 0);
        float wb_now[9];
        std::memcpy(wb_now, wb, sizeof wb);
        wb_now[0] = 2.1f;

        const size_t n = size_t(c.width) * c.height;
        // Samples cover the full range of the bit depth, for example 0 to 4095 at 12 bits and 0 to
        // 65535 at 16, which still fits the uint16_t they are stored in.
        std::uniform_int_distribution<int> sample(0, (1 << c.bit_depth) - 1);
        std::vector<uint16_t> raw(n);
        for (auto& s : raw) {
            s = uint16_t(sample(rng));
        }
        std::vector<uint16_t> planar(3 * n);
        ASSERT_EQ(
            ref.qv_demosaic_transform_16_to_48(c.width, c.height, 0, 0, QV_COLOR_FILTER_ARRAY_PHASE(c.phase),
                                               QV_COLOR_FORMAT_BGR_PLANAR, 0, c.bit_depth, raw.data(), planar.data()),
            0);
        void* cp = ref.qv_color_create_color_processor(c.bit_depth, c.bit_depth);
        ASSERT_NE(cp, nullptr);
        ASSERT_EQ(ref.qv_color_enable_output_LUTs(cp, 1, 1, 1), 0);
        // The append order decides the product: white balance first and color correction second
        // gives WB x CCM. The two matrices here do not commute, so swapping the calls would show
        // up as a mismatch.
        ASSERT_EQ(ref.qv_color_clear_matrix(cp), 0);
        ASSERT_EQ(ref.qv_color_append_matrix(cp, wb_now), 0);
        ASSERT_EQ(ref.qv_color_append_matrix(cp, ccm), 0);
        // The tables have d + 1 entries, 0 to d inclusive, which is why the fill loop below runs
        // to i <= d. At 16 bits that is 65536 entries.
        const int64_t d = (int64_t{1} << c.bit_depth) - 1;
        int32_t* tables[] = {ref.qv_color_get_red_output_LUT(cp), ref.qv_color_get_green_output_LUT(cp),
                             ref.qv_color_get_blue_output_LUT(cp)};
        // The returned pointers lead into the color processor's own tables. Writing through them
        // is enough, no further call hands the values back, and they must not be used once the
        // processor is destroyed.
        for (int32_t* t : tables) {
            for (int64_t i = 0; i <= d; ++i) {
                t[i] = c.space == 0 ? srgb_entry(i, d) : int32_t(i);
            }
        }
        const uint16_t m = uint16_t(d);
        // Negative for depths above 8, where the values have to lose bits: -4 at 12 bits and -8 at
        // 16. At 8 bits it is 0. The 48-bit call below passes shifts of 0 instead and keeps the
        // values at the input's depth.
        const int s8 = 8 - c.bit_depth;
        const auto format = QV_COLOR_FORMAT(c.format);

        std::vector<uint16_t> want48(3 * n), got48(3 * n);
        ASSERT_EQ(ref.qv_color_transform_48_to_48(cp, planar.data(), QV_COLOR_FORMAT_BGR_PLANAR, 0, m, 0, m, 0, m, 0, 0,
                                                  0, want48.data(), format, int(n)),
                  0);
        ASSERT_EQ(api.qv_mono_to_color_transform_to_48(h, raw.data(), c.width, c.height, got48.data()), 0)
            << api.qv_mono_to_color_get_last_error();
        EXPECT_EQ(got48, want48);

        std::vector<uint8_t> want32(4 * n), got32(4 * n);
        ASSERT_EQ(ref.qv_color_transform_48_to_32(cp, planar.data(), QV_COLOR_FORMAT_BGR_PLANAR, 0, m, 0, m, 0, m, s8,
                                                  s8, s8, want32.data(), format, int(n)),
                  0);
        ASSERT_EQ(api.qv_mono_to_color_transform_to_32(h, raw.data(), c.width, c.height, got32.data()), 0);
        EXPECT_EQ(got32, want32);

        std::vector<uint8_t> want24(3 * n), got24(3 * n);
        ASSERT_EQ(ref.qv_color_transform_48_to_24(cp, planar.data(), QV_COLOR_FORMAT_BGR_PLANAR, 0, m, 0, m, 0, m, s8,
                                                  s8, s8, want24.data(), format, int(n)),
                  0);
        ASSERT_EQ(api.qv_mono_to_color_transform_to_24(h, raw.data(), c.width, c.height, got24.data()), 0);
        EXPECT_EQ(got24, want24);
        // The reference processor is released in each round, while the mono-to-color handle waits
        // for TearDown.
        ref.qv_color_destroy_color_processor(cp);
        // Not a constant picture: the comparison saw real variation.
        if (n >= 16) {
            // Two equal but constant pictures would prove little. The 2x2 case is the one below 16
            // pixels and is left out, since so few random samples could by chance give a single
            // value.
            EXPECT_NE(std::set<uint16_t>(got48.begin(), got48.end()).size(), 1u);
        }
    }
    // Undoes the test's own two initializes, in reverse order. TearDown terminates the
    // mono-to-color module afterwards, so that module's own use of the libraries has to outlast
    // these calls.
    ref.qv_demosaic_module_terminate();
    ref.qv_color_processing_module_terminate();
}

struct Table_entry {
    int bit_depth;
    uint16_t index;
    uint16_t value;
};

// The sRGB tables at stated entries, read through 48-bit transforms of flat
// frames with identity matrices. At bit depth 15, indices 25, 50 and 100 are
// where x * 12.92 * d differs from 12.92 * i (323, 646 and 1292); the last
// entry of each table is d - 1.
TEST_F(M2c, SrgbTablesAtStatedEntries) {
    // Entries of the same bit depth stand together because the loop makes a new processor whenever
    // the depth changes. At 12 bits, 12 and 13 lie on either side of the curve's switch: 12/4095
    // is about 0.00293 and linear, 12 x 12.92 = 155.04 giving 155, while 13/4095 is about 0.00317
    // and takes the power branch to 167. At 1 bit the top entry is just under 1 and truncates to
    // 0.
    const Table_entry entries[] = {
        {8, 1, 12},       {8, 128, 187},   {8, 255, 254},   {12, 1, 12},        {12, 12, 155},   {12, 13, 167},
        {12, 4095, 4094}, {15, 1, 12},     {15, 25, 322},   {15, 50, 645},      {15, 100, 1291}, {15, 32767, 32766},
        {16, 1, 12},      {16, 205, 2648}, {16, 206, 2661}, {16, 65535, 65534}, {16, 0, 0},      {1, 1, 0},
    };
    int depth = -1;
    void* h = nullptr;
    for (const auto& e : entries) {
        if (e.bit_depth != depth) {
            depth = e.bit_depth;
            h = create(depth);
            ASSERT_NE(h, nullptr);
        }
        // With identity matrices a flat frame of value i reaches the output tables as i in all
        // three channels, so the output is table entry i itself. No export that hands out the
        // processor's tables is needed.
        const auto out = flat_48(h, e.index);
        EXPECT_EQ(out[0], e.value) << "bit depth " << e.bit_depth << " entry " << e.index;
        EXPECT_EQ(out[1], e.value);
        EXPECT_EQ(out[2], e.value);
        // Ties srgb_entry to the stated numbers as well. The random-frame test fills its reference
        // tables from that function, and without this check a mistake shared by the function and
        // the library would go unseen there.
        EXPECT_EQ(srgb_entry(e.index, (int64_t{1} << e.bit_depth) - 1), e.value) << "the test's own formula";
    }
}

TEST_F(M2c, LinearTablesAndColorSpaceSwitch) {
    void* h = create(12);
    // No color space has been set yet, so this also checks that a new processor starts with its
    // sRGB tables filled.
    EXPECT_EQ(flat_48(h, 1000)[0], srgb_entry(1000, 4095));
    set_space(h, QV_MONO_TO_COLOR_SPACE_LINEAR_SRGB);
    for (uint16_t v : {0, 1, 13, 1000, 4095}) {
        EXPECT_EQ(flat_48(h, v)[1], v);
    }
    set_space(h, QV_MONO_TO_COLOR_SPACE_LINEAR_SRGB);  // the same value again
    EXPECT_EQ(flat_48(h, 1000)[1], 1000);
    // Switching back has to refill the tables that the linear setting overwrote. The steps of this
    // test read different channels, red at the start, green for linear and blue here, so a table
    // left out of a refill can show.
    set_space(h, QV_MONO_TO_COLOR_SPACE_SRGB);
    EXPECT_EQ(flat_48(h, 1000)[2], srgb_entry(1000, 4095));
    QV_MONO_TO_COLOR_SPACE space;
    ASSERT_EQ(api.qv_mono_to_color_get_color_space(h, &space), 0);
    EXPECT_EQ(space, QV_MONO_TO_COLOR_SPACE_SRGB);
}

TEST_F(M2c, BitDepthZeroGivesZeros) {
    // Bit depth 0 is accepted and gives tables of one entry, with a top value of 2^0 - 1 = 0. The
    // sRGB formula divides by that top value, so the entry has to be brought to 0 explicitly.
    void* h = create(0);
    const auto out = flat_48(h, 0);
    for (uint16_t v : out) {
        EXPECT_EQ(v, 0);
    }
    std::vector<uint16_t> raw(8, 0);
    // The 0xAB fill separates zeros that were written from bytes that were left alone. The shift
    // for 8-bit output is 8 - 0 = 8 here, and 0 shifted by it stays 0.
    std::vector<uint8_t> out24(24, 0xAB);
    ASSERT_EQ(api.qv_mono_to_color_transform_to_24(h, raw.data(), 4, 2, out24.data()), 0);
    for (uint8_t v : out24) {
        EXPECT_EQ(v, 0);
    }
}

TEST_F(M2c, GainsAreTheWhiteBalanceDiagonal) {
    // The 0.25 off the diagonal shows that a gain setter replaces one element rather than the
    // whole matrix or row: it still adds 0.25 x 1000 to red after the red gain becomes 2.5.
    const float wb[9] = {1.5f, 0.25f, 0, 0, 1.25f, 0, 0, 0, 0.75f};
    void* h = create(12, IDENTITY, wb);
    float g = 0;
    ASSERT_EQ(api.qv_mono_to_color_get_red_gain(h, &g), 0);
    EXPECT_EQ(g, 1.5f);
    ASSERT_EQ(api.qv_mono_to_color_get_green_gain(h, &g), 0);
    EXPECT_EQ(g, 1.25f);
    ASSERT_EQ(api.qv_mono_to_color_get_blue_gain(h, &g), 0);
    EXPECT_EQ(g, 0.75f);

    set_space(h, QV_MONO_TO_COLOR_SPACE_LINEAR_SRGB);
    ASSERT_EQ(api.qv_mono_to_color_set_red_gain(h, 2.5f), 0);
    ASSERT_EQ(api.qv_mono_to_color_set_green_gain(h, 0.5f), 0);
    ASSERT_EQ(api.qv_mono_to_color_set_blue_gain(h, 3.0f), 0);
    ASSERT_EQ(api.qv_mono_to_color_get_red_gain(h, &g), 0);
    EXPECT_EQ(g, 2.5f);
    // Working WB = {2.5, 0.25, 0; 0, 0.5, 0; 0, 0, 3}: red 2.75v, green v/2, blue 3v.
    const auto out = flat_48(h, 1000);
    EXPECT_EQ(out[0], 2750);
    EXPECT_EQ(out[1], 500);
    EXPECT_EQ(out[2], 3000);
    // The default matrix read back is the caller's.
    float back[9];
    ASSERT_EQ(api.qv_mono_to_color_get_default_white_balance_matrix(h, back), 0);
    // Compares bytes, so the default matrix must come back unrounded and untouched by the three
    // setters above. The processor therefore has to keep the default matrix apart from the working
    // one.
    EXPECT_EQ(std::memcmp(back, wb, sizeof wb), 0);
}

TEST_F(M2c, NewProcessorReportsItsDescription) {
    // The nine values differ within each matrix and run in opposite directions, so a transposed
    // copy, or one matrix returned for the other, fails the comparison.
    const float ccm[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const float wb[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    void* h = create(10, ccm, wb, 3);
    QV_MONO_TO_COLOR_SPACE space;
    QV_COLOR_FORMAT format;
    QV_CAMERA_SENSOR_TYPE type;
    QV_COLOR_FILTER_ARRAY_PHASE phase;
    int bits = 0;
    float m[9];
    ASSERT_EQ(api.qv_mono_to_color_get_color_space(h, &space), 0);
    EXPECT_EQ(space, QV_MONO_TO_COLOR_SPACE_SRGB);
    ASSERT_EQ(api.qv_mono_to_color_get_output_format(h, &format), 0);
    EXPECT_EQ(format, QV_COLOR_FORMAT_RGB_INTERLEAVED);
    ASSERT_EQ(api.qv_mono_to_color_get_camera_sensor_type(h, &type), 0);
    EXPECT_EQ(type, QV_CAMERA_SENSOR_TYPE_BAYER);
    ASSERT_EQ(api.qv_mono_to_color_get_color_filter_array_phase(h, &phase), 0);
    EXPECT_EQ(phase, QV_COLOR_FILTER_ARRAY_PHASE_GREEN_IN_BLUE_ROW);
    ASSERT_EQ(api.qv_mono_to_color_get_bit_depth(h, &bits), 0);
    EXPECT_EQ(bits, 10);
    ASSERT_EQ(api.qv_mono_to_color_get_color_correction_matrix(h, m), 0);
    EXPECT_EQ(std::memcmp(m, ccm, sizeof m), 0);
    ASSERT_EQ(api.qv_mono_to_color_get_default_white_balance_matrix(h, m), 0);
    EXPECT_EQ(std::memcmp(m, wb, sizeof m), 0);
    float g;
    ASSERT_EQ(api.qv_mono_to_color_get_green_gain(h, &g), 0);
    EXPECT_EQ(g, 5.0f);
}

struct Layout_case {
    int bits;
    int format;
};

// Every output size and layout, with distinct channel values: red 4v/4,
// green v/2, blue v/4 for v = 4000 at 12 bits (shift -4 for 8-bit outputs),
// and at 4 bits (shift +4) and 16 bits (shift -8). Nothing is written past
// the output's size.
TEST_F(M2c, OutputSizesAndLayouts) {
    // The diagonal 1, 0.5, 0.25 gives the channels different values from one flat input, so a
    // swapped channel or plane is visible without the picture itself having to vary.
    const float wb[9] = {1, 0, 0, 0, 0.5f, 0, 0, 0, 0.25f};
    for (int bits : {12, 4, 16}) {
        // At 12 bits the channels are 4000, 2000, 1000 and become 250, 125, 62 in 8 bits. At 4
        // bits they are 12, 6, 3 and become 192, 96, 48. At 16 bits they are 60000, 30000, 15000
        // and become 234, 117, 58.
        const uint16_t v = bits == 12 ? 4000 : bits == 4 ? 12 : 60000;
        const uint16_t rgb16[3] = {v, uint16_t(v / 2), uint16_t(v / 4)};
        const int shift = 8 - bits;
        uint8_t rgb8[3];
        for (int k = 0; k < 3; ++k) {
            // Right shifts drop the low bits without rounding: 1000 >> 4 is 62, although 1000 / 16
            // is 62.5. The sign has to be tested first, because a negative shift count is
            // undefined in C++.
            rgb8[k] = uint8_t(shift >= 0 ? rgb16[k] << shift : rgb16[k] >> -shift);
        }
        void* h = create(bits, IDENTITY, wb);
        set_space(h, QV_MONO_TO_COLOR_SPACE_LINEAR_SRGB);
        const int width = 3, height = 2;
        const size_t n = size_t(width) * height;
        std::vector<uint16_t> raw(n, v);
        for (int format = 0; format < 3; ++format) {
            SCOPED_TRACE("bits " + std::to_string(bits) + " format " + std::to_string(format));
            set_format(h, format);
            // Channel k (red, green, blue) of pixel p in a layout of `per` values per pixel.
            auto at = [&](size_t p, int k, size_t per) {
                // Turns a red-green-blue index into its place in BGR order, so red 0 becomes 2.
                // Planar output holds a whole plane of n values per channel and ignores `per`.
                // With n = 6, red of pixel 1 is at 2 x 6 + 1 = 13 when planar; in 32-bit output it
                // is at 4 + 2 = 6 as BGR and at 4 + 0 = 4 as RGB.
                const int bgr = 2 - k;
                if (format == 0) {
                    return size_t(bgr) * n + p;
                }
                return p * per + size_t(format == 1 ? bgr : k);
            };
            const size_t guard = 8;
            // The eight extra values hold a pattern that the loop at the end expects to find
            // unchanged, which catches a transform writing past its size. In the 32-bit buffer the
            // same kind of fill also proves that the zero in a pixel's fourth value was written by
            // the transform.
            std::vector<uint16_t> out48(3 * n + guard, 0xABCD);
            ASSERT_EQ(api.qv_mono_to_color_transform_to_48(h, raw.data(), width, height, out48.data()), 0);
            std::vector<uint8_t> out32(4 * n + guard, 0xAB), out24(3 * n + guard, 0xAB);
            ASSERT_EQ(api.qv_mono_to_color_transform_to_32(h, raw.data(), width, height, out32.data()), 0);
            ASSERT_EQ(api.qv_mono_to_color_transform_to_24(h, raw.data(), width, height, out24.data()), 0);
            for (size_t p = 0; p < n; ++p) {
                for (int k = 0; k < 3; ++k) {
                    EXPECT_EQ(out48[at(p, k, 3)], rgb16[k]) << "48 pixel " << p << " channel " << k;
                    EXPECT_EQ(out24[at(p, k, 3)], rgb8[k]) << "24 pixel " << p << " channel " << k;
                    EXPECT_EQ(out32[at(p, k, 4)], rgb8[k]) << "32 pixel " << p << " channel " << k;
                }
                // In planar output the fourth values form a plane of their own after the three
                // color planes, starting at 3n. In interleaved output they are the last of each
                // group of four.
                EXPECT_EQ(out32[format == 0 ? 3 * n + p : 4 * p + 3], 0) << "fourth value of pixel " << p;
            }
            for (size_t g = 0; g < guard; ++g) {
                EXPECT_EQ(out48[3 * n + g], 0xABCD);
                EXPECT_EQ(out32[4 * n + g], 0xAB);
                EXPECT_EQ(out24[3 * n + g], 0xAB);
            }
        }
    }
}

TEST_F(M2c, ExportedSrgbCurve) {
    // 0.0031308 itself belongs to the linear branch. The comparisons are exact on doubles, so the
    // library has to use the same constants in the same order, and a rearranged but mathematically
    // equal formula can fail here.
    EXPECT_EQ(api.sRGBCompand(0.0031308), 0.0031308 * 12.92);
    EXPECT_EQ(api.sRGBCompand(1.0), 1.055 - 0.055);
    // 1.055 - 0.055 is slightly less than 1 in double arithmetic. This is the reason why the last
    // entry of a table is one below the top value.
    EXPECT_LT(api.sRGBCompand(1.0), 1.0);
    EXPECT_EQ(api.sRGBCompand(0.5), std::pow(0.5, 0.4166666666666667) * 1.055 - 0.055);

    // 300 slots for the 256 entries of bit depth 8. The slots beyond keep -7, a value the curve
    // cannot produce, so an overrun shows at index 256.
    std::vector<int32_t> values(300, -7);
    api.sRGB_companding_LUT(8, values.data());
    EXPECT_EQ(values[0], 0);
    EXPECT_EQ(values[1], 12);
    EXPECT_EQ(values[128], 187);
    EXPECT_EQ(values[255], 254);
    EXPECT_EQ(values[256], -7) << "wrote past 2^8 values";

    std::vector<int32_t> one(2, -7);
    api.sRGB_companding_LUT(0, one.data());
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(one[1], -7);
    // Depths outside the supported range must not be taken as a table size. At 31 the count would
    // be 2^31 entries, far past this vector of two, and a negative depth has no size at all. The
    // caller learns nothing of the refusal, because the function's result is not checked here; the
    // untouched -7 is the evidence.
    api.sRGB_companding_LUT(31, one.data());
    api.sRGB_companding_LUT(-1, one.data());
    EXPECT_EQ(one[1], -7);

    // Low 16 bits of the scaled value: at 20 bits the last entry is 2^20 - 2.
    std::vector<int32_t> big(size_t(1) << 20);
    api.sRGB_companding_LUT(20, big.data());
    // 2^20 - 2 is 0xFFFFE, and its low 16 bits are 0xFFFE, or 65534. The result is a wrapped value
    // and not one limited to 65535.
    EXPECT_EQ(big.back(), ((1 << 20) - 2) & 0xFFFF);
}

// ---------------------------------------------------------------- errors

struct Call_case {
    // The export's name without its qv_mono_to_color_ prefix, from which NullHandle rebuilds the
    // function name expected in the log. "destroy" is the exception, shortened here and spelled
    // out there.
    const char* name;
    std::function<int(const Api&, void*)> call;
    const char* not_initialized;
};

const float* const NO_MATRIX = nullptr;

// One entry for each export that takes a processor handle, with otherwise valid arguments, so that
// the module state or the handle alone can cause the failure. Create has no handle to pass and is
// tested separately. A new export with a handle should be added here, as both the uninitialized
// and the null-handle test run from this list.
std::vector<Call_case> processor_calls() {
    // These are static so that the lambdas can use them without capturing, and so that they
    // outlive this function, which returns before a lambda runs. The sizes fit the 4x4 frames in
    // the calls: 16 input values, 3 x 16 = 48 outputs for 48-bit, and 4 x 16 = 64 bytes, which is
    // enough for both 32-bit and 24-bit.
    static uint16_t raw[16];
    static uint16_t out48[48];
    static uint8_t out8[64];
    static float m[9];
    static float g;
    static int bits;
    static QV_MONO_TO_COLOR_SPACE space;
    static QV_COLOR_FORMAT format;
    static QV_CAMERA_SENSOR_TYPE type;
    static QV_COLOR_FILTER_ARRAY_PHASE phase;
    return {
        {"destroy", [](const Api& a, void* h) { return a.qv_mono_to_color_destroy_mono_to_color_processor(h); },
         "Attempted to destroy a mono to color processor before initialization."},
        {"get_color_space", [](const Api& a, void* h) { return a.qv_mono_to_color_get_color_space(h, &space); },
         "Attempted to get color space before initialization."},
        {"set_color_space",
         [](const Api& a, void* h) { return a.qv_mono_to_color_set_color_space(h, QV_MONO_TO_COLOR_SPACE_SRGB); },
         "Attempted to set color space before initialization."},
        {"get_output_format", [](const Api& a, void* h) { return a.qv_mono_to_color_get_output_format(h, &format); },
         "Attempted to get output format before initialization."},
        {"set_output_format",
         [](const Api& a, void* h) { return a.qv_mono_to_color_set_output_format(h, QV_COLOR_FORMAT_BGR_PLANAR); },
         "Attempted to set output format before initialization."},
        {"get_red_gain", [](const Api& a, void* h) { return a.qv_mono_to_color_get_red_gain(h, &g); },
         "Attempted to get red gain before initialization"},
        {"set_red_gain", [](const Api& a, void* h) { return a.qv_mono_to_color_set_red_gain(h, 1); },
         "Attempted to set red gain before initialization"},
        {"get_blue_gain", [](const Api& a, void* h) { return a.qv_mono_to_color_get_blue_gain(h, &g); },
         "Attempted to get blue gain before initialization"},
        {"set_blue_gain", [](const Api& a, void* h) { return a.qv_mono_to_color_set_blue_gain(h, 1); },
         "Attempted to set blue gain before initialization"},
        {"get_green_gain", [](const Api& a, void* h) { return a.qv_mono_to_color_get_green_gain(h, &g); },
         "Attempted to get green gain before initialization"},
        {"set_green_gain", [](const Api& a, void* h) { return a.qv_mono_to_color_set_green_gain(h, 1); },
         "Attempted to set green gain before initialization"},
        {"transform_to_48",
         [](const Api& a, void* h) { return a.qv_mono_to_color_transform_to_48(h, raw, 4, 4, out48); },
         "Attempted to transform image to 48bpp before initialization"},
        {"transform_to_32",
         [](const Api& a, void* h) { return a.qv_mono_to_color_transform_to_32(h, raw, 4, 4, out8); },
         "Attempted to transform image to 32bpp before initialization"},
        {"transform_to_24",
         [](const Api& a, void* h) { return a.qv_mono_to_color_transform_to_24(h, raw, 4, 4, out8); },
         "Attempted to transform image to 24bpp before initialization"},
        {"get_camera_sensor_type",
         [](const Api& a, void* h) { return a.qv_mono_to_color_get_camera_sensor_type(h, &type); },
         "Attempted to get camera sensor type before initialization"},
        {"get_color_filter_array_phase",
         [](const Api& a, void* h) { return a.qv_mono_to_color_get_color_filter_array_phase(h, &phase); },
         "Attempted to get color filter array phase before initialization"},
        {"get_color_correction_matrix",
         [](const Api& a, void* h) { return a.qv_mono_to_color_get_color_correction_matrix(h, m); },
         "Attempted to get color correction matrix before initialization"},
        {"get_default_white_balance_matrix",
         [](const Api& a, void* h) { return a.qv_mono_to_color_get_default_white_balance_matrix(h, m); },
         "Attempted to get default white balance matrix before initialization"},
        {"get_bit_depth", [](const Api& a, void* h) { return a.qv_mono_to_color_get_bit_depth(h, &bits); },
         "Attempted to get bit depth before initialization"},
    };
}

// Before initialize and after the matching terminate: 4 and the function's
// own text, nothing logged. The handle is not looked at.
TEST_F(M2c, EveryFunctionBeforeInitializeAndAfterTerminate) {
    // Matches the single initialize in SetUp and so takes the module back to its uninitialized
    // state. TearDown then finds the count at 0 and terminates nothing more.
    ASSERT_EQ(api.qv_mono_to_color_processing_module_terminate(), 0);
    jvk_test_clear();
    // A non-null pointer to something that is no processor. Since it is not null, the answer 4 has
    // to come from the module check, and a function that used the handle before that check would
    // be reading a plain int.
    int not_a_processor = 0;
    for (const auto& c : processor_calls()) {
        EXPECT_EQ(c.call(api, &not_a_processor), 4) << c.name;
        EXPECT_EQ(last_error(), c.not_initialized) << c.name;
    }
    // A recognisable value that create must leave alone when it fails, so callers cannot rely on
    // their handle variable being set to null.
    void* created = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(api.qv_mono_to_color_create_mono_to_color_processor(
                  QV_CAMERA_SENSOR_TYPE_BAYER, QV_COLOR_FILTER_ARRAY_PHASE_RED, IDENTITY, IDENTITY, 8, &created),
              4);
    EXPECT_EQ(last_error(), "Attempted to create a mono to color processor before initialization.");
    EXPECT_EQ(created, reinterpret_cast<void*>(0x1234));
    EXPECT_TRUE(jvk_test_records().empty());
}

// A null handle: 5 with the one text, logged by all but set_color_space.
TEST_F(M2c, NullHandle) {
    for (const auto& c : processor_calls()) {
        // Clearing in every round is what makes "exactly one record" a statement about this call
        // alone.
        jvk_test_clear();
        EXPECT_EQ(c.call(api, nullptr), 5) << c.name;
        EXPECT_EQ(last_error(), "Mono to color processor handle was null.") << c.name;
        const auto records = my_records();
        // set_color_space reports its failures through the code and the last-error text only.
        // SetterRangeErrors finds the same silence for a value out of range, whereas
        // set_output_format logs in both situations.
        if (std::string(c.name) == "set_color_space") {
            EXPECT_TRUE(records.empty()) << c.name;
        } else {
            ASSERT_EQ(records.size(), 1u) << c.name;
            EXPECT_EQ(records[0].text, "Mono to color processor handle was null.");
            EXPECT_EQ(records[0].priority, 0);
            EXPECT_EQ(records[0].function,
                      std::string("qv_mono_to_color_") +
                          (std::string(c.name) == "destroy" ? "destroy_mono_to_color_processor" : c.name));
        }
    }
}

// Getters given a null out pointer: 5 and a text naming it, logged.
TEST_F(M2c, GettersRefuseNullOutPointers) {
    void* h = create(8);
    // The handle is valid throughout, so the out pointer alone is at fault. The two matrix getters
    // share one text, and the others name their own parameter.
    const std::pair<const char*, std::function<int()>> calls[] = {
        {"color_space pointer was null.", [&] { return api.qv_mono_to_color_get_color_space(h, nullptr); }},
        {"output_format pointer was null.", [&] { return api.qv_mono_to_color_get_output_format(h, nullptr); }},
        {"red_gain pointer was null.", [&] { return api.qv_mono_to_color_get_red_gain(h, nullptr); }},
        {"green_gain pointer was null.", [&] { return api.qv_mono_to_color_get_green_gain(h, nullptr); }},
        {"blue_gain pointer was null.", [&] { return api.qv_mono_to_color_get_blue_gain(h, nullptr); }},
        {"camera_sensor_type pointer was null.",
         [&] { return api.qv_mono_to_color_get_camera_sensor_type(h, nullptr); }},
        {"color_filter_array_phase pointer was null.",
         [&] { return api.qv_mono_to_color_get_color_filter_array_phase(h, nullptr); }},
        {"matrix was null.", [&] { return api.qv_mono_to_color_get_color_correction_matrix(h, nullptr); }},
        {"matrix was null.", [&] { return api.qv_mono_to_color_get_default_white_balance_matrix(h, nullptr); }},
        {"bit_depth pointer was null.", [&] { return api.qv_mono_to_color_get_bit_depth(h, nullptr); }},
    };
    for (const auto& c : calls) {
        jvk_test_clear();
        EXPECT_EQ(c.second(), 5) << c.first;
        EXPECT_EQ(last_error(), c.first);
        ASSERT_EQ(my_records().size(), 1u) << c.first;
        EXPECT_EQ(my_records()[0].text, c.first);
    }
}

// The arguments of one create call and its expected outcome. ccm, wb and handle say whether a
// valid pointer or null is passed; logged tells whether the failure also reaches the log. Code 5
// stands for a null argument and 8 for a value that is not supported.
struct Create_case {
    int sensor_type;
    int phase;
    bool ccm;
    bool wb;
    int bit_depth;
    bool handle;
    int code;
    const char* text;
    bool logged;
};

TEST_F(M2c, CreateFailures) {
    // Each row breaks one argument and keeps the rest valid. Null pointers are reported without a
    // log record, unsupported values with one. Bit depth -1 is refused by the processor's own
    // check, while 17 and 20 pass that check and fail only when the color processing library
    // returns no processor, hence the different text. The code 8 texts end in a newline, which is
    // part of the comparison.
    const Create_case cases[] = {
        {1, 0, false, true, 8, true, 5, "color correction matrix was null.", false},
        {1, 0, true, false, 8, true, 5, "default white balance matrix was null.", false},
        {1, 0, true, true, 8, false, 5, "handle pointer was null.", false},
        {0, 0, true, true, 8, true, 8,
         "Camera sensor type is not supported. Supported types are: QV_CAMERA_SENSOR_TYPE_BAYER.\n", true},
        {1, 4, true, true, 8, true, 8,
         "Color filter array phase is not supported. Check QV_COLOR_FILTER_ARRAY_PHASE to find out what is "
         "supported.\n",
         true},
        {1, -1, true, true, 8, true, 8,
         "Color filter array phase is not supported. Check QV_COLOR_FILTER_ARRAY_PHASE to find out what is "
         "supported.\n",
         true},
        {1, 0, true, true, -1, true, 8,
         "Bit depth is not supported. Bit depth must be an integer greater than or equal to 0.\n", true},
        {1, 0, true, true, 17, true, 8,
         "Unable to create color processor, qv_color_create_color_processor returned null\n", true},
        {1, 0, true, true, 20, true, 8,
         "Unable to create color processor, qv_color_create_color_processor returned null\n", true},
    };
    for (const auto& c : cases) {
        jvk_test_clear();
        void* handle = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(
            api.qv_mono_to_color_create_mono_to_color_processor(
                QV_CAMERA_SENSOR_TYPE(c.sensor_type), QV_COLOR_FILTER_ARRAY_PHASE(c.phase),
                c.ccm ? IDENTITY : NO_MATRIX, c.wb ? IDENTITY : NO_MATRIX, c.bit_depth, c.handle ? &handle : nullptr),
            c.code)
            << c.text;
        EXPECT_EQ(last_error(), c.text);
        EXPECT_EQ(handle, reinterpret_cast<void*>(0x1234)) << "handle written on failure: " << c.text;
        const auto records = my_records();
        if (c.logged) {
            ASSERT_EQ(records.size(), 1u) << c.text;
            EXPECT_EQ(records[0].text, c.text);
            EXPECT_EQ(records[0].function, "qv_mono_to_color_create_mono_to_color_processor");
        } else {
            EXPECT_TRUE(records.empty()) << c.text;
        }
    }
}

TEST_F(M2c, SetterRangeErrors) {
    void* h = create(8);
    // Starts from a value other than the default sRGB. If a refused call stored its argument or
    // fell back to the default, the getter below would no longer return linear.
    set_space(h, QV_MONO_TO_COLOR_SPACE_LINEAR_SRGB);
    for (int space : {2, 5, -1}) {
        jvk_test_clear();
        EXPECT_EQ(api.qv_mono_to_color_set_color_space(h, QV_MONO_TO_COLOR_SPACE(space)), 7);
        EXPECT_EQ(last_error(), "color_space argument was outside the range of QV_MONO_TO_COLOR_SPACE.");
        EXPECT_TRUE(my_records().empty());
    }
    QV_MONO_TO_COLOR_SPACE space;
    ASSERT_EQ(api.qv_mono_to_color_get_color_space(h, &space), 0);
    EXPECT_EQ(space, QV_MONO_TO_COLOR_SPACE_LINEAR_SRGB);

    set_format(h, QV_COLOR_FORMAT_BGR_INTERLEAVED);
    // The valid formats are 0 to 2, so 3 is the first value above the range and -1 the first below
    // it. BGR interleaved, set just before, must survive both refusals.
    for (int format : {3, -1}) {
        jvk_test_clear();
        EXPECT_EQ(api.qv_mono_to_color_set_output_format(h, QV_COLOR_FORMAT(format)), 7);
        EXPECT_EQ(last_error(), "output_format argument was outside the range of QV_COLOR_FORMAT.");
        ASSERT_EQ(my_records().size(), 1u);
        EXPECT_EQ(my_records()[0].text, "output_format argument was outside the range of QV_COLOR_FORMAT.");
    }
    QV_COLOR_FORMAT format;
    ASSERT_EQ(api.qv_mono_to_color_get_output_format(h, &format), 0);
    EXPECT_EQ(format, QV_COLOR_FORMAT_BGR_INTERLEAVED);
}

// A failing step of the color processing library inside the processor. The
// processor calls that library only through this library's exported pointer
// variables, so replacing one for the length of a call makes that step fail.
class Pointer_swap {
public:
    // Looks up the exported variable and puts the replacement in, keeping the old value for the
    // destructor. When the export is missing, slot_ is null and the object does nothing; bound()
    // then reports false so that the test can stop.
    Pointer_swap(const char* name, void* replacement) : slot_(static_cast<void**>(symbol(name))) {
        if (slot_) {
            saved_ = *slot_;
            *slot_ = replacement;
        }
    }
    // Restoring in the destructor puts the real function back on every way out of the scope,
    // including an early return from a failed ASSERT. Otherwise later calls in this process would
    // go on hitting the replacement.
    ~Pointer_swap() {
        if (slot_) {
            *slot_ = saved_;
        }
    }
    // Also false when the variable existed but held null, which is its state while the module is
    // not initialized. A swap then would have no real function to restore or forward to.
    bool bound() const { return slot_ && saved_; }
    void* saved() const { return saved_; }
    // A copy would restore the same variable a second time, possibly over a later swap, so copying
    // is ruled out.
    Pointer_swap(const Pointer_swap&) = delete;
    Pointer_swap& operator=(const Pointer_swap&) = delete;

private:
    void** slot_;
    void* saved_ = nullptr;
};

// Call counter for failing_append. It is global, as are the two variables below, because the
// replacements are called through plain C function pointers and cannot carry state of their own.
// The test resets it before each case.
int append_calls = 0;
int append_fail_at = 0;  // 1: the white balance, 2: the color correction
decltype(&::qv_color_append_matrix) real_append = nullptr;
int failing_clear(void*) { return 7; }
// Counts first and then compares, so append_fail_at = 2 lets the first append through to the real
// library and makes the second return 2. With 0 no call would fail, since the count is at least 1
// by then. real_append has to be set before the first call.
int failing_append(void* h, const float* m) {
    return ++append_calls == append_fail_at ? 2 : real_append(h, m);
}
int32_t* missing_table(void*) { return nullptr; }
int failing_enable(void*, int, int, int) { return 3; }

struct Step_failure_case {
    const char* name;     // the pointer replaced
    void* replacement;
    int append_fail_at;
    const char* call;     // the export that meets the failure
    const char* text;
};

TEST_F(M2c, ColorLibraryStepFailuresInsideTheProcessor) {
    // The rows follow the steps inside the processor. Changing a gain rebuilds the matrix: clear,
    // append white balance, append color correction. Changing the color space fetches the red,
    // green and blue tables. Enabling the tables happens at creation. The numbers 7, 2 and 3 in
    // the texts are what the replacements return, passed on by the library in its message.
    const Step_failure_case cases[] = {
        {"qv_color_clear_matrix", reinterpret_cast<void*>(&failing_clear), 0, "qv_mono_to_color_set_red_gain",
         "Unable to clear color matrices, qv_color_clear_matrix returned error code 7\n"},
        {"qv_color_append_matrix", reinterpret_cast<void*>(&failing_append), 1, "qv_mono_to_color_set_green_gain",
         "Unable to append white balance matrix, qv_color_append_matrix returned error code 2\n"},
        {"qv_color_append_matrix", reinterpret_cast<void*>(&failing_append), 2, "qv_mono_to_color_set_blue_gain",
         "Unable to append color correction matrix, qv_color_append_matrix returned error code 2\n"},
        {"qv_color_get_red_output_LUT", reinterpret_cast<void*>(&missing_table), 0, "qv_mono_to_color_set_color_space",
         "Unable to get red output lookup table, qv_color_get_red_output_lut returned null pointer\n"},
        {"qv_color_get_green_output_LUT", reinterpret_cast<void*>(&missing_table), 0,
         "qv_mono_to_color_set_color_space",
         "Unable to get green output lookup table, qv_color_get_green_output_lut returned null pointer\n"},
        {"qv_color_get_blue_output_LUT", reinterpret_cast<void*>(&missing_table), 0,
         "qv_mono_to_color_set_color_space",
         "Unable to get blue output lookup table, qv_color_get_blue_output_lut returned null pointer\n"},
        {"qv_color_enable_output_LUTs", reinterpret_cast<void*>(&failing_enable), 0,
         "qv_mono_to_color_create_mono_to_color_processor",
         "Unable to enable output luts, qv_color_enable_output_luts returned error code: 3\n"},
    };
    for (const auto& c : cases) {
        // Made before the swap, so creation runs on the real functions and the replaced one is met
        // only by the call under test. The create row does not use this handle in its failing
        // call, but gets one like the others.
        void* h = create(8);
        ASSERT_NE(h, nullptr);
        jvk_test_clear();
        int code = -1;
        void* created = reinterpret_cast<void*>(0x1234);
        {
            Pointer_swap swap(c.name, c.replacement);
            ASSERT_TRUE(swap.bound()) << c.name;
            // Of use in the two append rows, where the saved pointer really is the append
            // function. In the other rows the value has another type and is not called, because
            // failing_append is not installed then.
            real_append = reinterpret_cast<decltype(real_append)>(swap.saved());
            append_calls = 0;
            append_fail_at = c.append_fail_at;
            const std::string call = c.call;
            if (call == "qv_mono_to_color_set_red_gain") {
                code = api.qv_mono_to_color_set_red_gain(h, 2.0f);
            } else if (call == "qv_mono_to_color_set_green_gain") {
                code = api.qv_mono_to_color_set_green_gain(h, 2.0f);
            } else if (call == "qv_mono_to_color_set_blue_gain") {
                code = api.qv_mono_to_color_set_blue_gain(h, 2.0f);
            } else if (call == "qv_mono_to_color_set_color_space") {
                code = api.qv_mono_to_color_set_color_space(h, QV_MONO_TO_COLOR_SPACE_LINEAR_SRGB);
            } else {
                code = api.qv_mono_to_color_create_mono_to_color_processor(
                    QV_CAMERA_SENSOR_TYPE_BAYER, QV_COLOR_FILTER_ARRAY_PHASE(0), IDENTITY, IDENTITY, 8, &created);
            }
        }
        // The swap has ended with the block above, so these checks, the next round's create and
        // TearDown's destroy run on the real functions. The export returns 8 whichever code the
        // inner step gave; the inner code survives only in the text.
        EXPECT_EQ(code, 8) << c.text;
        EXPECT_EQ(last_error(), c.text);
        EXPECT_EQ(created, reinterpret_cast<void*>(0x1234)) << "handle written on failure: " << c.text;
        const auto records = my_records();
        ASSERT_EQ(records.size(), 1u) << c.text;
        EXPECT_EQ(records[0].text, c.text);
        EXPECT_EQ(records[0].function, c.call);
        EXPECT_EQ(records[0].priority, 0);
    }
}

struct Transform_case {
    int width;
    int height;
    bool input;
    bool output;
    const char* text;
};

// Each transform's failures: code 8, the text, logged.
TEST_F(M2c, TransformFailures) {
    void* h = create(12);
    // 64 values cover the 4x4 frames that really get as far as being read. The oversized frames
    // are passed with this same small buffer, so they depend on being refused before any access to
    // it.
    std::vector<uint16_t> raw(64, 100);
    std::vector<uint16_t> out48(3 * 64);
    std::vector<uint8_t> out8(4 * 64);
    const char* names[] = {"48", "32", "24"};
    for (int t = 0; t < 3; ++t) {
        // Kept in a named string because the table below stores its c_str(), which must stay valid
        // until the loop over the cases ends.
        const std::string library_failure = std::string("Unable to transform the image, qv_color_transform_48_to_") +
                                            names[t] + " failed with error code 4\n";
        // A missing output buffer is noticed last, by the color step after demosaicing. The size
        // limit applies to three values per pixel: 30000 x 30000 = 900000000 fits an int, but
        // three times that does not. 715827883 x 3 = 2147483649 is the first width over the limit
        // at height 1, and since height 1 alone would give the demosaic error, this row also fixes
        // the order of the two checks. For INT32_MAX squared, the tripled product does not fit a
        // signed 64-bit integer either.
        const Transform_case cases[] = {
            {4, 4, false, true, "input_buffer was null\n"},
            {0, 4, true, true, "image_width must be greater than 0\n"},
            {-3, 4, true, true, "image_width must be greater than 0\n"},
            {4, 0, true, true, "image_height must be greater than 0\n"},
            {1, 4, true, true,
             "Unable to demosaic the image, qv_demosaic_transform_16_to_48 failed with error code 13\n"},
            {4, 1, true, true,
             "Unable to demosaic the image, qv_demosaic_transform_16_to_48 failed with error code 14\n"},
            {4, 4, true, false, library_failure.c_str()},
            // Too large for the temporary buffer: refused before anything is
            // allocated or read.
            {30000, 30000, true, true,
             "image_width x image_height is too large: 3 x image_width x image_height must not exceed "
             "2147483647\n"},
            {INT32_MAX, INT32_MAX, true, true,
             "image_width x image_height is too large: 3 x image_width x image_height must not exceed "
             "2147483647\n"},
            {715827883, 1, true, true,
             "image_width x image_height is too large: 3 x image_width x image_height must not exceed "
             "2147483647\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string("transform_to_") + names[t] + " " + std::to_string(c.width) + "x" +
                         std::to_string(c.height) + ": " + c.text);
            jvk_test_clear();
            // Picks the buffers for this row. The 8-bit output has room for four bytes per value
            // of raw, so the same one serves both the 32-bit and the 24-bit transform.
            uint16_t* in = c.input ? raw.data() : nullptr;
            int r;
            if (t == 0) {
                r = api.qv_mono_to_color_transform_to_48(h, in, c.width, c.height, c.output ? out48.data() : nullptr);
            } else if (t == 1) {
                r = api.qv_mono_to_color_transform_to_32(h, in, c.width, c.height, c.output ? out8.data() : nullptr);
            } else {
                r = api.qv_mono_to_color_transform_to_24(h, in, c.width, c.height, c.output ? out8.data() : nullptr);
            }
            EXPECT_EQ(r, 8);
            EXPECT_EQ(last_error(), c.text);
            const auto records = my_records();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].text, c.text);
            EXPECT_EQ(records[0].function, std::string("qv_mono_to_color_transform_to_") + names[t]);
        }
    }
}

TEST_F(M2c, LastErrorIsKeptBySuccessAndReplacedByTheNextFailure) {
    void* h = create(8);
    EXPECT_EQ(api.qv_mono_to_color_set_output_format(h, QV_COLOR_FORMAT(9)), 7);
    // Keeps the raw pointer and not a copy, because the test is about how long the returned text
    // itself lasts. A caller may hold such a pointer across later failures.
    const char* first = api.qv_mono_to_color_get_last_error();
    EXPECT_STREQ(first, "output_format argument was outside the range of QV_COLOR_FORMAT.");
    // A successful call leaves the text alone, so a non-empty last error does not mean that the
    // latest call failed. Only the return code tells that.
    set_format(h, QV_COLOR_FORMAT_BGR_PLANAR);
    EXPECT_STREQ(api.qv_mono_to_color_get_last_error(), first);
    EXPECT_EQ(api.qv_mono_to_color_set_color_space(h, QV_MONO_TO_COLOR_SPACE(9)), 7);
    EXPECT_STREQ(api.qv_mono_to_color_get_last_error(),
                 "color_space argument was outside the range of QV_MONO_TO_COLOR_SPACE.");
    // A text handed out earlier is still readable after the replacement.
    EXPECT_STREQ(first, "output_format argument was outside the range of QV_COLOR_FORMAT.");
}

// Failing calls on several threads while another reads the text: every
// read is one of the texts, whole.
TEST_F(M2c, LastErrorUnderConcurrentFailures) {
    void* h = create(8);
    // The two texts differ in length and in their first letters, so a mixture of both, or one cut
    // short, equals neither.
    const std::string a = "output_format argument was outside the range of QV_COLOR_FORMAT.";
    const std::string b = "color_space argument was outside the range of QV_MONO_TO_COLOR_SPACE.";
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            // Copies the characters at once and compares the copy, so both comparisons see the
            // same text even if a writer replaces the error in between.
            const std::string text = api.qv_mono_to_color_get_last_error();
            if (text != a && text != b) {
                // Counted in an atomic and checked after the join, which gives one result at the
                // end instead of a failure message for each wrong read.
                ++bad;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Alternates the two failing setters, and adding t makes neighbouring threads
                // start on different ones, so the text keeps changing. Both values are out of
                // range and refused, so the shared processor's settings stay as they are.
                if ((i + t) % 2) {
                    api.qv_mono_to_color_set_output_format(h, QV_COLOR_FORMAT(7));
                } else {
                    api.qv_mono_to_color_set_color_space(h, QV_MONO_TO_COLOR_SPACE(7));
                }
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    // Set only after the writers have been joined, so the reader keeps reading for as long as
    // texts are being replaced. Joining the reader first would wait forever.
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---------------------------------------------------------------- own-API loader

using OwnApiLoader = M2c;

TEST_F(OwnApiLoader, BindsTheTableOnceAndUnbindsAtTerminate) {
    // Listed in the order of the function table's members. The test reads the table as a plain
    // array and compares by position, so a member added or moved in the struct needs the same
    // change here and in the count of 21.
    const char* names[] = {
        "qv_mono_to_color_create_mono_to_color_processor",
        "qv_mono_to_color_get_color_space",
        "qv_mono_to_color_set_color_space",
        "qv_mono_to_color_get_output_format",
        "qv_mono_to_color_set_output_format",
        "qv_mono_to_color_get_red_gain",
        "qv_mono_to_color_set_red_gain",
        "qv_mono_to_color_get_blue_gain",
        "qv_mono_to_color_set_blue_gain",
        "qv_mono_to_color_get_green_gain",
        "qv_mono_to_color_set_green_gain",
        "qv_mono_to_color_transform_to_48",
        "qv_mono_to_color_transform_to_32",
        "qv_mono_to_color_transform_to_24",
        "qv_mono_to_color_get_camera_sensor_type",
        "qv_mono_to_color_get_color_filter_array_phase",
        "qv_mono_to_color_get_color_correction_matrix",
        "qv_mono_to_color_get_default_white_balance_matrix",
        "qv_mono_to_color_get_bit_depth",
        "qv_mono_to_color_destroy_mono_to_color_processor",
        "qv_mono_to_color_get_last_error",
    };
    const auto* table =
        static_cast<const qv_mono_to_color_processing_function_table*>(symbol("mono_to_color_processing_functions"));
    ASSERT_NE(table, nullptr);
    // Guarantees that the struct is exactly 21 pointers with nothing between or after them, on
    // which the array view below depends.
    static_assert(sizeof(*table) == 21 * sizeof(void*), "");
    const auto* entries = reinterpret_cast<void* const*>(table);
    EXPECT_EQ(api.qv_mono_to_color_processing_terminate(), 9) << "nothing bound yet";

    ASSERT_EQ(api.qv_mono_to_color_processing_initialize(), 0);
    // One use comes from SetUp and one from the loader, which makes 2.
    EXPECT_EQ(logger_holder()->count, 2) << "the loader runs module initialize";
    // The loader opens its own library by itself. dlopen returns the same handle for a library
    // that is already loaded, so the stored handle equals the one the test program holds.
    EXPECT_EQ(pointer_value("mono_to_color_processing_obj"), library());
    for (int i = 0; i < 21; ++i) {
        EXPECT_EQ(entries[i], symbol(names[i])) << names[i];
    }
    // The loader does not count repeated calls: a second initialize is refused with 4, and one
    // terminate is enough to undo the first. Module initialize differs in this, as it counts its
    // users.
    EXPECT_EQ(api.qv_mono_to_color_processing_initialize(), 4);
    EXPECT_EQ(logger_holder()->count, 2) << "a refused initialize changes nothing";

    // The table works like the exports.
    void* h = nullptr;
    ASSERT_EQ(table->qv_mono_to_color_create_mono_to_color_processor(
                  QV_CAMERA_SENSOR_TYPE_BAYER, QV_COLOR_FILTER_ARRAY_PHASE_BLUE, IDENTITY, IDENTITY, 8, &h),
              0);
    int bits = 0;
    EXPECT_EQ(table->qv_mono_to_color_get_bit_depth(h, &bits), 0);
    EXPECT_EQ(bits, 8);
    // This processor did not come from create(), so it is destroyed here, while the table still
    // holds its pointers.
    EXPECT_EQ(table->qv_mono_to_color_destroy_mono_to_color_processor(h), 0);

    EXPECT_EQ(api.qv_mono_to_color_processing_terminate(), 0);
    // The loader gives back only its own use. The fixture's remains, so the library stays
    // initialized for the rest of the test.
    EXPECT_EQ(logger_holder()->count, 1);
    EXPECT_EQ(pointer_value("mono_to_color_processing_obj"), nullptr);
    // `entries` points at the exported table itself, so it shows the cleared members directly. A
    // caller that calls through the table after terminate would be calling null.
    for (int i = 0; i < 21; ++i) {
        EXPECT_EQ(entries[i], nullptr) << names[i];
    }
    EXPECT_EQ(api.qv_mono_to_color_processing_terminate(), 9);
    // A full cycle leaves nothing behind that would stop the loader from binding again.
    ASSERT_EQ(api.qv_mono_to_color_processing_initialize(), 0);
    EXPECT_EQ(api.qv_mono_to_color_processing_terminate(), 0);
}

// ---------------------------------------------------------------- own processes

// Run first in a process of its own: no failure has happened yet.
TEST(FreshLibrary, LastErrorStartsEmpty) {
    ASSERT_TRUE(Api::get().complete);
    // Called without any initialize, so the text must be available before the module is set up,
    // and it must be an empty string rather than null.
    EXPECT_STREQ(Api::get().qv_mono_to_color_get_last_error(), "");
}

// The color processing library loaded globally before the mono-to-color
// library: the mono-to-color library still works through its own pointer
// variables.
TEST(GlobalColorLibrary, ProcessingWorksWithSameNamedFunctionsLoadedFirst) {
    // RTLD_GLOBAL offers this library's symbols to those loaded later. The mono-to-color library
    // exports variables with the same names as these functions, and a mix-up would make it treat
    // function code as a pointer variable.
    void* color = dlopen("libquorvane_jvk_color_processing.so", RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(color, nullptr) << dlerror();
    // Checks that the order the test depends on really holds. Api::get() loads the library, so it
    // must not run before this line.
    ASSERT_EQ(dlopen("libquorvane_jvk_mono_to_color_processing.so", RTLD_LAZY | RTLD_NOLOAD), nullptr);
    const Api& api = Api::get();
    ASSERT_TRUE(api.complete);
    // The first lookup finds the pointer variable inside the mono-to-color library, the second the
    // function in the color library. Equal addresses would mean that both names had ended up at
    // the same symbol.
    EXPECT_NE(symbol("qv_color_create_color_processor"), dlsym(color, "qv_color_create_color_processor"));
    ASSERT_EQ(api.qv_mono_to_color_processing_module_initialize(), 0) << api.qv_mono_to_color_get_last_error();
    // Here the variable's content is compared and not its address: initialize must have stored the
    // color library's function in it. The copy loaded above is the one in use, as the same library
    // is not loaded twice.
    EXPECT_EQ(pointer_value("qv_color_transform_48_to_48"), dlsym(color, "qv_color_transform_48_to_48"));
    void* h = nullptr;
    ASSERT_EQ(api.qv_mono_to_color_create_mono_to_color_processor(
                  QV_CAMERA_SENSOR_TYPE_BAYER, QV_COLOR_FILTER_ARRAY_PHASE_RED, IDENTITY, IDENTITY, 12, &h),
              0);
    ASSERT_EQ(api.qv_mono_to_color_set_color_space(h, QV_MONO_TO_COLOR_SPACE_LINEAR_SRGB), 0);
    std::vector<uint16_t> raw(8, 777), out(24);
    ASSERT_EQ(api.qv_mono_to_color_transform_to_48(h, raw.data(), 4, 2, out.data()), 0);
    // Identity matrices and linear tables carry a flat 777 through unchanged. 4 x 2 pixels with
    // three channels make the 24 values.
    EXPECT_EQ(out, std::vector<uint16_t>(24, 777));
    EXPECT_EQ(api.qv_mono_to_color_destroy_mono_to_color_processor(h), 0);
    EXPECT_EQ(api.qv_mono_to_color_processing_module_terminate(), 0);
    // Released after the module's terminate, so the functions stay mapped for as long as the
    // pointer variables refer to them.
    dlclose(color);
}

// Module terminate unloads what module initialize loaded (this process
// opens nothing else of them).
TEST(RealLibraries, UnloadedAfterTheLastModuleTerminate) {
    const Api& api = Api::get();
    ASSERT_TRUE(api.complete);
    ASSERT_EQ(api.qv_mono_to_color_processing_module_initialize(), 0);
    // Confirms that initialize really loaded the two libraries. Without this the checks at the end
    // would also pass if they had never been loaded.
    EXPECT_TRUE(library_loaded("libquorvane_jvk_color_processing.so"));
    EXPECT_TRUE(library_loaded("libquorvane_jvk_demosaic.so"));
    void* h = nullptr;
    // Creating and destroying a processor puts the libraries to real use before the unload is
    // tested, which is closer to a program's run than an initialize followed directly by
    // terminate.
    ASSERT_EQ(api.qv_mono_to_color_create_mono_to_color_processor(
                  QV_CAMERA_SENSOR_TYPE_BAYER, QV_COLOR_FILTER_ARRAY_PHASE_RED, IDENTITY, IDENTITY, 8, &h),
              0);
    ASSERT_EQ(api.qv_mono_to_color_destroy_mono_to_color_processor(h), 0);
    ASSERT_EQ(api.qv_mono_to_color_processing_module_terminate(), 0);
    // library_loaded asks with RTLD_NOLOAD and closes what it gets, so the earlier checks leave no
    // reference behind that would keep a library loaded here.
    EXPECT_FALSE(library_loaded("libquorvane_jvk_color_processing.so"));
    EXPECT_FALSE(library_loaded("libquorvane_jvk_demosaic.so"));
    EXPECT_FALSE(library_loaded("libquorvane_jvk_LUT.so"));
}

}  // namespace
