// The polarization library through its exports, without any plug-in on the
// library path: lifecycle, argument checks with their codes and log
// records, calibration set and get, phase remapping, and the outputs of the
// library's own kernels.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "cpu_features.h"
#include "jvk_logger_test.h"
#include "polarization_processor.h"
#include "polarization_test_support.h"
#include "quorvane_jvk_polarization_processor.h"

using namespace poltest;

namespace {

// Compared with the module id of log records and passed to jvk_test_open_logs to count this
// library's open logs.
const char* const module_id = "QUORVANE_JVK_POLARIZATION_PROCESSOR";
// Compared as a whole, so the two spaces after the colon count.
const char* const null_handle_text = "ERROR:  The specified polarization processor handle is NULL!";

// Reaches the library's internal holder by symbol name, so tests can watch the plug-in loader that
// the exports do not show. RTLD_NOLOAD finds the library only if it is already in the process, and
// dlclose gives back just the reference taken here; the returned pointer relies on the program
// itself keeping the library loaded. Null means that the library or the symbol was not found.
Vector_avx2_module_holder* plugin_holder() {
    void* lib = dlopen("libquorvane_jvk_polarization_processor.so", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) return nullptr;
    auto* holder = static_cast<Vector_avx2_module_holder*>(dlsym(lib, "vector_avx2_module"));
    dlclose(lib);
    return holder;
}

// Accepts a record only if priority, function, module and the whole text fit. The duration is a
// whole number printed with six zero decimals, as in "transform takes 153.000000 microseconds."
bool is_timing_record(const jvk_test_record& r) {
    static const std::regex timing("transform takes [0-9]+\\.000000 microseconds\\.");
    return r.priority == 2 && r.function == "qv_polarization_processor_transform" && r.module_id == module_id &&
           std::regex_match(r.text, timing);
}

bool cpu_sse41() {
    const Cpu_features f = cpu_features();
    return f.sse2 && f.sse4_1;
}

// Names the path a processor's transforms take.
const char* path_of(void* handle) {
    // The handle is the address of the processor object itself, which lets the test read its
    // fields.
    auto* p = static_cast<quorvane_jvk_polarization_processor_obj*>(handle);
    const Vector_avx2_polarization_processor_module* module = p->vector_module->get();
    // The plug-in path needs all three: the CPU group noted in the processor, a loader that
    // exists, and a loader that did not fail. get() is null once the last terminate has run.
    if (p->avx2 && module && !module->failed()) return "AVX2 plug-in";
    return cpu_sse41() ? "library's own kernels, SSE4.1 instances" : "library's own kernels, SSE2-only instances";
}

// Gives each test one module initialize and one fresh processor with the default matrices, and
// takes both away again. The balanced count matters beyond the single test, because the lifecycle
// tests in this program expect to start from a count of 0.
class Polarization_api : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qv_polarization_processor_module_initialize(), 0);
        ASSERT_EQ(qv_polarization_processor_create_polarization_processor(&handle), 0);
        ASSERT_NE(handle, nullptr);
        std::printf("[ path     ] %s\n", path_of(handle));
        // Drops what initialize and create may have logged, so tests can count exactly the records
        // of their own calls.
        jvk_test_clear();
    }
    void TearDown() override {
        // Destroy has to come before terminate: with the module count at 0 it would answer 2 and
        // leave the processor alive.
        EXPECT_EQ(qv_polarization_processor_destroy_polarization_processor(handle), 0);
        EXPECT_EQ(qv_polarization_processor_module_terminate(), 0);
    }

    // Passes a frame on to the export with the outputs chosen by mask, where bit k stands for
    // output k: 0x02 asks for out1 alone, 0x3e for the five integer outputs and 0x3f for all six.
    // Output 0 holds floats, the others uint16_t.
    int transform(int phase, const model::Frame& f, int x_origin, int y_origin, Scale_case sc, unsigned mask,
                  Output_buffers& b) {
        return qv_polarization_processor_transform(handle, phase, f.input.data(), x_origin, y_origin, int(f.cols),
                                                   int(f.rows), sc.bit_depth, uint16_t(sc.max_out), b.p0(mask),
                                                   b.p(1, mask), b.p(2, mask), b.p(3, mask), b.p(4, mask),
                                                   b.p(5, mask));
    }

    void* handle = nullptr;
};

