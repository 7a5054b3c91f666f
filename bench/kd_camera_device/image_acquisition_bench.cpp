// Streaming a whole 2448 x 2048 frame through the acquisition object in
// 16384-byte chunks, as the USB event thread does, on each unpack path; and
// the unpack kernels alone. Figures are pixels per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jvk_kaveric_dunomic_image_acquisition_data.h"

namespace {

constexpr int width = 2448;
constexpr int height = 2048;
// Size of an unpacked frame at two bytes per pixel: 2448 x 2048 x 2 = 10027008. The 12-bit stream
// is sized from this too, although it carries fewer bytes.
constexpr int frame_bytes = width * height * 2;
constexpr int slots = 3;

// The value goes out low byte first whatever the host's byte order, so 1 becomes 01 00 00 00 after
// the four tag bytes.
void put_pair(std::vector<unsigned char>& out, const char* tag, uint32_t value) {
    out.insert(out.end(), tag, tag + 4);
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

// The frame's chunks, each in its own buffer as the requests deliver them.
std::vector<std::vector<unsigned char>> frame_chunks(bool packed) {
    std::vector<unsigned char> stream;
    put_pair(stream, "JVK\0", 0);
    put_pair(stream, "FCNT", 1);
    put_pair(stream, "IFMT", packed ? 1 : 0);
    put_pair(stream, "ENDT", 0);
    // Two 12-bit pixels share three bytes instead of four, so the packed frame is 7520256 bytes
    // long.
    const size_t pixel_bytes = packed ? 3 * static_cast<size_t>(frame_bytes) / 4 : frame_bytes;
    std::mt19937 rng(1);
    for (size_t i = 0; i < pixel_bytes; ++i) {
        stream.push_back(static_cast<unsigned char>(rng()));
    }
    std::vector<std::vector<unsigned char>> chunks;
    const size_t payload = image_acquisition_data::max_payload_bytes;
    // The four leading pairs count as payload, so pixel data starts 32 bytes into the first chunk.
    // The last chunk holds whatever remains and may be shorter.
    for (size_t at = 0, index = 0; at < stream.size(); at += payload, ++index) {
        const size_t n = std::min(payload, stream.size() - at);
        // Four bytes precede the payload: two fixed ones, then the chunk's index, low byte first.
        // Index 300 gives 44, 1.
        std::vector<unsigned char> c = {0x90, 0x90, static_cast<unsigned char>(index), static_cast<unsigned char>(index >> 8)};
        c.insert(c.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
        chunks.push_back(std::move(c));
    }
    return chunks;
}

void stream_frames(benchmark::State& state, const Unpack_12_bit_path* path, bool packed) {
    auto chunks = frame_chunks(packed);
    // Declared before the acquisition object, so it is destroyed after it and the pointer handed
    // over below stays valid for the object's whole life.
    std::vector<unsigned char> buffer(static_cast<size_t>(slots) * frame_bytes);
    image_acquisition_data acq;
    // The 16-bit run passes null and leaves the object's own choice of path alone.
    if (path) {
        acq.Set_unpack_path(*path);
    }
    acq.Set_image_buffer(buffer.data());
    acq.Set_image_buffer_size(static_cast<int>(buffer.size()));
    acq.Reset(true, frame_bytes);
    bool resubmit = false;
    size_t delivered = 0;
    for (auto _ : state) {
        for (auto& c : chunks) {
            USB_data_callback_data record{&acq, c.data(), static_cast<int>(c.size()),
                                          &resubmit, false};
            acq.Data_acquisition_callback(&record);
        }
        // One poll per replayed frame adds 1 when it returns an image, so a complete run ends with
        // as many deliveries as iterations.
        delivered += acq.Poll_for_available_image() != nullptr;
    }
    if (delivered != static_cast<size_t>(state.iterations())) {
        state.SkipWithError("a frame was not delivered");
    }
    // Widened before multiplying by the pixel counts; items are pixels, which makes the reported
    // rate pixels per second.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(width) * height);
    state.SetLabel(packed ? std::string("12-bit, ") + acq.Get_unpack_path().name : "16-bit copy");
}

void unpack_only(benchmark::State& state, const Unpack_12_bit_path* path) {
    // A group is four pixels: 6 packed bytes in, 8 bytes out.
    const size_t groups = static_cast<size_t>(width) * height / 4;
    std::vector<unsigned char> in(groups * 6), out(groups * 8);
    std::mt19937 rng(2);
    for (auto& b : in) {
        b = static_cast<unsigned char>(rng());
    }
    for (auto _ : state) {
        path->kernel(in.data(), groups, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(groups) * 4);
    state.SetLabel(path->name);
}

// Copy of the same bytes as the unpack writes: the memory bound of the frame.
void memory_bound(benchmark::State& state) {
    const size_t groups = static_cast<size_t>(width) * height / 4;
    std::vector<unsigned char> in(groups * 6), out(groups * 8);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        // The copy covers 6 bytes per group; filling the other 2 brings the bytes written up to
        // the 8 an unpack writes.
        std::memset(out.data() + in.size(), 0, out.size() - in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(groups) * 4);
}

// Runs during static initialization, so the benchmarks are registered before main looks for them.
// They keep the address of their table entry and use it after this lambda has returned, so the
// table must outlive it.
const int registered = [] {
    size_t count = 0;
    const Unpack_12_bit_path* paths = unpack_12_bit_paths(&count);
    for (size_t i = 0; i < count; ++i) {
        // Running a kernel the processor does not support could stop the whole program on an
        // illegal instruction.
        if (!unpack_12_bit_path_supported(paths[i])) {
            continue;
        }
        const std::string name = paths[i].name;
        benchmark::RegisterBenchmark(("frame_12bit_2448x2048/" + name).c_str(), stream_frames, &paths[i], true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("unpack_kernel_2448x2048/" + name).c_str(), unpack_only, &paths[i])
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("frame_16bit_2448x2048", stream_frames, nullptr, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memory_bound_2448x2048", memory_bound)->Unit(benchmark::kMillisecond);
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
