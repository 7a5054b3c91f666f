// Random frames, random chunk splits, lost chunks and random application
// reads, checked against a model that follows the frame rules one frame at a
// time: which frames are delivered, into which slot, with which bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <random>

#include "jvk_kaveric_dunomic_image_acquisition_data.h"
#include "stream_packer.h"

using namespace qv_test;

namespace {

// The frame rules at frame granularity: a frame is a tag region and its
// pixels cut into chunks; it ends at packet ceil(wire bytes / 16380) - 1 and
// is delivered when its slot is exactly full by then.
struct Model {
    int slot_count = 0;
    long long slot_size = 0;
    int frame_bytes = 0;
    bool metadata = false;

    std::deque<int> free_slots, ready;
    std::optional<int> filling, poll_slot, wait_slot;
    bool waiting = true;  // the next chunk must be a packet 0
    bool packed = false;
    std::map<int, Bytes> content;

    void arm(int slots, int bytes, bool with_metadata) {
        slot_count = slots;
        frame_bytes = bytes;
        metadata = with_metadata;
        slot_size = bytes + (with_metadata ? image_acquisition_data::metadata_slot_bytes : 0);
        free_slots.clear();
        ready.clear();
        for (int i = 0; i < slots; ++i) {
            free_slots.push_back(i);
        }
        filling.reset();
        poll_slot.reset();
        wait_slot.reset();
        waiting = true;
        packed = false;
        content.clear();
    }

    // `sizes`: payload bytes of each chunk sent; `lost`: index of a chunk the
    // driver never reported, if any.
    void frame(const Frame& f, const std::vector<size_t>& sizes, std::optional<size_t> lost) {
        if (lost && *lost == 0) {
            return;  // only sent while waiting for a packet 0: every chunk is dropped
        }
        waiting = true;  // a packet 0 ends whatever frame was in progress
        const size_t region = tag_region(f).size();
        if (sizes[0] < region) {
            return;  // the region does not end in packet 0: dropped
        }
        if (f.with_ifmt) {
            packed = f.packed;
        }
        const long long fill = frame_bytes + (metadata ? static_cast<long long>(region) : 0);
        const long long wire = static_cast<long long>(region) + (packed ? 3LL * frame_bytes / 4 : frame_bytes);
        const size_t packets = static_cast<size_t>((wire + 16379) / 16380);
        if (fill > slot_size) {
            return;
        }
        if (!filling) {
            if (!free_slots.empty()) {
                filling = free_slots.front();
                free_slots.pop_front();
            } else if (!ready.empty()) {
                filling = ready.front();
                ready.pop_front();
            } else {
                return;  // no slot: dropped
            }
        }
        const size_t received = lost ? *lost : sizes.size();
        if (received < packets) {
            // A lost chunk before the end: a gap (or, lost last, a frame that
            // never ends) leaves the slot held.
            waiting = lost && *lost + 1 >= sizes.size() ? false : true;
            return;
        }
        size_t pixel_bytes = sizes[0] - region;
        for (size_t i = 1; i < packets; ++i) {
            pixel_bytes += packed ? sizes[i] / 2 * 2 : sizes[i];
        }
        const bool full = packed ? frame_bytes % 8 == 0 && pixel_bytes / 6 >= static_cast<size_t>(frame_bytes) / 8
                                 : pixel_bytes >= static_cast<size_t>(frame_bytes);
        if (full) {
            content[*filling] = slot_image(f, metadata);
            ready.push_back(*filling);
            filling.reset();
        }
    }

    std::optional<int> poll() {
        if (poll_slot) {
            free_slots.push_back(*poll_slot);
            poll_slot.reset();
        }
        if (ready.empty()) {
            return std::nullopt;
        }
        poll_slot = ready.front();
        ready.pop_front();
        return poll_slot;
    }

