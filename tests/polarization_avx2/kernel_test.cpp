// The AVX2 plug-in called directly, with the argument record built here:
// bit-identical to the per-pixel reference of its own arithmetic over the
// geometry sweep, every output set and a wide frame; its block values equal
// the slot forms of the phase index lists for the default matrices; flat
// frames give the values the formulas fix; its module lifecycle only mirrors
// its logger.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "avx2_test_support.h"
#include "jvk_logger_test.h"
#include "polarization_vector_avx2_kernels.h"

using namespace poltest;
using namespace avx2test;

namespace {

const char* const plugin_module_id = "QUORVANE_JVK_POLARIZATION_PROCESSOR_VECTOR_AVX2";

class Avx2_kernel : public ::testing::Test {
protected:
    static Plugin* plugin;

    static void SetUpTestSuite() {
        plugin = new Plugin;
        if (plugin->complete()) plugin->initialize();
    }
    static void TearDownTestSuite() {
        if (plugin->complete()) plugin->terminate();
        delete plugin;
        plugin = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(plugin->complete()) << "the plug-in or one of its three names is missing: " << dlerror();
        if (!cpu_has_avx2_group()) GTEST_SKIP() << no_avx2_reason;
        std::printf("[ path     ] AVX2 plug-in kernels, transform called directly\n");
    }

    void run(const model::Frame& f, const Calibration& calib, int phase, Scale_case sc, unsigned mask,
             Output_buffers& b) {
        const Polarization_computation_arguments a = record(f, phase, sc, mask, b);
        ASSERT_EQ(plugin->transform(&a, &calib.set), 0);
    }

