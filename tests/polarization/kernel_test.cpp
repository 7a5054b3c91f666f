// The library's own kernels, called through their dispatch (linked in, so
// that the SSE2-only instances run on any processor): bit-identical to the
// exact model on every pixel, both gather forms identical, within the
// derived tolerances of a double-precision reference, and writing exactly
// the requested buffers.

#include <gtest/gtest.h>

#include <cstdio>

#include "cpu_features.h"
#include "polarization_kernels.h"
#include "polarization_test_support.h"

using namespace poltest;

namespace {

struct Path {
    bool sse41;
    const char* name;
};
constexpr Path paths[] = {{false, "SSE2-only instances"}, {true, "SSE4.1 instances"}};

bool cpu_has_sse41() {
    const Cpu_features f = cpu_features();
    return f.sse2 && f.sse4_1;
}

void run_kernel(const model::Frame& f, const Calibration& calib, int phase, Scale_case sc, unsigned mask, bool sse41,
                Output_buffers& b) {
    Polarization_computation_arguments a{};
    a.rows = f.rows;
    a.cols = f.cols;
    a.phase = phase;
    a.input = f.input.data();
    a.bit_depth = sc.bit_depth;
    a.max_in = static_cast<float>((1 << sc.bit_depth) - 1);
    a.max_out = static_cast<float>(sc.max_out);
    a.max_out_int = sc.max_out;
    a.out0 = b.p0(mask);
    a.out1 = b.p(1, mask);
    a.out2 = b.p(2, mask);
    a.out3 = b.p(3, mask);
    a.out4 = b.p(4, mask);
    a.out5 = b.p(5, mask);
    generate_polarization_output_data(a, calib.set, sse41);
}

class Kernel_paths : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (GetParam().sse41 && !cpu_has_sse41()) {
            GTEST_SKIP() << "this processor lacks SSE4.1; the SSE4.1 instances cannot run";
        }
        std::printf("[ path     ] %s\n", GetParam().name);
    }
};

// Every size from 2x2 to 7x40 (no block, scalar steps only, one and more
// blocks, every column remainder, both parities), every phase, scaled and
// unscaled, default and custom matrices, all outputs.
TEST_P(Kernel_paths, GeometrySweepMatchesExactModel) {
    std::mt19937 rng(1234);
    const bool sse41 = GetParam().sse41;
    const Scale_case scales[] = {{16, 65535}, {12, 65535}, {8, 255}, {10, 1000}};
    Output_buffers b;
    for (size_t rows = 2; rows <= 7; ++rows) {
        for (size_t cols = 2; cols <= 40; ++cols) {
            for (int phase = 0; phase < 4; ++phase) {
                for (const Scale_case sc : scales) {
                    for (int custom = 0; custom < 2; ++custom) {
                        Calibration_matrix m[4];
                        if (custom) custom_matrices(m, rng); else default_matrices(m);
                        Calibration calib(phase, m);
                        const model::Frame f = random_frame(rows, cols, sc.bit_depth, rng);
                        b.reset(rows * cols, 0x3f, 0xA5A5, -7.0f);
                        run_kernel(f, calib, phase, sc, 0x3f, sse41, b);
                        const model::Outputs e = model::exact_model(f, calib.set, model::scale_of(sc.bit_depth, sc.max_out));
                        ASSERT_TRUE(equals_model(e, b, 0x3f, rows, cols))
                            << describe(rows, cols, phase, sc.bit_depth, sc.max_out, 0x3f) << (custom ? " custom" : " default");
                    }
                }
            }
        }
    }
}