    int wait() {  // only called when a frame is ready
        if (wait_slot) {
            free_slots.push_back(*wait_slot);
        }
        wait_slot = ready.front();
        ready.pop_front();
        return *wait_slot;
    }
};

std::vector<size_t> random_sizes(std::mt19937& rng, size_t total, bool even) {
    std::vector<size_t> sizes;
    size_t left = total;
    while (left > 0 || sizes.empty()) {
        size_t n = 1 + rng() % 16380;
        if (rng() % 2) {
            n = std::min<size_t>(n, 1 + rng() % 64);
        }
        if (even) {
            n = std::max<size_t>(2, n & ~size_t(1));
        }
        n = std::min(n, left);
        sizes.push_back(n);
        left -= n;
    }
    return sizes;
}

void run_differential(const Unpack_12_bit_path& path, uint32_t seed) {
    std::mt19937 rng(seed);
    image_acquisition_data acq;
    acq.Set_unpack_path(path);
    ASSERT_EQ(&acq.Get_unpack_path(), &path);
    Model model;
    size_t delivered = 0, frames = 0;

    for (int round = 0; round < 25; ++round) {
        const int slots = 1 + static_cast<int>(rng() % 4);
        const int frame_bytes = 8 * static_cast<int>(1 + rng() % (rng() % 4 == 0 ? 8000 : 40));
        const bool metadata = rng() % 3 == 0;
        const long long slot_size = frame_bytes + (metadata ? image_acquisition_data::metadata_slot_bytes : 0);
        Guarded_buffer buffer(static_cast<size_t>(slots * slot_size));
        acq.Acquisition_stop();
        acq.Set_metadata_enabled(metadata);
        ASSERT_TRUE(arm(acq, buffer.data(), buffer.size(), frame_bytes));
        model.arm(slots, frame_bytes, metadata);

        for (int step = 0; step < 40; ++step) {
            Frame f = make_frame(static_cast<size_t>(frame_bytes / 2), rng() % 2 == 0, rng(), static_cast<int>(rng() % 5));
            f.with_ifmt = rng() % 6 != 0;
            if (!f.with_ifmt) {
                f.packed = model.packed;  // the camera keeps its format
                for (auto& p : f.pixels) {
                    p = f.packed ? static_cast<uint16_t>(p & 0x0FFF) : p;
                }
            }
            const Bytes stream = wire_stream(f);
            std::vector<size_t> sizes;
            const unsigned how = rng() % 4;
            if (how == 0) {
                sizes = random_sizes(rng, stream.size(), f.packed);
            } else {
                for (size_t left = stream.size(); left > 0; left -= std::min<size_t>(left, 16380)) {
                    sizes.push_back(std::min<size_t>(left, 16380));
                }
            }
            std::optional<size_t> lost;
            if (rng() % 7 == 0 && (model.waiting || rng() % 2)) {
                lost = rng() % sizes.size();
                if (*lost == 0 && !model.waiting) {
                    lost = sizes.size() > 1 ? std::optional<size_t>(1) : std::nullopt;
                }
            }
            size_t at = 0;
            for (size_t i = 0; i < sizes.size(); ++i) {
                const Bytes c = chunk(static_cast<uint16_t>(i), stream.data() + at, sizes[i]);
                at += sizes[i];
                if (!lost || *lost != i) {
                    ASSERT_TRUE(feed(acq, c));
                }
            }
            model.frame(f, sizes, lost);
            ++frames;

            const unsigned action = rng() % 4;
            if (action == 0 || action == 1) {
                const std::optional<int> want = model.poll();
                unsigned char* got = acq.Poll_for_available_image();
                if (!want) {
                    ASSERT_EQ(got, nullptr) << "round " << round << " step " << step;
                } else {
                    ASSERT_EQ(got, buffer.data() + *want * slot_size) << "round " << round << " step " << step;
                    ASSERT_EQ(slot_bytes(got, model.content[*want].size()), model.content[*want]);
                    ++delivered;
                }
            } else if (action == 2 && !model.ready.empty()) {
                const int want = model.wait();
                unsigned char* got = nullptr;
                // The model says a frame is ready; should the object disagree,
                // the wait is ended by "stop" and the check below fails.
                auto waiter = std::async(std::launch::async, [&] { acq.Wait_acquisition_per_frame_complete(&got); });
                if (waiter.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                    acq.Acquisition_stop();
                    waiter.wait();
                }
                ASSERT_EQ(got, buffer.data() + want * slot_size) << "round " << round << " step " << step;
                ASSERT_EQ(slot_bytes(got, model.content[want].size()), model.content[want]);
                ++delivered;
            }
            ASSERT_TRUE(buffer.guards_intact());
        }
    }
    std::printf("path %s: %zu frames sent, %zu read back\n", path.name, frames, delivered);
    EXPECT_GT(delivered, frames / 4) << "the streams should mostly deliver";
}

TEST(ImageAcquisitionProperty, EveryDeliveredFrameMatchesTheModelOnEveryPath) {
    size_t count = 0;
    const Unpack_12_bit_path* paths = unpack_12_bit_paths(&count);
    for (size_t i = 0; i < count; ++i) {
        if (!unpack_12_bit_path_supported(paths[i])) {
            std::printf("path %s: skipped, the processor lacks its instructions\n", paths[i].name);
            continue;
        }
        for (uint32_t seed : {1u, 2u, 3u}) {
            run_differential(paths[i], seed * 7919u + static_cast<uint32_t>(i));
        }
    }
}

}  // namespace
