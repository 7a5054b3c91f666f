// The SDK end to end: an application's calls of the public API reach the
// emulated camera through the SDK main library, the kernel, the camera device
// module discovered in /usr/local/lib, the USB driver module and libusb.
#include "../support/hang_guard.h"
#include "emulated_camera.h"
#include "installed_sdk_test.h"
#include "sdk_main_support.h"

#include <quorvane_unified_sdk_main.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qv_emulated;
using namespace std::chrono_literals;
using test_support::Hang_guard;
using test_support::hang_limit;
using test_support::Watched_task;

const char* const kModule = "QUORVANE_JVK_KD_CAMERA_DEVICE";

struct Reply {
    int result;
    std::string text;
};

Reply get(void* handle, const std::string& command, void* data = nullptr, std::size_t data_size = 0) {
    char response[256] = "untouched";
    int r = qv_get_data(handle, command.c_str(), command.size() + 1, data, data_size, response, sizeof response, 0);
    return {r, response};
}

Reply set(void* handle, const std::string& command, void* data = nullptr, std::size_t data_size = 0) {
    char response[256] = "untouched";
    int r = qv_set_data(handle, command.c_str(), command.size() + 1, data, data_size, response, sizeof response);
    return {r, response};
}

// One "image_poll": the frame's address or null, and the request's result.
unsigned char* poll(void* handle, int* result = nullptr, const std::string& what = "an image_poll") {
    Hang_guard guard(what);
    unsigned char* frame = reinterpret_cast<unsigned char*>(1);
    int r = qv_get_data(handle, "image_poll", 11, &frame, sizeof frame, nullptr, 0, 0);
    if (result != nullptr) {
        *result = r;
    }
    return frame;
}

int number(const Reply& reply) { return reply.result == 0 ? std::atoi(reply.text.c_str()) : -1; }

std::string device_ids() {
    char text[1024] = "untouched";
    EXPECT_EQ(qv_get_device_ids(text, sizeof text), 0);
    return text;
}

// A fresh folder for the example's files, removed with everything in it.
struct Scratch_folder {
    std::string path;
    Scratch_folder() {
        char name[] = "/tmp/qv_example_XXXXXX";
        if (mkdtemp(name) != nullptr) {
            path = name;
        }
    }
    ~Scratch_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Runs `program` in `folder` and checks that it exits with 0. (Unused in a
// build of the device half only, whose tests of the example skip.)
[[maybe_unused]] void run_in(const std::string& folder, const std::string& program, std::string& output) {
    ASSERT_FALSE(folder.empty());
    FILE* child = popen(("cd '" + folder + "' && exec " + program + " 2>&1").c_str(), "r");
    ASSERT_NE(child, nullptr);
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, child) != nullptr) {
        output += chunk;
    }
    int status = pclose(child);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

void run_example(std::string& output, const std::string& folder) {
#ifndef QV_EXAMPLE_PROGRAM
    (void)output;
    (void)folder;
    GTEST_SKIP() << "the example program also runs the processing half, which this build does not build";
#else
    run_in(folder, QV_EXAMPLE_PROGRAM, output);
#endif
}

// The example's PPM image of a camera with color bars, named in its output:
// a binary P6 file of the frame's size in which each of the eight bars shows
// its color, from the top row to the bottom one, away from the columns that
// mix with the neighbour bar.
void expect_color_bar_image(const std::string& output, const std::string& folder, int width, int height) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(output, m, std::regex("frame 0 as PPM image: (.*)\n"))) << output;
    const std::string file = m[1];
    EXPECT_EQ(file, folder + "/qv_example_frame0.ppm") << "written where the program runs, named in full";
    std::ifstream in(file, std::ios::binary);
    const std::string ppm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    ASSERT_EQ(ppm.size(), header.size() + 3 * std::size_t(width) * std::size_t(height));
    ASSERT_EQ(ppm.compare(0, header.size(), header), 0);
    struct Bar {
        const char* name;
        unsigned char rgb[3];
    } const bars[] = {{"white", {255, 255, 255}}, {"yellow", {255, 255, 0}}, {"cyan", {0, 255, 255}},
                      {"green", {0, 255, 0}},     {"magenta", {255, 0, 255}}, {"red", {255, 0, 0}},
                      {"blue", {0, 0, 255}},      {"black", {0, 0, 0}}};
    const int bar_width = width / 8;
    for (int b = 0; b < 8; ++b) {
        const int left = b * bar_width;
        for (int x : {left + 2, left + bar_width / 2, left + bar_width - 3}) {
            for (int y : {0, 1, height / 2, height - 1}) {
                const auto* pixel = reinterpret_cast<const unsigned char*>(ppm.data()) + header.size() +
                                    3 * (std::size_t(y) * std::size_t(width) + std::size_t(x));
                EXPECT_EQ(pixel[0], bars[b].rgb[0]) << bars[b].name << " red at " << x << "," << y;
                EXPECT_EQ(pixel[1], bars[b].rgb[1]) << bars[b].name << " green at " << x << "," << y;
                EXPECT_EQ(pixel[2], bars[b].rgb[2]) << bars[b].name << " blue at " << x << "," << y;
            }
        }
    }
}