TEST(PolarizationLifecycle, EveryExportAnswersNotInitializedBeforeInitialize) {
    jvk_test_clear();
    // An address that cannot be read: if an export looked into the handle before checking the
    // module count, this test would crash instead of getting code 2.
    void* h = reinterpret_cast<void*>(0x1);
    float m[16] = {};
    uint16_t in[4] = {}, out[4] = {};
    EXPECT_EQ(qv_polarization_processor_create_polarization_processor(&h), 2);
    // A refused create leaves the caller's handle variable as it was.
    EXPECT_EQ(h, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(qv_polarization_processor_set_custom_calibration_coefficients(h, m, m, m, m), 2);
    EXPECT_EQ(qv_polarization_processor_get_custom_calibration_coefficients(h, m, m, m, m), 2);
    // Apart from the handle these arguments are acceptable (a 2x2 frame, 16 bits, one output), so
    // code 2 can come only from the missing initialize.
    EXPECT_EQ(qv_polarization_processor_transform(h, 0, in, 0, 0, 2, 2, 16, 65535, nullptr, out, nullptr, nullptr,
                                                  nullptr, nullptr),
              2);
    EXPECT_EQ(qv_polarization_processor_destroy_polarization_processor(h), 2);
    EXPECT_EQ(qv_polarization_processor_module_terminate(), 0);  // at count 0: nothing changes
    EXPECT_TRUE(jvk_test_records().empty()) << "nothing is logged, not even a timing record";
}

// Follows the count through 2, 1, 0 and one terminate too many. The log and the plug-in loader
// appear with the first initialize, stay through the first terminate and go with the second.
TEST(PolarizationLifecycle, InitializeAndTerminateNest) {
    Vector_avx2_module_holder* holder = plugin_holder();
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(qv_polarization_processor_module_initialize(), 0);
    EXPECT_EQ(qv_polarization_processor_module_initialize(), 0);
    // Two initializes, yet one open log: the nested call only raises the count.
    EXPECT_EQ(jvk_test_open_logs(module_id, ""), 1);
    ASSERT_NE(holder->get(), nullptr);
    EXPECT_EQ(holder->use_count(), 2);
    // No plug-in on this test's library path: the loader exists, failed.
    EXPECT_TRUE(holder->get()->failed());
    EXPECT_EQ(holder->get()->library, nullptr);

    void* h = nullptr;
    ASSERT_EQ(qv_polarization_processor_create_polarization_processor(&h), 0);
    // The count falls from 2 to 1, so the log and the loader must both still be there.
    EXPECT_EQ(qv_polarization_processor_module_terminate(), 0);
    EXPECT_EQ(jvk_test_open_logs(module_id, ""), 1);
    EXPECT_NE(holder->get(), nullptr);
    EXPECT_EQ(qv_polarization_processor_module_terminate(), 0);
    EXPECT_EQ(jvk_test_open_logs(module_id, ""), 0);
    EXPECT_EQ(holder->get(), nullptr);
    // The surplus terminate succeeds but must not push the count below 0, or the initialize
    // further down would not bring the module back to life.
    EXPECT_EQ(qv_polarization_processor_module_terminate(), 0);
    EXPECT_EQ(holder->use_count(), 0);
    // A processor outlives the module's life but is refused until the next initialize.
    EXPECT_EQ(qv_polarization_processor_destroy_polarization_processor(h), 2);
    // The processor made in the module's first life is still a valid object, and destroying it
    // here is what frees it.
    ASSERT_EQ(qv_polarization_processor_module_initialize(), 0);
    EXPECT_EQ(qv_polarization_processor_destroy_polarization_processor(h), 0);
    EXPECT_EQ(qv_polarization_processor_module_terminate(), 0);
}

TEST(PolarizationLifecycle, ProcessorTakesTheCpuAvx2GroupAtCreate) {
    ASSERT_EQ(qv_polarization_processor_module_initialize(), 0);
    void* h = nullptr;
    ASSERT_EQ(qv_polarization_processor_create_polarization_processor(&h), 0);
    auto* p = static_cast<quorvane_jvk_polarization_processor_obj*>(h);
    // The flag is stored in the processor at create, so its transforms need not ask the CPU again.
    EXPECT_EQ(p->avx2, cpu_features().avx2_group());
    // The processor points at the library-wide holder rather than at a loader of its own, so it
    // sees the loader come and go with the module count.
    EXPECT_EQ(p->vector_module, plugin_holder());
    std::printf("[ cpu      ] AVX2 group %s\n", p->avx2 ? "present" : "absent");
    EXPECT_EQ(qv_polarization_processor_destroy_polarization_processor(h), 0);
    EXPECT_EQ(qv_polarization_processor_module_terminate(), 0);
}

// The address of the handle variable is null here, not a handle, yet code and text are those of a
// null handle.
TEST_F(Polarization_api, CreateWithNullHandleAddressIsRefused) {
    EXPECT_EQ(qv_polarization_processor_create_polarization_processor(nullptr), 4);
    const auto records = jvk_test_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, 0);
    EXPECT_EQ(records[0].text, null_handle_text);
    EXPECT_EQ(records[0].function, "qv_polarization_processor_create_polarization_processor");
}

