// A process that opens the SDK and ends without qv_close_sdk must end cleanly:
// the device modules are torn down while their own state still exists.
#include "../support/child_process.h"
#include "sdk_main_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

namespace {

using test_support::Outcome;

// Runs the helper program as a child process once per mode and judges its exit by the status and
// by the messages on its stderr. The test first fills a module folder with two fixture devices,
// then starts the child, then counts the messages and compares their positions, since their order
// in the text shows when the teardown happened.
Outcome run(const char* program, const char* mode) {
    const char* const arguments[] = {program, mode, nullptr};
    return test_support::run_child(program, arguments);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t found = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++found;
    }
    return found;
}

struct Mode {
    const char* program;
    const char* mode;
};

// GoogleTest finds this by argument type and prints the mode name instead of the raw bytes of the
// struct.
void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.mode; }

class Exit_without_close : public ::testing::TestWithParam<Mode> {};

TEST_P(Exit_without_close, EndsCleanlyAfterTearingTheModulesDown) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
#if defined(__SANITIZE_THREAD__)
    if (std::string(GetParam().mode) == "unloaded") {
        GTEST_SKIP() << "ThreadSanitizer's atexit interceptor keeps the handler of a library that was unloaded "
                        "and calls it at exit";
    }
#endif
    // Must be filled before the child starts and stay in scope until it ends, because the child's
    // SDK loads its modules from it.
    Module_folder folder;
    folder.add_fixture(kDeviceA);
    folder.add_fixture(kDeviceB);
    Outcome outcome = run(GetParam().program, GetParam().mode);
    SCOPED_TRACE(outcome.stderr_text);
    // A child killed by a signal, such as an abort in the fixture, stops here; WEXITSTATUS has
    // meaning only after a normal exit.
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "status " << outcome.status;
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
    EXPECT_EQ(count(outcome.stderr_text, "exiting without qv_close_sdk"), 1u);
    // Torn down once, after the helper's last step, and never called after its
    // static state was gone (the fixture aborts then).
    EXPECT_EQ(count(outcome.stderr_text, "uninitialized TEST_DEVICE_A"), 1u);
    EXPECT_EQ(count(outcome.stderr_text, "called after its static state was destroyed"), 0u);
    const size_t teardown = outcome.stderr_text.find("uninitialized TEST_DEVICE_A");
    // In this mode dlclose itself has to trigger the teardown, so its message comes before the
    // line the helper prints after unloading. In the other modes it comes during process exit,
    // after the helper's last line.
    if (std::string(GetParam().mode) == "unloaded") {
        EXPECT_LT(teardown, outcome.stderr_text.find("unloaded the SDK main library"));
    } else {
        EXPECT_GT(teardown, outcome.stderr_text.find("exiting without qv_close_sdk"));
    }
}

// Linked mode needs its own build of the helper, while the other two share one. The mode becomes
// the test name suffix, so each must be unique and contain only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Modes, Exit_without_close,
                         ::testing::Values(Mode{SDK_MAIN_EXIT_HELPER_LINKED, "linked"},
                                           Mode{SDK_MAIN_EXIT_HELPER, "loaded"},
                                           Mode{SDK_MAIN_EXIT_HELPER, "unloaded"}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.mode); });

}  // namespace