    // One transform checked against the reference on every requested output.
    void check(const model::Frame& f, int phase, Scale_case sc, bool custom, unsigned mask, std::mt19937& rng) {
        Calibration_matrix m[4];
        if (custom) custom_matrices(m, rng); else default_matrices(m);
        Calibration calib(normalized_polarization_phase(phase), m);
        Output_buffers b;
        b.reset(f.rows * f.cols, mask, 0xA5A5, -7.0f);
        run(f, calib, phase, sc, mask, b);
        const model::Outputs e =
            avx2_model::exact_model(f, calib.set, avx2_model::scale_of(sc.bit_depth, sc.max_out));
        ASSERT_TRUE(equals_model(e, b, mask, f.rows, f.cols))
            << describe(f.rows, f.cols, phase, sc.bit_depth, sc.max_out, mask) << (custom ? " custom" : " default")
            << " matrices";
    }
};
Plugin* Avx2_kernel::plugin = nullptr;

// Unscaled and scaled pairs, bit depth 0 (max_in = 0) among the scaled.
constexpr Scale_case unscaled[] = {{16, 65535}, {12, 4095}, {8, 255}};
constexpr Scale_case scaled[] = {{12, 65535}, {10, 1000}, {16, 4095}, {0, 1}, {8, 65535}};

// Columns 2 to 80 (no block below 32, one to four blocks, every remainder of
// 16 and both parities), rows 2 to 7, every phase, scaled and unscaled,
// default and custom matrices, all outputs.
TEST_F(Avx2_kernel, GeometrySweepIsBitIdenticalToReference) {
    std::mt19937 rng(2016);
    int n = 0;
    for (size_t rows = 2; rows <= 7; ++rows) {
        for (size_t cols = 2; cols <= 80; ++cols) {
            for (int phase = 0; phase < 4; ++phase) {
                for (int custom = 0; custom < 2; ++custom, ++n) {
                    for (const Scale_case sc : {unscaled[n % 3], scaled[n % 5]}) {
                        const model::Frame f = random_frame(rows, cols, sc.bit_depth, rng);
                        check(f, phase, sc, custom != 0, 0x3f, rng);
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

// A wide frame of odd width and height: many blocks per row pair, a scalar
// remainder of 16 + 2047 % 16 columns, the last column alone.
TEST_F(Avx2_kernel, WideOddFrameIsBitIdenticalToReference) {
    std::mt19937 rng(7);
    for (int phase = 0; phase < 4; ++phase) {
        for (const Scale_case sc : {Scale_case{16, 65535}, Scale_case{12, 65535}}) {
            const model::Frame f = random_frame(5, 2047, sc.bit_depth, rng);
            check(f, phase, sc, phase % 2 == 1, 0x3f, rng);
            if (HasFatalFailure()) return;
        }
    }
}

// Each of the 63 output sets writes exactly its outputs, with the values of
// the reference, on frames with and without blocks and of every parity.
TEST_F(Avx2_kernel, EveryOutputSetWritesItsOutputs) {
    std::mt19937 rng(63);
    const size_t sizes[][2] = {{5, 33}, {6, 48}, {3, 20}, {4, 35}};
    for (unsigned mask = 1; mask <= 0x3f; ++mask) {
        for (const auto& size : sizes) {
            for (int phase = 0; phase < 4; ++phase) {
                for (const Scale_case sc : {Scale_case{12, 4095}, Scale_case{12, 65535}}) {
                    const model::Frame f = random_frame(size[0], size[1], sc.bit_depth, rng);
                    check(f, phase, sc, (mask + phase) % 2 == 0, mask, rng);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

// Phase values other than 1, 2 and 3 select phase 0's list (the library
// passes -1 on when the caller gave it with even origins).
TEST_F(Avx2_kernel, OtherPhaseValuesRunAsPhaseZero) {
    std::mt19937 rng(11);
    const model::Frame f = random_frame(6, 70, 12, rng);
    for (int phase : {-1, 4, 1000}) {
        check(f, phase, Scale_case{12, 65535}, false, 0x3f, rng);
        check(f, phase, Scale_case{12, 4095}, true, 0x3f, rng);
        if (HasFatalFailure()) return;
    }
}

// The twelve sample vectors of the block at column c of the row pair (r,
// r+1), by the data model's numbering: lane j of an even-column vector holds
// column c + 8h + (0, 2, 2, 4, 4, 6, 6, 8)[j], of an odd-column vector c + 8h
// + (1, 1, 3, 3, 5, 5, 7, 7)[j].
struct Sample_vectors {
    float v[12][8];
    Sample_vectors(const model::Frame& f, size_t r, size_t c) {
        static constexpr int even[8] = {0, 2, 2, 4, 4, 6, 6, 8};
        static constexpr int odd[8] = {1, 1, 3, 3, 5, 5, 7, 7};
        auto fill = [&](int vector, size_t row, const int* columns, int h) {
            for (int j = 0; j < 8; ++j) v[vector][j] = f.input[row * f.cols + c + 8 * h + columns[j]];
        };
        for (int h = 0; h < 2; ++h) {
            fill(4 * h + 0, r, odd, h);
            fill(4 * h + 1, r + 1, even, h);
            fill(4 * h + 2, r, even, h);
            fill(4 * h + 3, r + 1, odd, h);
            fill(8 + 2 * h, r + 2, even, h);
            fill(9 + 2 * h, r + 2, odd, h);
        }
    }
};

template <class Indices>
void check_slot_forms(const model::Frame& f, const model::Outputs& got, Scale_case sc, int phase) {
    const int* slot = Indices::values;
    const avx2_model::Scale scale = avx2_model::scale_of(sc.bit_depth, sc.max_out);
    model::Outputs expected = avx2_model::allocate(f);
    const size_t blocks = avx2_model::block_count(f.cols);
    for (size_t r = 0; r + 2 < f.rows; r += 2) {
        for (size_t b = 0; b < blocks; ++b) {
            const Sample_vectors s(f, r, 16 * b);
            // Output vectors: row r low, row r high, row r+1 low, row r+1 high.
            for (int g = 0; g < 4; ++g) {
                const size_t row = r + g / 2;
                for (int j = 0; j < 8; ++j) {
                    const size_t col = 16 * b + 8 * (g % 2) + j;
                    avx2_model::Stokes st;
                    st.s0 = 0.5f * (s.v[slot[4 * g]][j] + s.v[slot[4 * g + 1]][j] + s.v[slot[4 * g + 2]][j] +
                                    s.v[slot[4 * g + 3]][j]);
                    st.s1 = s.v[slot[16 + 2 * g]][j] - s.v[slot[17 + 2 * g]][j];
                    st.s2 = s.v[slot[24 + 2 * g]][j] - s.v[slot[25 + 2 * g]][j];
                    const size_t i = row * f.cols + col;
                    avx2_model::pixel_outputs(expected, i, st, true, scale);
                    ASSERT_TRUE(same_float(got.out0[2 * i], expected.out0[2 * i]) &&
                                same_float(got.out0[2 * i + 1], expected.out0[2 * i + 1]))
                        << "phase " << phase << " pixel " << row << "," << col;
                    for (int k = 1; k <= 5; ++k)
                        ASSERT_EQ(got.out[k][i], expected.out[k][i])
                            << "out" << k << " phase " << phase << " pixel " << row << "," << col;
                }
            }
        }
    }
}

// With the default matrices every block pixel equals the slot forms of its
// phase's index list: S0 half the sum of the four named vectors, S1 and S2
// the named differences.
TEST_F(Avx2_kernel, DefaultMatricesGiveSlotFormsInBlocks) {
    std::mt19937 rng(32);
    for (int phase = 0; phase < 4; ++phase) {
        for (const Scale_case sc : {Scale_case{16, 65535}, Scale_case{12, 65535}}) {
            const model::Frame f = random_frame(7, 67, sc.bit_depth, rng);
            Calibration_matrix m[4];
            default_matrices(m);
            Calibration calib(phase, m);
            Output_buffers b;
            b.reset(f.rows * f.cols, 0x3f, 0, 0.0f);
            run(f, calib, phase, sc, 0x3f, b);
            model::Outputs got;
            got.out0.assign(b.out0.data(), b.out0.data() + 2 * f.rows * f.cols);
            for (int k = 1; k <= 5; ++k) got.out[k].assign(b.out[k].data(), b.out[k].data() + f.rows * f.cols);
            switch (phase) {
            case 0: check_slot_forms<Vector_data_indices_avx2_phase_0>(f, got, sc, phase); break;
            case 1: check_slot_forms<Vector_data_indices_avx2_phase_1>(f, got, sc, phase); break;
            case 2: check_slot_forms<Vector_data_indices_avx2_phase_2>(f, got, sc, phase); break;
            default: check_slot_forms<Vector_data_indices_avx2_phase_3>(f, got, sc, phase); break;
            }
            if (HasFatalFailure()) return;
        }
    }
}

// Flat frames, blocks and edges alike: v > 0 gives pairs (0, 0), DoLP 0 and
// the azimuth of angle 0 (90 * max_out / 180, ties to even); v = 0 gives NaN
// pairs and zeros elsewhere but the azimuth.
TEST_F(Avx2_kernel, FlatFramesGiveFixedValues) {
    struct Case {
        uint16_t value;
        int bit_depth, max_out;
        uint16_t intensity, azimuth;
    };
    const Case cases[] = {
        {1000, 16, 65535, 2000, 32768}, {1000, 12, 4095, 2000, 2048}, {0, 16, 65535, 0, 32768}, {0, 8, 255, 0, 128}};
    for (const Case& k : cases) {
        for (int phase = 0; phase < 4; ++phase) {
            const model::Frame f{6, 40, std::vector<uint16_t>(6 * 40, k.value)};
            Calibration_matrix m[4];
            default_matrices(m);
            Calibration calib(phase, m);
            Output_buffers b;
            b.reset(f.rows * f.cols, 0x3f, 0xA5A5, -7.0f);
            run(f, calib, phase, Scale_case{k.bit_depth, k.max_out}, 0x3f, b);
            for (size_t i = 0; i < f.rows * f.cols; ++i) {
                const float* pair = b.out0.data() + 2 * i;
                if (k.value == 0) {
                    ASSERT_TRUE(std::isnan(pair[0]) && std::isnan(pair[1])) << "pixel " << i;
                } else {
                    ASSERT_TRUE(pair[0] == 0.0f && pair[1] == 0.0f) << "pixel " << i;
                }
                ASSERT_EQ(b.out[1].data()[i], k.intensity) << "pixel " << i;
                ASSERT_EQ(b.out[2].data()[i], 0) << "pixel " << i;
                ASSERT_EQ(b.out[3].data()[i], 0) << "pixel " << i;
                ASSERT_EQ(b.out[4].data()[i], k.azimuth) << "pixel " << i;
                ASSERT_EQ(b.out[5].data()[i], 0) << "pixel " << i;
            }
        }
    }
}

// Signs of the Stokes values at the azimuth's axes, in a block and at the
// edge: S2 = 0 with S1 < 0 is max_out, S1 = 0 with S2 > 0 is 135/180 of it,
// with S2 < 0 45/180.
TEST_F(Avx2_kernel, AzimuthAxes) {
    // Phase 0, default matrices: pixel (0, c) even has 0 deg at (0,c), 135 at
    // (0,c+1), 45 at (1,c), 90 at (1,c+1); S1 = I0 - I90, S2 = I45 - I135.
    struct Case {
        uint16_t i0, i135, i45, i90;
        uint16_t azimuth;
    };
    const Case cases[] = {{100, 200, 200, 300, 65535}, {200, 100, 300, 200, 49151}, {200, 300, 100, 200, 16384}};
    for (const Case& k : cases) {
        model::Frame f{4, 40, std::vector<uint16_t>(4 * 40)};
        for (size_t r = 0; r < f.rows; ++r)
            for (size_t c = 0; c < f.cols; ++c)
                f.input[r * f.cols + c] = (r % 2 == 0) ? (c % 2 == 0 ? k.i0 : k.i135) : (c % 2 == 0 ? k.i45 : k.i90);
        Calibration_matrix m[4];
        default_matrices(m);
        Calibration calib(0, m);
        Output_buffers b;
        b.reset(f.rows * f.cols, 1u << 4, 0xA5A5, 0.0f);
        run(f, calib, 0, Scale_case{16, 65535}, 1u << 4, b);
        // (0, 0) lies in the block, (0, 38) in the scalar remainder, (0, 39)
        // at the mirrored right edge, (3, 0) in the last row.
        for (size_t i : {size_t{0}, size_t{38}, size_t{39}, size_t{3 * 40 + 0}})
            EXPECT_EQ(b.out[4].data()[i], k.azimuth) << "pixel " << i / 40 << "," << i % 40;
    }
}

// The plug-in keeps no state: transforms of different frames on several
// threads at once each give their own reference values.
TEST_F(Avx2_kernel, ConcurrentTransformsAreIndependent) {
    constexpr int threads = 4;
    std::vector<model::Frame> frames;
    std::mt19937 rng(44);
    for (int t = 0; t < threads; ++t) frames.push_back(random_frame(9 + t, 70 + 17 * t, 12, rng));
    Calibration_matrix m[4];
    custom_matrices(m, rng);
    std::vector<Output_buffers> buffers(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        buffers[t].reset(frames[t].rows * frames[t].cols, 0x3f, 0xA5A5, -7.0f);
        workers.emplace_back([&, t] {
            Calibration calib(t % 4, m);
            const Polarization_computation_arguments a = record(frames[t], t % 4, Scale_case{12, 65535}, 0x3f,
                                                                buffers[t]);
            for (int repeat = 0; repeat < 20; ++repeat) plugin->transform(&a, &calib.set);
        });
    }
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) {
        Calibration calib(t % 4, m);
        const model::Outputs e =
            avx2_model::exact_model(frames[t], calib.set, avx2_model::scale_of(12, 65535));
        EXPECT_TRUE(equals_model(e, buffers[t], 0x3f, frames[t].rows, frames[t].cols)) << "thread " << t;
    }
}

// The plug-in only mirrors the module lifecycle in its own logger: opened at
// the first initialize under its module name, freed at the last terminate; a
// terminate too many changes nothing. It never writes a record, transforms
// included. Runs on any processor: this is all baseline code.
TEST(Avx2_lifecycle, LoggerFollowsInitializeAndTerminate) {
    Plugin p;
    ASSERT_TRUE(p.complete()) << dlerror();
    jvk_test_clear();
    EXPECT_EQ(jvk_test_open_logs(plugin_module_id, ""), 0);
    EXPECT_EQ(p.initialize(), 0);
    EXPECT_EQ(jvk_test_open_logs(plugin_module_id, ""), 1);
    EXPECT_EQ(p.initialize(), 0);
    EXPECT_EQ(jvk_test_open_logs(plugin_module_id, ""), 1);
    if (cpu_has_avx2_group()) {
        std::printf("[ path     ] AVX2 plug-in kernels (a transform between initialize and terminate)\n");
        std::mt19937 rng(5);
        const model::Frame f = random_frame(4, 40, 12, rng);
        Calibration_matrix m[4];
        default_matrices(m);
        Calibration calib(0, m);
        Output_buffers b;
        b.reset(f.rows * f.cols, 0x3f, 0, 0.0f);
        const Polarization_computation_arguments a = record(f, 0, Scale_case{12, 4095}, 0x3f, b);
        EXPECT_EQ(p.transform(&a, &calib.set), 0);
    } else {
        std::printf("[ path     ] lifecycle only: %s\n", no_avx2_reason);
    }
    EXPECT_EQ(p.terminate(), 0);
    EXPECT_EQ(jvk_test_open_logs(plugin_module_id, ""), 1);
    EXPECT_EQ(p.terminate(), 0);
    EXPECT_EQ(jvk_test_open_logs(plugin_module_id, ""), 0);
    const size_t events = jvk_test_events().size();
    EXPECT_EQ(p.terminate(), 0);
    EXPECT_EQ(jvk_test_events().size(), events);
    EXPECT_EQ(jvk_test_open_logs(plugin_module_id, ""), 0);
    EXPECT_TRUE(jvk_test_records().empty()) << "the plug-in wrote a log record";
}

}  // namespace
