// The polarization AVX2 plug-in side by side with the library's own kernels,
// on the same frames in the same run: Mpixel/s and the fraction of the
// memory bandwidth of a memcpy in this run that moves as many bytes (all
// outputs: 20 bytes per pixel, 2 read and 8 + 5 x 2 written; intensity only:
// 4).
//
// Paths: "avx2" calls the plug-in's transform directly with the argument
// record; "api" is the exported transform (its label says which path the
// library chose); "sse41" and "sse2" call the library's own kernels with
// that gather. Run from the build folder with LD_LIBRARY_PATH=lib.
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
#include "qv_polarization_vector_avx2.h"
#include "quorvane_jvk_polarization_processor.h"

namespace {

using Clock = std::chrono::steady_clock;

enum Path { AVX2 = 0, API = 1, SSE41 = 2, SSE2 = 3 };
const char* const path_names[] = {"avx2", "api", "sse41", "sse2"};

// The plug-in opened once by its file name, as the library opens it.
struct Plugin {
    void* library = dlopen("libquorvane_jvk_polarization_processor_vector_avx2.so", RTLD_NOW | RTLD_LOCAL);
    qv_polarization_processor_transform_vector_avx2_fn transform =
        library ? reinterpret_cast<qv_polarization_processor_transform_vector_avx2_fn>(
                      dlsym(library, QV_POLARIZATION_VECTOR_AVX2_TRANSFORM_NAME))
                : nullptr;
};
const Plugin& plugin() {
    static const Plugin p;
    return p;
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

void BM_polarization_avx2(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const bool all_outputs = state.range(2) != 0;
    const Path path = Path(state.range(3));
    const size_t pixels = size_t(width) * height;
    const size_t bytes_per_pixel = all_outputs ? 20 : 4;
    const Cpu_features f = cpu_features();
    if (path == AVX2 && !f.avx2_group()) {
        state.SkipWithError("this processor lacks AVX2 or FMA");
        return;
    }
    if (path == AVX2 && !plugin().transform) {
        state.SkipWithError("the plug-in is not on the library path (LD_LIBRARY_PATH=lib)");
        return;
    }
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
    // Direct calls use the default matrices of phase 0, 12-bit samples
    // scaled to 16 bits, as the exported call below.
    Calibration_matrices calib;
    for (int k = 0; k < 4; ++k) calib.matrix[k] = &default_calibration_matrices[matrix_of_parity_class[0][k]];
    const Polarization_computation_arguments args{
        size_t(height), size_t(width), 0, in.data(), 12, 4095.0f, 65535.0f, 65535,
        out0.empty() ? nullptr : out0.data(), ptr(outs[0]), ptr(outs[1]), ptr(outs[2]), ptr(outs[3]), ptr(outs[4])};

    const double copy = memcpy_seconds(bytes_per_pixel * pixels);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        switch (path) {
        case AVX2:
            plugin().transform(&args, &calib);
            break;
        case API:
            if (qv_polarization_processor_transform(handle, 0, in.data(), 0, 0, width, height, 12, 65535, args.out0,
                                                    args.out1, args.out2, args.out3, args.out4, args.out5) != 0) {
                state.SkipWithError("transform failed");
            }
            break;
        default:
            generate_polarization_output_data(args, calib, path == SSE41);
            break;
        }
        benchmark::ClobberMemory();
    }
    const double per_frame = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
    state.counters["Mpixel"] = benchmark::Counter(double(pixels) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
    state.counters["of_bandwidth"] = copy / per_frame;
    std::string label = std::string(all_outputs ? "all outputs" : "intensity only") + ", " + path_names[path];
    if (path == API) {
        void* h = dlopen("libquorvane_jvk_polarization_processor_vector_avx2.so", RTLD_LAZY | RTLD_NOLOAD);
        if (h) dlclose(h);
        label += h && f.avx2_group() ? " (AVX2 plug-in)" : " (own kernels)";
    }
    state.SetLabel(label);
    qv_polarization_processor_destroy_polarization_processor(handle);
    qv_polarization_processor_module_terminate();
}

void arguments(benchmark::internal::Benchmark* b) {
    const int frames[][2] = {{2448, 2048}, {1440, 1080}};
    for (const auto& frame : frames)
        for (int all : {1, 0})
            for (int path : {AVX2, API, SSE41, SSE2}) b->Args({frame[0], frame[1], all, path});
}

BENCHMARK(BM_polarization_avx2)->Apply(arguments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
