// Throughput of the four color transforms for two frame sizes, planar and
// interleaved, with and without lookup tables, on the processor's scalar path
// (mode 0) and on its best path (mode 2: the AVX2 plug-in, else the SSE one,
// when installed). Each result also reports `vs_memcpy`: the time of a memcpy
// of the frame's input bytes (6 per pixel), measured in the same benchmark
// right after the transform loop, divided by the transform's time; 1.0 means
// as fast as copying the input.
#include <quorvane_jvk_color_processing.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

// Each registered benchmark fixes an output element type and a transform, and bench_transform does
// the rest: it builds a processor, input frame, matrix and optional tables once, then times
// repeated calls made through run. The copy loop follows with the same iteration count, so the two
// total times can be divided directly. All benchmarks share one Module, which initializes the
// library on first use and terminates it at program exit.
struct Module {
    Module() { ok = qv_color_processing_module_initialize() == 0; }
    ~Module() { qv_color_processing_module_terminate(); }
    bool ok;
};

Module& module() {
    // A function-local static delays initialization until a benchmark body first asks for it, so a
    // failure can be reported through that benchmark's state.
    static Module m;
    return m;
}

enum Transform { T24, T32, T48, T64 };

template <class T>
int run(Transform t, void* p, const uint16_t* in, QV_COLOR_FORMAT format, uint16_t max, T* out, int n) {
    // The branch must be resolved at compile time because the 8-bit and 16-bit exports take
    // different output pointer types. T and t have to agree: T24 with a 16-bit T would end up in
    // the 48_to_64 call.
    if constexpr (sizeof(T) == 1) {
        auto f = t == T24 ? qv_color_transform_48_to_24 : qv_color_transform_48_to_32;
        return f(p, in, format, 0, max, 0, max, 0, max, 0, 0, 0, out, format, n);
    } else {
        auto f = t == T48 ? qv_color_transform_48_to_48 : qv_color_transform_48_to_64;
        return f(p, in, format, 0, max, 0, max, 0, max, 0, 0, 0, out, format, n);
    }
}

template <class T>
void bench_transform(benchmark::State& state, Transform t) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto format = QV_COLOR_FORMAT(state.range(2));
    const bool tables = state.range(3) != 0;
    const int mode = static_cast<int>(state.range(4));
    if (!module().ok) {
        state.SkipWithError("module initialize failed (is build/lib on LD_LIBRARY_PATH?)");
        return;
    }
    const int output_bits = sizeof(T) == 1 ? 8 : 16;
    void* p = qv_color_create_color_processor_test(16, output_bits, mode);
    const int n = width * height;
    const int values = (t == T32 || t == T64 ? 4 : 3);
    std::vector<uint16_t> in(3 * static_cast<size_t>(n));
    // A multiplicative hash gives repeatable, scattered samples from bits 16 to 31 of the product:
    // i = 1 gives 0x9E37, i = 2 gives 0x3C6E.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint16_t>((i * 2654435761u) >> 16);
    std::vector<T> out(values * static_cast<size_t>(n));
    // Each row sums to 1, so equal channels stay equal, while the negative terms push some
    // scattered samples below 0 or above full scale.
    const float m[9] = {1.6f, -0.4f, -0.2f, -0.3f, 1.5f, -0.2f, -0.1f, -0.5f, 1.6f};
    qv_color_append_matrix(p, m);
    const uint16_t max = static_cast<uint16_t>((1 << output_bits) - 1);
    if (tables) {
        int32_t* in_tables[3] = {qv_color_get_blue_input_LUT(p), qv_color_get_green_input_LUT(p),
                                 qv_color_get_red_input_LUT(p)};
        int32_t* out_tables[3] = {qv_color_get_blue_output_LUT(p), qv_color_get_green_output_LUT(p),
                                  qv_color_get_red_output_LUT(p)};
        for (int c = 0; c < 3; ++c) {
            for (int i = 0; i < 65536; ++i) in_tables[c][i] = 65535 - i;
            // Both sets of tables invert their index. The output tables are filled only up to the
            // output maximum: 256 entries for 8-bit output, 65536 for 16-bit.
            for (int i = 0; i <= max; ++i) out_tables[c][i] = max - i;
        }
        qv_color_enable_input_LUTs(p, 1, 1, 1);
        qv_color_enable_output_LUTs(p, 1, 1, 1);
    }

    // Setup is finished by now, so allocation and table filling stay out of the measured time.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(run<T>(t, p, in.data(), format, max, out.data(), n));
        benchmark::ClobberMemory();
    }
    const double transform_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The same number of copies of the input bytes, in the same run.
    std::vector<uint16_t> copy(in.size());
    // The destination was already zero-filled by its constructor, so first-touch page costs fall
    // outside this timing.
    const auto copy_start = std::chrono::steady_clock::now();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        std::memcpy(copy.data(), in.data(), in.size() * sizeof(uint16_t));
        benchmark::ClobberMemory();
    }
    const double copy_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - copy_start).count();

    // The library multiplies this per-iteration figure by the iteration count and divides by the
    // elapsed time: 1440 x 1080 is 1.5552 Mpixel, so 10 ms per frame reports about 155.5.
    state.counters["Mpixel/s"] = benchmark::Counter(static_cast<double>(n) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["vs_memcpy"] = copy_seconds / transform_seconds;
    state.counters["memcpy_GB/s"] =
        static_cast<double>(in.size() * sizeof(uint16_t)) * static_cast<double>(state.iterations()) / copy_seconds * 1e-9;
    state.SetLabel(mode == 0 ? "scalar" : "best path");
    qv_color_destroy_color_processor(p);
}

void arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"w", "h", "fmt", "tables", "mode"});
    // The order in Args must match the state.range indices read in bench_transform. Two modes,
    // sizes, formats and table settings make 16 runs per transform.
    for (int mode : {0, 2})
        for (auto [w, h] : {std::pair{1440, 1080}, std::pair{2448, 2048}})
            for (int format : {0, 1})
                for (int tables : {0, 1}) b->Args({w, h, format, tables, mode});
    // Real time makes the library's rate use wall time, the same basis as the steady_clock
    // readings behind vs_memcpy.
    b->Unit(benchmark::kMillisecond)->MinTime(0.3)->UseRealTime();
}

void BM_48_to_24(benchmark::State& s) { bench_transform<uint8_t>(s, T24); }
void BM_48_to_32(benchmark::State& s) { bench_transform<uint8_t>(s, T32); }
void BM_48_to_48(benchmark::State& s) { bench_transform<uint16_t>(s, T48); }
void BM_48_to_64(benchmark::State& s) { bench_transform<uint16_t>(s, T64); }

BENCHMARK(BM_48_to_24)->Apply(arguments);
BENCHMARK(BM_48_to_32)->Apply(arguments);
BENCHMARK(BM_48_to_48)->Apply(arguments);
BENCHMARK(BM_48_to_64)->Apply(arguments);

}  // namespace

BENCHMARK_MAIN();
