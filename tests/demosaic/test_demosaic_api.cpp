// The demosaic library through its exports: life cycle, argument checks with
// their log records, timing records, and the whole output of every path
// against the per-pixel model.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "cpu_features.h"
#include "demosaic_api_loader.h"
#include "demosaic_test_support.h"
#include "jvk_logger_test.h"

namespace {

using namespace demosaic_test;

// Calls the library through the function table of Demosaic_api and judges each call by its return
// code, the buffers it leaves and the log records the test logger captured. The fixture demands an
// initialization count of zero before a test and drains it afterwards, so each test makes its own
// initialize calls. The counts and the captured log are shared by all tests in the process, which
// is why tests clear the log just before the calls whose records they count. Whole outputs go to
// matches_model, which recomputes every pixel independently.
const char* const MODULE = "QUORVANE_JVK_DEMOSAIC";

class DemosaicApi : public ::testing::Test {
protected:
    const Demosaic_api& api = Demosaic_api::get();

    // A failed ASSERT here keeps the test body from running. The completeness check comes first
    // because the next line already reads the library's logger holder.
    void SetUp() override {
        ASSERT_TRUE(api.complete()) << "the library or one of its exports is missing";
        ASSERT_EQ(api.logger->count, 0) << "a test left the library initialized";
        jvk_test_clear();
    }
    // Loops on the library's own counter because a test may end with several initializations open,
    // either by design or because an ASSERT returned early. Without it the next SetUp would fail.
    void TearDown() override {
        while (api.logger->count > 0) {
            api.terminate();
        }
    }

    // Takes phase and format as plain ints, so the tests can loop over them and also pass values
    // outside the valid ranges.
    int transform(int width, int height, int x, int y, int phase, int format, int cft, int bits, unsigned short* in,
                  unsigned short* out) const {
        return api.transform(width, height, x, y, QV_COLOR_FILTER_ARRAY_PHASE(phase), QV_COLOR_FORMAT(format), cft,
                             bits, in, out);
    }
};

// The records of the demosaic library's own log since the last clear.
std::vector<jvk_test_record> demosaic_records() {
    // Other modules may write to the same captured log, so only records with this module's id are
    // kept, in their logged order.
    std::vector<jvk_test_record> mine;
    for (const auto& r : jvk_test_records()) {
        if (r.module_id == MODULE) {
            mine.push_back(r);
        }
    }
    return mine;
}

// The duration must be a whole number printed with six zero decimals, as in "demosaic takes
// 12.000000 microseconds.", and regex_match demands that the entire text fits. File, line and
// function are compared too, so moving the log statement in the library means changing the number
// here.
bool is_timing_record(const jvk_test_record& r) {
    static const std::regex text("demosaic takes [0-9]+\\.000000 microseconds\\.");
    return r.priority == 2 && r.file == "quorvane_jvk_demosaic.cpp" && r.line == 209 &&
           r.function == "demosaic_transform_impl" && std::regex_match(r.text, text);
}

TEST_F(DemosaicApi, ExportsThePhaseTables) {
    // Each entry is the phase seen when the origin moves by that row and column. Phase 0 has red
    // at the origin; one column to the right starts with the green of a red row, which is phase 2,
    // so r01[0] is 2. Moving by both equals one move after the other: r10[0] is 3 and r01[3] is 1,
    // which is r11[0].
    const int32_t r01[4] = {2, 3, 0, 1}, r10[4] = {3, 2, 1, 0}, r11[4] = {1, 0, 3, 2};
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(api.row_0_col_1[p], r01[p]);
        EXPECT_EQ(api.row_1_col_0[p], r10[p]);
        EXPECT_EQ(api.row_1_col_1[p], r11[p]);
    }
}

TEST_F(DemosaicApi, TransformOutsideInitializeReturnsOneAndLogsNothing) {
    std::vector<uint16_t> in(16, 1), out(48, SENTINEL);
    EXPECT_EQ(transform(4, 4, 0, 0, 0, 0, 0, 16, in.data(), out.data()), 1);
    // A surplus terminate must succeed and leave the count at 0 rather than drive it to -1, or the
    // next initialize would not count as the first.
    EXPECT_EQ(api.terminate(), 0) << "terminate without initialize";
    EXPECT_EQ(api.logger->count, 0);
    EXPECT_EQ(transform(4, 4, 0, 0, 0, 0, 0, 16, in.data(), out.data()), 1);

    ASSERT_EQ(api.initialize(), 0);
    ASSERT_EQ(api.terminate(), 0);
    // Width 1 would give code 13 if the arguments were checked first; getting 1 shows that the
    // initialization check precedes them.
    EXPECT_EQ(transform(1, 4, 0, 0, 0, 0, 0, 16, in.data(), out.data()), 1) << "after the last terminate";
    EXPECT_TRUE(demosaic_records().empty());
    EXPECT_EQ(out, std::vector<uint16_t>(48, SENTINEL));
}