class Sdk_end_to_end_test : public Installed_sdk_test {
protected:
    void TearDown() override {
        Hang_guard guard("closing the camera and the SDK after the test");
        if (handle != nullptr) {
            qv_close_device(handle);
        }
        if (sdk_open) {
            qv_close_sdk();
        }
        Installed_sdk_test::TearDown();
    }

    void open_sdk() {
        Hang_guard guard("qv_open_sdk");
        ASSERT_EQ(qv_open_sdk(), 0);
        sdk_open = true;
    }

    void open(const std::string& id) {
        std::string module = kModule;
        std::string copy = id;
        Hang_guard guard("qv_open_device of " + id);
        ASSERT_EQ(qv_open_device(module.data(), copy.data(), &handle), 0);
        ASSERT_NE(handle, nullptr);
    }

    // The slot size as an application works it out from the camera's answers.
    std::size_t frame_bytes() {
        int width = number(get(handle, "image_width"));
        int height = number(get(handle, "image_height"));
        int pixel_size = number(get(handle, "pixel_size"));
        EXPECT_GT(width, 0);
        EXPECT_GT(height, 0);
        EXPECT_GT(pixel_size, 0);
        return std::size_t(width) * std::size_t(height) * std::size_t(pixel_size);
    }

    // The next "connect_disconnect" text, or "<none>" when none comes in time.
    std::string next_event(std::chrono::milliseconds limit = hang_limit) {
        auto taken = std::async(std::launch::async, [] {
            char value[64] = "";
            int r = qv_device_module_get_data(kModule, "connect_disconnect", value, sizeof value);
            return r == 0 ? std::string(value) : "<result " + std::to_string(r) + ">";
        });
        if (taken.wait_for(limit) != std::future_status::ready) {
            qv_device_module_set_data(kModule, "connect_disconnect_release", nullptr, 0);
            Hang_guard guard("the hotplug wait after connect_disconnect_release");
            taken.wait();
            return "<none>";
        }
        return taken.get();
    }

    bool sdk_open = false;
    void* handle = nullptr;
};

// The same path for both image streams: 16-bit pixels and 12-bit packed ones
// that the module unpacks into the slots.
class Sdk_stream_test : public Sdk_end_to_end_test, public ::testing::WithParamInterface<bool> {};

TEST_P(Sdk_stream_test, CameraIsListedOpenedAndStreamsIntoTheSlots) {
    Camera_options options;
    options.packed = GetParam();
    options.id = GetParam() ? "KD-PACKED" : "KD-0001";
    Emulated_camera& camera = bus->plug(options);
    ASSERT_NO_FATAL_FAILURE(open_sdk());

    char modules[256] = "untouched";
    EXPECT_EQ(qv_get_device_module_ids(modules, sizeof modules), 0);
    EXPECT_STREQ(modules, kModule) << "the driver module in the folder is no device module";
    EXPECT_EQ(device_ids(), std::string(kModule) + ":" + options.id + ",.");

    std::string module = kModule;
    std::string unknown = "KD-9999";
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(qv_open_device(module.data(), unknown.data(), &none), 9);
    EXPECT_EQ(none, nullptr);
    ASSERT_NO_FATAL_FAILURE(open(options.id));

    // Command texts pass through to the camera and its reply comes back.
    camera.set_reply("gain 5", "gain=5");
    Reply reply = set(handle, "gain 5");
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.text, "gain=5");
    EXPECT_EQ(camera.commands().back(), "gain 5");
    std::size_t sent = camera.commands().size();
    char response[64] = "untouched";
    EXPECT_EQ(qv_get_data(handle, "image_width", 12, nullptr, 0, response, sizeof response, 1), 6);
    EXPECT_STREQ(response, "untouched");
    EXPECT_EQ(camera.commands().size(), sent) << "a non-blocking request reaches no module";

    const std::size_t slot = frame_bytes();
    ASSERT_EQ(slot, std::size_t(options.width) * std::size_t(options.height) * 2);
    std::string timeout = "2000";
    ASSERT_EQ(set(handle, "image_poll_timeout_ms", timeout.data(), timeout.size() + 1).result, 0);
    constexpr int slots = 3;
    std::vector<unsigned char> buffer(slots * slot, 0xEE);
    reply = set(handle, "arm", buffer.data(), buffer.size());
    ASSERT_EQ(reply.result, 0);
    EXPECT_EQ(reply.text, "ok");
    EXPECT_TRUE(camera.streaming());

    // One frame at a time, so none is overwritten: the slots are used in
    // turn and wrap around.
    for (std::uint32_t n = 0; n < 5; ++n) {
        camera.emit_frames(1);
        int result = -1;
        unsigned char* frame = poll(handle, &result, "frame " + std::to_string(n) + " of the stream");
        EXPECT_EQ(result, 0);
        ASSERT_EQ(frame, buffer.data() + (n % slots) * slot) << "frame " << n;
        std::vector<std::uint16_t> pixels = camera.frame_pixels(n);
        ASSERT_EQ(pixels.size() * 2, slot);
        EXPECT_EQ(std::memcmp(frame, pixels.data(), slot), 0) << "frame " << n;
    }

    reply = set(handle, "stop");
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.text, "ok");
    EXPECT_FALSE(camera.streaming());
    EXPECT_EQ(poll(handle), nullptr);

    const int releases = camera.counters().releases;
    EXPECT_EQ(qv_close_device(handle), 0);
    handle = nullptr;
    EXPECT_EQ(camera.counters().releases, releases + 1) << "the last close frees the camera's interface";
    EXPECT_EQ(qv_close_sdk(), 0);
    sdk_open = false;
    char after[64] = "untouched";
    EXPECT_EQ(qv_get_device_ids(after, sizeof after), 0);
    EXPECT_STREQ(after, "") << "a closed SDK lists nothing";
}

