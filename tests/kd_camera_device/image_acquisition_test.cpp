// Frame assembly from chunks: slot choice, delivery, the waits and polls,
// stop and re-arm, and chunks that do not follow the format.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "jvk_kaveric_dunomic_image_acquisition_data.h"
#include "stream_packer.h"

using namespace qv_test;

namespace {

// Every frame below is unpacked by the processor's best kernel; say which.
class Path_report : public ::testing::Environment {
    void SetUp() override { std::printf("acquisition tests run the %s unpack path\n", unpack_12_bit_selected_path().name); }
};
// The initializer registers the environment before main runs, and googletest takes ownership of
// the object, so nothing here deletes it.
const auto* const path_report = ::testing::AddGlobalTestEnvironment(new Path_report);

// Stands in for the module's logger and keeps each error line, so a test can count the lines and
// compare their fields.
struct Recording_log : Acquisition_log {
    struct Line {
        std::string file;
        int line;
        std::string function;
        std::string text;
    };
    // Taken by log_error only. The tests read and clear lines without it, on the same thread that
    // fed the chunks.
    std::mutex mutex;
    std::vector<Line> lines;
    void log_error(const char* file, int line, const char* function, const char* text) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back({file, line, function, text});
    }
};

// A fresh object armed on a guarded buffer of `slots` slots for `frame`.
struct Rig {
    // Declared before acq, which takes its address. Members are built in order of declaration and
    // destroyed in reverse, so the log outlives the object that writes to it.
    Recording_log log;
    image_acquisition_data acq{&log};
    Guarded_buffer buffer;
    int frame_bytes;
    int slot_size;

    // Inside the initializers frame_bytes means the parameter, which matters because buffer is
    // built before the member of that name. Rig(16, 2) gives 2 slots of 16 bytes; Rig(16, 3, true)
    // gives 3 slots of 16 + 16384 = 16400 bytes, 49200 in all.
    Rig(int frame_bytes, int slots, bool metadata = false)
        : buffer(static_cast<size_t>(slots) *
                 (frame_bytes + (metadata ? image_acquisition_data::metadata_slot_bytes : 0))),
          frame_bytes(frame_bytes),
          slot_size(frame_bytes + (metadata ? image_acquisition_data::metadata_slot_bytes : 0)) {
        // Must come before arm, which cuts the buffer into slots. Switched on later, the slots
        // would stay too small for a tag region.
        acq.Set_metadata_enabled(metadata);
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function and
        // cannot be used in a constructor.
        EXPECT_TRUE(arm(acq, buffer.data(), buffer.size(), frame_bytes));
    }
    unsigned char* slot(int i) { return buffer.data() + static_cast<size_t>(i) * slot_size; }
    // An empty `sizes` leaves the cut to split; the tests rely on full payloads of 16380 bytes
    // then.
    void send(const Frame& f, std::vector<size_t> sizes = {}) { feed_all(acq, split(wire_stream(f), sizes)); }
    // Polls without waiting and checks the frame's place and content.
    void expect_frame(const Frame& f, int slot_index, bool metadata = false) {
        // Each poll also gives back the slot that the poll before it handed out, so a second call
        // ends the test's hold on the first frame. The ASSERT below leaves this helper only; the
        // calling test goes on.
        unsigned char* got = acq.Poll_for_available_image();
        ASSERT_EQ(got, slot(slot_index));
        const Bytes want = slot_image(f, metadata);
        EXPECT_EQ(slot_bytes(got, want.size()), want);
    }
};

// ------------------------------------------------------------ delivery table

struct Delivery_case {
    // Becomes the last part of the test's name, so it must be unique and consist of letters,
    // digits and underscores.
    const char* name;
    // The slot takes 2 bytes per pixel in both formats, while a packed pixel takes 1.5 bytes on
    // the wire.
    size_t pixels;
    bool packed;
    bool metadata;
    int extra_pairs;
    // Tag region plus pixel bytes, divided by 16380 and rounded up. For two_packets_packed that is
    // 48 + 10892 * 1.5 = 16386 bytes, so 2 chunks; four pixels fewer give exactly 16380 and 1
    // chunk.
    size_t expected_chunks;
};

// googletest finds this overload through the type's namespace and prints the name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const Delivery_case& c, std::ostream* os) {
    *os << c.name;
}

class Delivery : public ::testing::TestWithParam<Delivery_case> {};

// Two slots are armed though one frame is sent, so the test also sees that the first slot is the
// one chosen.
TEST_P(Delivery, FrameLandsInFirstSlotExactlyAsSent) {
    const Delivery_case& c = GetParam();
    Rig rig(static_cast<int>(2 * c.pixels), 2, c.metadata);
    const Frame f = make_frame(c.pixels, c.packed, 5, c.extra_pairs);
    const auto chunks = split(wire_stream(f));
    // Ties the case to its chunk count, so a case meant to sit on a packet boundary cannot slip
    // off it unnoticed.
    ASSERT_EQ(chunks.size(), c.expected_chunks);
    // Feeds all chunks but the last, polling after each one. Written as i + 1 < size so that an
    // empty list could not wrap below zero.
    for (size_t i = 0; i + 1 < chunks.size(); ++i) {
        EXPECT_TRUE(feed(rig.acq, chunks[i]));
        EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr) << "ready before its last packet";
    }
    EXPECT_TRUE(feed(rig.acq, chunks.back()));
    rig.expect_frame(f, 0, c.metadata);
    EXPECT_TRUE(rig.buffer.guards_intact());
    std::printf("%s: unpack path %s\n", c.name, rig.acq.Get_unpack_path().name);
}

// n = 32 with no extra pair; 16380 - n pixel bytes fit one packet.
INSTANTIATE_TEST_SUITE_P(
    Frames, Delivery,
    ::testing::Values(Delivery_case{"px4x2_16bit", 8, false, false, 0, 1},
                      Delivery_case{"px4x2_packed", 8, true, false, 0, 1},
                      Delivery_case{"px4x2_metadata", 8, false, true, 0, 1},
                      Delivery_case{"px4x2_packed_metadata", 8, true, true, 3, 1},
                      Delivery_case{"one_packet_16bit", (16380 - 32) / 2, false, false, 0, 1},
                      Delivery_case{"two_packets_16bit", (16380 - 32) / 2 + 1, false, false, 0, 2},
                      Delivery_case{"one_packet_packed", 21776 / 2, true, false, 2, 1},
                      Delivery_case{"two_packets_packed", 21776 / 2 + 4, true, false, 2, 2},
                      // Packet 0 leaves 2, 1 and 0 words of a group for the next chunk.
                      Delivery_case{"packed_carry_two_words", 30000, true, false, 0, 3},
                      Delivery_case{"packed_carry_one_word", 30000, true, false, 1, 3},
                      Delivery_case{"packed_carry_none", 30000, true, false, 2, 3},
                      Delivery_case{"packed_carry_metadata", 30000, true, true, 1, 3},
                      Delivery_case{"big_16bit", 100000, false, true, 5, 13}),
    [](const ::testing::TestParamInfo<Delivery_case>& info) { return std::string(info.param.name); });

