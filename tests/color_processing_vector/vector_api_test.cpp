// The plug-ins as the color processing library uses them: processors in
// modes 0 (scalar code), 1 (SSE plug-in allowed) and 2 (AVX2 plug-in allowed)
// through the public transforms. Which path computed a pixel is read from the
// pixel itself: a signature pixel whose red and green values differ between
// the scalar, SSE and AVX2 arithmetic.
#include "color_api.h"
#include "vector_color_model.h"
#include "vector_plugin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

enum class Path { SCALAR, SSE, AVX2, UNKNOWN };

const char* path_name(Path p) {
    switch (p) {
        case Path::SCALAR: return "scalar";
        case Path::SSE: return "SSE";
        case Path::AVX2: return "AVX2";
        default: return "unknown";
    }
}

// Signature pixel (red 4, green 0, blue 21) through red row (0.1, 0.1, 0.1)
// and green row (0.625, 0, 0): red is 3 on the scalar and SSE paths and 2 on
// the AVX2 path (fused products); green is 2.5, stored as 3 by the scalar
// path (halves up) and 2 by both plug-ins (ties to even).
const float SIGNATURE_MATRIX[9] = {0.1f, 0.1f, 0.1f, 0.625f, 0, 0, 0, 0, 0};
const uint16_t SIGNATURE_RED = 4, SIGNATURE_GREEN = 0, SIGNATURE_BLUE = 21;

Path pixel_path(int red, int green) {
    if (red == 3 && green == 3) return Path::SCALAR;
    if (red == 3 && green == 2) return Path::SSE;
    if (red == 2 && green == 2) return Path::AVX2;
    return Path::UNKNOWN;
}

// The path the core picks for a processor of `mode` on this machine with both
// plug-ins installed.
Path expected_path(int mode) {
    if (mode >= 2 && processor_runs(Vector_rules::AVX2)) return Path::AVX2;
    if (mode >= 1 && processor_runs(Vector_rules::SSE)) return Path::SSE;
    return Path::SCALAR;
}

class Color_module : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_NE(color_api().library, nullptr);
        ASSERT_EQ(color_api().module_initialize(), 0);
    }
    void TearDown() override { color_api().module_terminate(); }
};
const auto* const module_environment = ::testing::AddGlobalTestEnvironment(new Color_module);

struct Processor {
    void* handle;
    explicit Processor(int mode, int input_bits = 12, int output_bits = 16)
        : handle(color_api().create_test(input_bits, output_bits, mode)) {
        EXPECT_NE(handle, nullptr);
    }
    ~Processor() { color_api().destroy(handle); }
    void set_matrix(const float* m) const {
        color_api().clear_matrix(handle);
        color_api().append_matrix(handle, m);
    }
};

// Which path wrote the signature image of 64 pixels (48 to 24, interleaved);
// UNKNOWN when the pixels disagree. Leaves the processor's matrix as the
// signature's; tables must be disabled.
Path observed_path(const Processor& p) {
    const int n = 64;
    std::vector<uint16_t> input(3 * n);
    for (int i = 0; i < n; ++i) {
        input[3 * i] = SIGNATURE_RED;
        input[3 * i + 1] = SIGNATURE_GREEN;
        input[3 * i + 2] = SIGNATURE_BLUE;
    }
    p.set_matrix(SIGNATURE_MATRIX);
    std::vector<uint8_t> out(3 * n);
    EXPECT_EQ(color_api().to_24(p.handle, input.data(), QV_COLOR_FORMAT_RGB_INTERLEAVED, 0, 255, 0, 255, 0, 255, 0, 0,
                                0, out.data(), QV_COLOR_FORMAT_RGB_INTERLEAVED, n),
              0);
    const Path first = pixel_path(out[0], out[1]);
    for (int i = 1; i < n; ++i) {
        if (pixel_path(out[3 * i], out[3 * i + 1]) != first) {
            return Path::UNKNOWN;
        }
    }
    return first;
}

// One of the four transforms, with its output type and channel count.
struct Transform_kind {
    const char* name;
    bool bytes;
    bool fourth;
};
const Transform_kind KINDS[4] = {
    {"48 to 24", true, false}, {"48 to 32", true, true}, {"48 to 48", false, false}, {"48 to 64", false, true}};

