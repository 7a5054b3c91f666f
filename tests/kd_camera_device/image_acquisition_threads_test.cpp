// The USB event thread delivering frames while application threads poll,
// wait per frame, wait for the image event and change settings; built once
// more under ThreadSanitizer. A slot handed to the application is never
// written while it holds it, and each reader sees frames oldest first.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "jvk_kaveric_dunomic_image_acquisition_data.h"
#include "stream_packer.h"

using namespace qv_test;

namespace {

constexpr int pixels = 2048;  // packed frames of 4096 bytes, one chunk
constexpr int frame_bytes = 2 * pixels;

Frame numbered_frame(uint32_t number) {
    return make_frame(pixels, true, number);
}

// The frame number is in the slot's tag region: the rest must be that frame.
uint32_t check_slot(const unsigned char* slot) {
    uint32_t number = 0;
    std::memcpy(&number, slot + 12, 4);
    const Bytes want = slot_image(numbered_frame(number), true);
    EXPECT_EQ(slot_bytes(slot, want.size()), want) << "frame " << number << " changed while held";
    return number;
}

TEST(ImageAcquisitionThreads, PollerAndWaiterAgainstTheEventThread) {
    std::printf("unpack path: %s\n", unpack_12_bit_selected_path().name);
    image_acquisition_data acq;
    acq.Set_metadata_enabled(true);
    const int slot_size = frame_bytes + image_acquisition_data::metadata_slot_bytes;
    Guarded_buffer buffer(4 * slot_size);
    ASSERT_TRUE(arm(acq, buffer.data(), buffer.size(), frame_bytes));
    acq.Set_image_poll_timeout_ms(2);

    constexpr uint32_t frames = 3000;
    std::vector<Bytes> streams;
    for (uint32_t i = 1; i <= frames; ++i) {
        streams.push_back(split(wire_stream(numbered_frame(i)))[0]);
    }
    std::atomic<bool> done{false};
    std::atomic<int> polled{0}, waited{0}, events{0};

    std::thread event_thread([&] {
        for (uint32_t i = 0; i < frames; ++i) {
            feed(acq, streams[i]);
            if (i % 500 == 0) {
                acq.Signal_image_wait_events();
            }
        }
        done = true;
    });
    std::thread poller([&] {
        uint32_t last = 0;
        while (!done) {
            if (unsigned char* slot = acq.Poll_for_available_image()) {
                const uint32_t n = check_slot(slot);
                EXPECT_GT(n, last) << "frames come oldest first";
                last = n;
                ++polled;
            }
        }
    });
    std::thread waiter([&] {
        uint32_t last = 0;
        for (;;) {
            unsigned char* slot = nullptr;
            acq.Wait_acquisition_per_frame_complete(&slot);
            if (!slot) {
                return;  // stopped
            }
            const uint32_t n = check_slot(slot);
            EXPECT_GT(n, last) << "frames come oldest first";
            last = n;
            ++waited;
        }
    });
    std::thread image_waiter([&] {
        for (int i = 0; i < 3; ++i) {
            acq.Wait_acquisition_complete();
            ++events;
        }
    });
    std::thread settings([&] {
        while (!done) {
            acq.Set_image_poll_timeout_ms(acq.Get_image_poll_timeout_ms() == 2 ? 1 : 2);
            std::this_thread::yield();
        }
    });

    event_thread.join();
    settings.join();
    poller.join();
    // The last frames stay ready until a reader takes one; on a busy machine
    // the readers may not have run before the event thread was done. The
    // limit only keeps a reader that never gets a frame from hanging here.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (polled + waited == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
    }
    acq.Acquisition_stop();
    waiter.join();
    // Events set while nobody waits coalesce into one: signal until the
    // image waiter has had its three.
    while (events < 3) {
        acq.Signal_image_wait_events();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    image_waiter.join();
    EXPECT_GT(polled.load() + waited.load(), 0);
    EXPECT_TRUE(buffer.guards_intact());
    std::printf("%u frames sent, %d polled, %d waited\n", frames, polled.load(), waited.load());
    // After stop nothing more is handed out.
    EXPECT_EQ(acq.Poll_for_available_image(), nullptr);
}

// Removal and stop from other threads while chunks arrive: every chunk
// handled after either is not resubmitted.
TEST(ImageAcquisitionThreads, StopAndRemovalRaceTheEventThread) {
    for (int round = 0; round < 20; ++round) {
        image_acquisition_data acq;
        Guarded_buffer buffer(2 * frame_bytes);
        ASSERT_TRUE(arm(acq, buffer.data(), buffer.size(), frame_bytes));
        const Bytes c = split(wire_stream(numbered_frame(1)))[0];
        std::atomic<bool> go{false};
        std::thread other([&] {
            while (!go) {
            }
            if (round % 2) {
                acq.Acquisition_stop();
            } else {
                acq.notify_device_disconnected();
            }
        });
        // Chunks keep coming until the other thread has acted, and for a
        // while after: once a chunk is not resubmitted, none is again.
        int resubmitted_after_false = 0;
        int after = 0;
        bool seen_false = false;
        go = true;
        while (after < 500) {
            const bool again = feed(acq, c);
            if (!again) {
                seen_false = true;
            } else if (seen_false) {
                ++resubmitted_after_false;
            }
            after += seen_false ? 1 : 0;
            acq.Poll_for_available_image();
        }
        other.join();
        EXPECT_EQ(resubmitted_after_false, 0) << "once stopped or removed, never resubmitted again";
        EXPECT_TRUE(buffer.guards_intact());
    }
}

}  // namespace

