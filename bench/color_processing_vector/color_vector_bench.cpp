// Color transforms of one 2448 x 2048 frame on the three paths: processors in
// mode 0 (scalar code), 1 (SSE plug-in) and 2 (AVX2 plug-in), next to memcpy
// of the bytes each transform moves (6 read plus 3, 4, 6 or 8 written per
// pixel). Input BGR interleaved, output BGR interleaved, no tables, no
// shifts, a matrix with fractions.
//
// Run from the build folder: bin/bench_color_processing_vector (the plug-ins
// are found next to the core in build/lib through the program's run path).
#include <quorvane_jvk_color_processing.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int WIDTH = 2448, HEIGHT = 2048, PIXELS = WIDTH * HEIGHT;

struct Kind {
    const char* name;
    int bytes_out;  // per pixel
};
constexpr Kind KINDS[4] = {{"48_to_24", 3}, {"48_to_32", 4}, {"48_to_48", 6}, {"48_to_64", 8}};

struct Module {
    Module() { qv_color_processing_module_initialize(); }
    ~Module() { qv_color_processing_module_terminate(); }
};

const std::vector<uint16_t>& frame() {
    static const std::vector<uint16_t> input = [] {
        std::vector<uint16_t> v(3 * static_cast<size_t>(PIXELS));
        uint32_t x = 12345;
        for (auto& s : v) {
            x = x * 1664525u + 1013904223u;
            s = static_cast<uint16_t>(x >> 16);
        }
        return v;
    }();
    return input;
}

void BM_color_transform(benchmark::State& state) {
    static Module module;
    const Kind& kind = KINDS[state.range(0)];
    const int mode = static_cast<int>(state.range(1));
    void* processor = qv_color_create_color_processor_test(16, 16, mode);
    const float matrix[9] = {1.2f, -0.1f, -0.1f, -0.2f, 1.3f, -0.1f, -0.05f, -0.25f, 1.3f};
    qv_color_append_matrix(processor, matrix);
    const std::vector<uint16_t>& input = frame();
    std::vector<uint8_t> output(static_cast<size_t>(PIXELS) * kind.bytes_out);
    const uint16_t max8 = 255, max16 = 65535;
    for (auto _ : state) {
        int result = 0;
        switch (state.range(0)) {
            case 0:
                result = qv_color_transform_48_to_24(processor, input.data(), QV_COLOR_FORMAT_BGR_INTERLEAVED, 0, max8, 0,
                                                     max8, 0, max8, 0, 0, 0, output.data(),
                                                     QV_COLOR_FORMAT_BGR_INTERLEAVED, PIXELS);
                break;
            case 1:
                result = qv_color_transform_48_to_32(processor, input.data(), QV_COLOR_FORMAT_BGR_INTERLEAVED, 0, max8, 0,
                                                     max8, 0, max8, 0, 0, 0, output.data(),
                                                     QV_COLOR_FORMAT_BGR_INTERLEAVED, PIXELS);
                break;
            case 2:
                result = qv_color_transform_48_to_48(processor, input.data(), QV_COLOR_FORMAT_BGR_INTERLEAVED, 0, max16, 0,
                                                     max16, 0, max16, 0, 0, 0,
                                                     reinterpret_cast<uint16_t*>(output.data()),
                                                     QV_COLOR_FORMAT_BGR_INTERLEAVED, PIXELS);
                break;
            default:
                result = qv_color_transform_48_to_64(processor, input.data(), QV_COLOR_FORMAT_BGR_INTERLEAVED, 0, max16, 0,
                                                     max16, 0, max16, 0, 0, 0,
                                                     reinterpret_cast<uint16_t*>(output.data()),
                                                     QV_COLOR_FORMAT_BGR_INTERLEAVED, PIXELS);
                break;
        }
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    qv_color_destroy_color_processor(processor);
    state.SetLabel(kind.name + std::string(mode == 0 ? " scalar" : mode == 1 ? " SSE" : " AVX2"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PIXELS * (6 + kind.bytes_out));
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * PIXELS / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_color_transform)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}})
    ->ArgNames({"kind", "mode"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// memcpy of the bytes one transform moves for a frame: bytes/s comparable
// with the transforms' bytes/s.
void BM_memcpy_frame_bytes(benchmark::State& state) {
    const Kind& kind = KINDS[state.range(0)];
    const size_t bytes = static_cast<size_t>(PIXELS) * (6 + kind.bytes_out);
    std::vector<uint8_t> from(bytes, 1), to(bytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetLabel(kind.name);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_memcpy_frame_bytes)->DenseRange(0, 3)->ArgName("kind")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