TEST(ImageAcquisition, WireBytesOf16380MinusNArePacketZeroAloneOneMoreNeedsTwo) {
    // Frame sizes in bytes, odd included: 16-bit data is copied byte for byte.
    for (int extra : {0, 1}) {
        // 32 is the tag region of four 8-byte pairs. With extra 0 the stream is exactly 16380
        // bytes, one full payload; with extra 1 the frame has 16349 bytes and its last byte
        // travels in packet 1.
        const int frame_bytes = 16380 - 32 + extra;
        Rig rig(frame_bytes, 1);
        Frame f;
        f.frame_number = 9;
        Bytes stream = tag_region(f);
        Bytes pixels(static_cast<size_t>(frame_bytes));
        for (size_t i = 0; i < pixels.size(); ++i) {
            // A step of 7 makes neighbouring bytes differ, so data shifted by one byte would fail
            // the comparison.
            pixels[i] = static_cast<unsigned char>(i * 7);
        }
        stream.insert(stream.end(), pixels.begin(), pixels.end());
        const auto chunks = split(stream);
        ASSERT_EQ(chunks.size(), static_cast<size_t>(1 + extra));
        feed(rig.acq, chunks[0]);
        unsigned char* got = rig.acq.Poll_for_available_image();
        if (extra == 0) {
            ASSERT_EQ(got, rig.slot(0));
        } else {
            EXPECT_EQ(got, nullptr) << "one pixel byte is still missing";
            // Carries a single pixel byte behind its header, which is enough to complete the
            // frame.
            feed(rig.acq, chunks[1]);
            got = rig.acq.Poll_for_available_image();
            ASSERT_EQ(got, rig.slot(0));
        }
        EXPECT_EQ(slot_bytes(got, pixels.size()), pixels);
    }
}

TEST(ImageAcquisition, MetadataSlotIs16400BytesAndStartsWithTheTagRegion) {
    Rig rig(16, 3, true);
    // 16 pixel bytes plus a fixed reserve of 16384 for the tag region, whatever the region's real
    // length.
    EXPECT_EQ(rig.slot_size, 16400);
    const Frame a = make_frame(8, false, 1), b = make_frame(8, true, 2);
    rig.send(a);
    rig.send(b);
    unsigned char* first = rig.acq.Poll_for_available_image();
    ASSERT_EQ(first, rig.slot(0));
    EXPECT_EQ(std::memcmp(first, "JVK\0", 4), 0);
    // 32 bytes of tag region followed directly by 16 bytes of pixels; the rest of the 16400-byte
    // slot is not part of the frame.
    EXPECT_EQ(slot_bytes(first, 48), slot_image(a, true));
    unsigned char* second = rig.acq.Poll_for_available_image();
    ASSERT_EQ(second, rig.slot(1)) << "the second slot starts 16400 bytes further";
    EXPECT_EQ(slot_bytes(second, 48), slot_image(b, true));
}

// ------------------------------------------------------------- slot choice

TEST(ImageAcquisition, GapDropsTheFrameAndTheNextPacketZeroReusesItsSlot) {
    // 60000 pixel bytes and a region of 32 make 60032, so three full payloads and a last one of
    // 10892 bytes.
    Rig rig(60000, 2);
    const Frame lost = make_frame(30000, false, 1), next = make_frame(30000, false, 2), third = make_frame(30000, false, 3);
    const auto chunks = split(wire_stream(lost));
    ASSERT_EQ(chunks.size(), 4u);
    feed(rig.acq, chunks[0]);
    feed(rig.acq, chunks[1]);
    feed(rig.acq, chunks[3]);  // index 3 after 1: dropped, the frame is lost
    feed(rig.acq, chunks[2]);  // not a packet 0 any more: dropped as well
    EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr);
    rig.send(next);
    // The reused slot is complete by now, so this frame has to take the second one.
    rig.send(third);
    rig.expect_frame(next, 0);   // the lost frame's slot, written again
    rig.expect_frame(third, 1);
    EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr);
}

TEST(ImageAcquisition, FourthFrameOverwritesTheOldestUnreadOfThreeSlots) {
    // Frames 1 to 3 use up slots 0 to 2. Frame 4 finds no free slot and takes slot 0 from the
    // oldest unread frame, which leaves the reading order 1, 2, 0.
    Rig rig(16, 3);
    std::vector<Frame> frames;
    for (uint32_t i = 1; i <= 4; ++i) {
        frames.push_back(make_frame(8, false, i));
        rig.send(frames.back());
    }
    rig.expect_frame(frames[1], 1);
    rig.expect_frame(frames[2], 2);
    rig.expect_frame(frames[3], 0);
    EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr);
}

// A poll and a per-frame wait each hold one slot of their own, so with two slots the application
// can hold them all.
TEST(ImageAcquisition, FrameIsDroppedWhileTheApplicationHoldsEverySlot) {
    Rig rig(16, 2);
    const Frame a = make_frame(8, false, 1), b = make_frame(8, false, 2), c = make_frame(8, false, 3);
    rig.send(a);
    rig.send(b);
    unsigned char* polled = rig.acq.Poll_for_available_image();
    unsigned char* waited = nullptr;
    // Returns at once, since the second frame is already queued.
    rig.acq.Wait_acquisition_per_frame_complete(&waited);
    ASSERT_EQ(polled, rig.slot(0));
    ASSERT_EQ(waited, rig.slot(1));
    const Bytes held_a = slot_bytes(polled, 16), held_b = slot_bytes(waited, 16);
    rig.send(c);  // no free slot, no unread frame
    EXPECT_EQ(slot_bytes(polled, 16), held_a);
    EXPECT_EQ(slot_bytes(waited, 16), held_b);
    // The next poll frees the polled slot; the next frame goes there.
    EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr);
    // The same frame again: its first copy was dropped whole, and this one finds slot 0 given back
    // by the empty poll above.
    rig.send(c);
    rig.expect_frame(c, 0);
}