struct Bounds {
    uint16_t blue_min, blue_max, green_min, green_max, red_min, red_max;
    int blue_shift, green_shift, red_shift;
};

int run_kind(const Transform_kind& k, const Processor& p, const uint16_t* input, QV_COLOR_FORMAT input_format,
             const Bounds& b, void* output, QV_COLOR_FORMAT output_format, int n) {
    const Color_api& api = color_api();
    if (k.bytes) {
        const auto f = k.fourth ? api.to_32 : api.to_24;
        return f(p.handle, input, input_format, b.blue_min, b.blue_max, b.green_min, b.green_max, b.red_min,
                 b.red_max, b.blue_shift, b.green_shift, b.red_shift, static_cast<uint8_t*>(output), output_format, n);
    }
    const auto f = k.fourth ? api.to_64 : api.to_48;
    return f(p.handle, input, input_format, b.blue_min, b.blue_max, b.green_min, b.green_max, b.red_min, b.red_max,
             b.blue_shift, b.green_shift, b.red_shift, static_cast<uint16_t*>(output), output_format, n);
}

// Where the agreeing domain holds (integer coefficients, table entries and
// bounds inside the output type, no shift leaving it) the three paths give
// the same image, for every transform and layout, with tables and shifts.
TEST(Color_vector_api, ModesZeroOneAndTwoGiveTheSameImageOnTheAgreeingDomain) {
    const Processor processors[3] = {Processor(0), Processor(1), Processor(2)};
    for (int mode = 0; mode < 3; ++mode) {
        const Path path = observed_path(processors[mode]);
        EXPECT_EQ(path, expected_path(mode)) << "mode " << mode;
        std::printf("[ path     ] mode %d: %s\n", mode, path_name(path));
    }
    const float matrix[9] = {1, 1, -1, 0, 2, -1, -1, 0, 3};
    const int n = 16 * 40 + 11;
    std::vector<uint16_t> input(3 * n);
    for (int i = 0; i < 3 * n; ++i) {
        input[i] = static_cast<uint16_t>((i * 2654435761u) >> 20);  // 0 to 4095
    }
    for (const Transform_kind& k : KINDS) {
        const int type_max = k.bytes ? 255 : 65535;
        for (const Processor& p : processors) {
            p.set_matrix(matrix);
            for (int v = 0; v < 4096; ++v) {
                color_api().input_LUT[0](p.handle)[v] = v ^ 0x5A5;
                color_api().input_LUT[2](p.handle)[v] = 4095 - v;
            }
            for (int v = 0; v < 65536; ++v) {
                color_api().output_LUT[0](p.handle)[v] = (v * 7) % (type_max + 1);
                color_api().output_LUT[2](p.handle)[v] = (v * 13 + 5) % (type_max + 1);
            }
            color_api().enable_input_LUTs(p.handle, 1, 0, 1);
            color_api().enable_output_LUTs(p.handle, 1, 0, 1);
        }
        const Bounds b = {3, static_cast<uint16_t>(k.bytes ? 250 : 60000), 0,
                          static_cast<uint16_t>(k.bytes ? 127 : 32767), 10, 4000, -2, 1, 0};
        const size_t bytes = (k.fourth ? 4 : 3) * static_cast<size_t>(n) * (k.bytes ? 1 : 2);
        for (int input_format = 0; input_format < 3; ++input_format) {
            for (int output_format = 0; output_format < 3; ++output_format) {
                std::vector<uint8_t> images[3];
                for (int mode = 0; mode < 3; ++mode) {
                    images[mode].assign(bytes, 0xA5);
                    EXPECT_EQ(run_kind(k, processors[mode], input.data(), QV_COLOR_FORMAT(input_format), b,
                                       images[mode].data(), QV_COLOR_FORMAT(output_format), n),
                              0);
                }
                EXPECT_EQ(images[0], images[1]) << k.name << " formats " << input_format << " " << output_format;
                EXPECT_EQ(images[0], images[2]) << k.name << " formats " << input_format << " " << output_format;
                EXPECT_NE(images[0], std::vector<uint8_t>(bytes, 0xA5));
            }
        }
        for (const Processor& p : processors) {
            color_api().enable_input_LUTs(p.handle, 0, 0, 0);
            color_api().enable_output_LUTs(p.handle, 0, 0, 0);
        }
    }
}

