// Runs a test program with the libraries installed in /usr/local/lib out of
// the loader's reach, for tests that need a library or plug-in to be
// missing:
//
//   qv_without_installed_libraries <program> [arguments...]
//
// Where the folder cannot be hidden (no root, no mount namespace) the
// program still runs when no library of this SDK is installed there;
// otherwise this exits with 77, which ctest reports as a skip, and says why.
#include "private_mount_namespace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qv_without_installed_libraries <program> [arguments...]\n");
        return 2;
    }
    const std::string why = hide_installed_libraries();
    if (!why.empty()) {
        const std::string installed = installed_sdk_library();
        if (!installed.empty()) {
            std::printf("skipped: the test needs libraries to be missing, /usr/local/lib holds %s (the SDK is "
                        "installed) and cannot be hidden: %s\n",
                        installed.c_str(), why.c_str());
            return 77;
        }
    }
    execv(argv[1], argv + 1);
    std::fprintf(stderr, "qv_without_installed_libraries: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