// Every subset of the six outputs on small frames: the requested outputs
// equal the model, every element of each is written (two runs with
// different sentinels agree) and nothing outside the buffers changes.
TEST_P(Kernel_paths, EveryOutputSubsetWritesExactlyItsBuffers) {
    std::mt19937 rng(99);
    const bool sse41 = GetParam().sse41;
    const size_t sizes[][2] = {{2, 2}, {3, 3}, {2, 9}, {4, 8}, {5, 9}, {7, 13}, {6, 17}};
    Output_buffers first, second;
    for (unsigned mask = 1; mask < 64; ++mask) {
        for (const auto& size : sizes) {
            const size_t rows = size[0], cols = size[1];
            for (int phase = 0; phase < 4; ++phase) {
                for (const Scale_case sc : {Scale_case{12, 4095}, Scale_case{12, 1000}}) {
                    Calibration_matrix m[4];
                    custom_matrices(m, rng);
                    Calibration calib(phase, m);
                    const model::Frame f = random_frame(rows, cols, sc.bit_depth, rng);
                    const std::vector<uint16_t> input_before = f.input;
                    first.reset(rows * cols, mask, 0x0000, 0.0f);
                    second.reset(rows * cols, mask, 0xFFFF, -1.0f);
                    run_kernel(f, calib, phase, sc, mask, sse41, first);
                    run_kernel(f, calib, phase, sc, mask, sse41, second);
                    const std::string what = describe(rows, cols, phase, sc.bit_depth, sc.max_out, mask);
                    ASSERT_EQ(f.input, input_before) << what;
                    const model::Outputs e = model::exact_model(f, calib.set, model::scale_of(sc.bit_depth, sc.max_out));
                    ASSERT_TRUE(equals_model(e, first, mask, rows, cols)) << what;
                    ASSERT_TRUE(equals_model(e, second, mask, rows, cols)) << what;
                }
            }
        }
    }
}

// The corner cases of the scale: bit depth 0 (max_in 0: +inf, NaN and -inf
// before the clamp), max_out 1, and the unscaled/scaled selections.
TEST_P(Kernel_paths, EveryScalePairMatchesExactModel) {
    std::mt19937 rng(5);
    const bool sse41 = GetParam().sse41;
    Output_buffers b;
    for (const Scale_case sc : scale_cases) {
        for (int phase = 0; phase < 4; ++phase) {
            Calibration_matrix m[4];
            custom_matrices(m, rng);
            Calibration calib(phase, m);
            const model::Frame f = random_frame(9, 37, sc.bit_depth == 0 ? 4 : sc.bit_depth, rng);
            b.reset(f.rows * f.cols, 0x3f, 0x1234, 3.0f);
            run_kernel(f, calib, phase, sc, 0x3f, sse41, b);
            const model::Outputs e = model::exact_model(f, calib.set, model::scale_of(sc.bit_depth, sc.max_out));
            ASSERT_TRUE(equals_model(e, b, 0x3f, f.rows, f.cols))
                << describe(f.rows, f.cols, phase, sc.bit_depth, sc.max_out, 0x3f);
        }
    }
}

// A phase value outside 1..3 (the remap passes -1 on) runs phase 0's
// instances.
TEST_P(Kernel_paths, OtherPhaseValuesRunPhaseZero) {
    std::mt19937 rng(8);
    Calibration_matrix m[4];
    custom_matrices(m, rng);
    Calibration calib(0, m);
    const model::Frame f = random_frame(6, 21, 12, rng);
    const model::Outputs e = model::exact_model(f, calib.set, model::scale_of(12, 65535));
    Output_buffers b;
    for (int phase : {-1, 7, -100}) {
        b.reset(f.rows * f.cols, 0x3f, 0, 0.0f);
        run_kernel(f, calib, phase, {12, 65535}, 0x3f, GetParam().sse41, b);
        ASSERT_TRUE(equals_model(e, b, 0x3f, f.rows, f.cols)) << "phase " << phase;
    }
}