TEST_F(Polarization_api, NullHandleIsRefusedWithItsRecord) {
    float m[16] = {};
    struct Call {
        const char* function;
        int code;
    };
    // The calls run while this array is being initialized. Braced initializers are evaluated from
    // left to right, so records[i] belongs to calls[i]; reordering the entries stays correct, but
    // moving a call out of the list would not.
    const Call calls[] = {
        {"qv_polarization_processor_set_custom_calibration_coefficients",
         qv_polarization_processor_set_custom_calibration_coefficients(nullptr, m, m, m, m)},
        {"qv_polarization_processor_get_custom_calibration_coefficients",
         qv_polarization_processor_get_custom_calibration_coefficients(nullptr, m, m, m, m)},
        {"qv_polarization_processor_destroy_polarization_processor",
         qv_polarization_processor_destroy_polarization_processor(nullptr)},
    };
    const auto records = jvk_test_records();
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].code, 4) << calls[i].function;
        EXPECT_EQ(records[i].priority, 0);
        EXPECT_EQ(records[i].text, null_handle_text);
        EXPECT_EQ(records[i].function, calls[i].function);
        EXPECT_EQ(records[i].module_id, module_id);
    }
}

// The checks in their order: the first failing one decides; only the null
// handle logs an error; every call logs its timing record last; a failed
// call writes nothing.
TEST_F(Polarization_api, TransformChecksInOrder) {
    std::vector<uint16_t> in(64, 7);
    uint16_t* input = in.data();
    // The fill values show up any write. They are not renewed between cases, so the checks at the
    // end of each round cover the earlier calls too.
    std::vector<uint16_t> o1(64, 0xAAAA), o2(64, 0xAAAA), o3(64, 0xAAAA), o4(64, 0xAAAA), o5(64, 0xAAAA);
    // Output 0 takes two floats for each pixel, hence 128 for the 8x8 frame.
    std::vector<float> o0(128, -3.0f);
    struct Args {
        void* handle;
        int phase;
        const uint16_t* input;
        int x, y, width, height, bit_depth;
        uint16_t max_output;
        float* out0;
        uint16_t *out1, *out2, *out3, *out4, *out5;
    };
    // The baseline is a call that would pass: 8x8 pixels, 16 bits, out1 as the only output. Each
    // case changes just the fields it is about.
    const Args valid{handle, 0, input, 0, 0, 8, 8, 16, 65535, nullptr, o1.data(), nullptr, nullptr, nullptr, nullptr};
    struct Case {
        const char* what;
        Args a;
        int code;
    };
    // Works on a copy of the baseline, so one case cannot leak its changes into the next.
    auto with = [&](auto change) {
        Args a = valid;
        change(a);
        return a;
    };
    // Many cases break several arguments at once to pin down the order. "phase 4" also has a null
    // input and width 1, and must give 9, not 5 or 11. The order proven is handle 4, phase 9, null
    // input 5, no output 6, output equal to input 7, two equal outputs 8, width 11, height 12,
    // maximum 10, bit depth 13. The codes do not rise with the order: a height of 1 with maximum 0
    // gives 12, not 10.
    const Case cases[] = {
        {"null handle", with([](Args& a) { a.handle = nullptr; a.phase = 4; a.input = nullptr; }), 4},
        {"phase 4", with([](Args& a) { a.phase = 4; a.input = nullptr; a.width = 1; }), 9},
        {"null input, no output", with([](Args& a) { a.input = nullptr; a.out1 = nullptr; }), 5},
        {"null input before width", with([](Args& a) { a.input = nullptr; a.width = 1; }), 5},
        {"no output", with([](Args& a) { a.out1 = nullptr; a.width = 0; }), 6},
        {"out2 is input, out3 is out4", with([&](Args& a) { a.out2 = input; a.out3 = o3.data(); a.out4 = o3.data(); }), 7},
        {"out5 is input", with([&](Args& a) { a.out5 = input; }), 7},
        {"out0 is input", with([&](Args& a) { a.out0 = reinterpret_cast<float*>(input); }), 7},
        {"out1 is out5", with([&](Args& a) { a.out5 = o1.data(); a.width = 1; }), 8},
        {"out0 is out1", with([&](Args& a) { a.out0 = reinterpret_cast<float*>(o1.data()); }), 8},
        {"out3 is out4", with([&](Args& a) { a.out3 = o3.data(); a.out4 = o3.data(); }), 8},
        {"width 1, height 1", with([](Args& a) { a.width = 1; a.height = 1; a.max_output = 0; }), 11},
        {"width -5", with([](Args& a) { a.width = -5; }), 11},
        {"width 2, height 1", with([](Args& a) { a.width = 2; a.height = 1; a.max_output = 0; }), 12},
        {"max 0, bit depth 17", with([](Args& a) { a.max_output = 0; a.bit_depth = 17; }), 10},
        {"bit depth -1", with([](Args& a) { a.bit_depth = -1; }), 13},
        {"bit depth 17", with([](Args& a) { a.bit_depth = 17; }), 13},
    };
    for (const Case& c : cases) {
        jvk_test_clear();
        const Args& a = c.a;
        EXPECT_EQ(qv_polarization_processor_transform(a.handle, a.phase, a.input, a.x, a.y, a.width, a.height,
                                                      a.bit_depth, a.max_output, a.out0, a.out1, a.out2, a.out3,
                                                      a.out4, a.out5),
                  c.code)
            << c.what;
        const auto records = jvk_test_records();
        // The null handle adds its error record in front of the timing record; the other refusals
        // are told by their code alone.
        const size_t expected_records = c.code == 4 ? 2 : 1;
        ASSERT_EQ(records.size(), expected_records) << c.what;
        if (c.code == 4) {
            EXPECT_EQ(records[0].priority, 0);
            EXPECT_EQ(records[0].text, null_handle_text);
            EXPECT_EQ(records[0].function, "qv_polarization_processor_transform");
        }
        EXPECT_TRUE(is_timing_record(records.back())) << c.what << ": " << records.back().text;
        for (auto* o : {&o1, &o2, &o3, &o4, &o5})
            for (uint16_t v : *o) ASSERT_EQ(v, 0xAAAA) << c.what << " wrote an output";
        for (float v : o0) ASSERT_EQ(v, -3.0f) << c.what << " wrote output 0";
        // Some cases pass the input as an output too, so a write before the refusal would show
        // here.
        ASSERT_EQ(in, std::vector<uint16_t>(64, 7));
    }
}