TEST_F(DemosaicApi, InitializeAndTerminateAreCounted) {
    std::vector<uint16_t> in(16, 7), out(48);
    ASSERT_EQ(api.initialize(), 0);
    ASSERT_EQ(api.initialize(), 0);
    EXPECT_EQ(api.logger->count, 2);
    EXPECT_EQ(api.sse_holder->count, 2);
    EXPECT_EQ(api.avx2_holder->count, 2);
    EXPECT_EQ(jvk_test_open_logs(MODULE, ""), 1) << "one log for both initializations";

    // The first of two terminates only lowers the count: the log and both plug-in holders must
    // survive, and transform must still work.
    EXPECT_EQ(api.terminate(), 0);
    EXPECT_EQ(api.logger->count, 1);
    EXPECT_NE(api.sse_holder->object, nullptr);
    EXPECT_NE(api.avx2_holder->object, nullptr);
    EXPECT_EQ(jvk_test_open_logs(MODULE, ""), 1);
    EXPECT_EQ(transform(4, 4, 0, 0, 0, 0, 0, 16, in.data(), out.data()), 0);

    EXPECT_EQ(api.terminate(), 0);
    EXPECT_EQ(api.logger->object, nullptr);
    EXPECT_EQ(api.sse_holder->object, nullptr);
    EXPECT_EQ(api.avx2_holder->object, nullptr);
    EXPECT_EQ(jvk_test_open_logs(MODULE, ""), 0);
    EXPECT_EQ(transform(4, 4, 0, 0, 0, 0, 0, 16, in.data(), out.data()), 1);

    // SetUp cleared the events, so these totals cover both initializations together. They are
    // taken before the initialize below, which adds another open.
    int opens = 0, frees = 0;
    for (const auto& e : jvk_test_events()) {
        if (e.module_id == MODULE) {
            EXPECT_EQ(e.group_id, "");
            (e.kind == jvk_test_event::OPEN ? opens : frees)++;
        }
    }
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(frees, 1);

    ASSERT_EQ(api.initialize(), 0) << "a new held period after the last terminate";
    EXPECT_EQ(jvk_test_open_logs(MODULE, ""), 1);
}

