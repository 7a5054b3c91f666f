#include "private_mount_namespace.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string make_namespace() {
    if (geteuid() != 0) {
        return "not running as root";
    }
    struct stat st;
    if (stat(kInstalledLibraryDirectory, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "/usr/local/lib is no directory to mount over";
    }
    if (unshare(CLONE_NEWNS) != 0) {
        return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
    }
    // Mounts made from here on stay in this process (and its children).
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making / private failed: ") + std::strerror(errno);
    }
    return "";
}

}  // namespace

const std::string& private_mount_namespace() {
    static const std::string why = make_namespace();
    return why;
}

std::string hide_installed_libraries() {
    if (!private_mount_namespace().empty()) {
        return private_mount_namespace();
    }
    // A tmpfs of its own rather than a bind of a temporary folder: nothing
    // is left to remove when the process ends without cleaning up.
    if (mount("qv_hidden", kInstalledLibraryDirectory, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "size=4k,mode=0755") != 0) {
        return std::string("mounting an empty folder over /usr/local/lib failed: ") + std::strerror(errno);
    }
    return "";
}

std::string installed_sdk_library() {
    std::string found;
    DIR* dir = opendir(kInstalledLibraryDirectory);
    if (dir == nullptr) {
        return found;
    }
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "libquorvane_", 12) == 0) {
            found = entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}
