// A private mount namespace for tests that change what the loader finds in
// /usr/local/lib, the folder where the SDK is installed and the SDK scans
// for device modules: mounts made there are seen by this process and its
// children only, and go with them.
#pragma once

#include <string>

inline constexpr const char* kInstalledLibraryDirectory = "/usr/local/lib";

// Empty when this process runs in its own mount namespace (made on first
// use); otherwise why it cannot, for GTEST_SKIP.
const std::string& private_mount_namespace();

// ctest runs a whole test program as one entry, and a program whose tests
// skipped exits with 0 like one whose tests ran. A skip whose reason goes
// through this is counted; at the end of a program in which such tests
// skipped and none failed, one line says how many did not run and why, and
// the entries' SKIP_REGULAR_EXPRESSION (QV_CTEST_SKIP_TEXT) makes ctest
// report the program as skipped. Returns the reason, for GTEST_SKIP.
std::string skip_reported_to_ctest(const std::string& reason);

// Skips the test when no private mount namespace is available.
#define REQUIRE_PRIVATE_MOUNT_NAMESPACE()                                                              \
    do {                                                                                               \
        if (!private_mount_namespace().empty()) {                                                      \
            GTEST_SKIP() << skip_reported_to_ctest("needs a private mount namespace to stand a "       \
                                                   "fixture folder in for /usr/local/lib: " +          \
                                                   private_mount_namespace());                         \
        }                                                                                              \
    } while (0)

// In the private namespace, an empty read-only folder over /usr/local/lib,
// so that nothing installed there can be loaded: neither by a path nor by
// a bare name through the loader's cache (its entries for that folder no
// longer open, and the loader goes on to the next place). Empty when done;
// otherwise why not.
std::string hide_installed_libraries();

// The name of a file of this SDK (libquorvane_*) in /usr/local/lib, or "".
std::string installed_sdk_library();
