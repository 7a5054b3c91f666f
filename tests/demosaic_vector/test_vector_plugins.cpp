// The two plug-ins called directly through their exports, as the demosaic
// library calls them: the interior and nothing else is written, bad formats
// and phases write nothing, the logger holder nests, each plug-in binds its
// own `logger`, the stores interleave as specified, and interleaved AVX2
// output reaches another thread behind the call's store fence.
#include <gtest/gtest.h>

#include <jvk_log_object.h>

#include <atomic>
#include <string>
#include <thread>

#include "vector_store_probe.h"
#include "vector_test_support.h"

namespace {

using demosaic_test::Region;
using vector_test::Output_buffer;
using vector_test::Plugin;

// Opens the plug-in (a missing file fails: both are built with the library)
// and skips when this processor cannot run its kernels.
#define REQUIRE_PLUGIN(p, avx2)                                                                             \
    Plugin& p = vector_test::plugin(avx2);                                                                  \
    ASSERT_NE(p.library, nullptr) << "the " << (avx2 ? "AVX2" : "SSE") << " plug-in did not load";          \
    ASSERT_TRUE(p.complete()) << p.file_name << " lacks an export";                                         \
    std::printf("[ path      ] %s plug-in, %zu-pixel blocks\n", p.name, p.lanes);                           \
    if (!p.processor_runs) {                                                                                \
        GTEST_SKIP() << "this processor lacks " << (avx2 ? "AVX2 and FMA" : "SSE4.1") << " for " << p.name; \
    }

class PluginTest : public ::testing::TestWithParam<bool> {};  // false SSE, true AVX2

std::string plugin_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "avx2" : "sse"; }

struct Size {
    int width, height;
};
// No interior, one column or row, rows too narrow for a block, heads,
// blocks and tails of both builds, planes left unaligned by an odd size.
const Size SIZES[] = {{2, 2},  {2, 9},  {9, 2},  {3, 3},  {3, 20},  {20, 3}, {5, 5},  {9, 4},  {10, 5},
                      {17, 4}, {18, 5}, {19, 3}, {34, 3}, {35, 11}, {47, 4}, {48, 5}, {53, 7}, {100, 6}};
const std::pair<int, int> ORIGINS[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, -2}, {INT_MIN, INT_MAX}};
const unsigned OFFSETS[] = {0, 2, 18, 26, 30};

TEST_P(PluginTest, interior_export_fills_exactly_the_interior) {
    REQUIRE_PLUGIN(p, GetParam());
    int cases = 0;
    for (const Size& s : SIZES) {
        const auto in = demosaic_test::random_mosaic(s.width, s.height, uint32_t(s.width * 131 + s.height), 65535);
        const size_t pixels = size_t(s.width) * s.height;
        for (unsigned offset : OFFSETS) {
            Output_buffer out(pixels, offset);
            for (int format = 0; format < 3; ++format) {
                for (int phase = 0; phase < 4; ++phase) {
                    for (const auto& origin : ORIGINS) {
                        out.reset();
                        p.interior(s.width, s.height, origin.first, origin.second, QV_COLOR_FILTER_ARRAY_PHASE(phase),
                                   QV_COLOR_FORMAT(format), in.data(), out.data());
                        ASSERT_TRUE(demosaic_test::matches_model(Region::INTERIOR, s.width, s.height, origin.first,
                                                                 origin.second, phase, format, in, out.with_guard()))
                            << p.name << " " << s.width << "x" << s.height << " format " << format << " phase " << phase
                            << " origin (" << origin.first << ", " << origin.second << ") offset " << offset;
                        ASSERT_TRUE(out.front_untouched()) << p.name << " " << s.width << "x" << s.height;
                        ++cases;
                    }
                }
            }
        }
    }
    std::printf("[ path      ] %s: %d calls matched the model, border untouched\n", p.name, cases);
}

TEST_P(PluginTest, out_of_range_format_or_phase_writes_nothing) {
    REQUIRE_PLUGIN(p, GetParam());
    const int width = 40, height = 6;
    const auto in = demosaic_test::random_mosaic(width, height, 7, 65535);
    Output_buffer out(size_t(width) * height, 0);
    const std::vector<uint16_t> untouched = out.with_guard();
    const struct { int phase, format; } cases[] = {{0, -1}, {0, 3}, {-1, 0}, {4, 1}, {-1, 2}, {4, 0}, {INT_MIN, 1}};
    for (const auto& c : cases) {
        p.interior(width, height, 0, 0, QV_COLOR_FILTER_ARRAY_PHASE(c.phase), QV_COLOR_FORMAT(c.format), in.data(),
                   out.data());
        EXPECT_TRUE(vector_test::same_output(out.with_guard(), untouched))
            << p.name << " phase " << c.phase << " format " << c.format;
        EXPECT_TRUE(out.front_untouched());
    }
}

