// Polarization throughput for two sensor sizes, all six outputs and total
// intensity only, in Mpixel/s and as a fraction of the memory bandwidth of
// a memcpy in the same run that moves as many bytes: all outputs move 20
// bytes per pixel (2 read; 8 + 5 x 2 written), intensity only 4 (2 + 2).
//
// Paths: "api" is the exported transform (its label says whether the AVX2
// plug-in or the library's own SSE4.1 kernels ran); "sse41" and "sse2" call
// the library's own kernels directly with that gather.
//
// Run from the build folder with LD_LIBRARY_PATH=lib.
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
#include "polarization_kernels.h"
#include "quorvane_jvk_polarization_processor.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Frame {
    int width, height;
};
const Frame frames[] = {{1440, 1080}, {2448, 2048}};
enum Path { API = 0, SSE41 = 1, SSE2 = 2 };
const char* const path_names[] = {"api", "sse41", "sse2"};

bool plugin_loaded() {
    void* h = dlopen("libquorvane_jvk_polarization_processor_vector_avx2.so", RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// Seconds per memcpy moving `bytes` in all (half read, half written): best
// of a few rounds, once per size in this process.
double memcpy_seconds(size_t bytes) {
    static std::map<size_t, double> measured;
    auto it = measured.find(bytes);
    if (it != measured.end()) return it->second;
    std::vector<char> from(bytes / 2, 1), to(bytes / 2, 0);
    double best = 1e30;
    for (int round = 0; round < 20; ++round) {
        const auto t0 = Clock::now();
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    measured[bytes] = best;
    return best;
}

void BM_polarization(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const bool all_outputs = state.range(2) != 0;
    const Path path = Path(state.range(3));
    const size_t pixels = size_t(width) * height;
    const size_t bytes_per_pixel = all_outputs ? 20 : 4;
    const Cpu_features f = cpu_features();
    if (path == SSE41 && !(f.sse2 && f.sse4_1)) {
        state.SkipWithError("this processor lacks SSE4.1");
        return;
    }
    std::vector<uint16_t> in(pixels);
    std::mt19937 rng(1);
    for (auto& s : in) s = static_cast<uint16_t>(rng() & 0xFFF);
    std::vector<float> out0(all_outputs ? 2 * pixels : 0);
    std::vector<uint16_t> outs[5];
    for (int k = 0; k < 5; ++k) outs[k].assign(all_outputs || k == 0 ? pixels : 0, 0);
    auto ptr = [](std::vector<uint16_t>& v) { return v.empty() ? nullptr : v.data(); };

    if (qv_polarization_processor_module_initialize() != 0) {
        state.SkipWithError("initialize failed");
        return;
    }
    void* handle = nullptr;
    if (qv_polarization_processor_create_polarization_processor(&handle) != 0) {
        state.SkipWithError("create failed");
        qv_polarization_processor_module_terminate();
        return;
    }
    // Direct calls use the default matrices of phase 0.
    Calibration_matrices calib;
    for (int k = 0; k < 4; ++k) calib.matrix[k] = &default_calibration_matrices[matrix_of_parity_class[0][k]];
    Polarization_computation_arguments args{size_t(height), size_t(width), 0, in.data(), 12, 4095.0f, 65535.0f, 65535,
                                            out0.empty() ? nullptr : out0.data(), ptr(outs[0]), ptr(outs[1]),
                                            ptr(outs[2]), ptr(outs[3]), ptr(outs[4])};

    const double copy = memcpy_seconds(bytes_per_pixel * pixels);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        if (path == API) {
            const int code = qv_polarization_processor_transform(handle, 0, in.data(), 0, 0, width, height, 12, 65535,
                                                                 args.out0, args.out1, args.out2, args.out3,
                                                                 args.out4, args.out5);
            if (code != 0) {
                state.SkipWithError("transform failed");
                break;
            }
        } else {
            generate_polarization_output_data(args, calib, path == SSE41);
        }
        benchmark::ClobberMemory();
    }
    const double per_frame = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
    state.counters["Mpixel"] = benchmark::Counter(double(pixels) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
    state.counters["of_bandwidth"] = copy / per_frame;
    std::string label = std::string(all_outputs ? "all outputs" : "intensity only") + ", " + path_names[path];
    if (path == API) label += plugin_loaded() && f.avx2_group() ? " (AVX2 plug-in)" : " (own SSE4.1 kernels)";
    state.SetLabel(label);
    qv_polarization_processor_destroy_polarization_processor(handle);
    qv_polarization_processor_module_terminate();
}

void arguments(benchmark::internal::Benchmark* b) {
    for (const Frame& f : frames)
        for (int all : {1, 0})
            for (int path : {API, SSE41, SSE2}) b->Args({f.width, f.height, all, path});
}

BENCHMARK(BM_polarization)->Apply(arguments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
