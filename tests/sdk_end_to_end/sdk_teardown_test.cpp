// Teardown of the SDK while an application thread still waits inside it for
// hotplug events: qv_close_sdk, and the exit handler of a process whose main
// returns, release the waiter and finish.
#include "../support/hang_guard.h"
#include "emulated_camera.h"
#include "installed_sdk_test.h"
#include "sdk_main_support.h"
#include "thread_wait.h"

#include <quorvane_unified_sdk_main.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace {

using namespace qv_emulated;
using namespace std::chrono_literals;
using test_support::Hang_guard;
using test_support::hang_limit;
using test_support::Watched_task;

// Each test parks a thread in a blocking qv_device_module_get_data call for "connect_disconnect"
// and then ends the session underneath it. The first does so in this process and opens a second
// session afterwards; the second forks a child that runs QV_WAITER_PROGRAM and judges it by exit
// status and captured output. The fixture plugs in one camera beforehand, so a device is already
// present when a session opens.
const char* const kModule = "QUORVANE_JVK_KD_CAMERA_DEVICE";

class Sdk_teardown_test : public Installed_sdk_test {
protected:
    void SetUp() override {
        Installed_sdk_test::SetUp();
        if (bus) {
            bus->plug(Camera_options{});
        }
    }
};

TEST_F(Sdk_teardown_test, CloseSdkReleasesAHotplugWaiter) {
    {
        Hang_guard guard("qv_open_sdk");
        ASSERT_EQ(qv_open_sdk(), 0);
    }
    char ids[256] = "";
    ASSERT_EQ(qv_get_device_ids(ids, sizeof ids), 0);
    ASSERT_EQ(std::string(ids), std::string(kModule) + ":KD-0001,.");

    std::atomic<long> tid{0};
    Watched_task waiter("the hotplug waiter", [&tid] {
        tid = thread_wait::this_thread_id();
        char text[64] = "untouched";
        int r = qv_device_module_get_data(kModule, "connect_disconnect", text, sizeof text);
        return std::make_pair(r, std::string(text));
    });
    ASSERT_TRUE(Emulated_camera::wait_until([&] { return tid != 0; }, hang_limit));
    const bool inside = thread_wait::until_asleep(tid, 10s);

    Watched_task closing("qv_close_sdk beside the waiter", [] { return qv_close_sdk(); });
    ASSERT_EQ(closing.wait_for(hang_limit), std::future_status::ready) << "qv_close_sdk hangs";
    ASSERT_EQ(waiter.wait_for(hang_limit), std::future_status::ready) << "the waiter hangs";
    EXPECT_EQ(closing.get(), 0);
    auto [result, text] = waiter.get();
    EXPECT_NE(result, 0);
    if (inside) {
        EXPECT_EQ(text, "") << "released by the teardown";
    }

    // A new session waits for and receives events again.
    {
        Hang_guard guard("qv_open_sdk of the new session");
        ASSERT_EQ(qv_open_sdk(), 0);
    }
    Watched_task next("the hotplug event of the new session", [] {
        char text[64] = "";
        int r = qv_device_module_get_data(kModule, "connect_disconnect", text, sizeof text);
        return std::make_pair(r, std::string(text));
    });
    std::this_thread::sleep_for(50ms);
    bus->plug([] {
        Camera_options o;
        o.address = 3;
        o.id = "KD-0002";
        return o;
    }());
    ASSERT_EQ(next.wait_for(hang_limit), std::future_status::ready) << "the event of the plugged camera";
    EXPECT_EQ(next.get(), std::make_pair(0, std::string("1,KD-0002")));
    Hang_guard guard("qv_close_sdk of the new session");
    EXPECT_EQ(qv_close_sdk(), 0);
}

// The child returns from main with its waiter still inside the SDK.
TEST_F(Sdk_teardown_test, ReturnFromMainReleasesAHotplugWaiter) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(QV_WAITER_PROGRAM, QV_WAITER_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    close(out[1]);
    Watched_task output("reading the child's output", [fd = out[0]] {
        std::string text;
        char chunk[256];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0) {
            text.append(chunk, std::size_t(n));
        }
        close(fd);
        return text;
    });
    int status = 0;
    bool ended = Emulated_camera::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, hang_limit);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    std::string text = output.get();
    ASSERT_TRUE(ended) << "the process hangs at exit: " << text;
    ASSERT_TRUE(WIFEXITED(status)) << status << " " << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find("returning from main"), std::string::npos) << text;
}

}  // namespace
