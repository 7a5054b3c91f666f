// Color transforms of one 2448 x 2048 frame on the three paths: processors in
// mode 0 (scalar code), 1 (SSE plug-in) and 2 (AVX2 plug-in), one thread, a
// matrix with fractions, no shift and no tables unless the kind says so.
//
// Every transform reports Mpixel/s and two ratios measured in the same run:
// `of_memcpy`, the time of a memcpy of the frame's bytes (6 read plus 3, 4, 6
// or 8 written per pixel, all copied) over the transform's time, and, when the
// build found OpenCV (QV_BENCH_WITH_OPENCV), `of_opencv`, the time of OpenCV's
// one-thread equivalent on interleaved frames over the transform's time
// (cv::transform for the 16-bit kinds; cv::transform, convertTo to 8 bits and
// an 8-bit cv::LUT for the table kind). Above 1 means faster than the
// reference. OpenCV has no planar layout: planar pairs are set against the
// same interleaved figure. OpenCV is used by this benchmark only.
//
// All times are the thread's CPU time, not wall time: on a shared machine a
// run that waits for a processor does not count as slow (memory stalls still
// count, the thread runs through them).
//
// Run from the build folder: bin/bench_color_processing_vector (the plug-ins
// are found next to the core in build/lib through the program's run path).
#include <quorvane_jvk_color_processing.h>

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(QV_BENCH_WITH_OPENCV)
#include <opencv2/core.hpp>
#endif

namespace {

constexpr int WIDTH = 2448, HEIGHT = 2048, PIXELS = WIDTH * HEIGHT;

enum Kind_id { K24, K32, K48, K64, K24_TABLES, KIND_COUNT };

struct Kind {
    const char* name;
    int bytes_out;  // per pixel
};
constexpr Kind KINDS[KIND_COUNT] = {{"48_to_24", 3},
                                    {"48_to_32", 4},
                                    {"48_to_48", 6},
                                    {"48_to_64", 8},
                                    {"48_to_24 in+out tables, shift -8", 3}};
const char* const LAYOUTS[3] = {"planar", "bgr", "rgb"};

// Rows: red, green, blue output; columns: red, green, blue input.
constexpr float MATRIX[9] = {1.2f, -0.1f, -0.1f, -0.2f, 1.3f, -0.1f, -0.05f, -0.25f, 1.3f};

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

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Median seconds of a few timed rounds after one untimed round.
template <class F>
double median_seconds(F&& work) {
    work();
    std::vector<double> rounds;
    for (int round = 0; round < 11; ++round) {
        const double t0 = thread_seconds();
        work();
        benchmark::ClobberMemory();
        rounds.push_back(thread_seconds() - t0);
    }
    std::nth_element(rounds.begin(), rounds.begin() + rounds.size() / 2, rounds.end());
    return rounds[rounds.size() / 2];
}

size_t frame_bytes(const Kind& kind) {
    return static_cast<size_t>(PIXELS) * (6 + kind.bytes_out);
}

void copy_frame_bytes(const std::vector<uint8_t>& from, std::vector<uint8_t>& to) {
    std::memcpy(to.data(), from.data(), from.size());
}

// Seconds per memcpy of a kind's frame bytes, measured once per kind.
double memcpy_seconds(Kind_id id) {
    static double measured[KIND_COUNT] = {};
    if (measured[id] == 0) {
        std::vector<uint8_t> from(frame_bytes(KINDS[id]), 1), to(frame_bytes(KINDS[id]), 0);
        measured[id] = median_seconds([&] { copy_frame_bytes(from, to); });
    }
    return measured[id];
}

#if defined(QV_BENCH_WITH_OPENCV)
// OpenCV's one-thread counterpart of a kind on the interleaved blue, green,
// red frame; the 8-bit kinds without tables have none.
struct Opencv_reference {
    cv::Mat input, matrix, words, bytes, table, output;

    explicit Opencv_reference(Kind_id id) {
        cv::setNumThreads(1);
        input = cv::Mat(HEIGHT, WIDTH, CV_16UC3, const_cast<uint16_t*>(frame().data()));
        // Memory order blue, green, red on both sides; a zero fourth row for
        // the 4-channel output.
        matrix = cv::Mat::zeros(id == K64 ? 4 : 3, 3, CV_32F);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                matrix.at<float>(r, c) = MATRIX[3 * (2 - r) + (2 - c)];
            }
        }
        table = cv::Mat(1, 256, CV_8U);
        for (int i = 0; i < 256; ++i) {
            table.at<uint8_t>(i) = static_cast<uint8_t>(255 - i);
        }
    }

    void run(Kind_id id) {
        if (id == K24_TABLES) {
            cv::transform(input, words, matrix);
            words.convertTo(bytes, CV_8U, 1.0 / 256);
            cv::LUT(bytes, table, output);
        } else {
            cv::transform(input, output, matrix);
        }
    }
};

bool has_opencv_reference(Kind_id id) {
    return id == K48 || id == K64 || id == K24_TABLES;
}

double opencv_seconds(Kind_id id) {
    static double measured[KIND_COUNT] = {};
    if (measured[id] == 0) {
        Opencv_reference reference(id);
        measured[id] = median_seconds([&] { reference.run(id); });
    }
    return measured[id];
}

void BM_opencv_transform(benchmark::State& state) {
    const auto id = static_cast<Kind_id>(state.range(0));
    Opencv_reference reference(id);
    for (auto _ : state) {
        reference.run(id);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(KINDS[id].name) + " bgr->bgr, opencv " + CV_VERSION + " one thread");
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * PIXELS / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_opencv_transform)
    ->Arg(K48)
    ->Arg(K64)
    ->Arg(K24_TABLES)
    ->ArgName("kind")
    ->Unit(benchmark::kMillisecond);
