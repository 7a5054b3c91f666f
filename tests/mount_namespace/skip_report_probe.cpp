// A test program with one test that needs a private mount namespace and one
// that does not, which fails when QV_PROBE_FAIL is set.
#include "private_mount_namespace.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(Probe, NeedsAPrivateMountNamespace) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    SUCCEED();
}

TEST(Probe, RunsAnywhere) { EXPECT_EQ(std::getenv("QV_PROBE_FAIL"), nullptr); }
