// Demosaic throughput for two sensor sizes in the three output layouts, on
// each interior path, in Mpixel/s and as a fraction of a memcpy measured in
// the same run that moves the same 8 bytes per pixel (2 read, 6 written:
// a copy of 4 bytes per pixel reads 4 and writes 4).
//
// Run from the build folder with LD_LIBRARY_PATH=lib so that the library
// finds its plug-ins; each benchmark's label names the path that ran.
//
// When the build found OpenCV (QV_BENCH_WITH_OPENCV), its 16-bit bilinear
// Bayer conversion on one thread runs on the same frames for comparison,
// into the two interleaved layouts it offers. OpenCV is used by this
// benchmark only.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cpu_features.h"
#include "quorvane_jvk_demosaic.h"

#if defined(QV_BENCH_WITH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Frame {
    int width, height;
};
const Frame FRAMES[] = {{1440, 1080}, {2448, 2048}};
const char* const FORMAT_NAMES[] = {"planar", "bgr", "rgb"};

bool library_loaded(const char* file_name) {
    void* h = dlopen(file_name, RTLD_LAZY | RTLD_NOLOAD);
    if (h) {
        dlclose(h);
    }
    return h != nullptr;
}

// The path a forced call takes: the plug-in when it is loaded and the
// processor runs it, else the scalar code.
std::string path_name(int path) {
    const Cpu_features f = cpu_features();
    if (path == 2) {
        return f.avx2_group() && library_loaded("libquorvane_jvk_demosaic_vector_avx2.so") ? "avx2"
                                                                                           : "scalar (no avx2)";
    }
    if (path == 1) {
        return f.sse_group() && library_loaded("libquorvane_jvk_demosaic_vector_sse.so") ? "sse" : "scalar (no sse)";
    }
    return "scalar";
}

using Clock = std::chrono::steady_clock;

// Seconds per memcpy of 4 bytes per pixel of the frame: the best of a few
// rounds, measured once per frame size in this process.
double memcpy_seconds(size_t pixels) {
    static std::map<size_t, double> measured;
    auto it = measured.find(pixels);
    if (it != measured.end()) {
        return it->second;
    }
    std::vector<char> from(4 * pixels, 1), to(4 * pixels, 0);
    double best = 1e30;
    for (int round = 0; round < 30; ++round) {
        const auto t0 = Clock::now();
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    measured[pixels] = best;
    return best;
}

void BM_memcpy_8_bytes_per_pixel(benchmark::State& state) {
    const size_t pixels = size_t(state.range(0)) * size_t(state.range(1));
    std::vector<char> from(4 * pixels, 1), to(4 * pixels, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.counters["Mpixel"] =
        benchmark::Counter(double(pixels) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_demosaic(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const int format = int(state.range(2)), path = int(state.range(3));
    const size_t pixels = size_t(width) * height;
    std::vector<unsigned short> in(pixels), out(3 * pixels, 0);
    std::mt19937 rng(1);
    for (auto& s : in) {
        s = static_cast<unsigned short>(rng() & 0xFFF);
    }
    if (qv_demosaic_module_initialize() != 0) {
        state.SkipWithError("initialize failed");
        return;
    }
    const double copy = memcpy_seconds(pixels);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        const int code =
            qv_demosaic_transform_test_16_to_48(width, height, 0, 0, QV_COLOR_FILTER_ARRAY_PHASE_RED,
                                                QV_COLOR_FORMAT(format), 0, 12, in.data(), out.data(), path);
        if (code != 0) {
            state.SkipWithError("transform failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    const double per_frame = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
    state.counters["Mpixel"] =
        benchmark::Counter(double(pixels) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
    state.counters["of_memcpy"] = copy / per_frame;
    state.SetLabel(std::string(FORMAT_NAMES[format]) + ", " + path_name(path));
    qv_demosaic_module_terminate();
}

void frame_args(benchmark::internal::Benchmark* b) {
    for (const Frame& f : FRAMES) {
        b->Args({f.width, f.height});
    }
}

void demosaic_args(benchmark::internal::Benchmark* b) {
    for (const Frame& f : FRAMES) {
        for (int format = 0; format < 3; ++format) {
            for (int path = 0; path < 3; ++path) {
                b->Args({f.width, f.height, format, path});
            }
        }
    }
}

#if defined(QV_BENCH_WITH_OPENCV)
// format 1: blue, green, red per pixel; format 2: red, green, blue.
void BM_opencv_bayer_bilinear(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const int format = int(state.range(2));
    const size_t pixels = size_t(width) * height;
    std::vector<unsigned short> in(pixels), out(3 * pixels, 0);
    std::mt19937 rng(1);
    for (auto& s : in) {
        s = static_cast<unsigned short>(rng() & 0xFFF);
    }
    cv::setNumThreads(1);
    const cv::Mat src(height, width, CV_16UC1, in.data());
    cv::Mat dst(height, width, CV_16UC3, out.data());
    const int code = format == 1 ? cv::COLOR_BayerBG2BGR : cv::COLOR_BayerBG2RGB;
    const double copy = memcpy_seconds(pixels);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        cv::cvtColor(src, dst, code);
        benchmark::ClobberMemory();
    }
    const double per_frame = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
    state.counters["Mpixel"] =
        benchmark::Counter(double(pixels) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
    state.counters["of_memcpy"] = copy / per_frame;
    state.SetLabel(std::string(FORMAT_NAMES[format]) + ", opencv " + CV_VERSION + " one thread");
}

void opencv_args(benchmark::internal::Benchmark* b) {
    for (const Frame& f : FRAMES) {
        for (int format = 1; format < 3; ++format) {
            b->Args({f.width, f.height, format});
        }
    }
}
#endif

}  // namespace

BENCHMARK(BM_memcpy_8_bytes_per_pixel)->Apply(frame_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_demosaic)->Apply(demosaic_args)->Unit(benchmark::kMicrosecond)->ArgNames({"w", "h", "format", "path"});

#if defined(QV_BENCH_WITH_OPENCV)
BENCHMARK(BM_opencv_bayer_bilinear)->Apply(opencv_args)->Unit(benchmark::kMicrosecond)->ArgNames({"w", "h", "format"});
#endif

BENCHMARK_MAIN();