// A flat frame under the default matrices: S0 = 2v, S1 = S2 = 0 at every
// pixel, edges included, whichever part of the kernel computed it.
TEST_P(Kernel_paths, FlatFrameIsUniformIncludingEdges) {
    struct Flat {
        uint16_t v;
        Scale_case sc;
        uint16_t intensity, azimuth;
    };
    const Flat cases[] = {
        {30000, {16, 65535}, 60000, 32768}, {1000, {12, 4095}, 2000, 2048}, {100, {8, 255}, 200, 128},
        {300, {10, 1023}, 600, 512},        {0, {16, 65535}, 0, 32768},     {40000, {16, 65535}, 65535, 32768},
    };
    Output_buffers b;
    for (const Flat& c : cases) {
        for (int phase = 0; phase < 4; ++phase) {
            Calibration_matrix m[4];
            default_matrices(m);
            Calibration calib(phase, m);
            const size_t rows = 7, cols = 23;
            model::Frame f{rows, cols, std::vector<uint16_t>(rows * cols, c.v)};
            b.reset(rows * cols, 0x3f, 0xEEEE, 5.0f);
            run_kernel(f, calib, phase, c.sc, 0x3f, GetParam().sse41, b);
            for (size_t i = 0; i < rows * cols; ++i) {
                ASSERT_EQ(b.out[1].data()[i], c.intensity) << "v " << c.v << " pixel " << i;
                ASSERT_EQ(b.out[2].data()[i], 0) << "pixel " << i;
                ASSERT_EQ(b.out[3].data()[i], 0) << "pixel " << i;
                ASSERT_EQ(b.out[4].data()[i], c.azimuth) << "v " << c.v << " pixel " << i;
                ASSERT_EQ(b.out[5].data()[i], 0) << "pixel " << i;
                if (c.v == 0) {
                    ASSERT_TRUE(std::isnan(b.out0.data()[2 * i]) && std::isnan(b.out0.data()[2 * i + 1]));
                } else {
                    ASSERT_EQ(b.out0.data()[2 * i], 0.0f);
                    ASSERT_EQ(b.out0.data()[2 * i + 1], 0.0f);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Polarization, Kernel_paths, ::testing::ValuesIn(paths),
                         [](const ::testing::TestParamInfo<Path>& p) { return p.param.sse41 ? "sse41" : "sse2"; });

// One full-size frame: the SSE4.1 and SSE2-only gathers and stores write
// identical values, and both equal the model.
TEST(PolarizationKernels, FullFrameBothGathersIdentical) {
    if (!cpu_has_sse41()) GTEST_SKIP() << "this processor lacks SSE4.1; only the SSE2-only instances can run";
    std::printf("[ path     ] SSE2-only and SSE4.1 instances\n");
    std::mt19937 rng(77);
    const size_t rows = 1080, cols = 1441;
    const Scale_case sc{12, 65535};
    Calibration_matrix m[4];
    custom_matrices(m, rng);
    Calibration calib(2, m);
    const model::Frame f = random_frame(rows, cols, sc.bit_depth, rng);
    Output_buffers plain, wide;
    plain.reset(rows * cols, 0x3f, 1, 1.0f);
    wide.reset(rows * cols, 0x3f, 2, 2.0f);
    run_kernel(f, calib, 2, sc, 0x3f, false, plain);
    run_kernel(f, calib, 2, sc, 0x3f, true, wide);
    for (size_t i = 0; i < 2 * rows * cols; ++i)
        ASSERT_TRUE(same_float(plain.out0.data()[i], wide.out0.data()[i])) << "out0 float " << i;
    for (int k = 1; k <= 5; ++k)
        ASSERT_EQ(0, std::memcmp(plain.out[k].data(), wide.out[k].data(), rows * cols * 2)) << "out" << k;
    const model::Outputs e = model::exact_model(f, calib.set, model::scale_of(sc.bit_depth, sc.max_out));
    ASSERT_TRUE(equals_model(e, wide, 0x3f, rows, cols));
}

// With the default matrices the block Stokes values equal the slot forms of
// the phase's index list: the lists name the right sample vectors.
TEST(PolarizationKernels, IndexListsNameThePolarizerAngles) {
    std::mt19937 rng(3);
    const int* lists[4] = {Vector_data_indices_phase_0::values, Vector_data_indices_phase_1::values,
                           Vector_data_indices_phase_2::values, Vector_data_indices_phase_3::values};
    const size_t rows = 5, cols = 24;  // rows 0..3 are row pairs; blocks cover columns 0..19
    for (int phase = 0; phase < 4; ++phase) {
        Calibration_matrix m[4];
        default_matrices(m);
        Calibration calib(phase, m);
        model::Frame f{rows, cols, std::vector<uint16_t>(rows * cols)};
        for (auto& s : f.input) s = static_cast<uint16_t>(rng() % 16384);
        Output_buffers b;
        b.reset(rows * cols, 0x0e, 0, 0.0f);
        run_kernel(f, calib, phase, {16, 65535}, 0x0e, cpu_has_sse41(), b);
        for (size_t r = 0; r + 2 < rows; r += 2) {
            for (size_t c = 0; c + 8 <= cols - 4; c += 4) {
                auto in = [&](size_t rr, size_t cc) { return float(f.input[rr * cols + cc]); };
                for (int j = 0; j < 4; ++j) {
                    // The six vectors' lane j: rows r, r+1, r+2; even and odd column patterns.
                    const size_t even = c + (j == 0 ? 0 : j == 3 ? 4 : 2), odd = c + (j < 2 ? 1 : 3);
                    const float v[6] = {in(r, even), in(r, odd), in(r + 1, even), in(r + 1, odd), in(r + 2, even), in(r + 2, odd)};
                    const int* s = lists[phase];
                    const float s0[2] = {0.5f * ((v[s[0]] + v[s[1]]) + (v[s[2]] + v[s[3]])),
                                         0.5f * ((v[s[4]] + v[s[5]]) + (v[s[6]] + v[s[7]]))};
                    const float s1[2] = {v[s[8]] - v[s[9]], v[s[10]] - v[s[11]]};
                    const float s2[2] = {v[s[12]] - v[s[13]], v[s[14]] - v[s[15]]};
                    for (int row = 0; row < 2; ++row) {
                        const size_t i = (r + row) * cols + c + j;
                        ASSERT_EQ(b.out[1].data()[i], std::nearbyint(s0[row])) << "phase " << phase << " pixel " << r + row << "," << c + j;
                        ASSERT_EQ(b.out[2].data()[i], std::max(s1[row], 0.0f)) << "phase " << phase << " pixel " << i;
                        ASSERT_EQ(b.out[3].data()[i], std::max(s2[row], 0.0f)) << "phase " << phase << " pixel " << i;
                    }
                }
            }
        }
    }
}

// Within the tolerances that the approximations allow, against the formulas
// in double precision: Stokes sums (a few float roundings of their terms),
// the reciprocal estimates (1.5 * 2^-12 relative, twice for the arctangent's
// large-angle case), the arctangent polynomial's own error, and one count of
// integer rounding.
TEST(PolarizationKernels, WithinToleranceOfDoublePrecisionReference) {
    const double rcp_error = 1.5 / 4096.0;
    double polynomial_error = 0;
    for (int i = 0; i <= 100000; ++i) {
        const double z = i / 100000.0;
        polynomial_error = std::max(polynomial_error, std::fabs(z * (0.9723941 - 0.19194795 * z * z) - std::atan(z)));
    }
    // z carries one estimate (|y| < |x|) or two (w = rcp(z)); d atan(z) / dz <= 1/(1+z^2)
    // and |z| / (1 + z^2) <= 1/2 bound the propagated error.
    const double angle_error = polynomial_error + (2 * rcp_error + 1e-6) * 0.5 + 1e-6;
    std::printf("[ bound    ] arctangent polynomial %.6f rad, angle %.6f rad\n", polynomial_error, angle_error);
    std::mt19937 rng(2024);
    for (const Path& path : paths) {
        if (path.sse41 && !cpu_has_sse41()) continue;
        std::printf("[ path     ] %s\n", path.name);
        for (const Scale_case sc : {Scale_case{16, 65535}, Scale_case{12, 65535}, Scale_case{10, 1000}}) {
            for (int custom = 0; custom < 2; ++custom) {
                for (int phase = 0; phase < 4; ++phase) {
                    Calibration_matrix m[4];
                    if (custom) custom_matrices(m, rng); else default_matrices(m);
                    Calibration calib(phase, m);
                    const model::Frame f = random_frame(11, 45, sc.bit_depth, rng);
                    Output_buffers b;
                    b.reset(f.rows * f.cols, 0x3f, 0, 0.0f);
                    run_kernel(f, calib, phase, sc, 0x3f, path.sse41, b);
                    const model::Scale scale = model::scale_of(sc.bit_depth, sc.max_out);
                    for (size_t r = 0; r < f.rows; ++r) {
                        for (size_t c = 0; c < f.cols; ++c) {
                            const model::Reference_pixel p = model::double_reference(f, calib.set, scale, r, c);
                            const size_t i = r * f.cols + c;
                            const std::string where = describe(f.rows, f.cols, phase, sc.bit_depth, sc.max_out, 0x3f) +
                                                      " pixel " + std::to_string(r) + "," + std::to_string(c);
                            // Float sums: each of up to 7 roundings is at most half an ulp of a partial
                            // sum no larger than the sum of magnitudes.
                            const double stokes_error[3] = {p.magnitude[0] * 4e-7, p.magnitude[1] * 4e-7,
                                                            p.magnitude[2] * 4e-7};
                            const double stokes[3] = {p.s0, p.s1, p.s2};
                            const double gain = scale.no_rescale ? 1.0 : double(scale.max_out) / scale.max_in;
                            for (int k = 1; k <= 3; ++k) {
                                const double tol = (stokes_error[k - 1] + std::fabs(stokes[k - 1]) * (scale.no_rescale ? 0 : rcp_error + 1e-6)) * gain + 1.0;
                                ASSERT_NEAR(b.out[k].data()[i], p.out[k], tol) << "out" << k << " " << where;
                            }
                            if (p.s0 != 0) {
                                const double q1 = std::fabs(p.s1) + stokes_error[1], q0 = std::fabs(p.s0) - stokes_error[0];
                                const double tol1 = (std::fabs(p.out0[0]) + 1) * 1e-6 + (q0 > 0 ? q1 / q0 - std::fabs(p.s1) / std::fabs(p.s0) : 1e30);
                                ASSERT_NEAR(b.out0.data()[2 * i], p.out0[0], tol1) << "out0 S1/S0 " << where;
                                const double q2 = std::fabs(p.s2) + stokes_error[2];
                                const double tol2 = (std::fabs(p.out0[1]) + 1) * 1e-6 + (q0 > 0 ? q2 / q0 - std::fabs(p.s2) / std::fabs(p.s0) : 1e30);
                                ASSERT_NEAR(b.out0.data()[2 * i + 1], p.out0[1], tol2) << "out0 S2/S0 " << where;
                            }
                            // The angle of nearly-zero Stokes pairs is not defined by the data.
                            const double radius = std::hypot(p.s1, p.s2);
                            if (radius > 64 * (stokes_error[1] + stokes_error[2]) + 1e-30) {
                                const double angle_tol = angle_error + (stokes_error[1] + stokes_error[2]) / radius;
                                const double tol4 = angle_tol * (90.0 / M_PI) * scale.max_out / 180.0 + 1.0;
                                ASSERT_NEAR(b.out[4].data()[i], p.out[4], tol4) << "out4 " << where;
                            }
                            if (p.s0 > stokes_error[0]) {
                                const double dolp = std::sqrt(p.s1 * p.s1 + p.s2 * p.s2) / p.s0;
                                const double rel = rcp_error + 1e-6 + (stokes_error[1] + stokes_error[2]) / std::max(radius, 1e-30) +
                                                   stokes_error[0] / p.s0;
                                const double tol5 = dolp * rel * scale.max_out + 1.0;
                                ASSERT_NEAR(b.out[5].data()[i], p.out[5], tol5) << "out5 " << where;
                            }
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