TEST_P(PluginTest, initialize_and_terminate_nest_over_the_logger_holder) {
    REQUIRE_PLUGIN(p, GetParam());
    ASSERT_EQ(p.logger->count, 0);
    EXPECT_EQ(p.initialize(), 0);
    // Held whether or not the logger library opened (logging is then off).
    ASSERT_NE(p.logger->object, nullptr);
    std::printf("[ path      ] %s initialized, logger library %s\n", p.name,
                demosaic_test::library_loaded("libquorvane_jvk_logger.so") ? "loaded" : "absent");
    const void* first_object = p.logger->object;
    // The plug-in's own log: its module name and the empty group.
    const auto* log = static_cast<const Jvk_log_object*>(first_object);
    EXPECT_EQ(log->module_id, std::string("QUORVANE_JVK_DEMOSAIC_VECTOR_") + (GetParam() ? "AVX2" : "SSE"));
    EXPECT_EQ(log->group_id, "");
    EXPECT_EQ(p.initialize(), 0);
    EXPECT_EQ(p.logger->count, 2);
    EXPECT_EQ(p.logger->object, first_object);
    EXPECT_EQ(p.terminate(), 0);
    EXPECT_EQ(p.logger->count, 1);
    EXPECT_EQ(p.logger->object, first_object);
    EXPECT_EQ(p.terminate(), 0);
    EXPECT_EQ(p.logger->count, 0);
    EXPECT_EQ(p.logger->object, nullptr);
    EXPECT_EQ(p.terminate(), 0);  // at count 0: nothing changes
    EXPECT_EQ(p.logger->count, 0);
    const int32_t expected_tables[3][4] = {{2, 3, 0, 1}, {3, 2, 1, 0}, {1, 0, 3, 2}};
    for (int table = 0; table < 3; ++table) {
        for (int phase = 0; phase < 4; ++phase) {
            EXPECT_EQ(p.tables[table][phase], expected_tables[table][phase]) << "table " << table;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Plugins, PluginTest, ::testing::Bool(), plugin_name);

// With the other plug-in's names global in the process, each plug-in still
// counts its initializations in its own `logger`.
TEST(PluginBinding, each_plugin_binds_its_own_logger) {
    Plugin& sse = vector_test::plugin(false);
    Plugin& avx2 = vector_test::plugin(true);
    ASSERT_TRUE(sse.complete() && avx2.complete()) << "both plug-ins must load";
    ASSERT_NE(dlopen(sse.file_name, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL), nullptr);
    ASSERT_NE(dlopen(avx2.file_name, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL), nullptr);
    ASSERT_EQ(sse.logger->count, 0);
    ASSERT_EQ(avx2.logger->count, 0);
    avx2.initialize();
    EXPECT_EQ(avx2.logger->count, 1);
    EXPECT_EQ(sse.logger->count, 0);
    sse.initialize();
    sse.initialize();
    EXPECT_EQ(sse.logger->count, 2);
    EXPECT_EQ(avx2.logger->count, 1);
    avx2.terminate();
    EXPECT_EQ(avx2.logger->object, nullptr);
    EXPECT_NE(sse.logger->object, nullptr);
    sse.terminate();
    sse.terminate();
    EXPECT_EQ(sse.logger->object, nullptr);
}

// The vector stores on one block: lanes 0.., 100.., 200.. give records in
// order; planar planes may start anywhere 2-byte aligned.
struct Store_probe {
    const char* name;
    size_t lanes;
    bool runs;
    void (*store)(int, const uint16_t*, const uint16_t*, const uint16_t*, uint16_t*, size_t, size_t);
};

class StoreTest : public ::testing::TestWithParam<bool> {
protected:
    Store_probe probe() const {
        return GetParam() ? Store_probe{"avx2", PROBE_AVX2_LANES, cpu_features().avx2_group(), probe_store_block_avx2}
                          : Store_probe{"sse", PROBE_SSE_LANES, cpu_features().sse_group(), probe_store_block_sse};
    }
};

TEST_P(StoreTest, interleaved_block_writes_its_records_in_order) {
    const Store_probe s = probe();
    std::printf("[ path      ] %s interleaved store, %zu lanes\n", s.name, s.lanes);
    if (!s.runs) {
        GTEST_SKIP() << "this processor cannot run the " << s.name << " store";
    }
    std::vector<uint16_t> blue(s.lanes), green(s.lanes), red(s.lanes);
    for (size_t i = 0; i < s.lanes; ++i) {
        blue[i] = uint16_t(i);
        green[i] = uint16_t(100 + i);
        red[i] = uint16_t(200 + i);
    }
    for (int format = 1; format <= 2; ++format) {
        // Pixel 32 of an output aligned to 32 bytes: element 96, 192 bytes in.
        Output_buffer out(64, 0);
        s.store(format, blue.data(), green.data(), red.data(), out.data(), 64, 32);
        const std::vector<uint16_t> got = out.with_guard();
        for (size_t i = 0; i < got.size(); ++i) {
            uint16_t expected = vector_test::SENTINEL;
            if (i >= 96 && i < 96 + 3 * s.lanes) {
                const size_t lane = (i - 96) / 3, value = (i - 96) % 3;
                const size_t first = format == 1 ? 0 : 200, third = format == 1 ? 200 : 0;
                expected = uint16_t((value == 0 ? first : value == 1 ? 100 : third) + lane);
            }
            ASSERT_EQ(got[i], expected) << s.name << " format " << format << " element " << i;
        }
    }
}

TEST_P(StoreTest, planar_block_writes_each_plane_whatever_its_alignment) {
    const Store_probe s = probe();
    std::printf("[ path      ] %s planar store, %zu lanes\n", s.name, s.lanes);
    if (!s.runs) {
        GTEST_SKIP() << "this processor cannot run the " << s.name << " store";
    }
    std::vector<uint16_t> blue(s.lanes), green(s.lanes), red(s.lanes);
    for (size_t i = 0; i < s.lanes; ++i) {
        blue[i] = uint16_t(1000 + i);
        green[i] = uint16_t(2000 + i);
        red[i] = uint16_t(3000 + i);
    }
    // 35 x 11 = 385 pixels: the green and red planes start 770 and 1540
    // bytes after the blue one, neither on a 16-byte boundary.
    const size_t pixels = 35 * 11;
    for (size_t pixel : {size_t(0), size_t(48), size_t(352)}) {
        Output_buffer out(pixels, 0);
        s.store(0, blue.data(), green.data(), red.data(), out.data(), pixels, pixel);
        const std::vector<uint16_t> got = out.with_guard();
        for (size_t i = 0; i < got.size(); ++i) {
            uint16_t expected = vector_test::SENTINEL;
            for (size_t plane = 0; plane < 3; ++plane) {
                const size_t at = plane * pixels + pixel;
                if (i >= at && i < at + s.lanes) {
                    expected = uint16_t(1000 * (plane + 1) + (i - at));
                }
            }
            ASSERT_EQ(got[i], expected) << s.name << " pixel " << pixel << " element " << i;
        }
        EXPECT_TRUE(out.front_untouched());
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Bool(), plugin_name);

// A worker demosaics into interleaved output with the AVX2 plug-in and
// publishes the frame with one release store; the reader, after its acquire
// load, must see every pixel (the call's store fence orders the
// non-temporal stores before the release).
TEST(PluginHandoff, interleaved_avx2_frame_is_complete_when_published) {
    REQUIRE_PLUGIN(p, true);
    const int width = 256, height = 64;
    const size_t pixels = size_t(width) * height;
    const auto in = demosaic_test::random_mosaic(width, height, 99, 65535);
    for (int round = 0; round < 40; ++round) {
        const int format = 1 + round % 2;
        Output_buffer out(pixels, unsigned(2 * (round % 16)));
        std::atomic<bool> published{false};
        std::thread worker([&] {
            p.interior(width, height, round, 0, QV_COLOR_FILTER_ARRAY_PHASE(round % 4), QV_COLOR_FORMAT(format),
                       in.data(), out.data());
            published.store(true, std::memory_order_release);
        });
        while (!published.load(std::memory_order_acquire)) {
        }
        const std::vector<uint16_t> seen = out.with_guard();
        worker.join();
        ASSERT_TRUE(
            demosaic_test::matches_model(Region::INTERIOR, width, height, round, 0, round % 4, format, in, seen))
            << "round " << round;
    }
}

}  // namespace
