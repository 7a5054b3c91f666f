// The SDK main library when the kernel library cannot be loaded: nothing on
// the loader's search path provides it (and, where this process can make a
// private mount namespace, an empty folder hides /usr/local/lib as well).
#include "closed_sdk_cases.h"
#include "sdk_main_support.h"

#include <quorvane_unified_sdk_main.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

namespace {

class No_kernel : public ::testing::Test {
protected:
    void SetUp() override {
        if (private_mount_namespace().empty()) {
            folder = std::make_unique<Module_folder>();
            return;
        }
        // Without a namespace only an installed kernel could be found.
        for (const char* dir : {"/usr/local/lib", "/usr/lib", "/lib", "/usr/lib/x86_64-linux-gnu",
                                "/lib/x86_64-linux-gnu"}) {
            struct stat st;
            const std::string path = std::string(dir) + "/libquorvane_unified_sdk_kernel.so";
            if (stat(path.c_str(), &st) == 0) {
                GTEST_SKIP() << skip_reported_to_ctest(path + " is installed and cannot be hidden: " +
                                                       private_mount_namespace());
            }
        }
    }
    void TearDown() override { qv_close_sdk(); }

    std::unique_ptr<Module_folder> folder;
};

TEST_F(No_kernel, EveryExportAnswersBeforeAnyOpen) { expect_closed_sdk_answers(); }

TEST_F(No_kernel, OpenFailsWithThreeAndLeavesTheSdkClosed) {
    jvk_test_clear();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(qv_open_sdk(), 3);
        EXPECT_EQ(qv_close_sdk(), 0);
        expect_closed_sdk_answers();
    }
    // With no kernel there is no logger either: nothing reached the log.
    EXPECT_TRUE(jvk_test_records().empty());
    EXPECT_TRUE(jvk_test_events().empty());
}

}  // namespace
