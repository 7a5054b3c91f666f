// Test support: a private mount namespace in which a folder of fixture
// libraries stands in for "/usr/local/lib", the library directory the SDK
// scans, plus access to the fixture modules and the recorded log.
#pragma once

#include "fixture_device.h"
#include "private_mount_namespace.h"

#include <jvk_logger_test.h>

#include <string>
#include <vector>

// A fresh folder mounted over /usr/local/lib for the object's life (only in
// the private namespace). Fixture libraries are copied in as regular files
// from the fixture build folder; the loader itself finds them there through
// LD_LIBRARY_PATH, by bare name, as it would find installed modules.
class Module_folder {
public:
    Module_folder();
    ~Module_folder();
    Module_folder(const Module_folder&) = delete;
    Module_folder& operator=(const Module_folder&) = delete;

    void add_fixture(const std::string& file_name);               // a copy of a fixture library
    void add_copy(const std::string& source, const std::string& name);
    void add_file(const std::string& name, const std::string& contents);
    void add_directory(const std::string& name);
    void add_symlink(const std::string& name, const std::string& target);

    // Entry names of the mounted folder in the order the file system returns them.
    static std::vector<std::string> read_order();

private:
    std::string m_path;
};

// Fixture library file names and their module names.
extern const char* const kDeviceA;        // "TEST_DEVICE_A"
extern const char* const kDeviceB;        // "TEST_DEVICE_B"
extern const char* const kDeviceC;        // "TEST_DEVICE_C", never loaded by a test itself
extern const char* const kDeviceInitFails;  // "TEST_DEVICE_INIT_FAILS"
extern const char* const kDevicePartial;  // "TEST_DEVICE_PARTIAL": no create, no get_device_ids
extern const char* const kDriver;         // type "DRIVER"
extern const char* const kProtocol;       // type "PROTOCOL"
extern const char* const kPlain;          // no module protocol at all
extern const char* const kNoNameDevice;   // "DEVICE" without qv_module_get_name
extern const char* const kNullNameDevice; // "DEVICE" whose name is null
std::string module_name_of(const std::string& file_name);

// Whether the loader holds the library now (without loading it).
bool is_loaded(const char* file_name);

// The state of a fixture device module, loading it (and keeping it loaded).
fixture_device_state& fixture_state_of(const char* file_name);

// The given file names in the order the mounted folder's reading returns them.
std::vector<std::string> in_read_order(const std::vector<std::string>& file_names);

// Log records with this exact text.
std::vector<jvk_test_record> records_with_text(const std::string& text);

// "%x" of a pointer, as the SDK logs handles.
std::string hex(const void* p);