TEST_F(Polarization_api, AcceptedCornerArguments) {
    std::vector<uint16_t> in(4, 3), out(4, 0xAAAA);
    struct Case {
        int phase, bit_depth;
        uint16_t max_output;
    } cases[] = {{-1, 16, 65535}, {0, 0, 1}, {3, 16, 1}, {-7, 8, 255}};
    for (const Case& c : cases) {
        jvk_test_clear();
        EXPECT_EQ(qv_polarization_processor_transform(handle, c.phase, in.data(), 0, 0, 2, 2, c.bit_depth,
                                                      c.max_output, nullptr, out.data(), nullptr, nullptr, nullptr,
                                                      nullptr),
                  0);
        const auto records = jvk_test_records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(is_timing_record(records[0]));
    }
}

TEST_F(Polarization_api, NewProcessorHasTheDefaultMatrices) {
    float got[4][16];
    // Fills the array with a huge float, about 3.4e38, so an element that get leaves out cannot
    // pass for a default.
    std::memset(got, 0x7f, sizeof got);
    ASSERT_EQ(qv_polarization_processor_get_custom_calibration_coefficients(handle, got[0], got[1], got[2], got[3]), 0);
    Calibration_matrix expected[4];
    default_matrices(expected);
    for (int m = 0; m < 4; ++m)
        for (int i = 0; i < 16; ++i) EXPECT_EQ(got[m][i], expected[m][i]) << "matrix " << m << " element " << i;
    // Null for all four matrices is no error in either direction: both calls simply have nothing
    // to copy.
    EXPECT_EQ(qv_polarization_processor_get_custom_calibration_coefficients(handle, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(qv_polarization_processor_set_custom_calibration_coefficients(handle, nullptr, nullptr, nullptr, nullptr), 0);
}

// Plain copies both ways: any bit pattern (a signalling NaN too) comes back;
// a null argument leaves its matrix and skips its copy.
TEST_F(Polarization_api, CalibrationSetAndGetRoundTrip) {
    uint32_t bits[4][16];
    // Gives each of the 64 elements its own bit pattern, from 1.0 up to about 1.0073, so swapped
    // matrices or shifted elements are noticed.
    for (int m = 0; m < 4; ++m)
        for (int i = 0; i < 16; ++i) bits[m][i] = 0x3f800000u + 977u * (16 * m + i);
    bits[2][5] = 0x7f800001u;  // signalling NaN
    bits[3][15] = 0xff800000u;  // -infinity in the unused row
    float in[4][16];
    // Copied as bytes, because a float assignment may change a signalling NaN on the way.
    std::memcpy(in, bits, sizeof in);
    ASSERT_EQ(qv_polarization_processor_set_custom_calibration_coefficients(handle, in[0], in[1], in[2], in[3]), 0);
    float out[4][16];
    std::memset(out, 0, sizeof out);
    ASSERT_EQ(qv_polarization_processor_get_custom_calibration_coefficients(handle, out[0], out[1], out[2], out[3]), 0);
    // Compares bytes as well: a NaN is not equal to itself, so == would fail even for a perfect
    // copy.
    EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);

    // Only the 90 degree matrix replaced.
    float ninety[16];
    for (int i = 0; i < 16; ++i) ninety[i] = -1.5f * i;
    ASSERT_EQ(qv_polarization_processor_set_custom_calibration_coefficients(handle, nullptr, nullptr, ninety, nullptr), 0);
    float untouched[16];
    std::fill(std::begin(untouched), std::end(untouched), 42.0f);
    // Reads back matrix 0, which the partial set skipped, over the 42s; it must still be the one
    // set at first. The null arguments make get skip matrices 1 and 3.
    ASSERT_EQ(qv_polarization_processor_get_custom_calibration_coefficients(handle, untouched, nullptr, out[2], nullptr), 0);
    EXPECT_EQ(std::memcmp(untouched, in[0], sizeof untouched), 0);
    EXPECT_EQ(std::memcmp(out[2], ninety, sizeof ninety), 0);
    float all[4][16];
    ASSERT_EQ(qv_polarization_processor_get_custom_calibration_coefficients(handle, all[0], all[1], all[2], all[3]), 0);
    EXPECT_EQ(std::memcmp(all[1], in[1], sizeof all[1]), 0);
    EXPECT_EQ(std::memcmp(all[3], in[3], sizeof all[3]), 0);
}

// The 0 degree matrix serves the windows whose first pixel lies under 0
// degrees: parity class (even, even) in phase 0, (even, odd) in phase 3,
// (odd, even) in phase 1, (odd, odd) in phase 2.
TEST_F(Polarization_api, CustomMatrixServesItsAngleInEveryPhase) {
    // The threes make this matrix stand out: on a flat frame of 1000 they sum to 12000 and out1 is
    // expected to be half of that, 6000, where the default matrices give 2000. Both lie below the
    // maximum of 65535, so no clamping hides the difference.
    float zero_degrees[16] = {3, 3, 3, 3, 1, 0, 0, -1, 0, -1, 1, 0, 0, 0, 0, 0};
    ASSERT_EQ(qv_polarization_processor_set_custom_calibration_coefficients(handle, zero_degrees, nullptr, nullptr, nullptr), 0);
    // The class is 2 * (row % 2) + (column % 2). In phase 1 it is 2, so pixel (1,0) must give 6000
    // and pixel (0,0) 2000.
    const size_t parity_class_of_phase[4] = {0, 2, 3, 1};
    const uint16_t v = 1000;
    for (int phase = 0; phase < 4; ++phase) {
        // An even and an odd size each way, so the last row and the last column fall into both
        // parities.
        for (size_t rows : {6u, 7u}) {
            for (size_t cols : {17u, 18u}) {
                model::Frame f{rows, cols, std::vector<uint16_t>(rows * cols, v)};
                Output_buffers b;
                b.reset(rows * cols, 0x02, 0, 0.0f);
                ASSERT_EQ(transform(phase, f, 0, 0, {16, 65535}, 0x02, b), 0);
                for (size_t r = 0; r < rows; ++r)
                    for (size_t c = 0; c < cols; ++c) {
                        const bool custom = 2 * (r % 2) + (c % 2) == parity_class_of_phase[phase];
                        ASSERT_EQ(b.out[1].data()[r * cols + c], custom ? 6 * v : 2 * v)
                            << "phase " << phase << " pixel " << r << "," << c << " of " << rows << "x" << cols;
                    }
            }
        }
    }
}

// Only the origin's parities count: one column over, one row down or both
// give the phase of the image's first pixel; negative odd origins are odd.
TEST_F(Polarization_api, OriginParitiesRemapThePhase) {
    // A fixed seed makes a failure repeat with the same matrices and pixels.
    std::mt19937 rng(17);
    Calibration_matrix custom[4];
    custom_matrices(custom, rng);
    ASSERT_EQ(qv_polarization_processor_set_custom_calibration_coefficients(handle, custom[0].data(), custom[1].data(),
                                                                            custom[2].data(), custom[3].data()),
              0);
    const model::Frame f = random_frame(7, 19, 12, rng);
    // Indexed by the phase given. An odd x and y together equal one step after the other: phase 0
    // goes to 3 by the column, and 3 goes to 2 by the row, which is both[0].
    const int one_column_over[4] = {3, 2, 1, 0}, one_row_down[4] = {1, 0, 3, 2}, both[4] = {2, 3, 0, 1};
    const int origins[] = {0, 1, -1, 2, -2, 3, -3, 1000001, -1000002};
    for (int phase = -1; phase < 4; ++phase) {
        // A negative phase must behave as phase 0, so phase -1 is compared with what 0 gives.
        const int p = phase < 0 ? 0 : phase;
        for (int x : origins) {
            for (int y : origins) {
                // Tests against 0 and not 1, because -1 % 2 is -1 in C++.
                const bool x_odd = x % 2 != 0, y_odd = y % 2 != 0;
                const int expected_phase = x_odd && y_odd ? both[p] : x_odd ? one_column_over[p] : y_odd ? one_row_down[p] : p;
                Output_buffers got, want;
                got.reset(f.rows * f.cols, 0x3f, 1, 1.0f);
                want.reset(f.rows * f.cols, 0x3f, 2, 2.0f);
                ASSERT_EQ(transform(phase, f, x, y, {12, 65535}, 0x3f, got), 0);
                // The reference is the same library at origin 0,0 with the remapped phase. For
                // phase 0 at x = 1, y = -1 that is phase 2.
                ASSERT_EQ(transform(expected_phase, f, 0, 0, {12, 65535}, 0x3f, want), 0);
                for (size_t i = 0; i < 2 * f.rows * f.cols; ++i)
                    ASSERT_TRUE(same_float(got.out0.data()[i], want.out0.data()[i])) << phase << " at " << x << "," << y;
                for (int k = 1; k <= 5; ++k)
                    ASSERT_EQ(0, std::memcmp(got.out[k].data(), want.out[k].data(), f.rows * f.cols * 2))
                        << "out" << k << " phase " << phase << " at " << x << "," << y;
            }
        }
    }
}

// Through the exports, the library's own kernels write exactly what the
// model says, for every phase and output set (no plug-in is reachable here).
TEST_F(Polarization_api, OwnKernelsMatchTheExactModel) {
    // With the plug-in in use, the comparison below would say nothing about the library's own
    // kernels.
    ASSERT_STRNE(path_of(handle), "AVX2 plug-in");
    std::mt19937 rng(4);
    Calibration_matrix m[4];
    custom_matrices(m, rng);
    ASSERT_EQ(qv_polarization_processor_set_custom_calibration_coefficients(handle, m[0].data(), m[1].data(),
                                                                            m[2].data(), m[3].data()),
              0);
    for (int phase = 0; phase < 4; ++phase) {
        Calibration calib(phase, m);
        for (const Scale_case sc : scale_cases) {
            // All six outputs together, then three sets that share them out: out0 alone, out1 with
            // out4, and out2 with out3 and out5. Each output is thus checked both in the full set
            // and in a smaller one.
            for (unsigned mask : {0x3fu, 0x01u, 0x12u, 0x2cu}) {
                // Bit depth 0 is replaced by 3 for drawing the pixels only; the transform and the
                // model still get 0.
                const model::Frame f = random_frame(9, 29, sc.bit_depth == 0 ? 3 : sc.bit_depth, rng);
                Output_buffers b;
                b.reset(f.rows * f.cols, mask, 0x5555, 9.0f);
                ASSERT_EQ(transform(phase, f, 0, 0, sc, mask, b), 0);
                // The model gets the same matrices, arranged for this phase, and the same scale as
                // the call.
                const model::Outputs e = model::exact_model(f, calib.set, model::scale_of(sc.bit_depth, sc.max_out));
                ASSERT_TRUE(equals_model(e, b, mask, f.rows, f.cols))
                    << describe(f.rows, f.cols, phase, sc.bit_depth, sc.max_out, mask);
            }
        }
    }
}

// Transforms on one processor may run at the same time: they only read it.
TEST_F(Polarization_api, ConcurrentTransformsOnOneProcessor) {
    std::mt19937 rng(61);
    Calibration_matrix m[4];
    custom_matrices(m, rng);
    ASSERT_EQ(qv_polarization_processor_set_custom_calibration_coefficients(handle, m[0].data(), m[1].data(),
                                                                            m[2].data(), m[3].data()),
              0);
    constexpr int threads = 4;
    model::Frame frames[threads];
    Output_buffers buffers[threads];
    int codes[threads];
    // Frames are drawn before any thread starts, since the generator is shared and the threads
    // must not use it.
    for (int t = 0; t < threads; ++t) {
        frames[t] = random_frame(64 + t, 301 + 2 * t, 12, rng);
        buffers[t].reset(frames[t].rows * frames[t].cols, 0x3f, 0, 0.0f);
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) codes[t] = transform(t, frames[t], 0, 0, {12, 65535}, 0x3f, buffers[t]);
        });
    // Codes and buffers may be read only after the join.
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(codes[t], 0);
        Calibration calib(t, m);
        const model::Outputs e = model::exact_model(frames[t], calib.set, model::scale_of(12, 65535));
        ASSERT_TRUE(equals_model(e, buffers[t], 0x3f, frames[t].rows, frames[t].cols)) << "thread " << t;
    }
}

