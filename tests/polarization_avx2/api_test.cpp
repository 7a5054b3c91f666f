// The polarization library through its exports with the real AVX2 plug-in on
// the library path: processors of a processor with AVX2 and FMA hand their
// transforms to the plug-in (bit-identical to the plug-in's reference, phase
// remap and custom matrices included), and the plug-in's outputs agree with
// the library's own kernels within what their arithmetic allows.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "avx2_test_support.h"
#include "jvk_logger_test.h"
#include "polarization_kernels.h"
#include "polarization_processor.h"
#include "quorvane_jvk_polarization_processor.h"

using namespace poltest;
using namespace avx2test;

namespace {

bool plugin_loaded() {
    void* h = dlopen(plugin_file, RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

bool cpu_sse41() {
    const Cpu_features f = cpu_features();
    return f.sse2 && f.sse4_1;
}

bool goes_to_plugin(void* handle) {
    auto* p = static_cast<quorvane_jvk_polarization_processor_obj*>(handle);
    const Vector_avx2_polarization_processor_module* module = p->vector_module->get();
    return p->avx2 && module && !module->failed();
}

const char* own_kernels() {
    return cpu_sse41() ? "library's own kernels, SSE4.1 instances" : "library's own kernels, SSE2-only instances";
}

class Avx2_through_api : public ::testing::Test {
protected:
    void* handle = nullptr;

    void SetUp() override {
        ASSERT_EQ(qv_polarization_processor_module_initialize(), 0);
        ASSERT_EQ(qv_polarization_processor_create_polarization_processor(&handle), 0);
        ASSERT_TRUE(plugin_loaded()) << "the plug-in is not on the library path";
        if (!cpu_has_avx2_group()) {
            EXPECT_FALSE(goes_to_plugin(handle)) << "a processor without AVX2 and FMA must not use the plug-in";
            GTEST_SKIP() << no_avx2_reason;
        }
        ASSERT_TRUE(goes_to_plugin(handle)) << "the plug-in loaded but the processor does not use it";
        std::printf("[ path     ] public API -> AVX2 plug-in; compared with: %s\n", own_kernels());
    }
    void TearDown() override {
        if (handle) qv_polarization_processor_destroy_polarization_processor(handle);
        qv_polarization_processor_module_terminate();
    }

    void api(const model::Frame& f, int phase, int x_origin, int y_origin, Scale_case sc, Output_buffers& b) {
        ASSERT_EQ(qv_polarization_processor_transform(handle, phase, f.input.data(), x_origin, y_origin, int(f.cols),
                                                      int(f.rows), sc.bit_depth, uint16_t(sc.max_out), b.p0(0x3f),
                                                      b.p(1, 0x3f), b.p(2, 0x3f), b.p(3, 0x3f), b.p(4, 0x3f),
                                                      b.p(5, 0x3f)),
                  0);
    }
};

// Custom matrices (set through the API) and every origin parity: the
// library remaps the phase, picks the phase's matrices and the plug-in
// computes exactly its own reference.
TEST_F(Avx2_through_api, TransformsRunThePlugin) {
    std::mt19937 rng(99);
    Calibration_matrix m[4];
    custom_matrices(m, rng);
    ASSERT_EQ(qv_polarization_processor_set_custom_calibration_coefficients(handle, m[0].data(), m[1].data(),
                                                                            m[2].data(), m[3].data()),
              0);
    static constexpr int one_column_over[4] = {3, 2, 1, 0}, one_row_down[4] = {1, 0, 3, 2}, both[4] = {2, 3, 0, 1};
    int differs_from_own = 0;
    for (int phase = 0; phase < 4; ++phase) {
        for (int origin = 0; origin < 4; ++origin) {
            const int x = origin % 2, y = origin / 2;
            const int p = x && y ? both[phase] : x ? one_column_over[phase] : y ? one_row_down[phase] : phase;
            const Scale_case sc = origin % 2 ? Scale_case{12, 65535} : Scale_case{12, 4095};
            const model::Frame f = random_frame(7, 53, sc.bit_depth, rng);
            Output_buffers b;
            b.reset(f.rows * f.cols, 0x3f, 0xA5A5, -7.0f);
            api(f, phase, x, y, sc, b);
            Calibration calib(p, m);
            const model::Outputs e =
                avx2_model::exact_model(f, calib.set, avx2_model::scale_of(sc.bit_depth, sc.max_out));
            ASSERT_TRUE(equals_model(e, b, 0x3f, f.rows, f.cols))
                << describe(f.rows, f.cols, phase, sc.bit_depth, sc.max_out, 0x3f) << " origin " << x << "," << y;
            // The library's own kernels on the same record differ somewhere:
            // the comparison above tells the paths apart.
            Output_buffers own;
            own.reset(f.rows * f.cols, 0x3f, 0xA5A5, -7.0f);
            const Polarization_computation_arguments a = record(f, p, sc, 0x3f, own);
            generate_polarization_output_data(a, calib.set, cpu_sse41());
            if (!equals_model(e, own, 0x3f, f.rows, f.cols)) ++differs_from_own;
        }
    }
    EXPECT_GT(differs_from_own, 0) << "no frame where the plug-in and the own kernels differ: the test cannot tell them apart";
}

// With the default matrices the plug-in and the library's own kernels agree:
// - Stokes values are exact integers on both sides (every product is +-q or
//   0), so the normalized pairs (exact divisions) and the unscaled outputs 1
//   to 3 are identical;
// - scaled outputs 1 to 3 are (S max_out) / max_in on one side where the
//   other may use S max_out times the reciprocal estimate of max_in
//   (relative error at most 1.5 * 2^-12), each product rounded once more,
//   then each rounded to an integer: they differ by at most
//   x * 2 * (1.5 * 2^-12 + 2^-23) + 1 counts for the value x = S max_out /
//   max_in clamped to max_out;
// - azimuth and degree of polarization use the same estimates on one
//   processor and differ only by fused against separate roundings of a few
//   operations: at most one count.
TEST_F(Avx2_through_api, DefaultMatricesAgreeWithOwnKernels) {
    std::mt19937 rng(4064);
    const size_t sizes[][2] = {{2, 2}, {3, 3}, {7, 37}, {6, 64}, {9, 250}, {4, 1001}, {5, 31}, {2, 48}};
    const Scale_case cases[] = {{16, 65535}, {12, 4095}, {8, 255}, {12, 65535}, {10, 1000}, {8, 65535}, {0, 1}};
    Calibration_matrix m[4];
    default_matrices(m);
    for (const auto& size : sizes) {
        for (int phase = 0; phase < 4; ++phase) {
            for (const Scale_case sc : cases) {
                const model::Frame f = random_frame(size[0], size[1], sc.bit_depth, rng);
                Output_buffers got, own;
                got.reset(f.rows * f.cols, 0x3f, 0xA5A5, -7.0f);
                own.reset(f.rows * f.cols, 0x3f, 0xA5A5, -7.0f);
                api(f, phase, 0, 0, sc, got);
                Calibration calib(phase, m);
                const Polarization_computation_arguments a = record(f, phase, sc, 0x3f, own);
                generate_polarization_output_data(a, calib.set, cpu_sse41());
                const model::Scale scale = model::scale_of(sc.bit_depth, sc.max_out);
                const std::string what = describe(f.rows, f.cols, phase, sc.bit_depth, sc.max_out, 0x3f);
                for (size_t r = 0; r < f.rows; ++r) {
                    for (size_t c = 0; c < f.cols; ++c) {
                        const size_t i = r * f.cols + c;
                        for (int j = 0; j < 2; ++j)
                            ASSERT_TRUE(same_float(got.out0.data()[2 * i + j], own.out0.data()[2 * i + j]))
                                << what << " out0 pixel " << r << "," << c << ": " << got.out0.data()[2 * i + j]
                                << " against " << own.out0.data()[2 * i + j];
                        const model::Reference_pixel ref = model::double_reference(f, calib.set, scale, r, c);
                        const double s[3] = {ref.s0, ref.s1, ref.s2};
                        for (int k = 1; k <= 3; ++k) {
                            long tolerance = 0;
                            if (!scale.no_rescale) {
                                const double x = std::fmin(std::fabs(s[k - 1]) * sc.max_out /
                                                               std::fmax(double(scale.max_in), 1e-300),
                                                           double(sc.max_out));
                                tolerance = long(x * 2 * (1.5 * std::ldexp(1.0, -12) + std::ldexp(1.0, -23))) + 1;
                            }
                            ASSERT_LE(std::labs(long(got.out[k].data()[i]) - long(own.out[k].data()[i])), tolerance)
                                << what << " out" << k << " pixel " << r << "," << c;
                        }
                        for (int k = 4; k <= 5; ++k)
                            ASSERT_LE(std::labs(long(got.out[k].data()[i]) - long(own.out[k].data()[i])), 1)
                                << what << " out" << k << " pixel " << r << "," << c;
                    }
                }
                ASSERT_TRUE(got.out0.guards_intact());
                for (int k = 1; k <= 5; ++k) ASSERT_TRUE(got.out[k].guards_intact()) << "out" << k;
            }
        }
    }
}

// Both libraries export a holder named `logger`; each binds its own. The
// library, loaded first, initializes the plug-in: the plug-in's log must be
// its own (opened under its name), not a second reference to the library's.
TEST(Avx2_binding, PluginUsesItsOwnLogger) {
    const char* const library_id = "QUORVANE_JVK_POLARIZATION_PROCESSOR";
    const char* const plugin_id = "QUORVANE_JVK_POLARIZATION_PROCESSOR_VECTOR_AVX2";
    std::printf("[ path     ] module lifecycle of the library and the plug-in (no transform)\n");
    jvk_test_clear();
    ASSERT_EQ(qv_polarization_processor_module_initialize(), 0);
    ASSERT_TRUE(plugin_loaded());
    EXPECT_EQ(jvk_test_open_logs(library_id, ""), 1);
    EXPECT_EQ(jvk_test_open_logs(plugin_id, ""), 1);
    EXPECT_EQ(qv_polarization_processor_module_terminate(), 0);
    EXPECT_EQ(jvk_test_open_logs(library_id, ""), 0);
    EXPECT_EQ(jvk_test_open_logs(plugin_id, ""), 0);
    EXPECT_FALSE(plugin_loaded()) << "the last terminate closes the plug-in";
}

}  // namespace
