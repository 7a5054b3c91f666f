// How the library loads, uses and releases its AVX2 plug-in, with a stand-in
// plug-in on the library path (one binary per variant, see
// fake_vector_avx2.cpp): a usable plug-in serves processors with the AVX2
// group; a failed one, or a processor without the group, runs the library's
// own kernels.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "cpu_features.h"
#include "polarization_processor.h"
#include "polarization_test_support.h"
#include "quorvane_jvk_polarization_processor.h"

using namespace poltest;

namespace {

const char* const plugin_file = "libquorvane_jvk_polarization_processor_vector_avx2.so";

int counter(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : 0;
}
int initialize_calls() { return counter("QV_FAKE_POLARIZATION_PLUGIN_INITIALIZE"); }
int transform_calls() { return counter("QV_FAKE_POLARIZATION_PLUGIN_TRANSFORM"); }
int terminate_calls() { return counter("QV_FAKE_POLARIZATION_PLUGIN_TERMINATE"); }

bool plugin_loaded() {
    void* h = dlopen(plugin_file, RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

class Polarization_plugin : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"QV_FAKE_POLARIZATION_PLUGIN_INITIALIZE", "QV_FAKE_POLARIZATION_PLUGIN_TRANSFORM",
                                 "QV_FAKE_POLARIZATION_PLUGIN_TERMINATE"})
            unsetenv(name);
        ASSERT_FALSE(plugin_loaded());
    }

    // Runs a transform of a random frame with all outputs; true when the
    // plug-in wrote them (its mark), false when they equal the library's own
    // kernels' values.
    bool transform_went_to_plugin(void* handle, int phase, int x_origin) {
        std::mt19937 rng(phase + 10 * x_origin);
        const model::Frame f = random_frame(6, 19, 12, rng);
        Output_buffers b;
        b.reset(f.rows * f.cols, 0x3f, 0, 0.0f);
        EXPECT_EQ(qv_polarization_processor_transform(handle, phase, f.input.data(), x_origin, 0, int(f.cols),
                                                      int(f.rows), 12, 4095, b.p0(0x3f), b.p(1, 0x3f), b.p(2, 0x3f),
                                                      b.p(3, 0x3f), b.p(4, 0x3f), b.p(5, 0x3f)),
                  0);
        bool marked = true;
        for (int k = 1; k <= 5; ++k)
            for (size_t i = 0; i < f.rows * f.cols; ++i) marked = marked && b.out[k].data()[i] == 0xBEEF;
        if (marked) return true;
        Calibration_matrix m[4];
        default_matrices(m);
        const int remapped[4] = {3, 2, 1, 0};  // one column over when x_origin is odd
        const int p = x_origin % 2 ? remapped[phase] : phase;
        Calibration calib(p, m);
        const model::Outputs e = model::exact_model(f, calib.set, model::scale_of(12, 4095));
        EXPECT_TRUE(equals_model(e, b, 0x3f, f.rows, f.cols)) << "neither the plug-in's mark nor the own kernels' values";
        return false;
    }
};

#if defined(FAKE_PLUGIN_WORKING)

TEST_F(Polarization_plugin, LoadedOnceAtFirstInitializeAndReleasedAtLastTerminate) {
    ASSERT_EQ(qv_polarization_processor_module_initialize(), 0);
    EXPECT_TRUE(plugin_loaded());
    EXPECT_EQ(initialize_calls(), 1);
    ASSERT_EQ(qv_polarization_processor_module_initialize(), 0);
    EXPECT_EQ(initialize_calls(), 1);
    ASSERT_EQ(qv_polarization_processor_module_terminate(), 0);
    EXPECT_EQ(terminate_calls(), 0);
    EXPECT_TRUE(plugin_loaded());
    ASSERT_EQ(qv_polarization_processor_module_terminate(), 0);
    EXPECT_EQ(terminate_calls(), 1);
    EXPECT_FALSE(plugin_loaded());
}