INSTANTIATE_TEST_SUITE_P(Streams, Sdk_stream_test, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Packed12Bit" : "Pixels16Bit");
                         });

TEST_F(Sdk_end_to_end_test, CameraUnpluggedWhileStreamingEndsPollsAndCloses) {
    Emulated_camera& camera = bus->plug(Camera_options{});
    ASSERT_NO_FATAL_FAILURE(open_sdk());
    // Listing comes first: a module opens only the devices it has listed.
    ASSERT_EQ(device_ids(), std::string(kModule) + ":KD-0001,.");
    ASSERT_NO_FATAL_FAILURE(open("KD-0001"));
    std::string timeout = "1000";
    ASSERT_EQ(set(handle, "image_poll_timeout_ms", timeout.data(), timeout.size() + 1).result, 0);
    std::vector<unsigned char> buffer(4 * frame_bytes());
    ASSERT_EQ(set(handle, "arm", buffer.data(), buffer.size()).result, 0);
    camera.set_free_running(true, 2ms);

    // The application's frame loop: polls until a request fails.
    std::atomic<int> frames{0};
    std::atomic<bool> quit{false};
    Watched_task loop("the frame loop", [&] {
        while (!quit) {
            int result = 0;
            unsigned char* frame = poll(handle, &result, "an image_poll of the frame loop");
            if (result != 0) {
                return result;
            }
            if (frame != nullptr) {
                ++frames;
            }
        }
        return -1;
    });
    // A failed assertion must not leave the loop polling forever.
    struct Quit_on_exit {
        std::atomic<bool>& quit;
        ~Quit_on_exit() { quit = true; }
    } quit_on_exit{quit};
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return frames >= 5; }, hang_limit)) << "frames before the removal";

    Watched_task event("the hotplug event of the removal", [&] { return next_event(); });
    std::this_thread::sleep_for(50ms);
    bus->unplug(camera);
    EXPECT_EQ(event.get(), "0,KD-0001");
    ASSERT_EQ(loop.wait_for(hang_limit), std::future_status::ready) << "the polls end after the removal";
    EXPECT_EQ(loop.get(), 14);

    EXPECT_EQ(device_ids(), std::string(kModule) + ":.") << "an absent camera is not listed";
    std::string module = kModule;
    std::string id = "KD-0001";
    void* again = nullptr;
    EXPECT_EQ(qv_open_device(module.data(), id.data(), &again), 9);
    EXPECT_EQ(set(handle, "stop").result, 0) << "stops locally";

    auto start = std::chrono::steady_clock::now();
    {
        Hang_guard guard("closing the removed camera and the SDK");
        EXPECT_EQ(qv_close_device(handle), 0);
        handle = nullptr;
        EXPECT_EQ(qv_close_sdk(), 0);
        sdk_open = false;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// An application that closes the SDK with its camera still armed and
// streaming: the close neither crashes nor hangs.
TEST_F(Sdk_end_to_end_test, SdkClosedWhileACameraStreams) {
    Emulated_camera& camera = bus->plug(Camera_options{});
    ASSERT_NO_FATAL_FAILURE(open_sdk());
    ASSERT_EQ(device_ids(), std::string(kModule) + ":KD-0001,.");
    std::vector<unsigned char> buffer;
    ASSERT_NO_FATAL_FAILURE(open("KD-0001"));
    buffer.resize(2 * frame_bytes());
    ASSERT_EQ(set(handle, "arm", buffer.data(), buffer.size()).result, 0);
    void* left_open = handle;
    camera.set_free_running(true, 2ms);
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera.frames_emitted() >= 5; }, hang_limit));

    auto start = std::chrono::steady_clock::now();
    {
        Hang_guard guard("qv_close_sdk with the camera streaming");
        EXPECT_EQ(qv_close_sdk(), 0);
    }
    sdk_open = false;
    handle = nullptr;  // no longer open
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(get(left_open, "image_width").result, 5);
    EXPECT_EQ(qv_close_device(left_open), 5);
    char modules[64] = "untouched";
    EXPECT_EQ(qv_get_device_module_ids(modules, sizeof modules), 0);
    EXPECT_STREQ(modules, "");
    camera.set_free_running(false);
    EXPECT_EQ(camera.pending_requests(0x83), 0) << "no image request of the old session is left";
    EXPECT_EQ(camera.counters().claims, camera.counters().releases) << "the open camera's interface was released";

    // A new session finds, opens and streams the same camera.
    ASSERT_NO_FATAL_FAILURE(open_sdk());
    ASSERT_EQ(device_ids(), std::string(kModule) + ":KD-0001,.");
    ASSERT_NO_FATAL_FAILURE(open("KD-0001"));
    const std::size_t slot = frame_bytes();
    std::string timeout = "2000";
    ASSERT_EQ(set(handle, "image_poll_timeout_ms", timeout.data(), timeout.size() + 1).result, 0);
    std::vector<unsigned char> slots(2 * slot, 0xEE);
    ASSERT_EQ(set(handle, "arm", slots.data(), slots.size()).result, 0);
    EXPECT_TRUE(camera.streaming());
    // The camera stayed armed: frames it sent meanwhile may come first.
    camera.emit_frames(1);
    unsigned char* frame = poll(handle, nullptr, "the first frame of the new session");
    ASSERT_EQ(frame, slots.data());
    // The handle of the earlier session is not the camera's new one.
    const std::size_t sent = camera.commands().size();
    EXPECT_NE(left_open, handle);
    EXPECT_EQ(get(left_open, "image_width").result, 5);
    EXPECT_EQ(set(left_open, "stop").result, 5);
    EXPECT_EQ(qv_close_device(left_open), 5);
    EXPECT_EQ(camera.commands().size(), sent) << "a handle that is not open reaches no camera";
    EXPECT_TRUE(camera.streaming());
    bool whole_frame = false;
    for (std::uint32_t n = 0; n < camera.frames_emitted() && !whole_frame; ++n) {
        std::vector<std::uint16_t> pixels = camera.frame_pixels(n);
        whole_frame = pixels.size() * 2 == slot && std::memcmp(frame, pixels.data(), slot) == 0;
    }
    EXPECT_TRUE(whole_frame) << "the slot holds one of the camera's frames";
    EXPECT_EQ(set(handle, "stop").result, 0);
    EXPECT_EQ(qv_close_device(handle), 0);
    handle = nullptr;
    EXPECT_EQ(qv_close_sdk(), 0);
    sdk_open = false;
    EXPECT_EQ(camera.counters().claims, camera.counters().releases);
}