TEST(ImageAcquisition, ExtraTrailingDataIsCutAtTheSlotEnd) {
    for (bool packed : {false, true}) {
        Rig rig(64, 2);
        // 32 pixels fill the 64-byte slot exactly, from 64 wire bytes as 16-bit data or 48 packed
        // ones. The 40 extra bytes arrive in the same chunk.
        const Frame f = make_frame(32, packed, 4);
        Bytes stream = wire_stream(f);
        for (int i = 0; i < 40; ++i) {
            stream.push_back(0xEE);
        }
        feed_all(rig.acq, split(stream));
        rig.expect_frame(f, 0);
        // Slot 1 lies directly behind slot 0, so an overrun would show here long before it reached
        // the buffer's guards.
        EXPECT_EQ(slot_bytes(rig.slot(1), 64), Bytes(64, Guarded_buffer::fill)) << "packed " << packed;
    }
}

TEST(ImageAcquisition, PaddedLastChunkOfAPackedFrameFillsTheSlotExactly) {
    // The camera may complete the last request at full size.
    Rig rig(60000, 2);
    // One extra pair makes the region 40 bytes, so the stream is 45040 bytes and the last payload
    // holds 12280 of them before the padding is added.
    const Frame f = make_frame(30000, true, 8, 1);
    auto chunks = split(wire_stream(f));
    chunks.back().resize(image_acquisition_data::chunk_bytes, 0x77);
    feed_all(rig.acq, chunks);
    rig.expect_frame(f, 0);
    EXPECT_EQ(slot_bytes(rig.slot(1), 100), Bytes(100, Guarded_buffer::fill));
}

// --------------------------------------------------------------- tag region

Bytes region_of(std::initializer_list<std::pair<const char*, uint32_t>> pairs) {
    // Adds no "ENDT" by itself; callers list it, so they can also build regions that lack it,
    // repeat a tag or have the tags in the wrong order.
    Bytes out;
    for (const auto& p : pairs) {
        put_pair(out, p.first, p.second);
    }
    return out;
}

// 0xFFFFFFFE has bit 0 clear and means 16-bit data, while 3 has it set and means packed, so the
// other bits must not matter.
TEST(ImageAcquisition, FormatComesFromTheLastIfmtAndBitZeroOnly) {
    struct Case {
        const char* name;
        Bytes region;
        bool packed;
    };
    const Case cases[] = {
        {"ifmt1", region_of({{"JVK\0", 0}, {"FCNT", 1}, {"IFMT", 1}, {"ENDT", 0}}), true},
        {"ifmt_high_bits_only", region_of({{"JVK\0", 0}, {"FCNT", 1}, {"IFMT", 0xFFFFFFFE}, {"ENDT", 0}}), false},
        {"ifmt3", region_of({{"JVK\0", 0}, {"FCNT", 1}, {"IFMT", 3}, {"ENDT", 0}}), true},
        {"last_wins_0", region_of({{"JVK\0", 0}, {"FCNT", 1}, {"IFMT", 1}, {"ABCD", 1}, {"IFMT", 0}, {"ENDT", 0}}), false},
        {"last_wins_1", region_of({{"JVK\0", 0}, {"FCNT", 1}, {"IFMT", 0}, {"IFMT", 1}, {"ENDT", 0}}), true},
    };
    for (const Case& c : cases) {
        Rig rig(16, 1);
        // Only this frame's pixels are used; the tag region comes from the case. The pixels are
        // encoded in the format the case expects the object to choose.
        Frame f = make_frame(8, c.packed, 3);
        Bytes stream = c.region;
        const Bytes px = wire_pixels(f);
        stream.insert(stream.end(), px.begin(), px.end());
        feed_all(rig.acq, split(stream));
        unsigned char* got = rig.acq.Poll_for_available_image();
        // Packed data taken for 16-bit would bring 12 of the 16 bytes and leave the poll empty.
        // The opposite mistake has bytes enough to fill the slot, so the content is compared as
        // well.
        ASSERT_EQ(got, rig.slot(0)) << c.name;
        EXPECT_EQ(slot_bytes(got, 16), slot_image(f, false)) << c.name;
    }
}

TEST(ImageAcquisition, WithoutIfmtTheFormatOfThePreviousFrameStays) {
    Rig rig(16, 3);
    Frame packed = make_frame(8, true, 1);
    rig.send(packed);
    Frame again = make_frame(8, true, 2);
    // If this frame fell back to 16-bit, its 12 wire bytes could not fill the 16-byte slot and the
    // second poll below would return null.
    again.with_ifmt = false;
    rig.send(again);
    rig.expect_frame(packed, 0);
    rig.expect_frame(again, 1);

    // "arm" starts over with 16-bit data.
    rig.acq.Acquisition_stop();
    ASSERT_TRUE(arm(rig.acq, rig.buffer.data(), rig.buffer.size(), 16));
    Frame plain = make_frame(8, false, 3);
    plain.with_ifmt = false;
    rig.send(plain);
    rig.expect_frame(plain, 0);
}

TEST(ImageAcquisition, PacketZeroWithoutEndTagIsLoggedAndDropped) {
    Rig rig(16, 2);
    // Every pair of a full chunk, none of them "ENDT"; then a region whose
    // "ENDT" pair is cut by the end of the chunk.
    Bytes full = region_of({{"JVK\0", 0}, {"FCNT", 1}, {"IFMT", 1}});
    // 2047 pairs are 16376 bytes, so one more is added and the loop ends at 16384; the last pair
    // straddles the 16380-byte payload limit.
    while (full.size() < 16380) {
        put_pair(full, "XTRA", 0);
    }
    Bytes cut = region_of({{"JVK\0", 0}, {"FCNT", 1}, {"IFMT", 1}});
    // The tag is complete but only two of its four value bytes are there, so finding the letters
    // alone must not end the region.
    cut.insert(cut.end(), {'E', 'N', 'D', 'T', 0, 0});
    for (const Bytes& payload : {full, cut}) {
        // Cleared for each payload, so the count of one below belongs to this chunk.
        rig.log.lines.clear();
        feed(rig.acq, chunk(0, payload.data(), payload.size()));
        ASSERT_EQ(rig.log.lines.size(), 1u);
        EXPECT_EQ(rig.log.lines[0].text, "Could not find image tag region!");
        EXPECT_EQ(rig.log.lines[0].function, "Data_acquisition_callback");
        EXPECT_EQ(rig.log.lines[0].file, "jvk_kaveric_dunomic_image_acquisition_data.cpp");
        EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr);
    }
    // The dropped regions did not change the format: 16-bit since "arm".
    rig.log.lines.clear();
    Frame f = make_frame(8, false, 2);
    // Both dropped regions held IFMT 1. Had either been applied before its missing end was
    // noticed, this 16-bit frame would now be unpacked as packed data.
    f.with_ifmt = false;
    rig.send(f);
    rig.expect_frame(f, 0);
    EXPECT_EQ(rig.log.lines.size(), 0u);
}

