// The SDK's example program. For now it opens the module kernel through a
// kernel client, prints the kernel's version and the folder in which modules
// are looked for, and closes it again.
#include <kernel_obj.h>

#include <cstdio>

int main() {
    kernel_obj kernel("QV_EXAMPLE", "");
    if (kernel.kernel_module.failed) {
        std::fprintf(stderr, "qv_example: libquorvane_unified_sdk_kernel.so could not be opened\n");
        return 1;
    }
    kernel.log_information(__FILE_NAME__, __LINE__, __func__, "example started");

    typedef const char* (*version_function)();
    auto version = reinterpret_cast<version_function>(kernel.kernel_module.map_module_function("qv_module_get_version"));
    std::printf("kernel version: %s\n", version ? version() : "(unknown)");

    char directory[1024];
    if (kernel.get_shared_library_path(nullptr, directory, sizeof directory)) {
        std::printf("module directory: %s\n", directory);
    } else {
        std::printf("module directory: (unknown)\n");
    }
    return 0;
}