// A second qv_open_sdk closes the camera left open under the first: it
// writes no more frames into that handle's buffer and lets its interface go,
// and the new SDK opens it afresh, so that one close closes it again.
TEST_F(Sdk_end_to_end_test, SdkOpenedAgainWhileACameraStreams) {
    Emulated_camera& camera = bus->plug(Camera_options{});
    ASSERT_NO_FATAL_FAILURE(open_sdk());
    ASSERT_EQ(device_ids(), std::string(kModule) + ":KD-0001,.");
    ASSERT_NO_FATAL_FAILURE(open("KD-0001"));
    std::vector<unsigned char> buffer(2 * frame_bytes());
    ASSERT_EQ(set(handle, "arm", buffer.data(), buffer.size()).result, 0);
    void* left_open = handle;
    camera.set_free_running(true, 2ms);
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera.frames_emitted() >= 5; }));

    ASSERT_EQ(qv_open_sdk(), 0);
    handle = nullptr;
    EXPECT_EQ(camera.pending_requests(0x83), 0) << "no image request of the old handle is left";
    EXPECT_EQ(camera.counters().claims, camera.counters().releases) << "the old handle's interface was let go";
    std::fill(buffer.begin(), buffer.end(), 0xAB);
    camera.emit_frames(3);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == 0xAB; }))
        << "the old handle's buffer was written after the SDK was opened again";
    camera.set_free_running(false);
    const std::size_t sent = camera.commands().size();
    EXPECT_EQ(get(left_open, "image_width").result, 5);
    EXPECT_EQ(set(left_open, "stop").result, 5);
    EXPECT_EQ(qv_close_device(left_open), 5);
    EXPECT_EQ(camera.commands().size(), sent) << "a handle that is not open reaches no camera";

    ASSERT_EQ(device_ids(), std::string(kModule) + ":KD-0001,.");
    ASSERT_NO_FATAL_FAILURE(open("KD-0001"));
    EXPECT_NE(handle, left_open);
    const std::size_t slot = frame_bytes();
    std::string timeout = "2000";
    ASSERT_EQ(set(handle, "image_poll_timeout_ms", timeout.data(), timeout.size() + 1).result, 0);
    std::vector<unsigned char> slots(2 * slot, 0xEE);
    ASSERT_EQ(set(handle, "arm", slots.data(), slots.size()).result, 0);
    // Frames the camera queued meanwhile may come first, into either slot.
    camera.emit_frames(1);
    unsigned char* frame = poll(handle);
    EXPECT_TRUE(frame == slots.data() || frame == slots.data() + slot) << "a frame in a slot of the new buffer";
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == 0xAB; }));
    EXPECT_EQ(qv_close_device(handle), 0);
    handle = nullptr;
    EXPECT_EQ(camera.pending_requests(0x83), 0);
    EXPECT_EQ(camera.counters().claims, camera.counters().releases) << "one close closed the camera";
}