TEST(ImageAcquisition, PacketZeroWithoutItsFirstTwoTagsIsDroppedSilently) {
    Rig rig(16, 1);
    // A space in place of the zero byte, a wrong second tag, and the right tags in the wrong
    // order. Each region does have its "ENDT", so the missing end tag cannot be the cause of the
    // drop.
    const Bytes bad[] = {
        region_of({{"JVK ", 0}, {"FCNT", 1}, {"ENDT", 0}}),
        region_of({{"JVK\0", 0}, {"FCNX", 1}, {"ENDT", 0}}),
        region_of({{"FCNT", 1}, {"JVK\0", 0}, {"ENDT", 0}}),
    };
    for (const Bytes& region : bad) {
        Bytes stream = region;
        // Adds a full frame's worth of pixel bytes, so if the region were accepted a frame would
        // be delivered and the poll would show it.
        stream.resize(stream.size() + 16, 0x11);
        feed_all(rig.acq, split(stream));
        EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr);
    }
    EXPECT_TRUE(rig.log.lines.empty());
    EXPECT_EQ(slot_bytes(rig.slot(0), 16), Bytes(16, Guarded_buffer::fill));
}

TEST(ImageAcquisition, KernelClientAdapterPassesTheTextAsItIs) {
    struct Fake_client {
        std::string text, function;
        // Treats its fourth argument as a printf format, so the recorded text is what the
        // adapter's arguments expand to, not just what was passed.
        void log_error(const char*, int, const char* fn, const char* format, ...) {
            char out[256];
            va_list args;
            va_start(args, format);
            // Writes at most 256 bytes including the terminating zero, so a longer message would
            // be cut, not overflow the array.
            std::vsnprintf(out, sizeof out, format, args);
            va_end(args);
            text = out;
            function = fn;
        }
    } client;
    Kernel_client_log<Fake_client> log(client);
    image_acquisition_data acq(&log);
    Guarded_buffer buffer(16);
    arm(acq, buffer.data(), buffer.size(), 16);
    // The last tag is four characters like any other and is made of format directives. With no
    // "ENDT" the chunk is logged, and nothing of the tag may reach the message.
    const Bytes p = region_of({{"JVK\0", 0}, {"FCNT", 1}, {"%s%n", 0}});
    feed(acq, chunk(0, p.data(), p.size()));
    EXPECT_EQ(client.text, "Could not find image tag region!");
    EXPECT_EQ(client.function, "Data_acquisition_callback");
}

// ------------------------------------------------------- polls and waits

TEST(ImageAcquisition, PollWithTimeoutZeroReturnsAtOnceAndPositiveWaitsItsTime) {
    Rig rig(16, 2);
    EXPECT_EQ(rig.acq.Get_image_poll_timeout_ms(), 0);
    EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr);
    rig.acq.Set_image_poll_timeout_ms(-5);  // other negative values: no waiting either
    EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr);
    rig.acq.Set_image_poll_timeout_ms(40);
    // Only a lower bound is checked; a busy machine can wake the poll later than its 40 ms.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

TEST(ImageAcquisition, PollWithoutLimitWaitsForAFrameOrStop) {
    Rig rig(16, 2);
    rig.acq.Set_image_poll_timeout_ms(-1);
    const Frame f = make_frame(8, false, 1);
    // Atomic because the polling threads write it while this thread lives on.
    std::atomic<unsigned char*> got{nullptr};
    // The thread may reach its poll before or after the frame is sent. Both orders must give slot
    // 0, so no delay is needed here.
    std::thread poller([&] { got = rig.acq.Poll_for_available_image(); });
    rig.send(f);
    poller.join();
    EXPECT_EQ(got.load(), rig.slot(0));

    std::atomic<bool> returned{false};
    // This poll first gives slot 0 back and then has nothing to return. The variable still holds
    // slot 0 from before, so the null at the end proves that the poll wrote it.
    std::thread blocked([&] {
        got = rig.acq.Poll_for_available_image();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load()) << "no frame: the poll must still wait";
    // Ends a poll with no time limit; without that effect the join below would hang.
    rig.acq.Acquisition_stop();
    blocked.join();
    EXPECT_EQ(got.load(), nullptr);
}

TEST(ImageAcquisition, PerFrameWaitHoldsItsSlotUntilTheNextWait) {
    Rig rig(16, 2);
    const Frame a = make_frame(8, false, 1), b = make_frame(8, false, 2), c = make_frame(8, false, 3);
    rig.send(a);
    unsigned char* frame = nullptr;
    EXPECT_TRUE(rig.acq.Wait_acquisition_per_frame_complete(&frame));
    ASSERT_EQ(frame, rig.slot(0));
    // The first frame is still held by the wait, so slot 1 is the only one that can take new data.
    rig.send(b);  // slot 1
    rig.send(c);  // no free slot: overwrites b, not the held slot 0
    EXPECT_EQ(slot_bytes(rig.slot(0), 16), slot_image(a, false));
    // Gives slot 0 back and hands out the one queued frame, which is c, since b was overwritten.
    EXPECT_TRUE(rig.acq.Wait_acquisition_per_frame_complete(&frame));
    ASSERT_EQ(frame, rig.slot(1));
    EXPECT_EQ(slot_bytes(frame, 16), slot_image(c, false));
}

TEST(ImageAcquisition, StopEndsEveryWaitAndHidesQueuedFrames) {
    Rig rig(16, 3);
    rig.send(make_frame(8, false, 1));
    rig.send(make_frame(8, false, 2));
    // With no time limit, a poll that failed to notice the stop would block and hang the test
    // instead of returning null.
    rig.acq.Set_image_poll_timeout_ms(-1);
    auto* before = rig.acq.Poll_for_available_image();  // takes frame 1
    ASSERT_EQ(before, rig.slot(0));
    rig.acq.Acquisition_stop();
    EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr) << "frame 2 is queued but stopped";
    // Starts as a valid address, so the null below shows that the wait set it.
    unsigned char* frame = rig.slot(2);
    rig.acq.Wait_acquisition_per_frame_complete(&frame);
    EXPECT_EQ(frame, nullptr);
    // Nothing after stop: no resubmission, nothing written.
    const Bytes snapshot = slot_bytes(rig.buffer.data(), 48);
    // The result of feed tells whether the chunk's request should be submitted again; after a stop
    // it must not be.
    EXPECT_FALSE(feed(rig.acq, split(wire_stream(make_frame(8, false, 3)))[0]));
    EXPECT_EQ(slot_bytes(rig.buffer.data(), 48), snapshot);
}

