// Opens the SDK, lists the device modules and the devices they find, and
// closes the SDK again.
#include <quorvane_unified_sdk_main.h>

#include <cstdio>
#include <vector>

int main() {
    std::puts("quorvane SDK example");
    int result = qv_open_sdk();
    if (result != 0) {
        std::printf("qv_open_sdk failed: %d\n", result);
        return 1;
    }

    char modules[1024];
    result = qv_get_device_module_ids(modules, sizeof modules);
    std::printf("device modules (%d): %s\n", result, modules);

    // Per module: "<name>:<id>,<id>,." one after another.
    std::vector<char> devices(4096);
    result = qv_get_device_ids(devices.data(), static_cast<int>(devices.size()));
    std::printf("devices (%d): %s\n", result, devices.data());

    qv_close_sdk();
    return 0;
}