// "arm" on an armed object while the event thread hands in chunks: the new
// arm stops the old stream, the records of the old slots go away and the
// buffer changes. Once a re-arm has returned, nothing more lands in the
// buffer it replaced, and frames keep arriving in the new one.
TEST(ImageAcquisitionThreads, RearmWhileChunksArriveNeverWritesTheOldBuffer) {
    constexpr int rounds = 200;
    image_acquisition_data acq;
    std::vector<std::unique_ptr<Guarded_buffer>> buffers;
    for (int i = 0; i < 2; ++i) {
        buffers.push_back(std::make_unique<Guarded_buffer>(3 * frame_bytes));
    }
    ASSERT_TRUE(arm(acq, buffers[0]->data(), buffers[0]->size(), frame_bytes));
    acq.Set_image_poll_timeout_ms(1);

    std::vector<Bytes> chunks;
    for (uint32_t i = 1; i <= 64; ++i) {
        chunks.push_back(split(wire_stream(numbered_frame(i)))[0]);
    }
    std::atomic<bool> done{false};
    std::thread event_thread([&] {
        for (size_t i = 0; !done; ++i) {
            feed(acq, chunks[i % chunks.size()]);
        }
    });
    std::atomic<unsigned char*> last_polled{nullptr};
    std::thread poller([&] {
        while (!done) {
            if (unsigned char* slot = acq.Poll_for_available_image()) {
                last_polled = slot;
            }
        }
    });
    for (int round = 1; round <= rounds; ++round) {
        Guarded_buffer& fresh = *buffers[size_t(round % 2)];
        Guarded_buffer& old = *buffers[size_t(1 - round % 2)];
        std::fill(fresh.data(), fresh.data() + fresh.size(), Guarded_buffer::fill);
        acq.Acquisition_stop();
        ASSERT_TRUE(arm(acq, fresh.data(), fresh.size(), frame_bytes));
        const Bytes before = slot_bytes(old.data(), size_t(old.size()));
        // Time for the event thread to write into a slot it might still hold.
        for (int spin = 0; spin < 2000; ++spin) {
            std::this_thread::yield();
        }
        ASSERT_EQ(slot_bytes(old.data(), size_t(old.size())), before) << "round " << round;
        ASSERT_TRUE(old.guards_intact() && fresh.guards_intact()) << "round " << round;
    }
    Guarded_buffer& last = *buffers[rounds % 2];
    auto in_last = [&] {
        const unsigned char* slot = last_polled;
        return slot >= last.data() && slot < last.data() + last.size();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!in_last() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(in_last()) << "frames keep arriving after a re-arm";
    done = true;
    event_thread.join();
    poller.join();
    acq.Acquisition_stop();
}