TEST(ImageAcquisition, StopWithoutBufferDoesNothing) {
    image_acquisition_data acq;
    acq.Acquisition_stop();
    // A valid header with no payload. With no buffer the stop before it had no effect, so the
    // request goes on.
    EXPECT_TRUE(feed(acq, Bytes{0x90, 0x90, 0, 0})) << "not stopped, so resubmitted";
    acq.Wait_acquisition_complete();  // the chunk without a buffer set the event
}

TEST(ImageAcquisition, ResubmitUnlessStoppedOrRemoved) {
    struct Case {
        bool stop, remove, expect;
    };
    for (const Case c : {Case{false, false, true}, Case{true, false, false}, Case{false, true, false},
                         Case{true, true, false}}) {
        // A stop or a removal stays in force, so each combination needs a fresh object.
        Rig rig(16, 1);
        if (c.stop) {
            rig.acq.Acquisition_stop();
        }
        if (c.remove) {
            rig.acq.notify_device_disconnected();
        }
        const Frame f = make_frame(8, false, 1);
        // The whole frame is 32 + 16 = 48 bytes, so the first chunk carries all of it.
        EXPECT_EQ(feed(rig.acq, split(wire_stream(f))[0]), c.expect);
        // Removal alone does not stop handling: chunks still completing land.
        if (c.remove && !c.stop) {
            rig.expect_frame(f, 0);
        }
        EXPECT_EQ(feed(rig.acq, Bytes{}), c.expect) << "an empty completion";
        // The first two bytes should be 0x90 0x90. The chunk is dropped, but whether to resubmit
        // depends on stop and removal, not on what the chunk held.
        EXPECT_EQ(feed(rig.acq, Bytes{0x12, 0x34, 0, 0, 1}), c.expect) << "a bad header";
    }
}

// This wait has an event of its own, apart from the queue of finished frames that the per-frame
// wait and the poll use.
TEST(ImageAcquisition, ImageWaitIsWokenOnlyByItsEvent) {
    Rig rig(16, 1);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        rig.acq.Wait_acquisition_complete();
        returned = true;
    });
    rig.send(make_frame(8, false, 1));  // a frame does not end "image_wait"
    // Gives a wrongly woken thread time to set the flag. A thread that has not yet reached the
    // wait passes too, so a slow start cannot fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    rig.acq.Signal_image_wait_events();
    waiter.join();
    // A pending event makes the next wait return at once, and only once.
    rig.acq.Signal_image_wait_events();
    // The first signal was used up by the thread above; the second was given before this call, so
    // it must be remembered or the test hangs.
    rig.acq.Wait_acquisition_complete();
}

TEST(ImageAcquisition, ChunkWithoutArmedBufferSignalsImageWait) {
    image_acquisition_data acq;
    EXPECT_TRUE(feed(acq, split(wire_stream(make_frame(8, false, 1)))[0]));
    // Returns because the chunk set the event; without that signal the test would hang here.
    acq.Wait_acquisition_complete();
    Guarded_buffer b(16);
    acq.Set_image_buffer(b.data());
    // The address is set but the size is 0, so the chunk must signal the wait again and write
    // nothing.
    acq.Set_image_buffer_size(0);  // a buffer of no bytes counts as none
    feed(acq, split(wire_stream(make_frame(8, false, 1)))[0]);
    acq.Wait_acquisition_complete();
    EXPECT_TRUE(b.guards_intact());
}

// ------------------------------------------------------------------- re-arm

TEST(ImageAcquisition, RearmReleasesHeldSlotsWhichAreNeverWrittenAgain) {
    Rig rig(16, 2);
    rig.send(make_frame(8, false, 1));
    rig.send(make_frame(8, false, 2));
    // The poll takes slot 0 and the wait below takes slot 1, so the application holds the whole
    // first buffer when it is armed anew.
    ASSERT_EQ(rig.acq.Poll_for_available_image(), rig.slot(0));
    unsigned char* waited = nullptr;
    rig.acq.Wait_acquisition_per_frame_complete(&waited);
    ASSERT_EQ(waited, rig.slot(1));
    rig.acq.Acquisition_stop();
    const Bytes old = slot_bytes(rig.buffer.data(), 32);

    // Three slots: one that a poll may hold, one that a wait may hold, and one left for the next
    // frame.
    Guarded_buffer second(3 * 16);
    ASSERT_TRUE(arm(rig.acq, second.data(), second.size(), 16));
    // 20 frames over three slots go round the list several times, so a slot carried over from the
    // first buffer would come up.
    for (uint32_t i = 0; i < 20; ++i) {
        const Frame f = make_frame(8, false, 100 + i);
        feed_all(rig.acq, split(wire_stream(f)));
        unsigned char* got = rig.acq.Poll_for_available_image();
        ASSERT_NE(got, nullptr);
        EXPECT_TRUE(got >= second.data() && got < second.data() + second.size());
        EXPECT_EQ(slot_bytes(got, 16), slot_image(f, false));
        unsigned char* w = nullptr;
        // In rounds 0, 3, 6 and so on the frame is sent a second time and taken by a per-frame
        // wait, so both kinds of hold are mixed with the new slots.
        if (i % 3 == 0) {
            feed_all(rig.acq, split(wire_stream(f)));
            rig.acq.Wait_acquisition_per_frame_complete(&w);
            EXPECT_TRUE(w >= second.data() && w < second.data() + second.size());
        }
    }
    EXPECT_EQ(slot_bytes(rig.buffer.data(), 32), old);
    EXPECT_TRUE(second.guards_intact());
}