// Red and green of pixel i of an output image.
template <class T>
void pixel_values(const T* out, int n, int output_format, bool fourth, int i, int& red, int& green) {
    if (output_format == 0) {
        green = out[n + i];
        red = out[2 * n + i];
        return;
    }
    const int k = fourth ? 4 : 3;
    green = out[k * i + 1];
    red = output_format == 2 ? out[k * i] : out[k * i + 2];
}

// The plug-in computes the pixels before its step count, the scalar code the
// rest: the signature changes exactly at the count of the plug-in's rules.
TEST(Color_vector_api, SeamBetweenPluginAndScalarPixelsIsAtThePluginsCount) {
    const int n = 16 * 9 + 7;
    std::vector<uint16_t> input(3 * n);
    for (int i = 0; i < n; ++i) {
        input[i] = SIGNATURE_BLUE;  // planar blue, green, red
        input[n + i] = SIGNATURE_GREEN;
        input[2 * n + i] = SIGNATURE_RED;
    }
    for (int mode = 0; mode < 3; ++mode) {
        const Processor p(mode);
        const Path path = expected_path(mode);
        std::printf("[ path     ] mode %d: %s leading pixels, scalar rest\n", mode, path_name(path));
        p.set_matrix(SIGNATURE_MATRIX);
        for (const Transform_kind& k : KINDS) {
            for (int output_format = 0; output_format < 3; ++output_format) {
                const Bounds b = {0, 255, 0, 255, 0, 255, 0, 0, 0};
                std::vector<uint16_t> out((k.fourth ? 4 : 3) * n, 0xA5A5);
                ASSERT_EQ(run_kind(k, p, input.data(), QV_COLOR_FORMAT_BGR_PLANAR, b, out.data(),
                                   QV_COLOR_FORMAT(output_format), n),
                          0);
                int count = 0;
                if (path != Path::SCALAR) {
                    count = model_count(path == Path::SSE ? Vector_rules::SSE : Vector_rules::AVX2, output_format,
                                        k.bytes, n);
                }
                for (int i = 0; i < n; ++i) {
                    int red, green;
                    if (k.bytes) {
                        pixel_values(reinterpret_cast<const uint8_t*>(out.data()), n, output_format, k.fourth, i, red,
                                     green);
                    } else {
                        pixel_values(out.data(), n, output_format, k.fourth, i, red, green);
                    }
                    const Path want = i < count ? path : Path::SCALAR;
                    ASSERT_EQ(pixel_path(red, green), want)
                        << k.name << " output format " << output_format << " mode " << mode << " pixel " << i
                        << " of " << n << ", plug-in count " << count << " (red " << red << ", green " << green << ")";
                }
            }
        }
    }
}

// Run by the ctest entries whose search path holds no plug-in, plug-ins that
// lack a name, or only the SSE plug-in: QV_EXPECTED_PATHS names the path of a
// mode 1 and a mode 2 processor ("scalar,scalar", "SSE,SSE", ...).
TEST(Color_vector_fallback, ProcessorsUseOnlyUsablePlugins) {
    const char* expected = std::getenv("QV_EXPECTED_PATHS");
    if (!expected) {
        GTEST_SKIP() << "needs the search path of a fallback ctest entry (QV_EXPECTED_PATHS unset)";
    }
    if (std::strstr(expected, "SSE") && !processor_runs(Vector_rules::SSE)) {
        GTEST_SKIP() << "this processor lacks the instructions of the SSE plug-in";
    }
    const Processor p0(0), p1(1), p2(2);
    const std::string observed = std::string(path_name(observed_path(p1))) + "," + path_name(observed_path(p2));
    std::printf("[ path     ] mode 0: %s, modes 1,2: %s (search path %s)\n", path_name(observed_path(p0)),
                observed.c_str(), std::getenv("LD_LIBRARY_PATH") ? std::getenv("LD_LIBRARY_PATH") : "");
    EXPECT_EQ(observed_path(p0), Path::SCALAR);
    EXPECT_EQ(observed, expected);
}

}  // namespace