// Each check in its order: every case also fails all the checks after its
// own, so only the order makes its code and text the expected ones.
TEST_F(DemosaicApi, ChecksRunInOrderWithTheirTexts) {
    ASSERT_EQ(api.initialize(), 0);
    std::vector<uint16_t> in(64, 3), out(3 * 64 + GUARD, SENTINEL);
    uint16_t* I = in.data();
    uint16_t* O = out.data();
    struct Case {
        int width, height, phase, format, cft, bits;
        uint16_t *input, *output;
        int code;
        const char* text;
        int line;
    };
    const Case cases[] = {
        {1, 1, 9, 9, 1, 99, nullptr, nullptr, 13, "ERROR:  Illegal input image width (1) specified!", 157},
        {-5, 0, 9, 9, 1, 99, nullptr, nullptr, 13, "ERROR:  Illegal input image width (-5) specified!", 157},
        {INT_MIN, 4, 0, 0, 0, 16, I, O, 13, "ERROR:  Illegal input image width (-2147483648) specified!", 157},
        {2, 1, 9, 9, 1, 99, nullptr, nullptr, 14, "ERROR:  Illegal input image height (1) specified!", 163},
        {8, -3, 9, 9, 1, 99, nullptr, nullptr, 14, "ERROR:  Illegal input image height (-3) specified!", 163},
        {8, 8, 9, 9, 1, 99, nullptr, nullptr, 3, "ERROR:  NULL input buffer pointer specified!", 169},
        {8, 8, 9, 9, 1, 99, I, nullptr, 4, "ERROR:  NULL output buffer pointer specified!", 175},
        {8, 8, 9, 9, 1, 99, I, I, 5, "ERROR:  Separate input and output buffers must be specified!", 181},
        {8, 8, -1, 9, 1, 99, I, O, 6, "ERROR:  Invalid color filter array phase specified!", 187},
        {8, 8, 4, 9, 1, 99, I, O, 6, "ERROR:  Invalid color filter array phase specified!", 187},
        {8, 8, 0, -1, 1, 99, I, O, 10, "ERROR:  Invalid output color format specified!", 193},
        {8, 8, 3, 3, 1, 99, I, O, 10, "ERROR:  Invalid output color format specified!", 193},
        {8, 8, 1, 2, 1, 99, I, O, 7, "ERROR:  Unknown color filter type - unable to demosaic the image!", 199},
        {8, 8, 1, 2, -1, 17, I, O, 7, "ERROR:  Unknown color filter type - unable to demosaic the image!", 199},
        {8, 8, 2, 1, 0, 17, I, O, 8, "ERROR:  Unsupported bit depth of 17 specified!", 205},
        {8, 8, 2, 1, 0, INT_MAX, I, O, 8, "ERROR:  Unsupported bit depth of 2147483647 specified!", 205},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        // Cleared once per case, not per path, so the records of all four calls add up to the 4
        // expected below.
        jvk_test_clear();
        // Path -1 stands for the plain export; the others go through transform_test, which must
        // apply the same checks whichever path is forced.
        for (int path : {-1, 0, 1, 2}) {
            const int code =
                path < 0 ? transform(k.width, k.height, 0, 0, k.phase, k.format, k.cft, k.bits, k.input, k.output)
                         : api.transform_test(k.width, k.height, 0, 0, QV_COLOR_FILTER_ARRAY_PHASE(k.phase),
                                              QV_COLOR_FORMAT(k.format), k.cft, k.bits, k.input, k.output, path);
            EXPECT_EQ(code, k.code) << "path " << path;
        }
        const auto records = demosaic_records();
        ASSERT_EQ(records.size(), 4u) << "one error record per call, no timing record";
        for (const auto& r : records) {
            EXPECT_EQ(r.priority, 0);
            EXPECT_EQ(r.text, k.text);
            EXPECT_EQ(r.line, k.line);
            EXPECT_EQ(r.file, "quorvane_jvk_demosaic.cpp");
            EXPECT_EQ(r.function, "demosaic_transform_impl");
        }
        EXPECT_EQ(out, std::vector<uint16_t>(3 * 64 + GUARD, SENTINEL)) << "a failed call wrote output";
        // Also covers the case that passes the input as its own output, where a write would land
        // in this buffer.
        EXPECT_EQ(in, std::vector<uint16_t>(64, 3)) << "a failed call wrote input";
    }
}

TEST_F(DemosaicApi, EveryPassingCallLogsOneTimingRecord) {
    ASSERT_EQ(api.initialize(), 0);
    // A second copy is kept because the library receives a non-const pointer; the last line of the
    // test compares the two.
    const auto in_values = random_mosaic(6, 5, 5, 60000);
    std::vector<uint16_t> in = in_values;
    std::vector<uint16_t> reference(3 * 30), out(3 * 30);
    ASSERT_EQ(transform(6, 5, 0, 0, 1, 2, 0, 16, in.data(), reference.data()), 0);
    // bit_depth has no lower bound and changes nothing.
    for (int bits : {16, 12, 0, -5, INT_MIN}) {
        jvk_test_clear();
        // Refilled each time, so results left by the previous bit depth cannot satisfy the
        // comparison.
        std::fill(out.begin(), out.end(), SENTINEL);
        ASSERT_EQ(transform(6, 5, 0, 0, 1, 2, 0, bits, in.data(), out.data()), 0) << "bit depth " << bits;
        EXPECT_EQ(out, reference) << "bit depth " << bits;
        const auto records = demosaic_records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(is_timing_record(records[0])) << records[0].text << " at line " << records[0].line;
    }
    // Path 7 names no interior, yet the call must succeed and log its one record like the others.
    for (int path : {0, 1, 2, 7}) {
        jvk_test_clear();
        ASSERT_EQ(api.transform_test(6, 5, 0, 0, QV_COLOR_FILTER_ARRAY_PHASE(1), QV_COLOR_FORMAT(2), 0, 16, in.data(),
                                     out.data(), path),
                  0);
        const auto records = demosaic_records();
        ASSERT_EQ(records.size(), 1u) << "path " << path;
        EXPECT_TRUE(is_timing_record(records[0])) << records[0].text;
    }
    EXPECT_EQ(in, in_values) << "the input is only read";
}

