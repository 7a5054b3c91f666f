// The count of tests skipped for want of root or a mount namespace, and the
// line that tells ctest about them (see skip_reported_to_ctest).
#include "private_mount_namespace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

namespace {

struct Skips {
    std::mutex lock;
    int count = 0;
    std::string first_reason;
};

Skips& skips() {
    static Skips* all = new Skips;  // read at the very end of the program
    return *all;
}

class Report : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest& unit_test) override {
        Skips& s = skips();
        std::lock_guard<std::mutex> guard(s.lock);
        // A failure is never hidden behind a skip.
        if (s.count == 0 || !unit_test.Passed()) {
            return;
        }
        std::printf("[  SKIPPED ] %d of %d tests %s %s\n", s.count, unit_test.total_test_count(),
                    QV_CTEST_SKIP_TEXT, s.first_reason.c_str());
        std::fflush(stdout);
    }
};

// In every program that can skip this way, from its start.
[[maybe_unused]] const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Report);
    return true;
}();

}  // namespace

std::string skip_reported_to_ctest(const std::string& reason) {
    Skips& s = skips();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.count++ == 0) {
        s.first_reason = reason;
    }
    return reason;
}