TEST_F(Polarization_plugin, ServesProcessorsWithTheAvx2Group) {
    ASSERT_EQ(qv_polarization_processor_module_initialize(), 0);
    void* handle = nullptr;
    ASSERT_EQ(qv_polarization_processor_create_polarization_processor(&handle), 0);
    float custom_135[16];
    for (int i = 0; i < 16; ++i) custom_135[i] = 0.25f * i;
    ASSERT_EQ(qv_polarization_processor_set_custom_calibration_coefficients(handle, nullptr, nullptr, nullptr, custom_135), 0);
    if (cpu_features().avx2_group()) {
        std::printf("[ path     ] AVX2 plug-in (stand-in)\n");
        // Phase 0 one column over is phase 3: its set starts with the 135 degree matrix.
        EXPECT_TRUE(transform_went_to_plugin(handle, 0, 1));
        EXPECT_EQ(transform_calls(), 1);
        void* lib = dlopen(plugin_file, RTLD_LAZY | RTLD_NOLOAD);
        ASSERT_NE(lib, nullptr);
        EXPECT_EQ(*static_cast<int*>(dlsym(lib, "fake_plugin_last_phase")), 3);
        EXPECT_EQ(std::memcmp(dlsym(lib, "fake_plugin_last_entry0"), custom_135, sizeof custom_135), 0);
        dlclose(lib);
    } else {
        std::printf("[ path     ] library's own kernels: this processor lacks the AVX2 group\n");
        EXPECT_FALSE(transform_went_to_plugin(handle, 0, 1));
        EXPECT_EQ(transform_calls(), 0);
    }
    EXPECT_EQ(qv_polarization_processor_destroy_polarization_processor(handle), 0);
    EXPECT_EQ(qv_polarization_processor_module_terminate(), 0);
}

// A processor whose AVX2 flag is clear (created on a processor without the
// group) never reaches the plug-in, loaded and usable as it is.
TEST_F(Polarization_plugin, ProcessorWithoutTheAvx2FlagUsesOwnKernels) {
    ASSERT_EQ(qv_polarization_processor_module_initialize(), 0);
    void* handle = nullptr;
    ASSERT_EQ(qv_polarization_processor_create_polarization_processor(&handle), 0);
    static_cast<quorvane_jvk_polarization_processor_obj*>(handle)->avx2 = false;
    std::printf("[ path     ] library's own kernels (AVX2 flag cleared)\n");
    EXPECT_FALSE(transform_went_to_plugin(handle, 2, 0));
    EXPECT_EQ(transform_calls(), 0);
    EXPECT_EQ(qv_polarization_processor_destroy_polarization_processor(handle), 0);
    EXPECT_EQ(qv_polarization_processor_module_terminate(), 0);
}

#else

// A plug-in whose initialize fails, or that lacks its transform, is marked
// failed: every processor runs the library's own kernels. terminate is
// called at release whenever it was bound.
TEST_F(Polarization_plugin, FailedPluginLeavesTheOwnKernels) {
    ASSERT_EQ(qv_polarization_processor_module_initialize(), 0);
    void* handle = nullptr;
    ASSERT_EQ(qv_polarization_processor_create_polarization_processor(&handle), 0);
    static_cast<quorvane_jvk_polarization_processor_obj*>(handle)->avx2 = true;
    std::printf("[ path     ] library's own kernels (plug-in failed)\n");
    for (int phase = 0; phase < 4; ++phase) EXPECT_FALSE(transform_went_to_plugin(handle, phase, phase % 2));
    EXPECT_EQ(transform_calls(), 0);
    EXPECT_EQ(qv_polarization_processor_destroy_polarization_processor(handle), 0);
    EXPECT_TRUE(plugin_loaded()) << "the library stays open while the module object is held";
#if defined(FAKE_PLUGIN_INIT_FAILS)
    EXPECT_EQ(initialize_calls(), 1);
    EXPECT_EQ(qv_polarization_processor_module_terminate(), 0);
    EXPECT_EQ(terminate_calls(), 1);
#else
    EXPECT_EQ(initialize_calls(), 0) << "initialize runs only when every name is bound";
    EXPECT_EQ(qv_polarization_processor_module_terminate(), 0);
    EXPECT_EQ(terminate_calls(), 0) << "binding stopped before the terminate name";
#endif
    EXPECT_FALSE(plugin_loaded());
}

#endif

}  // namespace
