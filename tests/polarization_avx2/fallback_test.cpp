// The library without a usable AVX2 plug-in, one binary per case:
//   PLUGIN_MISSING     no plug-in file on the library path
//   PLUGIN_INIT_FAILS  the real plug-in behind an initialize that returns 1
// Either way every processor runs the library's own kernels, also on a
// processor with AVX2 and FMA.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "avx2_test_support.h"
#include "polarization_kernels.h"
#include "polarization_processor.h"
#include "quorvane_jvk_polarization_processor.h"

using namespace poltest;
using namespace avx2test;

namespace {

// Runs one processor through initialize, create, four transforms, destroy and terminate, and
// compares each result with two references computed here. The library's kernels, called directly
// on a second set of buffers, must match it exactly. The per-pixel model of the plug-in's
// arithmetic must differ from it in at least one phase, which rules out that the plug-in ran. This
// helper gives the SSE4.1 choice handed to the direct kernel call.
bool cpu_sse41() {
    const Cpu_features f = cpu_features();
    return f.sse2 && f.sse4_1;
}

// RTLD_NOLOAD returns a handle only if the file is already loaded, so the probe cannot itself load
// the plug-in. The dlclose gives back the reference this dlopen added.
void* plugin_if_loaded() {
    void* h = dlopen(plugin_file, RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);  // the library still holds it
    return h;
}

TEST(Avx2_fallback, ProcessorsRunTheOwnKernels) {
    ASSERT_EQ(qv_polarization_processor_module_initialize(), 0);
    void* handle = nullptr;
    ASSERT_EQ(qv_polarization_processor_create_polarization_processor(&handle), 0);
    auto* processor = static_cast<quorvane_jvk_polarization_processor_obj*>(handle);
    const Vector_avx2_polarization_processor_module* module = processor->vector_module->get();
    ASSERT_NE(module, nullptr);
    // The module object exists even though its plug-in is unusable; the failure shows only in this
    // flag.
    EXPECT_TRUE(module->failed());
    // This flag follows the processor's features alone, so it stays true on an AVX2 machine while
    // the module reports failure.
    EXPECT_EQ(processor->avx2, cpu_has_avx2_group());
#if defined(PLUGIN_MISSING)
    EXPECT_EQ(plugin_if_loaded(), nullptr);
    std::printf("[ path     ] no plug-in file -> %s\n", cpu_sse41() ? "own SSE4.1 kernels" : "own SSE2-only kernels");
#else
    void* plugin = plugin_if_loaded();
    ASSERT_NE(plugin, nullptr) << "the fixture plug-in was not loaded";
    // Points at the counter inside the loaded plug-in, so it may be read only while the library
    // still holds that plug-in.
    const int* forwarded = static_cast<const int*>(dlsym(plugin, "init_fails_plugin_transforms"));
    ASSERT_NE(forwarded, nullptr);
    std::printf("[ path     ] plug-in initialize failed -> %s\n",
                cpu_sse41() ? "own SSE4.1 kernels" : "own SSE2-only kernels");
#endif

    // Custom matrices: the own kernels and the plug-in differ on some pixels,
    // so equality with the own kernels shows which path ran.
    std::mt19937 rng(3);
    Calibration_matrix m[4];
    custom_matrices(m, rng);
    ASSERT_EQ(qv_polarization_processor_set_custom_calibration_coefficients(handle, m[0].data(), m[1].data(),
                                                                            m[2].data(), m[3].data()),
              0);
    int differs_from_plugin = 0;
    for (int phase = 0; phase < 4; ++phase) {
        const Scale_case sc{12, 65535};
        // With 70 columns the plug-in model has 70 / 16 - 1 = 3 blocks, columns 0 to 47, in rows 0
        // to 5; the other columns and row 6 take its scalar arithmetic.
        const model::Frame f = random_frame(7, 70, sc.bit_depth, rng);
        Output_buffers got, own;
        got.reset(f.rows * f.cols, 0x3f, 0xA5A5, -7.0f);
        own.reset(f.rows * f.cols, 0x3f, 0xA5A5, -7.0f);
        ASSERT_EQ(qv_polarization_processor_transform(handle, phase, f.input.data(), 0, 0, int(f.cols), int(f.rows),
                                                      sc.bit_depth, uint16_t(sc.max_out), got.p0(0x3f), got.p(1, 0x3f),
                                                      got.p(2, 0x3f), got.p(3, 0x3f), got.p(4, 0x3f), got.p(5, 0x3f)),
                  0);
        Calibration calib(phase, m);
        const Polarization_computation_arguments a = record(f, phase, sc, 0x3f, own);
        generate_polarization_output_data(a, calib.set, cpu_sse41());
        model::Outputs expected;
        // Output 0 holds two floats per pixel, 2 * 7 * 70 = 980 values; the other five hold 490
        // each.
        expected.out0.assign(own.out0.data(), own.out0.data() + 2 * f.rows * f.cols);
        for (int k = 1; k <= 5; ++k) expected.out[k].assign(own.out[k].data(), own.out[k].data() + f.rows * f.cols);
        ASSERT_TRUE(equals_model(expected, got, 0x3f, f.rows, f.cols)) << "phase " << phase;
        if (cpu_has_avx2_group()) {
            const model::Outputs plugin_values =
                avx2_model::exact_model(f, calib.set, avx2_model::scale_of(sc.bit_depth, sc.max_out));
            if (!equals_model(plugin_values, got, 0x3f, f.rows, f.cols)) ++differs_from_plugin;
        }
    }
    if (cpu_has_avx2_group()) {
        EXPECT_GT(differs_from_plugin, 0) << "the plug-in's values equal the own kernels': the test cannot tell";
    }
#if defined(PLUGIN_INIT_FAILS)
    // Read before the terminate below, while the counter's memory is still mapped.
    EXPECT_EQ(*forwarded, 0) << "a plug-in whose initialize failed received transforms";
#endif
    EXPECT_EQ(qv_polarization_processor_destroy_polarization_processor(handle), 0);
    EXPECT_EQ(qv_polarization_processor_module_terminate(), 0);
}

}  // namespace