// A closed handle is refused: closed again, or asked anything, it answers 5
// and the camera hears nothing of it; the camera opens again under a new
// handle.
TEST_F(Sdk_end_to_end_test, ClosedHandleIsRefusedAndTheCameraOpensAgain) {
    Emulated_camera& camera = bus->plug(Camera_options{});
    ASSERT_NO_FATAL_FAILURE(open_sdk());
    ASSERT_EQ(device_ids(), std::string(kModule) + ":KD-0001,.");
    ASSERT_NO_FATAL_FAILURE(open("KD-0001"));
    void* closed = handle;
    ASSERT_EQ(qv_close_device(closed), 0);
    handle = nullptr;
    const std::size_t sent = camera.commands().size();
    EXPECT_EQ(qv_close_device(closed), 5);
    EXPECT_EQ(get(closed, "image_width").result, 5);
    EXPECT_EQ(get(closed, "gain").result, 5);
    EXPECT_EQ(set(closed, "gain 5").result, 5);
    std::vector<unsigned char> buffer(64);
    EXPECT_EQ(set(closed, "arm", buffer.data(), buffer.size()).result, 5);
    EXPECT_EQ(camera.commands().size(), sent) << "the camera receives nothing";
    EXPECT_EQ(camera.counters().claims, camera.counters().releases);

    ASSERT_NO_FATAL_FAILURE(open("KD-0001"));
    EXPECT_NE(handle, closed);
    camera.set_reply("gain 5", "gain=5");
    Reply reply = set(handle, "gain 5");
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.text, "gain=5");
    EXPECT_EQ(get(closed, "image_width").result, 5) << "the new open does not make the old handle open";
    EXPECT_EQ(qv_close_device(closed), 5);
    EXPECT_GT(number(get(handle, "image_width")), 0) << "the refused close left the open camera alone";
}

// One thread closes a handle while another keeps sending it requests: every
// request that begins after the close has returned answers 5, and none that
// ran alongside it crashes or hangs.
TEST_F(Sdk_end_to_end_test, RequestsAlongsideTheCloseOfTheirHandle) {
    Emulated_camera& camera = bus->plug(Camera_options{});
    ASSERT_NO_FATAL_FAILURE(open_sdk());
    ASSERT_EQ(device_ids(), std::string(kModule) + ":KD-0001,.");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(open("KD-0001"));
        void* shared = handle;
        std::atomic<bool> closed{false};
        std::atomic<int> before{0};
        std::atomic<int> after{0};
        std::atomic<int> wrong_after{0};
        std::thread sender([&] {
            std::vector<unsigned char> frame_address(sizeof(void*));
            for (int n = 0; after < 20; ++n) {
                const bool close_returned = closed;
                int result = n % 3 == 0   ? get(shared, "image_width").result
                             : n % 3 == 1 ? set(shared, "gain 5").result
                                          : get(shared, "image_poll", frame_address.data(), frame_address.size()).result;
                if (close_returned) {
                    ++after;
                    wrong_after += result != 5;
                } else {
                    ++before;
                }
            }
        });
        ASSERT_TRUE(Emulated_camera::wait_until([&] { return before >= 10; }, hang_limit));
        {
            Hang_guard guard("qv_close_device alongside requests");
            EXPECT_EQ(qv_close_device(shared), 0);
        }
        handle = nullptr;
        closed = true;
        test_support::join_within(sender, "the requests after the close");
        EXPECT_EQ(wrong_after, 0) << "of " << after << " requests after the close";
    }
    EXPECT_EQ(camera.counters().claims, camera.counters().releases);
}

