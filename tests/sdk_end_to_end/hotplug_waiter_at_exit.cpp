// Child program of the teardown test: an application whose second thread
// waits for hotplug events when main returns. The SDK's exit handler must
// release that thread and end the process.
#include "thread_wait.h"

#include <quorvane_unified_sdk_main.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

std::atomic<long> waiter_id{0};

void wait_for_events() {
    waiter_id = thread_wait::this_thread_id();
    char text[64] = "";
    qv_device_module_get_data("QUORVANE_JVK_KD_CAMERA_DEVICE", "connect_disconnect", text, sizeof text);
}

}  // namespace

int main() {
    if (qv_open_sdk() != 0) {
        std::puts("qv_open_sdk failed");
        return 3;
    }
    std::thread(wait_for_events).detach();
    while (waiter_id == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_wait::until_asleep(waiter_id);
    std::puts("returning from main");
    std::fflush(stdout);
    return 0;
}
