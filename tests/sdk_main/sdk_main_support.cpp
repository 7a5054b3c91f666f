/*
 * Mounts a temporary folder over the installed library directory, fills it with fixture libraries,
 * and gives tests access to what the loaded fixtures and the log recorded. A Module_folder must
 * exist before files are added, and its destructor takes the mount away before deleting the
 * folder. Expected lists are built from the directory's own reading order, since the file system
 * decides it. Fixture state is reached through the dynamic loader, so a test and the SDK share one
 * loaded copy of each library.
 */
#include "sdk_main_support.h"

#include <dlfcn.h>
#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

const char* const kDeviceA = "libqv_test_device_a.so";
const char* const kDeviceB = "libqv_test_device_b.so";
const char* const kDeviceC = "libqv_test_device_c.so";
const char* const kDeviceInitFails = "libqv_test_device_init_fails.so";
const char* const kDevicePartial = "libqv_test_device_partial.so";
const char* const kDriver = "libqv_test_driver.so";
const char* const kProtocol = "libqv_test_protocol.so";
const char* const kPlain = "libqv_test_plain.so";
const char* const kNoNameDevice = "libqv_test_device_no_name.so";
const char* const kNullNameDevice = "libqv_test_device_null_name.so";

Module_folder::Module_folder() {
    if (!private_mount_namespace().empty()) {
        throw std::runtime_error("Module_folder without a private mount namespace");
    }
    // A writable array, because mkdtemp replaces the six X characters in place.
    char path[] = "/tmp/qv_sdk_main_modules_XXXXXX";
    if (mkdtemp(path) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = path;
    // The destructor does not run for an object whose constructor throws, so the failure branch
    // removes the temporary folder itself.
    if (mount(m_path.c_str(), kInstalledLibraryDirectory, nullptr, MS_BIND, nullptr) != 0) {
        fs::remove_all(m_path);
        throw std::runtime_error(std::string("bind mount failed: ") + std::strerror(errno));
    }
}

Module_folder::~Module_folder() {
    // A lazy detach works even while libraries loaded from the folder are still mapped, where a
    // plain unmount would report the mount as busy. It comes first so that the directory is
    // uncovered before the files go.
    umount2(kInstalledLibraryDirectory, MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

void Module_folder::add_fixture(const std::string& file_name) {
    fs::copy_file(fs::path(SDK_MAIN_FIXTURE_DIR) / file_name, fs::path(m_path) / file_name);
}

void Module_folder::add_copy(const std::string& source, const std::string& name) {
    fs::copy_file(source, fs::path(m_path) / name);
}

void Module_folder::add_file(const std::string& name, const std::string& contents) {
    std::ofstream(fs::path(m_path) / name) << contents;
}

void Module_folder::add_directory(const std::string& name) { fs::create_directory(fs::path(m_path) / name); }

void Module_folder::add_symlink(const std::string& name, const std::string& target) {
    fs::create_symlink(target, fs::path(m_path) / name);
}

// Returns every entry unsorted, "." and ".." included; in_read_order filters them out. An
// unreadable directory gives an empty list.
std::vector<std::string> Module_folder::read_order() {
    std::vector<std::string> names;
    DIR* dir = opendir(kInstalledLibraryDirectory);
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

// Covers just the device fixtures that have a name and throws for others, so a wrong expectation
// stops the test instead of comparing against an empty name.
std::string module_name_of(const std::string& file_name) {
    if (file_name == kDeviceA) return "TEST_DEVICE_A";
    if (file_name == kDeviceB) return "TEST_DEVICE_B";
    if (file_name == kDeviceC) return "TEST_DEVICE_C";
    if (file_name == kDeviceInitFails) return "TEST_DEVICE_INIT_FAILS";
    if (file_name == kDevicePartial) return "TEST_DEVICE_PARTIAL";
    throw std::invalid_argument("no device fixture: " + file_name);
}

bool is_loaded(const char* file_name) {
    // RTLD_NOLOAD yields a handle only if the library is already loaded, but that handle adds a
    // reference, which dlclose gives back so the check leaves the count unchanged.
    void* handle = dlopen(file_name, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

fixture_device_state& fixture_state_of(const char* file_name) {
    // Deliberately never closed: the SDK never unloads a device module either.
    void* handle = dlopen(file_name, RTLD_LAZY);
    if (handle == nullptr) {
        throw std::runtime_error(std::string("cannot load fixture: ") + dlerror());
    }
    auto state = reinterpret_cast<fixture_state_fn>(dlsym(handle, "qv_test_fixture_state"));
    if (state == nullptr) {
        throw std::runtime_error(std::string("no fixture state in ") + file_name);
    }
    return *state();
}

std::vector<std::string> in_read_order(const std::vector<std::string>& file_names) {
    std::vector<std::string> ordered;
    // Walks the directory rather than the argument, so names missing from the folder drop out.
    for (const std::string& name : Module_folder::read_order()) {
        if (std::find(file_names.begin(), file_names.end(), name) != file_names.end()) {
            ordered.push_back(name);
        }
    }
    return ordered;
}

std::vector<jvk_test_record> records_with_text(const std::string& text) {
    std::vector<jvk_test_record> found;
    for (const jvk_test_record& record : jvk_test_records()) {
        if (record.text == text) {
            found.push_back(record);
        }
    }
    return found;
}

// Keeps the low 32 bits only: 0x7f12345678 becomes "12345678" and null becomes "0". At most eight
// digits and a NUL are written, well within the 16 bytes.
std::string hex(const void* p) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)));
    return text;
}