#endif

// The table kind: 16-bit input tables, 16-bit output tables (65,536 entries
// each) and a right shift by 8 to the 8-bit output.
void set_tables(void* processor) {
    int32_t* in[3] = {qv_color_get_blue_input_LUT(processor), qv_color_get_green_input_LUT(processor),
                      qv_color_get_red_input_LUT(processor)};
    int32_t* out[3] = {qv_color_get_blue_output_LUT(processor), qv_color_get_green_output_LUT(processor),
                       qv_color_get_red_output_LUT(processor)};
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 65536; ++i) {
            in[c][i] = (i * (3 + c)) / 4 % 65536;
            out[c][i] = 65535 - i;
        }
    }
    qv_color_enable_input_LUTs(processor, 1, 1, 1);
    qv_color_enable_output_LUTs(processor, 1, 1, 1);
}

int transform(Kind_id id, void* processor, const uint16_t* input, QV_COLOR_FORMAT in_layout, void* output,
              QV_COLOR_FORMAT out_layout) {
    const uint16_t max8 = 255, max16 = 65535;
    auto* bytes = static_cast<uint8_t*>(output);
    auto* words = static_cast<uint16_t*>(output);
    switch (id) {
        case K24:
            return qv_color_transform_48_to_24(processor, input, in_layout, 0, max8, 0, max8, 0, max8, 0, 0, 0, bytes,
                                               out_layout, PIXELS);
        case K32:
            return qv_color_transform_48_to_32(processor, input, in_layout, 0, max8, 0, max8, 0, max8, 0, 0, 0, bytes,
                                               out_layout, PIXELS);
        case K48:
            return qv_color_transform_48_to_48(processor, input, in_layout, 0, max16, 0, max16, 0, max16, 0, 0, 0,
                                               words, out_layout, PIXELS);
        case K64:
            return qv_color_transform_48_to_64(processor, input, in_layout, 0, max16, 0, max16, 0, max16, 0, 0, 0,
                                               words, out_layout, PIXELS);
        default:
            return qv_color_transform_48_to_24(processor, input, in_layout, 0, max16, 0, max16, 0, max16, -8, -8, -8,
                                               bytes, out_layout, PIXELS);
    }
}

void BM_color_transform(benchmark::State& state) {
    static Module module;
    const auto id = static_cast<Kind_id>(state.range(0));
    const Kind& kind = KINDS[id];
    const int mode = static_cast<int>(state.range(1));
    const auto in_layout = QV_COLOR_FORMAT(state.range(2));
    const auto out_layout = QV_COLOR_FORMAT(state.range(3));
    const int output_bits = id == K24 || id == K32 ? 8 : 16;
    void* processor = qv_color_create_color_processor_test(16, output_bits, mode);
    qv_color_append_matrix(processor, MATRIX);
    if (id == K24_TABLES) {
        set_tables(processor);
    }
    const std::vector<uint16_t>& input = frame();
    std::vector<uint8_t> output(static_cast<size_t>(PIXELS) * kind.bytes_out);
    const double copy = memcpy_seconds(id);
    const double t0 = thread_seconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(transform(id, processor, input.data(), in_layout, output.data(), out_layout));
        benchmark::ClobberMemory();
    }
    const double per_frame = (thread_seconds() - t0) / double(state.iterations());
    qv_color_destroy_color_processor(processor);
    state.SetLabel(std::string(kind.name) + " " + LAYOUTS[in_layout] + "->" + LAYOUTS[out_layout] +
                   (mode == 0 ? " scalar" : mode == 1 ? " SSE" : " AVX2"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame_bytes(kind)));
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * PIXELS / 1e6, benchmark::Counter::kIsRate);
    state.counters["of_memcpy"] = copy / per_frame;
#if defined(QV_BENCH_WITH_OPENCV)
    if (has_opencv_reference(id)) {
        state.counters["of_opencv"] = opencv_seconds(id) / per_frame;
    }
#endif
}

// Every layout pair on both plug-ins for the 16-bit kinds; interleaved blue,
// green, red in and out on all three paths for every kind.
void transform_args(benchmark::internal::Benchmark* b) {
    for (int id = 0; id < KIND_COUNT; ++id) {
        for (int mode = 0; mode < 3; ++mode) {
            b->Args({id, mode, QV_COLOR_FORMAT_BGR_INTERLEAVED, QV_COLOR_FORMAT_BGR_INTERLEAVED});
        }
    }
    for (int id : {K48, K64}) {
        for (int in = 0; in < 3; ++in) {
            for (int out = 0; out < 3; ++out) {
                for (int mode = 1; mode < 3; ++mode) {
                    if (in != QV_COLOR_FORMAT_BGR_INTERLEAVED || out != QV_COLOR_FORMAT_BGR_INTERLEAVED) {
                        b->Args({id, mode, in, out});
                    }
                }
            }
        }
    }
}
BENCHMARK(BM_color_transform)
    ->Apply(transform_args)
    ->ArgNames({"kind", "mode", "in", "out"})
    ->Unit(benchmark::kMillisecond);

// memcpy of the bytes one transform moves for a frame.
void BM_memcpy_frame_bytes(benchmark::State& state) {
    const Kind& kind = KINDS[state.range(0)];
    std::vector<uint8_t> from(frame_bytes(kind), 1), to(frame_bytes(kind), 0);
    for (auto _ : state) {
        copy_frame_bytes(from, to);
        benchmark::ClobberMemory();
    }
    state.SetLabel(kind.name);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(from.size()));
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * PIXELS / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_memcpy_frame_bytes)->DenseRange(0, 3)->ArgName("kind")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
