// The launcher against an installation made in this test's private mount
// namespace: a folder holding an SDK library over /usr/local/lib and a
// loader cache, made by ldconfig, that lists it.
#include "private_mount_namespace.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The libquorvane_ prefix matters: installed_sdk_library() matches its 12 characters, so the
// launcher takes this copy for an installed SDK library.
const char* const kProbeName = "libquorvane_installed_probe.so";
const std::string kProbeArguments =
    std::string(" ") + kProbeName + " " + kInstalledLibraryDirectory + "/" + kProbeName;

struct Result {
    int status = -1;  // exit status, or -1 when the program did not exit
    std::string output;
};

// Runs the command through the shell that popen starts, with stderr joined to stdout, and reads to
// the end before pclose collects the status. A command killed by a signal gives -1, as does a
// popen that fails.
Result run(const std::string& command) {
    Result result;
    FILE* child = popen((command + " 2>&1").c_str(), "r");
    if (child == nullptr) {
        return result;
    }
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, child) != nullptr) {
        result.output += chunk;
    }
    int status = pclose(child);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class Without_installed_libraries : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_MOUNT_NAMESPACE();
        // mkdtemp writes the final name into this array, so it must be writable, and it creates
        // the folder with mode 0700.
        char name[] = "/tmp/qv_installed_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
        fs::create_directory(root / "lib");
        // The bind mount shows this folder's own mode at /usr/local/lib. Set explicitly, it does
        // not depend on the umask, and the unprivileged launcher below can still list the folder.
        fs::permissions(root / "lib", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file(QV_PROBE_LIBRARY, root / "lib" / kProbeName);
        ASSERT_EQ(mount((root / "lib").c_str(), kInstalledLibraryDirectory, nullptr, MS_BIND, nullptr), 0);
        // Set only once the mount has succeeded, so TearDown, which also runs after a failed or
        // skipped SetUp, detaches nothing that this fixture did not mount.
        library_mounted = true;
        // The temporary stream closes at the end of this statement, so the line is on disk before
        // ldconfig reads it.
        std::ofstream(root / "ld.so.conf") << kInstalledLibraryDirectory << "\n";
        // -X: no links made in the system's library folders.
        Result made = run("/sbin/ldconfig -X -C " + (root / "ld.so.cache").string() + " -f " +
                          (root / "ld.so.conf").string());
        ASSERT_EQ(made.status, 0) << made.output;
        // Comes after the folder mount because ldconfig has to find the probe under /usr/local/lib
        // to list it there.
        ASSERT_EQ(mount((root / "ld.so.cache").c_str(), "/etc/ld.so.cache", nullptr, MS_BIND, nullptr), 0);
        cache_mounted = true;
    }

    void TearDown() override {
        if (cache_mounted) {
            umount2("/etc/ld.so.cache", MNT_DETACH);
        }
        if (library_mounted) {
            umount2(kInstalledLibraryDirectory, MNT_DETACH);
        }
        if (!root.empty()) {
            std::error_code ignored;
            // The error_code overload keeps a failed removal from throwing out of TearDown.
            fs::remove_all(root, ignored);
        }
    }

    fs::path root;
    bool library_mounted = false;
    bool cache_mounted = false;
};

TEST_F(Without_installed_libraries, HidesTheFolderFromFullNamesAndFromTheLoaderCache) {
    Result seen = run(QV_DLOPEN_PROBE + kProbeArguments);
    ASSERT_EQ(seen.output, "bare name: loaded, full name: loaded\n") << "the installation is not in place";

    // The launcher unshares again and mounts its tmpfs in a namespace of its own, then becomes the
    // probe through execv. Status and output are therefore the probe's.
    Result hidden = run(QV_WITHOUT_INSTALLED_LIBRARIES " " QV_DLOPEN_PROBE + kProbeArguments);
    EXPECT_EQ(hidden.status, 0);
    EXPECT_EQ(hidden.output, "bare name: missing, full name: missing\n");

    EXPECT_TRUE(fs::exists(fs::path(kInstalledLibraryDirectory) / kProbeName)) << "hidden from the program only";
    EXPECT_EQ(run(QV_DLOPEN_PROBE + kProbeArguments).output, seen.output);
}

// Without root there is no mount namespace: with an SDK library installed
// the test cannot run as meant, and says why instead.
TEST_F(Without_installed_libraries, SkipsWithTheReasonWhereItCannotHide) {
    // A copy the unprivileged user can reach wherever the build lives.
    const std::string launcher = (root / "qv_without_installed_libraries").string();
    fs::copy_file(QV_WITHOUT_INSTALLED_LIBRARIES, launcher);
    // mkdtemp left the folder to its owner alone; user 65534 needs to pass through it to execute
    // the copy.
    fs::permissions(root, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        // The user id goes last: once root is given up, changing the groups would fail. Codes 100
        // and 101 differ from the launcher's own 2, 77 and 127.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(100);
        }
        execl(launcher.c_str(), launcher.c_str(), QV_DLOPEN_PROBE, kProbeName, static_cast<char*>(nullptr));
        _exit(101);
    }
    // While the parent holds this write end, the read loop would not see the end of the output.
    close(out[1]);
    std::string output;
    char chunk[512];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) {
        output.append(chunk, std::size_t(n));
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "could not become an unprivileged user";
    ASSERT_NE(WEXITSTATUS(status), 101) << "could not run the launcher as an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 77) << output;
    EXPECT_EQ(output.rfind("skipped: ", 0), 0u) << output;
    EXPECT_NE(output.find(kProbeName), std::string::npos) << output;
    EXPECT_NE(output.find("not running as root"), std::string::npos) << output;
}

TEST(Without_installed_libraries_launcher, PassesTheProgramsExitStatus) {
    if (!private_mount_namespace().empty() && !installed_sdk_library().empty()) {
        GTEST_SKIP() << skip_reported_to_ctest("the SDK is installed in /usr/local/lib and cannot be hidden: " +
                                               private_mount_namespace());
    }
    EXPECT_EQ(run(QV_WITHOUT_INSTALLED_LIBRARIES " /bin/sh -c 'exit 5'").status, 5);
    EXPECT_EQ(run(QV_WITHOUT_INSTALLED_LIBRARIES " /nonexistent/program").status, 127);
}

}  // namespace
