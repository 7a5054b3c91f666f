// How the demosaic library loads, chooses and drops its vector plug-ins,
// with fake plug-ins that mark the interior they were asked to fill. The
// ctest entry says which plug-in files the loader can find
// (QV_DEMOSAIC_PLUGIN_VARIANT):
//   ok        both plug-ins, initialize returns 0
//   sse_only  only the SSE plug-in
//   failing   AVX2 initialize returns 1; the SSE plug-in lacks its interior
//   none      no plug-in at all
//   scratch   an empty folder on the search path that the test fills itself
//             from QV_DEMOSAIC_PLUGIN_SOURCE
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cpu_features.h"
#include "demosaic_api_loader.h"
#include "demosaic_test_support.h"
#include "fake_vector_plugin.h"
#include "qv_export.h"

namespace {

std::vector<std::string> plugin_events;

}  // namespace

QV_EXTERN_C void demosaic_test_plugin_event(const char* plugin, const char* event) {
    plugin_events.push_back(std::string(plugin) + " " + event);
}

namespace {

using namespace demosaic_test;
using Events = std::vector<std::string>;

const int PLAIN = INT_MIN;  // expect_path: call the plain export

const char* const SSE_FILE = "libquorvane_jvk_demosaic_vector_sse.so";
const char* const AVX2_FILE = "libquorvane_jvk_demosaic_vector_avx2.so";

std::string variant() {
    const char* v = std::getenv("QV_DEMOSAIC_PLUGIN_VARIANT");
    return v ? v : "";
}

// The events of one call, cleared for the next.
Events take_events() {
    Events e;
    e.swap(plugin_events);
    return e;
}

class DemosaicPlugins : public ::testing::Test {
protected:
    const Demosaic_api& api = Demosaic_api::get();
    const Cpu_features cpu = cpu_features();

    void SetUp() override {
        ASSERT_TRUE(api.complete()) << "the library or one of its exports is missing";
        ASSERT_EQ(api.logger->count, 0) << "a test left the library initialized";
        std::printf("plug-in files: %s; processor: AVX2+FMA %s, SSE4.1 group %s\n", variant().c_str(),
                    cpu.avx2_group() ? "yes" : "no", cpu.sse_group() ? "yes" : "no");
        take_events();
    }
    void TearDown() override {
        while (api.logger->count > 0) {
            api.terminate();
        }
    }

