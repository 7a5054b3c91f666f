// The camera SDK loader, through the module kernel. Each suite runs in its
// own process with its own library path (CMakeLists.txt):
//   KernelAndCameraSdk        the kernel and the full camera SDK stand-in
//   KernelMissing             no kernel library
//   CameraSdkMissing          the kernel without any camera SDK library
//   CameraSdkWithoutLast      the stand-in lacking the last entry point
//   RecordingKernel           a fake kernel that reports its calls, no camera SDK
//   KernelWithoutEntry        a fake kernel whose table lacks get_module_function
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera_sdk_functions.h"
#include "m2c_test_support.h"

namespace {

using namespace m2c_test;
using Strings = std::vector<std::string>;

const char* const KERNEL_LIBRARY = "libquorvane_unified_sdk_kernel.so";
const char* const CAMERA_SDK_LIBRARY = "libquorvane_jvk_camera_sdk.so";

const char* const NAMES[] = {
#define QV_NAME(name) #name,
    QV_CAMERA_SDK_FUNCTIONS(QV_NAME)
#undef QV_NAME
};
static_assert(sizeof(NAMES) / sizeof(NAMES[0]) == QV_CAMERA_SDK_FUNCTION_COUNT, "");

int initialize() { return function<int (*)()>("qv_camera_sdk_dll_initialize")(); }
int terminate() { return function<int (*)()>("qv_camera_sdk_dll_terminate")(); }

void expect_all_null() {
    for (const char* name : NAMES) {
        EXPECT_EQ(pointer_value(name), nullptr) << name;
    }
}

class CameraSdkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(library(), nullptr);
        ASSERT_NE(symbol("qv_camera_sdk_dll_initialize"), nullptr);
        events().clear();
    }
    void TearDown() override { terminate(); }
};

using KernelAndCameraSdk = CameraSdkTest;

TEST_F(KernelAndCameraSdk, BindsAllNamesInOrderAndReleasesEverythingAtTerminate) {
    EXPECT_EQ(NAMES[QV_CAMERA_SDK_FUNCTION_COUNT - 1], std::string("qv_camera_disarm"));
    expect_all_null();
    ASSERT_EQ(initialize(), 0);
    void* sdk = dlopen(CAMERA_SDK_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(sdk, nullptr);
    for (int i = 0; i < QV_CAMERA_SDK_FUNCTION_COUNT; ++i) {
        void* bound = pointer_value(NAMES[i]);
        ASSERT_EQ(bound, dlsym(sdk, NAMES[i])) << NAMES[i];
        // The stand-in's functions return their position in the list.
        EXPECT_EQ(reinterpret_cast<int (*)()>(bound)(), i) << NAMES[i];
    }
    dlclose(sdk);
    EXPECT_TRUE(library_loaded(KERNEL_LIBRARY));

    EXPECT_EQ(terminate(), 0);
    expect_all_null();
    EXPECT_FALSE(library_loaded(CAMERA_SDK_LIBRARY));
    EXPECT_FALSE(library_loaded(KERNEL_LIBRARY));
    EXPECT_EQ(terminate(), 0);

    // Binds again after terminate.
    ASSERT_EQ(initialize(), 0);
    EXPECT_NE(pointer_value("qv_camera_open_sdk"), nullptr);
}

TEST_F(KernelAndCameraSdk, TerminateWithoutInitializeIsHarmless) {
    EXPECT_EQ(terminate(), 0);
    expect_all_null();
    EXPECT_FALSE(library_loaded(KERNEL_LIBRARY));
}

using KernelMissing = CameraSdkTest;

TEST_F(KernelMissing, FailsWithEveryPointerNull) {
    EXPECT_EQ(initialize(), 1);
    expect_all_null();
    EXPECT_EQ(terminate(), 0);
}

using CameraSdkMissing = CameraSdkTest;

TEST_F(CameraSdkMissing, FailsAndClosesTheKernelAgain) {
    EXPECT_EQ(initialize(), 1);
    expect_all_null();
    EXPECT_FALSE(library_loaded(KERNEL_LIBRARY));
    EXPECT_EQ(terminate(), 0);
}

using CameraSdkWithoutLast = CameraSdkTest;

TEST_F(CameraSdkWithoutLast, FailsAtTheLastNameAndUnloadsTheCameraSdk) {
    EXPECT_EQ(initialize(), 1);
    expect_all_null();
    EXPECT_EQ(pointer_value("qv_camera_get_image_poll_timeout"), nullptr);
    EXPECT_EQ(pointer_value("qv_camera_set_image_poll_timeout"), nullptr);
    EXPECT_FALSE(library_loaded(CAMERA_SDK_LIBRARY));
    EXPECT_FALSE(library_loaded(KERNEL_LIBRARY));
}

using RecordingKernel = CameraSdkTest;

// The failure path undoes the kernel's initialize before it closes the
// kernel, and a terminate after it calls nothing.
TEST_F(RecordingKernel, FailurePathUninitializesTheKernelBeforeClosingIt) {
    EXPECT_EQ(initialize(), 1);
    EXPECT_EQ(events(), (Strings{"kernel:initialize", "kernel:load_module", "kernel:uninitialize", "kernel:unloaded"}));
    EXPECT_FALSE(library_loaded(KERNEL_LIBRARY));
    expect_all_null();
    events().clear();
    EXPECT_EQ(terminate(), 0);
    EXPECT_TRUE(events().empty());
}

using KernelWithoutEntry = CameraSdkTest;

TEST_F(KernelWithoutEntry, MissingTableEntryFailsWithoutCallingThroughIt) {
    EXPECT_EQ(initialize(), 1);
    EXPECT_EQ(events(), (Strings{"kernel:initialize", "kernel:uninitialize", "kernel:unloaded"}));
    expect_all_null();
    EXPECT_FALSE(library_loaded(KERNEL_LIBRARY));
}

}  // namespace