// A slot is the frame plus 16384 bytes if metadata is on, and the buffer must be a whole number of
// slots: 48 / 16 gives 3, while 50 leaves 2 over and is refused. An empty buffer divides evenly
// and is accepted with no slots. A frame of INT_MAX - 16384 is the largest whose slot size still
// fits an int.
TEST(ImageAcquisition, ResetCutsSlotsOnlyFromAWholeMultiple) {
    struct Case {
        const char* name;
        int buffer_size, frame_bytes;
        bool metadata, result;
        int slots;
    };
    const Case cases[] = {
        {"three", 48, 16, false, true, 3},
        {"not_a_multiple", 50, 16, false, false, 0},
        {"frame_zero", 48, 0, false, false, 0},
        {"frame_zero_with_metadata", 16384 * 2, 0, true, false, 0},
        {"frame_negative", 48, -16, false, false, 0},
        {"metadata_two", 2 * 16400, 16, true, true, 2},
        {"metadata_not_a_multiple", 48, 16, true, false, 0},
        {"buffer_empty", 0, 16, false, true, 0},
        {"frame_max_with_metadata", 0, INT_MAX - 16384, true, true, 0},
        {"frame_over_max_with_metadata", 0, INT_MAX - 16383, true, false, 0},
    };
    for (const Case& c : cases) {
        image_acquisition_data acq;
        acq.Set_metadata_enabled(c.metadata);
        Guarded_buffer buffer(static_cast<size_t>(c.buffer_size));
        EXPECT_EQ(arm(acq, buffer.data(), c.buffer_size, c.frame_bytes), c.result) << c.name;
        // Count slots: fill every one with a frame and poll them back.
        const int frame_bytes = std::max(c.frame_bytes, 8);
        int delivered = 0;
        // Skips the two cases near INT_MAX, whose frames would take about 2 GB. Frame sizes of
        // zero or less are fed as 8 bytes, to show that a refused arm delivers nothing.
        if (frame_bytes <= 16) {
            // Five frames are more than the three slots of the largest case, so all slots fill and
            // the rest overwrite the oldest.
            for (int i = 0; i < 5; ++i) {
                feed_all(acq, split(wire_stream(make_frame(static_cast<size_t>(frame_bytes / 2), false, 1))));
            }
            // No frame is sent between these polls, so a slot given back is not filled again and
            // each frame is counted once.
            while (acq.Poll_for_available_image()) {
                ++delivered;
            }
            // The last poll frees its slot, so at most all of them come back.
        }
        EXPECT_EQ(delivered, c.slots) << c.name;
        EXPECT_TRUE(buffer.guards_intact()) << c.name;
    }
}

// The result is 0 for a product that is zero, negative or too large. The limit is INT_MAX - 16384
// = 2147467263, so adding the metadata reserve later still fits an int.
TEST(ImageAcquisition, FrameBytesFromCameraDimensionsNeverOverflow) {
    struct Case {
        long long w, h, p;
        int expect;
    };
    const Case cases[] = {
        {2448, 2048, 2, 2448 * 2048 * 2},
        {4, 2, 2, 16},
        {0, 2048, 2, 0},
        {2448, -1, 2, 0},
        {2448, 2048, 0, 0},
        {65536, 65536, 2, 0},                        // 2^33 wraps to 0 in 32 bits
        {1LL << 40, 1LL << 40, 2, 0},                // overflows 64 bits
        {INT_MAX - 16384, 1, 1, INT_MAX - 16384},    // still leaves room for metadata
        {INT_MAX - 16383, 1, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame_bytes_from_camera_dimensions(c.w, c.h, c.p), c.expect) << c.w << "x" << c.h << "x" << c.p;
    }
}

// ------------------------------------------- frames that do not fit a slot

TEST(ImageAcquisition, MetadataSwitchedOnAfterArmNeverWritesPastTheSlot) {
    Rig rig(16, 2);  // slots of 16 bytes, no room for a tag region
    rig.acq.Set_metadata_enabled(true);
    // With the region the frame needs 32 + 16 = 48 bytes, so it must be dropped before anything is
    // written into a 16-byte slot.
    rig.send(make_frame(8, false, 1));
    EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr);
    EXPECT_EQ(slot_bytes(rig.buffer.data(), 32), Bytes(32, Guarded_buffer::fill));
    EXPECT_TRUE(rig.buffer.guards_intact());
    rig.acq.Set_metadata_enabled(false);
    const Frame f = make_frame(8, false, 2);
    rig.send(f);
    // Slot 0 shows that the dropped frame did not take a slot out of use.
    rig.expect_frame(f, 0);
}

TEST(ImageAcquisition, FrameSizeChangedAfterArm) {
    Rig rig(16, 2);
    // Changes what a frame needs, not how the buffer was cut: the slots stay 16 bytes apart as arm
    // laid them out.
    rig.acq.Debug_set_frame_size_in_bytes(24);  // larger than a slot: dropped
    EXPECT_EQ(rig.acq.Get_frame_size_in_bytes(), 24);
    // 12 pixels are 24 bytes, matching the new size, so the frame is dropped for not fitting its
    // slot and not for lack of data.
    rig.send(make_frame(12, false, 1));
    EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr);
    EXPECT_EQ(slot_bytes(rig.buffer.data(), 32), Bytes(32, Guarded_buffer::fill));
    // Without a positive size there is no frame to fill, and even the most negative int must lead
    // to a drop, not to a huge length.
    for (int bad : {0, -8, INT_MIN}) {
        rig.acq.Debug_set_frame_size_in_bytes(bad);
        rig.send(make_frame(8, false, 1));
        EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr);
    }
    EXPECT_TRUE(rig.buffer.guards_intact());
    rig.acq.Debug_set_frame_size_in_bytes(8);  // smaller: fits, delivered at its own size
    const Frame f = make_frame(4, false, 2);
    rig.send(f);
    rig.expect_frame(f, 0);
    // Covers the unused second half of slot 0 and all of slot 1.
    EXPECT_EQ(slot_bytes(rig.slot(0) + 8, 24), Bytes(24, Guarded_buffer::fill));
}

TEST(ImageAcquisition, LongerTagRegionAfterADeliveredFrameTakesANewSlot) {
    // The delivered frame left its write position below the next frame's
    // larger fill size, but no slot is held any more.
    Rig rig(16, 3, true);
    // The first frame fills 32 + 16 = 48 bytes of its slot. The second has four more pairs and
    // fills 64 + 16 = 80, so the old write position of 48 would look like an unfinished frame.
    const Frame a = make_frame(8, false, 1, 0), b = make_frame(8, false, 2, 4);
    rig.send(a);
    rig.send(b);
    rig.expect_frame(a, 0, true);
    rig.expect_frame(b, 1, true);
    EXPECT_TRUE(rig.buffer.guards_intact());
}

TEST(ImageAcquisition, HeldSlotWithNothingWrittenIsWrittenAgain) {
    // A packet 0 that carries only its tag region, then a gap: the frame's
    // slot holds no byte yet, stays held and is the next frame's slot rather
    // than being lost to both lists.
    Rig rig(60000, 2);
    const Frame f = make_frame(30000, false, 1);
    const Bytes region = tag_region(f);
    feed(rig.acq, chunk(0, region.data(), region.size()));
    // Index 2 directly after packet 0: the missing packet 1 is the gap that ends the frame.
    feed(rig.acq, split(wire_stream(f))[2]);
    EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr);
    const Frame g = make_frame(30000, false, 2), h = make_frame(30000, false, 3);
    // Sending two frames shows both slots still in use; a lost slot would make this one overwrite
    // the frame before it.
    rig.send(g);
    rig.send(h);
    rig.expect_frame(g, 0);
    rig.expect_frame(h, 1);
}