// The interior path a call takes in this process (-1: the plain export).
const char* describe_path(int path) {
    // Serves only the printed messages; no check depends on it. It looks for loaded libraries, so
    // it must be called after initialize.
    const Cpu_features f = cpu_features();
    const bool avx2 = f.avx2_group() && library_loaded("libquorvane_jvk_demosaic_vector_avx2.so");
    const bool sse = f.sse_group() && library_loaded("libquorvane_jvk_demosaic_vector_sse.so");
    // A forced path 2 without a usable AVX2 plug-in goes to the scalar code, not to SSE; only the
    // plain export tries SSE next.
    if ((path == 2 || path == -1) && avx2) {
        return "the AVX2 plug-in";
    }
    if ((path == 1 || (path == -1 && !avx2)) && sse) {
        return "the SSE plug-in";
    }
    return "the scalar code";
}

// The whole output of every path and of the plain export, for every size
// from 2 x 2 to 9 x 9 and some larger ones, all phases, origins and formats.
TEST_F(DemosaicApi, WholeOutputMatchesTheModelOnEveryPath) {
    ASSERT_EQ(api.initialize(), 0);
    for (int path : {-1, 0, 1, 2}) {
        if (path < 0) {
            std::printf("plain export: interior by %s\n", describe_path(path));
        } else {
            std::printf("forced path %d: interior by %s\n", path, describe_path(path));
        }
        // Restarting the seed for each path gives all paths the same image at each size.
        uint32_t seed = 7;
        for (Size s : sizes()) {
            // Samples stop one below the sentinel, and a group mean never exceeds its largest
            // member, so a value still equal to the sentinel was not written.
            std::vector<uint16_t> in = random_mosaic(s.width, s.height, seed++, SENTINEL - 1);
            for (const auto& origin : ORIGINS) {
                for (int phase = 0; phase < 4; ++phase) {
                    for (int format = 0; format < 3; ++format) {
                        // A fresh buffer for each call, with guard values behind the 3 * width *
                        // height results that matches_model checks for overruns.
                        std::vector<uint16_t> out(3 * in.size() + GUARD, SENTINEL);
                        const int code =
                            path < 0 ? transform(s.width, s.height, origin.first, origin.second, phase, format, 0, 16,
                                                 in.data(), out.data())
                                     : api.transform_test(s.width, s.height, origin.first, origin.second,
                                                          QV_COLOR_FILTER_ARRAY_PHASE(phase), QV_COLOR_FORMAT(format),
                                                          0, 16, in.data(), out.data(), path);
                        ASSERT_EQ(code, 0);
                        ASSERT_TRUE(matches_model(Region::ALL, s.width, s.height, origin.first, origin.second, phase,
                                                  format, in, out))
                            << "path " << path << ", " << s.width << " x " << s.height << " origin (" << origin.first
                            << ", " << origin.second << ") phase " << phase << " format " << format;
                    }
                }
            }
        }
    }
}

TEST_F(DemosaicApi, LayoutsHoldTheSameValues) {
    ASSERT_EQ(api.initialize(), 0);
    const int width = 37, height = 21;
    const size_t n = size_t(width) * height;
    // The full sample range is usable here because no sentinel is involved; the three outputs are
    // only compared with each other.
    std::vector<uint16_t> in = random_mosaic(width, height, 3, 65535);
    std::vector<uint16_t> planar(3 * n), bgr(3 * n), rgb(3 * n);
    ASSERT_EQ(transform(width, height, 1, 0, 3, 0, 0, 16, in.data(), planar.data()), 0);
    ASSERT_EQ(transform(width, height, 1, 0, 3, 1, 0, 16, in.data(), bgr.data()), 0);
    ASSERT_EQ(transform(width, height, 1, 0, 3, 2, 0, 16, in.data(), rgb.data()), 0);
    // With n = 777, pixel 1 has its blue, green and red at planar 1, 778 and 1555 and at BGR 3, 4
    // and 5. RGB is compared with BGR, swapping the outer two, which ties it to the planar output
    // as well.
    for (size_t p = 0; p < n; ++p) {
        ASSERT_EQ(bgr[3 * p], planar[p]);
        ASSERT_EQ(bgr[3 * p + 1], planar[n + p]);
        ASSERT_EQ(bgr[3 * p + 2], planar[2 * n + p]);
        ASSERT_EQ(rgb[3 * p], bgr[3 * p + 2]);
        ASSERT_EQ(rgb[3 * p + 1], bgr[3 * p + 1]);
        ASSERT_EQ(rgb[3 * p + 2], bgr[3 * p]);
    }
}

}  // namespace