    // One call on a 9 x 6 image in every format, through the plain export
    // (path PLAIN) or the test export with the path forced, checked against
    // the model on the border and, in the interior, against the model or the
    // marker of the plug-in that must have run (marker 0: the scalar code).
    void expect_path(int path, uint16_t marker, const char* what) {
        const int width = 9, height = 6;
        std::vector<uint16_t> in = random_mosaic(width, height, 11, 60000);
        for (int format = 0; format < 3; ++format) {
            std::vector<uint16_t> out(3 * in.size() + GUARD, SENTINEL);
            const int code = path == PLAIN
                                 ? api.transform(width, height, 1, 0, QV_COLOR_FILTER_ARRAY_PHASE(2),
                                                 QV_COLOR_FORMAT(format), 0, 12, in.data(), out.data())
                                 : api.transform_test(width, height, 1, 0, QV_COLOR_FILTER_ARRAY_PHASE(2),
                                                      QV_COLOR_FORMAT(format), 0, 12, in.data(), out.data(), path);
            ASSERT_EQ(code, 0);
            EXPECT_TRUE(matches_model(Region::ALL, width, height, 1, 0, 2, format, in, out, marker))
                << "path " << path << " format " << format << ": expected " << what;
            const Events expected_events = marker == FAKE_PLUGIN_AVX2_MARKER  ? Events{"avx2 interior"}
                                           : marker == FAKE_PLUGIN_SSE_MARKER ? Events{"sse interior"}
                                                                              : Events{};
            EXPECT_EQ(take_events(), expected_events) << "path " << path << ": expected " << what;
        }
        if (path == PLAIN) {
            std::printf("plain export: %s\n", what);
        } else {
            std::printf("forced path %d: %s\n", path, what);
        }
    }
};

TEST_F(DemosaicPlugins, ChoosesTheWidestUsablePlugin) {
    const std::string v = variant();
    ASSERT_EQ(api.initialize(), 0);
    const bool avx2 = cpu.avx2_group() && v == "ok";
    const bool sse = cpu.sse_group() && (v == "ok" || v == "sse_only");
    // Both plug-ins are loaded whatever the processor supports.
    if (v == "ok") {
        EXPECT_EQ(take_events(), (Events{"sse initialize", "avx2 initialize"}));
    } else if (v == "sse_only") {
        EXPECT_EQ(take_events(), (Events{"sse initialize"}));
    } else if (v == "failing") {
        EXPECT_EQ(take_events(), (Events{"avx2 initialize"})) << "no initialize without every name bound";
    } else {
        EXPECT_EQ(take_events(), Events{});
    }

    expect_path(PLAIN,
                avx2  ? FAKE_PLUGIN_AVX2_MARKER
                : sse ? FAKE_PLUGIN_SSE_MARKER
                      : 0,
                avx2  ? "the AVX2 plug-in"
                : sse ? "the SSE plug-in"
                      : "the scalar interior");
    expect_path(2, avx2 ? FAKE_PLUGIN_AVX2_MARKER : 0, avx2 ? "the AVX2 plug-in" : "the scalar interior");
    expect_path(1, sse ? FAKE_PLUGIN_SSE_MARKER : 0, sse ? "the SSE plug-in" : "the scalar interior");
    expect_path(0, 0, "the scalar interior");
    expect_path(3, 0, "the scalar interior");
    expect_path(-7, 0, "the scalar interior");
}

TEST_F(DemosaicPlugins, PluginIsCalledEvenWithoutInterior) {
    if (variant() != "ok" || !cpu.avx2_group()) {
        GTEST_SKIP() << "needs the usable fake AVX2 plug-in and a processor with AVX2 and FMA";
    }
    ASSERT_EQ(api.initialize(), 0);
    take_events();
    for (auto size : {std::pair<int, int>{2, 7}, {7, 2}, {2, 2}}) {
        std::vector<uint16_t> in = random_mosaic(size.first, size.second, 4, 60000);
        std::vector<uint16_t> out(3 * in.size() + GUARD, SENTINEL);
        ASSERT_EQ(api.transform_test(size.first, size.second, 0, 0, QV_COLOR_FILTER_ARRAY_PHASE(0), QV_COLOR_FORMAT(1),
                                     0, 16, in.data(), out.data(), 2),
                  0);
        EXPECT_EQ(take_events(), (Events{"avx2 interior"}));
        EXPECT_TRUE(matches_model(Region::ALL, size.first, size.second, 0, 0, 0, 1, in, out));
    }
}

TEST_F(DemosaicPlugins, PluginsLiveFromFirstInitializeToLastTerminate) {
    const std::string v = variant();
    if (v == "none" || v == "scratch") {
        GTEST_SKIP() << "no plug-in files in this variant";
    }
    ASSERT_EQ(api.initialize(), 0);
    ASSERT_EQ(api.initialize(), 0);
    take_events();
    EXPECT_TRUE(library_loaded(SSE_FILE)) << "loaded also when it lacks a name";
    EXPECT_EQ(library_loaded(AVX2_FILE), v != "sse_only");

    ASSERT_EQ(api.terminate(), 0);
    EXPECT_EQ(take_events(), Events{}) << "the plug-ins stay for the remaining initialization";
    EXPECT_EQ(library_loaded(AVX2_FILE), v != "sse_only");

    ASSERT_EQ(api.terminate(), 0);
    // SSE holder first, then AVX2; a terminate is called whenever it is bound,
    // also after a failed initialize.
    if (v == "ok") {
        EXPECT_EQ(take_events(), (Events{"sse terminate", "avx2 terminate"}));
    } else if (v == "sse_only") {
        EXPECT_EQ(take_events(), (Events{"sse terminate"}));
    } else {
        EXPECT_EQ(take_events(), (Events{"avx2 terminate"})) << "the SSE plug-in's terminate was never bound";
    }
    EXPECT_FALSE(library_loaded(SSE_FILE));
    EXPECT_FALSE(library_loaded(AVX2_FILE));

    ASSERT_EQ(api.terminate(), 0);
    EXPECT_EQ(take_events(), Events{}) << "a terminate too many changes nothing";

    ASSERT_EQ(api.initialize(), 0);
    EXPECT_FALSE(take_events().empty()) << "a new initialize loads the plug-ins again";
}

// A plug-in that no longer loads at the next initialize is no longer chosen.
TEST_F(DemosaicPlugins, ModeFollowsThePluginsOfEachInitialize) {
    if (variant() != "scratch") {
        GTEST_SKIP() << "runs in the scratch variant only";
    }
    if (!cpu.avx2_group()) {
        GTEST_SKIP() << "needs a processor with AVX2 and FMA to tell the two plug-ins apart";
    }
    namespace fs = std::filesystem;
    const fs::path source = std::getenv("QV_DEMOSAIC_PLUGIN_SOURCE");
    const fs::path scratch = std::getenv("QV_DEMOSAIC_PLUGIN_SCRATCH");
    fs::remove(scratch / SSE_FILE);
    fs::remove(scratch / AVX2_FILE);
    fs::copy_file(source / SSE_FILE, scratch / SSE_FILE);
    fs::copy_file(source / AVX2_FILE, scratch / AVX2_FILE);

    ASSERT_EQ(api.initialize(), 0);
    EXPECT_EQ(take_events(), (Events{"sse initialize", "avx2 initialize"}));
    expect_path(PLAIN, FAKE_PLUGIN_AVX2_MARKER, "the AVX2 plug-in");
    ASSERT_EQ(api.terminate(), 0);

    fs::remove(scratch / AVX2_FILE);
    take_events();
    ASSERT_EQ(api.initialize(), 0);
    EXPECT_EQ(take_events(), (Events{"sse initialize"}));
    expect_path(PLAIN, FAKE_PLUGIN_SSE_MARKER, "the SSE plug-in");
    expect_path(2, 0, "the scalar interior");
    ASSERT_EQ(api.terminate(), 0);

    fs::remove(scratch / SSE_FILE);
    take_events();
    ASSERT_EQ(api.initialize(), 0);
    expect_path(PLAIN, 0, "the scalar interior");
}

}  // namespace
