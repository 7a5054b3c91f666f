// The SDK's example program: opens the SDK, lists the device modules and the
// devices they find, and closes the SDK again.
#include <quorvane_unified_sdk_main.h>

#include <cstdio>
#include <vector>

int main() {
    std::printf("quorvane SDK example, SDK main library %s\n", qv_module_get_version());
    int result = qv_open_sdk();
    if (result != 0) {
        std::fprintf(stderr, "qv_example: qv_open_sdk failed with %d (is libquorvane_unified_sdk_kernel.so installed?)\n",
                     result);
        return 1;
    }

    char modules[1024];
    result = qv_get_device_module_ids(modules, sizeof modules);
    std::printf("device modules: %s%s\n", result == 0 ? modules : "", result == 0 ? "" : "(list too long)");

    // Per module "<name>:<id>,<id>,." one after another.
    std::vector<char> devices(1 << 16);
    result = qv_get_device_ids(devices.data(), static_cast<int>(devices.size()));
    std::printf("devices: %s%s\n", result == 0 ? devices.data() : "", result == 0 ? "" : "(list too long)");

    qv_close_sdk();
    return 0;
}
