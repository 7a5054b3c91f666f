// What a test program tells ctest when tests could not run for want of root:
// the skip line that the entries' SKIP_REGULAR_EXPRESSION matches, with the
// reason, and never when a test failed.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Result {
    int status = -1;  // exit status, or -1 when the program did not exit
    std::string output;
};

// A copy of the probe any user can run, wherever the build lives.
class Skip_report : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/qv_skip_report_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
        probe = (folder / "probe").string();
        fs::copy_file(QV_SKIP_REPORT_PROBE, probe);
        fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Runs the probe as an unprivileged user (as root: as nobody), or as this
    // user, with its plain test failing or not.
    Result run(bool unprivileged, bool failing) {
        int out[2];
        Result result;
        if (pipe(out) != 0) {
            return result;
        }
        pid_t child = fork();
        if (child == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            close(out[0]);
            if (failing) {
                setenv("QV_PROBE_FAIL", "1", 1);
            }
            if (unprivileged && geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
                _exit(100);
            }
            execl(probe.c_str(), probe.c_str(), static_cast<char*>(nullptr));
            _exit(101);
        }
        close(out[1]);
        char chunk[512];
        for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) {
            result.output.append(chunk, std::size_t(n));
        }
        close(out[0]);
        int status = 0;
        if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
            result.status = WEXITSTATUS(status);
        }
        return result;
    }

    fs::path folder;
    std::string probe;
};

const std::regex kCtestSkip(QV_CTEST_SKIP_TEXT);

TEST_F(Skip_report, TestsThatCouldNotRunMakeTheProgramASkipWithTheReason) {
    Result skipped = run(true, false);
    ASSERT_NE(skipped.status, 100) << "could not become an unprivileged user";
    EXPECT_EQ(skipped.status, 0) << skipped.output;
    EXPECT_TRUE(std::regex_search(skipped.output, kCtestSkip)) << skipped.output;
    EXPECT_NE(skipped.output.find(std::string("[  SKIPPED ] 1 of 2 tests ") + QV_CTEST_SKIP_TEXT +
                                  " needs a private mount namespace"),
              std::string::npos)
        << skipped.output;
    EXPECT_NE(skipped.output.find("not running as root"), std::string::npos) << skipped.output;
}

TEST_F(Skip_report, AFailureIsNeverReportedAsASkip) {
    Result failed = run(true, true);
    ASSERT_NE(failed.status, 100) << "could not become an unprivileged user";
    EXPECT_NE(failed.status, 0) << failed.output;
    EXPECT_NE(failed.output.find("[  FAILED  ] Probe.RunsAnywhere"), std::string::npos) << failed.output;
    EXPECT_FALSE(std::regex_search(failed.output, kCtestSkip)) << failed.output;
}

TEST_F(Skip_report, NoSkipLineWhenEveryTestRan) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the probe's namespace test";
    }
    Result ran = run(false, false);
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find("[  PASSED  ] 2 tests."), std::string::npos) << ran.output;
    EXPECT_FALSE(std::regex_search(ran.output, kCtestSkip)) << ran.output;
}

}  // namespace