// A flat frame gives total intensity 2v at every pixel, edges included,
// azimuth at the middle of the range and no polarization.
TEST_F(Polarization_api, FlatFrameTotalIntensityIsTwiceTheValueEverywhere) {
    const size_t rows = 1080, cols = 1440;
    // Twice 30000 is 60000, which still fits under the maximum of 65535.
    model::Frame f{rows, cols, std::vector<uint16_t>(rows * cols, 30000)};
    Output_buffers b;
    b.reset(rows * cols, 0x3e, 0, 0.0f);
    ASSERT_EQ(transform(0, f, 0, 0, {16, 65535}, 0x3e, b), 0);
    // Counts the wrong pixels and checks once, so a broken kernel gives one message and not up to
    // 1555200 of them.
    size_t wrong = 0;
    for (size_t i = 0; i < rows * cols; ++i) {
        // No polarization puts the azimuth at half of 65535, 32767.5, which rounds to the even
        // 32768.
        wrong += b.out[1].data()[i] != 60000 || b.out[2].data()[i] != 0 || b.out[3].data()[i] != 0 ||
                 b.out[4].data()[i] != 32768 || b.out[5].data()[i] != 0;
    }
    EXPECT_EQ(wrong, 0u) << "first pixel: " << b.out[1].data()[0] << ", centre: " << b.out[1].data()[rows / 2 * cols + cols / 2];
}