TEST(ImageAcquisition, PackedFrameNotAMultipleOf8BytesStaysInsideItsSlot) {
    // Unpacking turns 6 wire bytes into 8 slot bytes at a time. A frame of 20 bytes takes two such
    // groups, 16 bytes, and the 4 left have no room for a third, so it cannot become full. At 2, 4
    // and 6 bytes not even one group fits.
    for (int frame_bytes : {20, 12, 4, 2, 6}) {
        Rig rig(frame_bytes, 2);
        const Frame f = make_frame(static_cast<size_t>(frame_bytes / 2), true, 1);
        Bytes stream = wire_stream(f);
        // Enough extra input for further groups, so that the room in the slot is the limit and not
        // the data.
        stream.resize(stream.size() + 30, 0xFF);  // more than the frame holds
        feed_all(rig.acq, split(stream));
        EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr) << "never exactly full";
        // Slot 1 begins where slot 0 ends, so a group written past the frame would change its
        // first bytes.
        EXPECT_EQ(slot_bytes(rig.slot(1), static_cast<size_t>(frame_bytes)),
                  Bytes(static_cast<size_t>(frame_bytes), Guarded_buffer::fill));
        EXPECT_TRUE(rig.buffer.guards_intact()) << frame_bytes;
    }
}

TEST(ImageAcquisition, CarriedWordsNeverPushTheLastGroupPastTheSlot) {
    // Packet 0 (n = 32) leaves 2 words carried and 21792 bytes written; a
    // frame of 21805 bytes then has 13 bytes of room. The cut payload of 9
    // bytes gives 4 words, 6 with the carry: two groups, 16 bytes, of which
    // only one fits.
    const int frame_bytes = 21805;
    Rig rig(frame_bytes, 2);
    Frame f;
    f.packed = true;
    Bytes stream = tag_region(f);
    // The region and 16348 pixel bytes fill packet 0; 12 bytes are left for packet 1. The 16348
    // bytes are 8174 words, which make 2724 groups of three (21792 slot bytes) with 2 words over.
    stream.resize(32 + 16348 + 12, 0xAB);
    auto chunks = split(stream);
    ASSERT_EQ(chunks.size(), 2u);
    feed_all(rig.acq, chunks);
    EXPECT_EQ(rig.acq.Poll_for_available_image(), nullptr);
    EXPECT_EQ(slot_bytes(rig.slot(1), 64), Bytes(64, Guarded_buffer::fill));
    // The last byte of the group at 21792 to 21799. The 5 bytes behind it, up to 21805, are too
    // few for another group.
    EXPECT_NE(rig.slot(0)[21792 + 7], Guarded_buffer::fill) << "the group that fits is written";
}

// ----------------------------------------------------------- hostile chunks

struct Hostile_case {
    const char* name;
    // Called inside the test's loop. Some of the functions capture locals of the test by
    // reference, so they must not outlive it.
    std::function<std::vector<Bytes>()> chunks;
    // The length reported to the callback, which can differ from the bytes given: -7 stands for a
    // negative count, and 3 claims less than a header for a chunk of 5 bytes.
    int actual_length;  // -1: the chunk's size
    // True where the first two tags are right but no "ENDT" follows. The other drops are silent.
    bool logged;
};

// The index goes low byte first: 0x0102 is sent as 02 01.
Bytes header(uint8_t lo, uint8_t hi, uint16_t index) {
    return {lo, hi, static_cast<unsigned char>(index), static_cast<unsigned char>(index >> 8)};
}

// Takes the header by value, so the payload is appended to a copy.
Bytes with_payload(Bytes head, const Bytes& payload) {
    head.insert(head.end(), payload.begin(), payload.end());
    return head;
}

TEST(ImageAcquisition, HostileChunksAreDroppedAndTheNextFrameStillArrives) {
    const Frame good = make_frame(8, true, 1);
    const Bytes good_stream = wire_stream(good);
    const Bytes jvk_fcnt = region_of({{"JVK\0", 0}, {"FCNT", 1}});
    Bytes pairs_only = jvk_fcnt;
    // Adds pairs while a whole one still fits, ending at 2047 pairs or 16376 bytes. Each is a
    // valid IFMT, so the search for the end tag runs through the entire chunk.
    while (pairs_only.size() + 8 <= 16380) {
        put_pair(pairs_only, "IFMT", 1);
    }
    const std::vector<Hostile_case> cases = {
        {"empty", [] { return std::vector<Bytes>{Bytes{}}; }, -1, false},
        {"one_byte", [] { return std::vector<Bytes>{Bytes{0x90}}; }, -1, false},
        {"two_bytes", [] { return std::vector<Bytes>{Bytes{0x90, 0x90}}; }, -1, false},
        {"three_bytes", [] { return std::vector<Bytes>{Bytes{0x90, 0x90, 0}}; }, -1, false},
        {"negative_length", [] { return std::vector<Bytes>{header(0x90, 0x90, 0)}; }, -7, false},
        {"header_only", [] { return std::vector<Bytes>{header(0x90, 0x90, 0)}; }, -1, false},
        {"bad_header", [&] { return std::vector<Bytes>{with_payload(header(0x90, 0x91, 0), good_stream)}; }, -1, false},
        {"jvk_only", [] { return std::vector<Bytes>{with_payload(header(0x90, 0x90, 0), {'J', 'V', 'K', 0})}; }, -1, false},
        {"fcnt_without_value", [] { return std::vector<Bytes>{with_payload(header(0x90, 0x90, 0), {'J', 'V', 'K', 0, 1, 2, 3, 4, 'F', 'C', 'N', 'T'})}; }, -1, false},
        {"two_tags_only", [&] { return std::vector<Bytes>{with_payload(header(0x90, 0x90, 0), jvk_fcnt)}; }, -1, true},
        {"no_endt_full_chunk", [&] { return std::vector<Bytes>{with_payload(header(0x90, 0x90, 0), pairs_only)}; }, -1, true},
        {"length_above_request_size", [&] {
             Bytes c = with_payload(header(0x90, 0x90, 0), pairs_only);
             // Zeros up to 20000 bytes, more than the 16384 of a full chunk. They hold no end tag
             // either, so the drop is logged.
             c.resize(20000, 0);
             return std::vector<Bytes>{c};
         }, -1, true},
        {"length_claims_more_than_header", [] { return std::vector<Bytes>{Bytes{0x90, 0x90, 0, 0, 'J'}}; }, 3, false},
        {"index_ffff", [&] { return std::vector<Bytes>{with_payload(header(0x90, 0x90, 0xFFFF), good_stream)}; }, -1, false},
        {"packet_one_first", [&] { return std::vector<Bytes>{with_payload(header(0x90, 0x90, 1), good_stream)}; }, -1, false},
        {"frame_then_repeated_index", [&] {
             // Only 48 bytes, so each packet 0 is a whole frame by itself and the two chunks with
             // index 1 follow a frame that has already ended.
             const Bytes big = wire_stream(make_frame(8, false, 2));
             return std::vector<Bytes>{with_payload(header(0x90, 0x90, 0), big), with_payload(header(0x90, 0x90, 0), big),
                                       with_payload(header(0x90, 0x90, 1), big), with_payload(header(0x90, 0x90, 1), big)};
         }, -1, false},
        {"random_bytes_full_chunk", [] {
             std::mt19937 rng(5);
             Bytes c(16384);
             for (auto& b : c) {
                 b = static_cast<unsigned char>(rng());
             }
             // A valid header with index 0 lets the random payload through to the tag check, which
             // turns it away without a log line. The fixed seed gives the same bytes on each run.
             c[0] = c[1] = 0x90;
             c[2] = c[3] = 0;
             return std::vector<Bytes>{c};
         }, -1, false},
    };
    for (const Hostile_case& c : cases) {
        // A new object per case, so nothing left by one malformed stream can hide or cause a
        // failure in the next.
        Rig rig(16, 2);
        for (const Bytes& ch : c.chunks()) {
            feed(rig.acq, ch, c.actual_length);
        }
        EXPECT_TRUE(rig.buffer.guards_intact()) << c.name;
        EXPECT_EQ(rig.log.lines.empty(), !c.logged) << c.name;
        // Whatever came before, a whole good frame then arrives intact.
        while (rig.acq.Poll_for_available_image()) {
        }
        feed_all(rig.acq, split(good_stream));
        unsigned char* got = rig.acq.Poll_for_available_image();
        // Which slot it is depends on what the case did before, so only the content is compared.
        ASSERT_NE(got, nullptr) << c.name;
        EXPECT_EQ(slot_bytes(got, 16), slot_image(good, false)) << c.name;
    }
}