// A streaming camera armed again, with a new buffer, from the application's
// control thread: once "arm" has returned, the old buffer is never written
// again, and frames keep coming into the new one. The same for "stop" and
// "arm" in a loop.
class Sdk_rearm_test : public Sdk_end_to_end_test {
protected:
    void start_streaming() {
        camera = &bus->plug(Camera_options{});
        camera->set_free_running(true, 2ms);
        ASSERT_NO_FATAL_FAILURE(open_sdk());
        ASSERT_EQ(device_ids(), std::string(kModule) + ":KD-0001,.");
        ASSERT_NO_FATAL_FAILURE(open("KD-0001"));
        slot = frame_bytes();
        std::string timeout = "5000";
        ASSERT_EQ(set(handle, "image_poll_timeout_ms", timeout.data(), timeout.size() + 1).result, 0);
    }

    // The next frame: in `buffer`, one the camera sent, whole.
    void expect_frame_in(std::vector<unsigned char>& buffer) {
        unsigned char* frame = poll(handle, nullptr, "a frame after the arm");
        ASSERT_NE(frame, nullptr);
        std::size_t offset = std::size_t(frame - buffer.data());
        ASSERT_TRUE(frame >= buffer.data() && offset < buffer.size() && offset % slot == 0);
        bool sent = false;
        for (std::uint32_t n = camera->frames_emitted(); n-- > 0 && !sent;) {
            std::vector<std::uint16_t> pixels = camera->frame_pixels(n);
            sent = std::memcmp(frame, pixels.data(), slot) == 0;
        }
        EXPECT_TRUE(sent) << "a frame as the camera sent it";
    }

    Emulated_camera* camera = nullptr;
    std::size_t slot = 0;
};

TEST_F(Sdk_rearm_test, RearmWhileStreamingLeavesTheOldBufferAlone) {
    ASSERT_NO_FATAL_FAILURE(start_streaming());
    std::vector<unsigned char> first(3 * slot, 0xEE);
    std::vector<unsigned char> second(2 * slot, 0xEE);
    ASSERT_EQ(set(handle, "arm", first.data(), first.size()).result, 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_NO_FATAL_FAILURE(expect_frame_in(first));
    }
    Reply reply = set(handle, "arm", second.data(), second.size());
    ASSERT_EQ(reply.result, 0);
    EXPECT_EQ(reply.text, "ok");
    const std::vector<unsigned char> left = first;
    for (int i = 0; i < 20; ++i) {
        ASSERT_NO_FATAL_FAILURE(expect_frame_in(second));
    }
    EXPECT_EQ(first, left) << "nothing written into the old buffer after the re-arm";
    EXPECT_EQ(set(handle, "stop").result, 0);
}

TEST_F(Sdk_rearm_test, StopAndArmInALoopWhileStreaming) {
    ASSERT_NO_FATAL_FAILURE(start_streaming());
    std::vector<unsigned char> buffers[2] = {std::vector<unsigned char>(2 * slot, 0xEE),
                                             std::vector<unsigned char>(3 * slot, 0xEE)};
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        std::vector<unsigned char>& now = buffers[round % 2];
        std::vector<unsigned char>& before = buffers[1 - round % 2];
        ASSERT_EQ(set(handle, "stop").result, 0);
        const std::vector<unsigned char> left = before;
        ASSERT_EQ(set(handle, "arm", now.data(), now.size()).result, 0);
        ASSERT_NO_FATAL_FAILURE(expect_frame_in(now));
        ASSERT_NO_FATAL_FAILURE(expect_frame_in(now));
        ASSERT_EQ(before, left) << "the buffer of the last arm stays as the stop left it";
    }
    EXPECT_EQ(set(handle, "stop").result, 0);
    EXPECT_EQ(camera->pending_requests(Emulated_camera::data_endpoint), 0) << "stop drained the data requests";
}

