// The base of the end-to-end tests: what an installation puts into
// /usr/local/lib (the SDK main library, the kernel, the camera device module
// and the USB driver module, copied from the build) in the folder mounted
// there, and the emulated USB bus.
#pragma once

#include "emulated_camera.h"
#include "sdk_main_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// What an installation holds in the library folder, mounted over it.
inline std::unique_ptr<Module_folder> installed_device_libraries() {
    auto folder = std::make_unique<Module_folder>();
    for (const char* name : {"libquorvane_unified_sdk_main.so", "libquorvane_unified_sdk_kernel.so",
                             "libquorvane_jvk_kd_camera_device.so", "libquorvane_jvk_usb_driver_libusb.so"}) {
        folder->add_copy(std::string(QV_BUILT_LIB_DIR) + "/" + name, name);
    }
    return folder;
}

class Installed_sdk_test : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_MOUNT_NAMESPACE();
        jvk_test_clear();
        folder = installed_device_libraries();
        // Before the SDK opens: libusb reads the test bed when it starts.
        bus = std::make_unique<qv_emulated::Emulated_usb_bus>();
    }

    void TearDown() override {
        bus.reset();  // after libusb_exit, which closing the SDK ran
        folder.reset();
    }

    std::unique_ptr<Module_folder> folder;
    std::unique_ptr<qv_emulated::Emulated_usb_bus> bus;
};