// Random mutations of good streams, settings changed midway: nothing is ever
// written outside the buffer or read outside a chunk (the sanitizer build
// checks the reads), and every frame handed out is a slot start.
TEST(ImageAcquisition, RandomHostileStreamStaysInsideBufferAndChunks) {
    // The fixed seed makes a failure repeatable, and the round and step in the message tell where
    // it happened.
    std::mt19937 rng(20240601);
    for (int round = 0; round < 12; ++round) {
        const bool metadata = round % 3 == 0;
        // Between 8 and 32000 bytes. Rounds 1, 5 and 9 add 4, giving frames that whole 8-byte
        // groups cannot fill.
        const int frame_bytes = 8 * static_cast<int>(1 + rng() % 4000) + (round % 4 == 1 ? 4 : 0);
        Rig rig(frame_bytes, 3, metadata);
        // Taken right after arm. Metadata and frame size change later, but the slots stay where
        // they were cut, so these three addresses hold for the whole round.
        std::vector<unsigned char*> starts = {rig.slot(0), rig.slot(1), rig.slot(2)};
        for (int step = 0; step < 400; ++step) {
            // Off by up to two pixels either way, so some frames are too short for the slot and
            // some run past its end. The smallest frame has 4 pixels, so the count stays at 2 or
            // more.
            Frame f = make_frame(static_cast<size_t>(frame_bytes / 2 + static_cast<int>(rng() % 5) - 2), rng() % 2 == 0,
                                 rng(), static_cast<int>(rng() % 6));
            f.with_ifmt = rng() % 8 != 0;
            auto chunks = split(wire_stream(f), {static_cast<size_t>(1 + rng() % 16380)});
            for (Bytes& c : chunks) {
                // Four values in ten damage the chunk, in one way each, and the others pass it on
                // unchanged, so whole frames still get through.
                switch (rng() % 10) {
                    case 0:
                        // The mask is 1 to 255 and never 0, so the byte really changes. It may hit
                        // the header, a tag, a value or a pixel.
                        c[rng() % c.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
                        break;
                    case 1:
                        // Any length from 0 up to the present one, so a chunk may lose its
                        // payload, part of its header, or everything.
                        c.resize(rng() % (c.size() + 1));
                        break;
                    case 2:
                        if (c.size() >= 4) {
                            // Sets the low byte of the index to 0 to 3, which makes repeats, gaps
                            // and a packet 0 in the middle of a frame.
                            c[2] = static_cast<unsigned char>(rng() % 4);
                        }
                        break;
                    case 3:
                        // Adds up to 63 bytes but stops at 16384, the size of a full chunk.
                        c.resize(std::min<size_t>(c.size() + rng() % 64, 16384), static_cast<unsigned char>(rng()));
                        break;
                    default:
                        break;
                }
                feed(rig.acq, c);
            }
            switch (rng() % 16) {
                case 0:
                    // The change lasts into later steps, so frames that need room for a tag region
                    // meet slots cut without it, and the other way round.
                    rig.acq.Set_metadata_enabled(!rig.acq.Is_metadata_enabled());
                    break;
                case 1:
                    // From 16 bytes below to 16 above the armed size. For the smallest frames that
                    // reaches zero and negative sizes.
                    rig.acq.Debug_set_frame_size_in_bytes(frame_bytes + static_cast<int>(rng() % 33) - 16);
                    break;
                case 2:
                    rig.acq.Debug_set_frame_size_in_bytes(frame_bytes);
                    break;
                default:
                    break;
            }
            // Polling in about one step of three lets finished frames pile up, so overwriting the
            // oldest unread one is exercised too.
            if (rng() % 3 == 0) {
                unsigned char* got = rig.acq.Poll_for_available_image();
                if (got) {
                    // An address inside a slot, or one worked out with the changed sizes, would
                    // not be in the list.
                    ASSERT_NE(std::find(starts.begin(), starts.end(), got), starts.end());
                }
            }
            // Checked after each step, so a stray write is reported close to the chunks that
            // caused it.
            ASSERT_TRUE(rig.buffer.guards_intact()) << "round " << round << " step " << step;
        }
    }
}

}  // namespace