// Azimuth special values: a frame repeating one 2x2 pattern of polarizer
// intensities has the same Stokes values at every pixel.
TEST_F(Polarization_api, AzimuthAndDegreeSpecialValues) {
    struct Case {
        uint16_t i0, i45, i90, i135;
        // s1 is i0 - i90 and s2 is i45 - i135, with negative results clamped to 0: 20 - 100 gives
        // 0, not -80. The azimuth still follows the sign, which is how the first two cases differ.
        // It maps 0 to 180 degrees onto 0 to 65535, so 135 degrees is 49151.25, stored as 49151.
        uint16_t s1, s2, azimuth;
        // Bounds for out5; 0 to 65535 leaves it open where the case is about the azimuth. In the
        // fully polarized case an error of 1.5 * 2^-12 is about 24 of 65535, which gives 65511,
        // and the lower bound lies one below that.
        int dolp_low, dolp_high;
    };
    const Case cases[] = {
        {100, 50, 20, 50, 80, 0, 32768, 0, 65535},   // S2 = 0, S1 > 0: max / 2, ties to even
        {20, 50, 100, 50, 0, 0, 65535, 0, 65535},    // S2 = 0, S1 < 0: angle pi, 180 degrees
        {50, 100, 50, 20, 0, 80, 49151, 0, 65535},   // S1 = 0, S2 > 0: 135 degrees
        {50, 20, 50, 100, 0, 0, 16384, 0, 65535},    // S1 = 0, S2 < 0: 45 degrees
        {100, 50, 0, 50, 100, 0, 32768, 65510, 65535},  // fully polarized: DoLP 1 within the estimate (1.5 * 2^-12)
        {0, 0, 0, 0, 0, 0, 32768, 0, 0},             // S0 = 0: DoLP 0
    };
    for (const Case& c : cases) {
        // Ordered by angle index: 0, 45, 90 and 135 degrees.
        const uint16_t by_angle[4] = {c.i0, c.i45, c.i90, c.i135};
        for (int phase = 0; phase < 4; ++phase) {
            const size_t rows = 7, cols = 21;
            model::Frame f{rows, cols, std::vector<uint16_t>(rows * cols)};
            for (size_t r = 0; r < rows; ++r)
                for (size_t col = 0; col < cols; ++col)
                    f.input[r * cols + col] = by_angle[pattern[phase][2 * (r % 2) + (col % 2)]];
            Output_buffers b;
            b.reset(rows * cols, 0x3c, 0, 0.0f);
            ASSERT_EQ(transform(phase, f, 0, 0, {16, 65535}, 0x3c, b), 0);
            // Includes the border pixels, and the odd sizes end the frame in the middle of a 2x2
            // cell.
            for (size_t i = 0; i < rows * cols; ++i) {
                ASSERT_EQ(b.out[2].data()[i], c.s1) << "pixel " << i;
                ASSERT_EQ(b.out[3].data()[i], c.s2) << "pixel " << i;
                ASSERT_EQ(b.out[4].data()[i], c.azimuth) << "pattern " << c.i0 << "," << c.i45 << "," << c.i90 << ","
                                                         << c.i135 << " phase " << phase << " pixel " << i;
                ASSERT_GE(b.out[5].data()[i], c.dolp_low);
                ASSERT_LE(b.out[5].data()[i], c.dolp_high);
            }
        }
    }
}

}  // namespace