// Requests with too little room for their answer: a frame address needs a
// pointer's size, and is refused before any wait with nothing written; a
// text answer is cut with its NUL.
TEST_F(Sdk_end_to_end_test, SmallBuffersAreRefusedOrCut) {
    Emulated_camera& camera = bus->plug(Camera_options{});
    ASSERT_NO_FATAL_FAILURE(open_sdk());
    ASSERT_EQ(device_ids(), std::string(kModule) + ":KD-0001,.");
    ASSERT_NO_FATAL_FAILURE(open("KD-0001"));
    std::string no_limit = "-1";
    ASSERT_EQ(set(handle, "image_poll_timeout_ms", no_limit.data(), no_limit.size() + 1).result, 0);
    std::vector<unsigned char> buffer(2 * frame_bytes());
    ASSERT_EQ(set(handle, "arm", buffer.data(), buffer.size()).result, 0);
    for (const char* command : {"image_poll", "image_wait_per_frame"}) {
        SCOPED_TRACE(command);
        unsigned char guarded[16];
        std::memset(guarded, 0x5A, sizeof guarded);
        // Without a frame either request would wait without a limit.
        Watched_task request(std::string("a refused ") + command, [&] {
            return qv_get_data(handle, command, std::strlen(command) + 1, guarded + 4, 4, nullptr, 0, 0);
        });
        ASSERT_EQ(request.wait_for(hang_limit), std::future_status::ready) << "refused before waiting";
        EXPECT_NE(request.get(), 0);
        EXPECT_EQ(std::count(guarded, guarded + sizeof guarded, 0x5A), 16) << "nothing written";
    }
    camera.emit_frames(1);
    EXPECT_EQ(poll(handle, nullptr, "the frame after the refused requests"), buffer.data())
        << "a pointer's room is enough";

    struct Case {
        const char* metadata;
        std::size_t size;
        int result;
        const char* text;
    } cases[] = {
        {"off", 2, 15, "o"}, {"off", 3, 15, "of"}, {"off", 4, 0, "off"},
        {"on", 2, 15, "o"},  {"on", 3, 0, "on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.metadata) + " " + std::to_string(c.size));
        std::string value = c.metadata;
        ASSERT_EQ(set(handle, "image_metadata", value.data(), value.size() + 1).result, 0);
        char response[8];
        std::memset(response, '#', sizeof response);
        EXPECT_EQ(qv_get_data(handle, "image_metadata", 15, nullptr, 0, response, c.size, 0), c.result);
        EXPECT_STREQ(response, c.text);
        EXPECT_EQ(std::count(response + c.size, response + sizeof response, '#'), std::ptrdiff_t(8 - c.size));
    }
    EXPECT_EQ(set(handle, "stop").result, 0);
}

// The example program as a child of this process: it sees the same mounted
// library folder and, through umockdev, the same emulated bus.
TEST_F(Sdk_end_to_end_test, ExampleProgramTakesFramesFromTheFirstCamera) {
    Emulated_camera& camera = bus->plug(Camera_options{});
    // Slow enough that the four slots never wrap before the example has read frame 0.
    camera.set_free_running(true, 20ms);
    std::string output;
    Scratch_folder folder;
    ASSERT_NO_FATAL_FAILURE(run_example(output, folder.path));
    if (IsSkipped()) {
        return;
    }

    auto has = [&](const std::string& line) { return output.find(line) != std::string::npos; };
    EXPECT_TRUE(has("devices: " + std::string(kModule) + ":KD-0001,.\n")) << output;
    EXPECT_TRUE(has("opening KD-0001 of " + std::string(kModule) + "\n")) << output;
    // Frame 0's statistics from the camera's own pixels.
    std::vector<std::uint16_t> pixels = camera.frame_pixels(0);
    unsigned low = 0xFFFF, high = 0;
    double sum = 0;
    for (std::uint16_t p : pixels) {
        low = std::min<unsigned>(low, p);
        high = std::max<unsigned>(high, p);
        sum += p;
    }
    char frame0[128];
    std::snprintf(frame0, sizeof frame0, "frame 0: 64x8, min %u, max %u, mean %.1f\n", low, high,
                  sum / double(pixels.size()));
    EXPECT_TRUE(has(frame0)) << frame0 << output;
    for (int n = 1; n < 5; ++n) {
        EXPECT_TRUE(has("frame " + std::to_string(n) + ": 64x8, min ")) << n << output;
    }
    EXPECT_TRUE(has("frame 0 in 24-bit color: mean red ")) << output;
    EXPECT_TRUE(has("stop: ok\n")) << output;
    EXPECT_TRUE(has("5 frames received in ")) << output;
    // A camera that does not answer "bit_depth" has all 16 bits converted.
    EXPECT_TRUE(has("conversion of 64x8 16-bit Bayer pixels to 24-bit RGB: ")) << output;
    EXPECT_TRUE(has("frame 0 as PPM image: " + folder.path + "/qv_example_frame0.ppm\n")) << output;
    EXPECT_FALSE(has("no camera found")) << output;
    EXPECT_FALSE(camera.streaming());
}

// A color camera like the one scripts/run emulates when no camera is
// attached, smaller: the example reports the rate, converts frame 0 from its
// 12 bits and writes it as a PPM image in which each bar shows its color.
TEST_F(Sdk_end_to_end_test, ExampleProgramConvertsAColorCameraFrameToAPpmImage) {
    Camera_options options;
    options.id = "KD-COLOR";
    options.width = 320;
    options.height = 240;
    options.packed = true;
    options.pattern = Image_pattern::bayer_color_bars;
    Emulated_camera& camera = bus->plug(options);
    camera.set_free_running(true, 20ms);
    std::string output;
    Scratch_folder folder;
    ASSERT_NO_FATAL_FAILURE(run_example(output, folder.path));
    if (IsSkipped()) {
        return;
    }
    EXPECT_FALSE(camera.streaming());

    EXPECT_NE(output.find("opening KD-COLOR of " + std::string(kModule) + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("frame 4: 320x240, min 0, max 4095, mean "), std::string::npos) << output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(output, m,
                                  std::regex(R"((\d+) frames received in ([0-9.]+) s after arm: ([0-9.]+) frames/s, )"
                                             R"(([0-9.]+) MB/s\n)")))
        << output;
    EXPECT_EQ(std::stoi(m[1]), 5) << "every poll brought a frame";
    const double seconds = std::stod(m[2]), rate = std::stod(m[3]), megabytes = std::stod(m[4]);
    EXPECT_GT(seconds, 0);
    EXPECT_GT(rate, 0);
    EXPECT_NEAR(rate, 5 / seconds, 0.05 + 0.01 * rate);
    EXPECT_NEAR(megabytes, rate * 320 * 240 * 2 / 1e6, 0.05 + 0.01 * megabytes) << "16-bit frames as delivered";
    ASSERT_TRUE(std::regex_search(
        output, m, std::regex(R"(conversion of 320x240 12-bit Bayer pixels to 24-bit RGB: ([0-9.]+) ms\n)")))
        << "the camera's bit depth is used\n"
        << output;

    expect_color_bar_image(output, folder.path, 320, 240);
}

TEST_F(Sdk_end_to_end_test, ExampleProgramWithoutACamera) {
    std::string output;
    Scratch_folder folder;
    ASSERT_NO_FATAL_FAILURE(run_example(output, folder.path));
    if (IsSkipped()) {
        return;
    }
    EXPECT_NE(output.find("devices: " + std::string(kModule) + ":.\n"), std::string::npos) << output;
    EXPECT_NE(output.find("no camera found\n"), std::string::npos) << output;
}

// scripts/run's emulated run: the example run by qv_run_with_emulated_camera,
// which makes its own test bed with the full-size camera, against the
// libraries of the library folder. Its exit status is the program's.
TEST(Emulated_run_test, RunsTheExampleAgainstAFullSizeColorCamera) {
#ifndef QV_RUN_WITH_EMULATED_CAMERA
    GTEST_SKIP() << "the example program also runs the processing half, which this build does not build";
#else
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    std::unique_ptr<Module_folder> folder = installed_device_libraries();
    Scratch_folder scratch;
    std::string output;
    ASSERT_NO_FATAL_FAILURE(run_in(scratch.path, QV_RUN_WITH_EMULATED_CAMERA " " QV_EXAMPLE_PROGRAM, output));
    auto has = [&](const std::string& line) { return output.find(line) != std::string::npos; };
    EXPECT_TRUE(has("emulated camera KD-EMULATED: 1920x1080 Bayer color sensor")) << output;
    EXPECT_TRUE(has("devices: " + std::string(kModule) + ":KD-EMULATED,.\n")) << output;
    // Half of each color's sites lie under bars of that color. On a slow
    // machine a poll may time out, so the first frame need not be frame 0.
    EXPECT_TRUE(std::regex_search(output, std::regex("\nframe [0-4]: 1920x1080, min 0, max 4095, mean 2047.5\n")))
        << output;
    EXPECT_TRUE(has("conversion of 1920x1080 12-bit Bayer pixels to 24-bit RGB: ")) << output;
    expect_color_bar_image(output, scratch.path, 1920, 1080);

    int status = std::system(QV_RUN_WITH_EMULATED_CAMERA " sh -c 'exit 3' >/dev/null 2>&1");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "the program's exit status";
#endif
}

}  // namespace
