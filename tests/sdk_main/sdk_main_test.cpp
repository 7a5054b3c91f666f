// The SDK main library against the real kernel, with fixture modules in a
// fixture folder that stands in for /usr/local/lib.
#include "closed_sdk_cases.h"
#include "sdk_main_support.h"

#include <quorvane_unified_sdk_main.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Source file names expected in the log records, telling which part of the SDK wrote a line.
const char* const kBindings = "quorvane_unified_sdk_main_c_bindings.cpp";
const char* const kManager = "Device_manager.cpp";

// Puts the separator in front of each part but the first, so one name has no comma and an empty
// list gives an empty string.
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        text += (i ? separator : "") + parts[i];
    }
    return text;
}

// Uses EXPECT rather than ASSERT because a fatal assertion can only return from a function without
// a result. A failure is noted and the buffer is still returned.
std::string module_ids() {
    char buffer[1024];
    EXPECT_EQ(qv_get_device_module_ids(buffer, sizeof buffer), 0);
    return buffer;
}

// The 65536 bytes leave ample room for the longest list read through this helper, about 5000
// characters, so the caller's buffer is not what limits the result.
std::string device_ids() {
    std::vector<char> buffer(1 << 16);
    EXPECT_EQ(qv_get_device_ids(buffer.data(), static_cast<int>(buffer.size())), 0);
    return buffer.data();
}

// Number of logs currently open under the SDK's own module id. The tests expect 1 while the SDK is
// open, also after a second open, and 0 once it is closed.
int open_logs_of_sdk() { return jvk_test_open_logs("QUORVANE_UNIFIED_SDK_MAIN", ""); }

// Base for the tests that manage their own folder and open the SDK themselves. The fixtures stay
// loaded for the whole process, so answers and calls are reset for each test, while init_runs and
// uninit_runs keep counting and have to be compared with a value taken earlier.
class Sdk_main : public ::testing::Test {
protected:
    void SetUp() override {
        jvk_test_clear();
        // Reading the state also loads these three libraries. Device C is left out on purpose of
        // the close test, which needs it to be loaded by the SDK alone.
        for (const char* fixture : {kDeviceA, kDeviceB, kDevicePartial}) {
            fixture_state_of(fixture).reset_answers_and_calls();
        }
    }
    void TearDown() override {
        // Closes the SDK before its folder is unmounted. This also runs after tests that closed it
        // already, which is fine because closing a closed SDK answers 0.
        qv_close_sdk();
        folder.reset();
    }

    // Mounts a folder with these fixture libraries over /usr/local/lib.
    void make_folder(const std::vector<const char*>& fixtures) {
        // The new folder is built before the old one is destroyed, and the old destructor would
        // then detach the topmost mount, which is the new one. A test that needs a second folder
        // therefore resets this member first.
        folder = std::make_unique<Module_folder>();
        for (const char* fixture : fixtures) {
            folder->add_fixture(fixture);
        }
    }

    // The device module names of these fixtures in the folder's read order.
    static std::vector<std::string> names_in_read_order(const std::vector<std::string>& fixtures) {
        // Needs the folder to be mounted, since the order comes from reading it. Fixtures without
        // a known module name make module_name_of throw.
        std::vector<std::string> names;
        for (const std::string& file : in_read_order(fixtures)) {
            names.push_back(module_name_of(file));
        }
        return names;
    }

    // Null until make_folder is called. While it is set, the temporary folder covers the installed
    // library directory.
    std::unique_ptr<Module_folder> folder;
};

TEST_F(Sdk_main, AnswersWhileClosedBeforeAndAfterAnOpen) {
    // Runs before the namespace requirement, so the closed answers are checked even where no
    // folder can be mounted. The same check is repeated after the close, to show that an open
    // leaves nothing behind.
    expect_closed_sdk_answers();
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    make_folder({kDeviceA});
    ASSERT_EQ(qv_open_sdk(), 0);
    EXPECT_STREQ(qv_module_get_version(), "0.0.0.0");
    ASSERT_EQ(qv_close_sdk(), 0);
    expect_closed_sdk_answers();
}

// Puts each kind of entry into one folder: good modules, one that fails to initialize, one with
// missing functions, modules of other types, libraries without a usable name, and entries that are
// no library. Only A, B and the partial module may end up in the list.
TEST_F(Sdk_main, DiscoveryKeepsOnlyUsableDeviceModulesInFolderOrder) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    make_folder({kDeviceA, kDeviceB, kDeviceInitFails, kDevicePartial, kDriver, kProtocol, kPlain, kNoNameDevice,
                 kNullNameDevice});
    folder->add_file("libqv_test_not_a_library.so", "not an ELF file\n");  // fails to load
    folder->add_file("README", "no library\n");
    folder->add_directory("plugins.so");
    // Loads the failing fixture ahead of the open so that its counters can be read. They survive
    // from earlier tests, hence the saved values and the comparisons with plus one.
    fixture_device_state& failing = fixture_state_of(kDeviceInitFails);
    const int failing_inits = failing.init_runs;
    const int failing_uninits = failing.uninit_runs;

    ASSERT_EQ(qv_open_sdk(), 0);

    // The partial module belongs here: missing functions do not disqualify a module whose
    // initialization succeeds.
    const std::vector<std::string> usable = names_in_read_order({kDeviceA, kDeviceB, kDevicePartial});
    EXPECT_EQ(module_ids(), join(usable, ","));

    // Libraries of another type are unloaded again; device modules, the
    // failed one included, and the plain library stay loaded.
    EXPECT_FALSE(is_loaded(kDriver));
    EXPECT_FALSE(is_loaded(kProtocol));
    EXPECT_FALSE(is_loaded(kNoNameDevice));
    EXPECT_FALSE(is_loaded(kNullNameDevice));
    EXPECT_TRUE(is_loaded(kPlain));

    // The failed module was initialized once and its count balanced again.
    EXPECT_EQ(failing.init_runs, failing_inits + 1);
    EXPECT_EQ(failing.uninit_runs, failing_uninits + 1);
    auto errors = records_with_text(
        "Failed to initialize module TEST_DEVICE_INIT_FAILS (one thing to check is that the hotplug monitor is "
        "included and the correct 32- or 64-bit architecture on windows)");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].priority, 2);
    EXPECT_EQ(errors[0].file, kManager);
    EXPECT_EQ(errors[0].function, "Process_module");
    EXPECT_EQ(errors[0].module_id, "QUORVANE_UNIFIED_SDK_MAIN");

    // One trace per "DEVICE" module with a name, failed or not.
    int traces = 0;
    for (const jvk_test_record& record : jvk_test_records()) {
        // rfind with position 0 matches only at the start of the text, so this is a prefix test.
        if (record.text.rfind("module file name = ", 0) == 0) {
            ++traces;
            EXPECT_EQ(record.priority, 7);
            EXPECT_EQ(record.function, "Process_module");
        }
    }
    // The four are A, B, the partial module and the one that fails to initialize. The driver and
    // protocol libraries have another type, and the two nameless devices are dropped before the
    // trace.
    EXPECT_EQ(traces, 4);
    // The handle's value cannot be known beforehand, so the comparison stops right in front of it.
    const std::string prefix = std::string("module file name = ") + kDeviceA + ", module_name = TEST_DEVICE_A, handle = ";
    bool found_a = false;
    for (const jvk_test_record& record : jvk_test_records()) {
        found_a = found_a || record.text.rfind(prefix, 0) == 0;
    }
    EXPECT_TRUE(found_a);

    auto opened = records_with_text("Successfully opened the SDK!");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].priority, 5);
    EXPECT_EQ(opened[0].file, kBindings);
    EXPECT_EQ(opened[0].function, "qv_open_sdk");
}

TEST_F(Sdk_main, OneDeviceModuleAmongModulesOfOtherTypes) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    make_folder({kDeviceA, kDriver, kProtocol});
    // The kernel library itself lies in the scanned folder here, as it would in an installation.
    // It has to be tried and dropped like any other library that is no device module.
    folder->add_copy(SDK_MAIN_KERNEL_FILE, "libquorvane_unified_sdk_kernel.so");
    ASSERT_EQ(qv_open_sdk(), 0);
    EXPECT_EQ(module_ids(), "TEST_DEVICE_A");  // no comma behind the last name
    // Each library was loaded through the kernel by its bare name; all but
    // the device module were unloaded again.
    for (const char* file : {kDeviceA, kDriver, kProtocol, "libquorvane_unified_sdk_kernel.so"}) {
        EXPECT_EQ(records_with_text(std::string("Loading module: ") + file).size(), 1u) << file;
    }
    // The three are the driver, the protocol module and the kernel copy; device A is not among
    // them.
    EXPECT_EQ(records_with_text("Unloading module!").size(), 3u);
    EXPECT_FALSE(is_loaded(kDriver));
    EXPECT_FALSE(is_loaded(kProtocol));
}

TEST_F(Sdk_main, EmptyFolderGivesEmptyListsAndStillOpens) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    make_folder({});
    ASSERT_EQ(qv_open_sdk(), 0);
    // The fill with 'x' shows which bytes were written. With length 1 the empty list still fits,
    // as its NUL alone, and the second byte stays 'x'. With length 0 not even the NUL has room, so
    // the answer is 8 and nothing is written.
    char buffer[4];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(qv_get_device_ids(buffer, 1), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(qv_get_device_ids(buffer, 0), 8);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(module_ids(), "");
}

// A buffer of `length` bytes followed by guard bytes that must stay untouched.
struct Guarded_buffer {
    // Inside the initializers, length means the parameter, so bytes gets its size even though the
    // member length is set after it. Length 0 gives eight guard bytes, which keeps bytes[0]
    // readable.
    explicit Guarded_buffer(int length) : bytes(static_cast<size_t>(length) + kGuard, kFill), length(length) {}
    char* data() { return bytes.data(); }
    // Checks from the first byte past the length that was announced to the callee, so a write even
    // one byte too far is seen.
    bool guard_intact() const {
        for (size_t i = static_cast<size_t>(length); i < bytes.size(); ++i) {
            if (bytes[i] != kFill) return false;
        }
        return true;
    }
    static constexpr size_t kGuard = 8;
    static constexpr char kFill = '#';
    std::vector<char> bytes;
    int length;
};

// One buffer size to try, given relative to the expected text or as a fixed number. A negative
// absolute selects the relative form.
struct Buffer_case {
    const char* what;
    int extra;        // length = text length + extra (clamped at 0); ignored when absolute >= 0
    int absolute;     // a fixed length
    bool null_buffer;
};

// For a text of 27 characters these give lengths of 32, 28, 27, 1 and 0, and 28 for the null
// buffer. An exact fit is one more than the text because of the NUL.
const Buffer_case kBufferCases[] = {
    {"room to spare", 5, -1, false},
    {"exact fit", 1, -1, false},
    {"one short", 0, -1, false},
    {"length 1", 0, 1, false},
    {"length 0", 0, 0, false},
    {"null buffer", 1, -1, true},
};

// Checks one list export against the text it must hold, with its "too
// small" code.
void check_buffer_table(int (*list)(char*, int), const std::string& text, int too_small) {
    const int n = static_cast<int>(text.size());
    for (const Buffer_case& c : kBufferCases) {
        SCOPED_TRACE(c.what);
        const int length = c.absolute >= 0 ? c.absolute : n + c.extra;
        Guarded_buffer buffer(length);
        // A null buffer has its own code, expected even though the stated length would be enough.
        if (c.null_buffer) {
            EXPECT_EQ(list(nullptr, length), 16);
            continue;
        }
        const int result = list(buffer.data(), length);
        EXPECT_TRUE(buffer.guard_intact());
        // Tested apart from the other short buffers, because here there is no byte for a
        // terminator and the first byte must keep its fill.
        if (length == 0) {
            EXPECT_EQ(result, too_small);
            EXPECT_EQ(buffer.bytes[0], Guarded_buffer::kFill);
        } else if (length > n) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(std::string(buffer.data()), text);
            // The whole rest of the buffer must be zero, not just the byte behind the text. With
            // 27 characters in 32 bytes that means bytes 27 to 31.
            for (int i = n; i < length; ++i) {
                EXPECT_EQ(buffer.bytes[static_cast<size_t>(i)], '\0') << "byte " << i;
            }
        } else {
            EXPECT_EQ(result, too_small);
            // A short buffer receives as much as fits and is still terminated. A length of 27 for
            // 27 characters holds the first 26, and length 1 holds an empty string.
            EXPECT_EQ(std::string(buffer.data()), text.substr(0, static_cast<size_t>(length - 1)));
        }
    }
}

TEST_F(Sdk_main, ModuleListJoinsNamesInFolderOrderIntoTheBuffer) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    make_folder({kDeviceA, kDeviceB});
    ASSERT_EQ(qv_open_sdk(), 0);
    const std::string expected = join(names_in_read_order({kDeviceA, kDeviceB}), ",");
    // Both names have 13 characters, so the comma is at index 13 whichever comes first.
    ASSERT_EQ(expected.find(','), 13u);  // "TEST_DEVICE_A,TEST_DEVICE_B" or the other way round
    check_buffer_table(qv_get_device_module_ids, expected, 15);
}

// What modules A and B answer when asked for their devices. A non-zero result means that the ids
// beside it must not appear in the list.
struct Device_list_case {
    const char* what;
    const char* a_ids;
    int a_result;
    const char* b_ids;
    int b_result;
};

TEST_F(Sdk_main, DeviceListHoldsEachModulesPartInFolderOrder) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    make_folder({kDeviceA, kDeviceB, kDevicePartial});
    ASSERT_EQ(qv_open_sdk(), 0);
    const Device_list_case cases[] = {
        {"two and none", "id1,id2,", 0, "", 0},
        {"one each", "a,", 0, "b,", 0},
        {"B fails", "id1,", 0, "ignored,", 7},
        {"both fail", "x,", 1, "y,", 6},
    };
    // Taken once, since the folder does not change between the cases.
    const std::vector<std::string> order = in_read_order({kDeviceA, kDeviceB, kDevicePartial});
    for (const Device_list_case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture_device_state& a = fixture_state_of(kDeviceA);
        fixture_device_state& b = fixture_state_of(kDeviceB);
        // Written without the lock, which is fine while no other thread calls into the fixtures.
        a.device_ids = c.a_ids;
        a.get_device_ids_result = c.a_result;
        b.device_ids = c.b_ids;
        b.get_device_ids_result = c.b_result;
        std::string expected;
        for (const std::string& file : order) {
            // Each module contributes its name and a colon, and a successful one adds its ids and
            // a dot. If the folder reads A, B, partial, the case "B fails" gives
            // "TEST_DEVICE_A:id1,.TEST_DEVICE_B:TEST_DEVICE_PARTIAL:.", where the missing dot
            // after B marks the failure.
            expected += module_name_of(file) + ":";
            if (file == kDeviceA && c.a_result == 0) expected += std::string(c.a_ids) + ".";
            if (file == kDeviceB && c.b_result == 0) expected += std::string(c.b_ids) + ".";
            if (file == kDevicePartial) expected += ".";  // no get_device_ids: its stub writes nothing
        }
        EXPECT_EQ(device_ids(), expected);
        check_buffer_table(qv_get_device_ids, expected, 8);
    }
    // Every module was asked with the 256-byte buffer, not the caller's.
    for (const fixture_call& call : fixture_state_of(kDeviceA).recorded()) {
        EXPECT_EQ(call.size, 256);
    }
}

// Checks how the SDK finds out that a module's answer may have been cut. The fixture cuts
// silently, so the only hint is a buffer filled to its last byte, and the SDK then asks again with
// twice the size.
TEST_F(Sdk_main, LongDeviceListIsAskedForAgainNotCut) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    make_folder({kDeviceA});
    ASSERT_EQ(qv_open_sdk(), 0);
    fixture_device_state& a = fixture_state_of(kDeviceA);
    // A list length, final comma included, and the buffer sizes the module should be asked with,
    // in order. For 5000 characters the 4096-byte buffer is still filled, and 8192 is the first
    // that leaves room.
    struct Case {
        size_t length;
        std::vector<long> sizes_asked;
    };
    const Case cases[] = {
        {254, {256}},
        {255, {256, 512}},  // fills the buffer to its last byte: could have been cut
        {256, {256, 512}},
        {300, {256, 512}},
        {5000, {256, 512, 1024, 2048, 4096, 8192}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string ids;
        // Appends names until the text is long enough, then cuts it to one less than the wanted
        // length and ends it with a comma. The result has exactly c.length characters and still
        // looks like a device list.
        for (size_t i = 0; ids.size() < c.length; ++i) {
            ids += "camera" + std::to_string(i) + ",";
        }
        ids.resize(c.length - 1);
        ids += ",";
        // Drops the calls of the previous case, so that sizes holds this case's requests alone.
        a.reset_answers_and_calls();
        a.device_ids = ids;
        EXPECT_EQ(device_ids(), "TEST_DEVICE_A:" + ids + ".");
        std::vector<long> sizes;
        for (const fixture_call& call : a.recorded()) {
            sizes.push_back(call.size);
        }
        EXPECT_EQ(sizes, c.sizes_asked);
    }
    // A list that fits no buffer the library is willing to make is reported,
    // not cut.
    a.reset_answers_and_calls();
    // 1048576 characters, with a caller's buffer of twice that. The buffer has room for the list,
    // so the 8 must come from the limit on the SDK's own buffer, and the caller gets an empty
    // string.
    a.device_ids.assign(1 << 20, 'z');
    std::vector<char> buffer(1 << 21, 'x');
    EXPECT_EQ(qv_get_device_ids(buffer.data(), static_cast<int>(buffer.size())), 8);
    EXPECT_EQ(buffer[0], '\0');
}

// Starts each test with the SDK open on A, B and the partial module, and with an empty log, so
// that record counts cover the test's own calls alone.
class Sdk_main_open : public Sdk_main {
protected:
    void SetUp() override {
        Sdk_main::SetUp();
        // Nothing can be mounted without the namespace, so the SDK stays closed. Each test body
        // states the requirement again before it uses anything.
        if (!private_mount_namespace().empty()) {
            return;
        }
        make_folder({kDeviceA, kDeviceB, kDevicePartial});
        ASSERT_EQ(qv_open_sdk(), 0);
        jvk_test_clear();
    }

    // Opens id1 on module A, whose create hands out `device`.
    void* open_a(void* device) {
        // The SDK passes this pointer back to the module in later calls. The fixture just records
        // it, so the address of any object will do as a device.
        fixture_state_of(kDeviceA).created_device = device;
        char module[] = "TEST_DEVICE_A";
        char id[] = "id1";
        void* handle = nullptr;
        EXPECT_EQ(qv_open_device(module, id, &handle), 0);
        EXPECT_NE(handle, nullptr);
        return handle;
    }

    // Only its address is used, as a device pointer that can be recognised in the recorded calls.
    int device_marker = 0;
};

TEST_F(Sdk_main_open, OpenHandsTheModulesCreateItsArgumentsAndLogsTheHandle) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    fixture_device_state& a = fixture_state_of(kDeviceA);
    a.created_device = &device_marker;
    char module[] = "TEST_DEVICE_A";
    char id[] = "id1";
    void* handle = nullptr;
    ASSERT_EQ(qv_open_device(module, id, &handle), 0);
    ASSERT_NE(handle, nullptr);
    auto calls = a.recorded();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "create");
    // Compares addresses, not text: create must receive the caller's own id pointer rather than a
    // copy.
    EXPECT_EQ(calls[0].text, id);
    // Only checked for not being null, because the handle given to the caller is a different thing
    // from the device that create stores.
    EXPECT_NE(calls[0].out, nullptr);
    EXPECT_TRUE(fixture_state_of(kDeviceB).recorded().empty());
    auto logged = records_with_text("Successfully opened device " + hex(handle) + "!");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].priority, 5);
    EXPECT_EQ(logged[0].file, kBindings);
    EXPECT_EQ(logged[0].function, "qv_open_device");
    auto entered = records_with_text("in Device_module_manager::open_device!");
    ASSERT_EQ(entered.size(), 1u);
    EXPECT_EQ(entered[0].priority, 7);
    EXPECT_EQ(entered[0].file, kManager);
    EXPECT_EQ(entered[0].function, "open_device");
    size_t module_traces = 0;
    for (const jvk_test_record& record : jvk_test_records()) {
        // Adds 1 for each record that both starts with the text and comes from open_device, since
        // a bool counts as 0 or 1.
        module_traces += record.text.rfind("returned module = ", 0) == 0 && record.function == "open_device";
    }
    EXPECT_EQ(module_traces, 1u);
    EXPECT_EQ(qv_close_device(handle), 0);
}

// Sends one get and one set with differing pointers, sizes and answers, so that swapped or altered
// arguments would show in the record.
TEST_F(Sdk_main_open, RequestsReachTheOwningModuleUnchanged) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    void* handle = open_a(&device_marker);
    fixture_device_state& a = fixture_state_of(kDeviceA);
    // Removes the recorded create, which makes the get calls[0]. The handle keeps its device
    // although created_device is cleared here.
    a.reset_answers_and_calls();
    a.get_data_result = 42;
    a.set_data_result = 43;
    const char command[] = "exposure 10";
    unsigned char data[7];
    char response[9];
    EXPECT_EQ(qv_get_data(handle, command, sizeof command, data, sizeof data, response, sizeof response, 0), 42);
    // Offset pointers, a length shorter than the text and null data of size 0 show that the SDK
    // neither measures nor replaces what it is given.
    EXPECT_EQ(qv_set_data(handle, command + 1, 3, nullptr, 0, response + 1, 5), 43);
    auto calls = a.recorded();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "get_data");
    EXPECT_EQ(calls[0].device, &device_marker);
    EXPECT_EQ(calls[0].text, command);
    EXPECT_EQ(calls[0].command_size, sizeof command);
    EXPECT_EQ(calls[0].data, data);
    EXPECT_EQ(calls[0].data_size, sizeof data);
    EXPECT_EQ(calls[0].response, response);
    EXPECT_EQ(calls[0].response_size, sizeof response);
    EXPECT_EQ(calls[1].function, "set_data");
    EXPECT_EQ(calls[1].device, &device_marker);
    EXPECT_EQ(calls[1].text, command + 1);
    EXPECT_EQ(calls[1].command_size, 3u);
    EXPECT_EQ(calls[1].data, nullptr);
    EXPECT_EQ(calls[1].data_size, 0u);
    EXPECT_EQ(calls[1].response, response + 1);
    EXPECT_EQ(calls[1].response_size, 5u);
    EXPECT_TRUE(fixture_state_of(kDeviceB).recorded().empty());
    EXPECT_EQ(qv_close_device(handle), 0);
}

TEST_F(Sdk_main_open, ModuleDataReachesTheNamedModuleUnchanged) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    fixture_device_state& b = fixture_state_of(kDeviceB);
    b.get_module_data_result = 15;
    b.set_module_data_result = 21;
    char value[32];
    EXPECT_EQ(qv_device_module_get_data("TEST_DEVICE_B", "connect_disconnect", value, sizeof value), 15);
    // A named array has an address the test can compare. The literal in the call above has none to
    // hand, so its text is compared instead.
    const char parameter[] = "connect_disconnect_release";
    // A negative size is passed on as it stands; judging it is left to the module.
    EXPECT_EQ(qv_device_module_set_data("TEST_DEVICE_B", parameter, value + 2, -4), 21);
    auto calls = b.recorded();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "get_module_data");
    EXPECT_EQ(calls[0].text_copy, "connect_disconnect");
    EXPECT_EQ(calls[0].out, value);
    EXPECT_EQ(calls[0].size, 32);
    EXPECT_EQ(calls[1].function, "set_module_data");
    EXPECT_EQ(calls[1].text, parameter);
    EXPECT_EQ(calls[1].out, value + 2);
    EXPECT_EQ(calls[1].size, -4);
    EXPECT_TRUE(fixture_state_of(kDeviceA).recorded().empty());
}

TEST_F(Sdk_main_open, NonBlockingGetIsRefusedWithoutReachingTheModule) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    void* handle = open_a(&device_marker);
    fixture_device_state& a = fixture_state_of(kDeviceA);
    a.reset_answers_and_calls();
    jvk_test_clear();
    char response[4];
    // Any value other than 0 asks for a non-blocking call, so the negative one and 2 must be
    // refused like 1.
    for (int flag : {1, -1, 2}) {
        SCOPED_TRACE(flag);
        EXPECT_EQ(qv_get_data(handle, "x", 2, nullptr, 0, response, sizeof response, flag), 6);
    }
    // The refusal has to come from the SDK itself, before the module sees the request.
    EXPECT_TRUE(a.recorded().empty());
    auto logged = records_with_text("Currently, non-blocking calls are not supported.");
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].priority, 2);
    EXPECT_EQ(logged[0].file, kBindings);
    EXPECT_EQ(logged[0].function, "qv_get_data");
    EXPECT_EQ(qv_close_device(handle), 0);
}

// Separates three situations: no handle at all, a handle whose device is null, and a module name
// that matches nothing. Get and set report them with different codes, 6 and 7.
TEST_F(Sdk_main_open, HandlesWithoutADeviceAndUnknownModulesGiveTheirCodes) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    char response[4];
    // Null handle.
    EXPECT_EQ(qv_get_data(nullptr, "x", 2, nullptr, 0, response, sizeof response, 0), 6);
    EXPECT_EQ(qv_set_data(nullptr, "x", 2, nullptr, 0, response, sizeof response), 6);

    // A module without create: its stub answers 0 and leaves the device null.
    char partial[] = "TEST_DEVICE_PARTIAL";
    char id[] = "id1";
    void* handle = nullptr;
    ASSERT_EQ(qv_open_device(partial, id, &handle), 0);
    // The open counts as successful because the stub answered 0, so there is a handle to close
    // even though no device is behind it.
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(qv_get_data(handle, "x", 2, nullptr, 0, response, sizeof response, 0), 6);
    EXPECT_EQ(qv_set_data(handle, "x", 2, nullptr, 0, response, sizeof response), 7);
    fixture_device_state& p = fixture_state_of(kDevicePartial);
    // This module does have get_data and set_data, so the empty record shows that the SDK refused
    // both requests itself.
    EXPECT_TRUE(p.recorded().empty());
    EXPECT_EQ(qv_close_device(handle), 0);
    auto calls = p.recorded();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "destroy");
    // Destroy is still called for such a handle, with the null device.
    EXPECT_EQ(calls[0].device, nullptr);

    // Module names that no module has, null included.
    char unknown[] = "NO_SUCH_MODULE";
    // The beginning of real module names, which would be accepted if names were not compared in
    // full.
    char prefix[] = "TEST_DEVICE";
    char* names[] = {unknown, prefix, nullptr};
    int sentinel = 0;
    for (char* name : names) {
        SCOPED_TRACE(name ? name : "(null)");
        // Starts as a valid address to show that a failed open overwrites the caller's variable
        // with null.
        void* h = &sentinel;
        EXPECT_EQ(qv_open_device(name, id, &h), 9);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(qv_device_module_get_data(name, "version", response, sizeof response), 6);
        EXPECT_EQ(qv_device_module_set_data(name, "x", nullptr, 0), 7);
    }
    // No handle pointer: nothing is opened anywhere.
    char a_name[] = "TEST_DEVICE_A";
    // Gives the same 9 as an unknown module. The empty records below prove that create was not
    // called, so no device is left without a handle.
    EXPECT_EQ(qv_open_device(a_name, id, nullptr), 9);
    for (const char* fixture : {kDeviceA, kDeviceB}) {
        EXPECT_TRUE(fixture_state_of(fixture).recorded().empty()) << fixture;
    }
}

TEST_F(Sdk_main_open, FailedCreateGivesNineAndNoHandle) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    fixture_device_state& a = fixture_state_of(kDeviceA);
    // The module's own code is not passed on: 9, 5 and -1 all have to come out as 9.
    for (int code : {9, 5, -1}) {
        SCOPED_TRACE(code);
        a.create_result = code;
        char module[] = "TEST_DEVICE_A";
        char id[] = "gone";
        int sentinel = 0;
        void* handle = &sentinel;
        EXPECT_EQ(qv_open_device(module, id, &handle), 9);
        EXPECT_EQ(handle, nullptr);
    }
    // A null handle would be logged as "0", so this text would betray a success message for a
    // failed open.
    EXPECT_TRUE(records_with_text("Successfully opened device 0!").empty());
}

TEST_F(Sdk_main_open, CloseHandsDestroyTheDeviceAndIgnoresItsAnswer) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    fixture_device_state& a = fixture_state_of(kDeviceA);
    void* first = open_a(&device_marker);
    void* second = open_a(&device_marker);
    // Both opens got the same device from create, so the handles must be objects of the SDK's own
    // and cannot be the device pointer.
    EXPECT_NE(first, second);  // one handle per open, each to be closed
    a.reset_answers_and_calls();
    jvk_test_clear();
    // Only the first destroy fails. Both closes must answer 0, and both must log success.
    a.destroy_result = 5;
    EXPECT_EQ(qv_close_device(first), 0);
    a.destroy_result = 0;
    EXPECT_EQ(qv_close_device(second), 0);
    auto calls = a.recorded();
    ASSERT_EQ(calls.size(), 2u);
    for (const fixture_call& call : calls) {
        EXPECT_EQ(call.function, "destroy");
        EXPECT_EQ(call.device, &device_marker);
    }
    for (void* handle : {first, second}) {
        auto trace = records_with_text("Closing device for handle " + hex(handle));
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_EQ(trace[0].priority, 7);
        EXPECT_EQ(trace[0].function, "qv_close_device");
        auto info = records_with_text("Successfully closed device " + hex(handle) + "!");
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].priority, 5);
    }

    jvk_test_clear();
    // Null is the one handle here that closing rejects. The module is not called for it, so the
    // record below still holds two calls.
    EXPECT_EQ(qv_close_device(nullptr), 10);
    auto error = records_with_text("Failed to close device 0!");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0].priority, 2);
    EXPECT_EQ(error[0].file, kBindings);
    EXPECT_TRUE(records_with_text("Successfully closed device 0!").empty());
    EXPECT_EQ(a.recorded().size(), 2u);
}

// A closed handle, closed again or used, and an address that was never a
// handle: each is refused with 5 and an error line, and no module hears of
// it; a null handle keeps its own codes.
TEST_F(Sdk_main_open, HandlesThatAreNotOpenAreRefusedBeforeAnyModule) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    fixture_device_state& a = fixture_state_of(kDeviceA);
    void* closed = open_a(&device_marker);
    void* other = open_a(&device_marker);
    ASSERT_EQ(qv_close_device(closed), 0);
    int never_a_handle = 0;
    a.reset_answers_and_calls();
    a.get_data_result = 42;
    a.set_data_result = 43;
    char response[8];
    for (void* handle : {closed, static_cast<void*>(&never_a_handle), static_cast<void*>(&device_marker)}) {
        SCOPED_TRACE(hex(handle));
        jvk_test_clear();
        EXPECT_EQ(qv_close_device(handle), 5);
        EXPECT_EQ(qv_get_data(handle, "x", 2, nullptr, 0, response, sizeof response, 0), 5);
        EXPECT_EQ(qv_set_data(handle, "x", 2, nullptr, 0, response, sizeof response), 5);
        auto refused = records_with_text("Device handle " + hex(handle) + " is not open!");
        ASSERT_EQ(refused.size(), 3u);
        std::vector<std::string> functions;
        for (const auto& record : refused) {
            EXPECT_EQ(record.priority, 2);
            EXPECT_EQ(record.file, kManager);
            functions.push_back(record.function);
        }
        EXPECT_EQ(functions, (std::vector<std::string>{"close_device", "get_data", "set_data"}));
        EXPECT_EQ(records_with_text("Failed to close device " + hex(handle) + "!").size(), 1u);
        EXPECT_TRUE(records_with_text("Successfully closed device " + hex(handle) + "!").empty());
    }
    EXPECT_TRUE(a.recorded().empty()) << "a handle that is not open reaches no module";

    // The other handle of the same device is untouched by all of it.
    EXPECT_EQ(qv_get_data(other, "x", 2, nullptr, 0, response, sizeof response, 0), 42);
    EXPECT_EQ(qv_get_data(nullptr, "x", 2, nullptr, 0, response, sizeof response, 0), 6);
    EXPECT_EQ(qv_set_data(nullptr, "x", 2, nullptr, 0, response, sizeof response), 6);
    EXPECT_EQ(qv_close_device(nullptr), 10);
    EXPECT_EQ(qv_close_device(other), 0);
    EXPECT_EQ(qv_close_device(other), 5);
    auto calls = a.recorded();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "get_data");
    EXPECT_EQ(calls[1].function, "destroy");
}

// Of two threads closing one handle, one closes it; the other is refused.
TEST_F(Sdk_main_open, OneOfTwoClosesOfAHandleReachesTheModule) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    fixture_device_state& a = fixture_state_of(kDeviceA);
    for (int round = 0; round < 50; ++round) {
        void* handle = open_a(&device_marker);
        a.reset_answers_and_calls();
        std::atomic<int> results[2] = {{-1}, {-1}};
        std::thread first([&] { results[0] = qv_close_device(handle); });
        std::thread second([&] { results[1] = qv_close_device(handle); });
        first.join();
        second.join();
        EXPECT_EQ(results[0] + results[1], 5) << "one 0 and one 5 in round " << round;
        EXPECT_EQ(results[0] * results[1], 0) << "round " << round;
        EXPECT_EQ(a.recorded().size(), 1u) << "one destroy in round " << round;
    }
}

// Shared between the hook and the test at file level, because the hook is a plain function pointer
// and cannot capture anything.
std::atomic<int> inside_create_or_destroy{0};
std::atomic<bool> overlapped{false};

// Runs inside create and destroy. fetch_add returns the count before the addition, so any value
// but 0 means another thread is in there as well. The 200 microseconds of sleep make such an
// overlap likely to be caught.
void hold_for_a_moment() {
    if (inside_create_or_destroy.fetch_add(1) != 0) {
        overlapped = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    inside_create_or_destroy.fetch_sub(1);
}

// Three threads open and close devices while two others send requests on a handle that stays open.
// Creates and destroys must not overlap, even across modules, and no request may fail or get lost.
TEST_F(Sdk_main_open, OpenAndCloseAreSerialisedWhileRequestsRunAlongside) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    fixture_device_state& a = fixture_state_of(kDeviceA);
    fixture_device_state& b = fixture_state_of(kDeviceB);
    void* handle = open_a(&device_marker);
    // Forgets the create of the handle opened above, so that the counts at the end cover the
    // threads alone. It also clears created_device, which is why that is set again.
    a.reset_answers_and_calls();
    a.created_device = &device_marker;
    b.created_device = &b;
    a.during_create_or_destroy = hold_for_a_moment;
    b.during_create_or_destroy = hold_for_a_moment;
    overlapped = false;

    constexpr int kOpeners = 3, kRounds = 20, kRequesters = 2, kRequests = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kOpeners; ++t) {
        // t is captured by value because the loop changes it while the threads run. Threads 0 and
        // 2 use B and thread 1 uses A, so there is competition both within one module and between
        // two.
        threads.emplace_back([t] {
            char module[32];
            std::snprintf(module, sizeof module, "%s", t % 2 ? "TEST_DEVICE_A" : "TEST_DEVICE_B");
            char id[] = "id";
            for (int i = 0; i < kRounds; ++i) {
                void* h = nullptr;
                EXPECT_EQ(qv_open_device(module, id, &h), 0);
                EXPECT_EQ(qv_close_device(h), 0);
            }
        });
    }
    // Counts successful answers from both requesters; it is atomic because they add to it at the
    // same time.
    std::atomic<int> answered{0};
    for (int t = 0; t < kRequesters; ++t) {
        threads.emplace_back([handle, &answered] {
            char response[8];
            for (int i = 0; i < kRequests; ++i) {
                answered += qv_get_data(handle, "x", 2, nullptr, 0, response, sizeof response, 0) == 0;
                answered += qv_set_data(handle, "y", 2, nullptr, 0, response, sizeof response) == 0;
            }
        });
    }
    // All threads have to finish before the flag, the counters and the records are judged.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlapped) << "two creates or destroys ran at once";
    // Two requests per round, two threads and 500 rounds make 2000.
    EXPECT_EQ(answered, 2 * kRequesters * kRequests);
    size_t requests = 0;
    size_t opens = 0;
    for (const fixture_call& call : a.recorded()) {
        requests += call.function == "get_data" || call.function == "set_data";
        opens += call.function == "create";
    }
    // Opens are spread over both modules: 20 from thread 1 on A and 40 from the others on B, 60 in
    // all.
    for (const fixture_call& call : b.recorded()) {
        opens += call.function == "create";
    }
    EXPECT_EQ(requests, static_cast<size_t>(2 * kRequesters * kRequests));
    EXPECT_EQ(opens, static_cast<size_t>(kOpeners * kRounds));
    // Takes the hooks out before the last close, which then runs without the delay.
    a.during_create_or_destroy = nullptr;
    b.during_create_or_destroy = nullptr;
    EXPECT_EQ(qv_close_device(handle), 0);
}

// How many times module A had been initialized and uninitialized when its
// destroy ran.
std::pair<int, int> runs_seen_by_destroy{-1, -1};
void note_runs_of_a() {
    fixture_device_state& a = fixture_state_of(kDeviceA);
    runs_seen_by_destroy = {a.init_runs, a.uninit_runs};
}

// A get_data of module A held inside the module until released.
struct Held_request {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool released = false;
} held_request;

void hold_get_data() {
    std::unique_lock<std::mutex> lock(held_request.mutex);
    held_request.inside = true;
    held_request.changed.notify_all();
    held_request.changed.wait(lock, [] { return held_request.released; });
}

// Waits, at most a generous while, until `done` holds; false if it never did.
template <typename Condition>
bool eventually(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

bool recorded_call(fixture_device_state& state, const std::string& function) {
    for (const fixture_call& call : state.recorded()) {
        if (call.function == function) {
            return true;
        }
    }
    return false;
}

TEST_F(Sdk_main_open, CloseReturnsOnlyAfterItsRequestsHaveLeftAndHoldsBackAnOpenMeanwhile) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    fixture_device_state& a = fixture_state_of(kDeviceA);
    void* handle = open_a(&device_marker);
    a.reset_answers_and_calls();
    held_request.inside = held_request.released = false;
    a.during_get_data = hold_get_data;

    std::atomic<int> order{0};
    std::atomic<int> request_left{0}, close_returned{0}, open_returned{0};
    std::thread requester([&] {
        char response[8];
        EXPECT_EQ(qv_get_data(handle, "x", 2, nullptr, 0, response, sizeof response, 0), 0);
        request_left = ++order;
    });
    {
        std::unique_lock<std::mutex> lock(held_request.mutex);
        ASSERT_TRUE(held_request.changed.wait_for(lock, std::chrono::seconds(30), [] { return held_request.inside; }))
            << "the request never reached the module";
    }
    std::thread closer([&] {
        EXPECT_EQ(qv_close_device(handle), 0);
        close_returned = ++order;
    });
    ASSERT_TRUE(eventually([&] { return recorded_call(a, "destroy"); })) << "the close never called destroy";
    void* again = nullptr;
    std::thread opener([&] {
        char module[] = "TEST_DEVICE_A";
        char id[] = "id1";
        EXPECT_EQ(qv_open_device(module, id, &again), 0);
        open_returned = ++order;
    });
    // Neither may go on while the request is inside the module; a pause
    // gives a wrong close or open the chance to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(close_returned, 0) << "the close returned while its request was inside the module";
    EXPECT_FALSE(recorded_call(a, "create")) << "the device was opened again while a request of its closed handle ran";
    {
        std::lock_guard<std::mutex> lock(held_request.mutex);
        held_request.released = true;
        held_request.changed.notify_all();
    }
    requester.join();
    closer.join();
    opener.join();
    EXPECT_LT(request_left, close_returned);
    EXPECT_NE(open_returned, 0);
    std::vector<std::string> functions;
    for (const fixture_call& call : a.recorded()) {
        functions.push_back(call.function);
    }
    EXPECT_EQ(functions, (std::vector<std::string>{"get_data", "destroy", "create"}));
    a.during_get_data = nullptr;
    EXPECT_EQ(qv_close_device(again), 0);
}

TEST_F(Sdk_main_open, NoRequestReachesTheModuleAfterItsCloseReturned) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    fixture_device_state& a = fixture_state_of(kDeviceA);
    a.reset_answers_and_calls();
    // A device of its own in every round, so that each request names the
    // round whose handle it found open.
    constexpr int kRounds = 3000;
    std::vector<int> devices(kRounds);
    std::atomic<void*> current{nullptr};
    std::atomic<bool> done{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> requesters;
    for (int t = 0; t < 3; ++t) {
        requesters.emplace_back([&] {
            char response[8];
            while (!done) {
                if (void* handle = current.load()) {
                    if (qv_get_data(handle, "x", 2, nullptr, 0, response, sizeof response, 0) == 0) {
                        ++answered;
                    }
                }
            }
        });
    }
    char module[] = "TEST_DEVICE_A";
    char id[] = "id1";
    for (int round = 0; round < kRounds; ++round) {
        a.created_device = &devices[round];
        void* handle = nullptr;
        ASSERT_EQ(qv_open_device(module, id, &handle), 0);
        const long before = answered;
        current = handle;
        ASSERT_TRUE(eventually([&] { return answered > before; })) << "no request answered in round " << round;
        ASSERT_EQ(qv_close_device(handle), 0);
        // The mark of the close's return, among the module's calls.
        fixture_call closed;
        closed.function = "close returned";
        closed.device = &devices[round];
        std::lock_guard<std::mutex> lock(a.lock);
        a.calls.push_back(closed);
    }
    done = true;
    for (std::thread& requester : requesters) {
        requester.join();
    }
    int late = 0;
    std::vector<bool> closed(kRounds, false);
    for (const fixture_call& call : a.recorded()) {
        int* device = static_cast<int*>(call.device);
        if (device < devices.data() || device >= devices.data() + kRounds) {
            continue;
        }
        size_t round = static_cast<size_t>(device - devices.data());
        if (call.function == "close returned") {
            closed[round] = true;
        } else if (call.function == "get_data" && closed[round]) {
            ++late;
        }
    }
    EXPECT_EQ(late, 0) << "requests reached the module after their handle's close returned";
}

TEST_F(Sdk_main, ReopenClosesTheDevicesOfTheEarlierSdkOnceTheNewOneIsUp) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    make_folder({kDeviceA, kDeviceB});
    fixture_device_state& a = fixture_state_of(kDeviceA);
    ASSERT_EQ(qv_open_sdk(), 0);
    const int inits = a.init_runs;
    const int uninits = a.uninit_runs;
    char module[] = "TEST_DEVICE_A";
    char id[] = "id1";
    int device = 0;
    a.created_device = &device;
    void* handle = nullptr;
    ASSERT_EQ(qv_open_device(module, id, &handle), 0);
    a.reset_answers_and_calls();
    a.during_create_or_destroy = note_runs_of_a;
    runs_seen_by_destroy = {-1, -1};
    ASSERT_EQ(qv_open_sdk(), 0);
    auto calls = a.recorded();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "destroy");
    EXPECT_EQ(calls[0].device, &device);
    // Closed while the module was initialized, and the new SDK keeps it so.
    EXPECT_EQ(runs_seen_by_destroy, std::make_pair(inits, uninits));
    EXPECT_EQ(a.uninit_runs, uninits);

    a.reset_answers_and_calls();
    char response[8];
    EXPECT_EQ(qv_get_data(handle, "x", 2, nullptr, 0, response, sizeof response, 0), 5);
    EXPECT_EQ(qv_set_data(handle, "x", 2, nullptr, 0, response, sizeof response), 5);
    EXPECT_EQ(qv_close_device(handle), 5);
    EXPECT_TRUE(a.recorded().empty());
    a.created_device = &device;
    void* again = nullptr;
    ASSERT_EQ(qv_open_device(module, id, &again), 0);
    EXPECT_NE(again, handle);
    EXPECT_EQ(qv_close_device(again), 0);
    calls = a.recorded();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].function, "destroy");
    EXPECT_EQ(calls[1].device, &device);
}

TEST_F(Sdk_main, CloseUninitializesModulesAndFreesTheLogger) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    make_folder({kDeviceA, kDeviceC, kDriver});
    fixture_device_state& a = fixture_state_of(kDeviceA);
    const int inits = a.init_runs;
    const int uninits = a.uninit_runs;
    ASSERT_EQ(qv_open_sdk(), 0);
    EXPECT_EQ(a.init_runs, inits + 1);
    EXPECT_EQ(open_logs_of_sdk(), 1);
    // A device left open is closed through its module's destroy, once and
    // before the module is uninitialized; its handle is no longer open, also
    // once the SDK is open again.
    char module[] = "TEST_DEVICE_A";
    char id[] = "id1";
    void* handle = nullptr;
    int device = 0;
    a.created_device = &device;
    ASSERT_EQ(qv_open_device(module, id, &handle), 0);
    a.reset_answers_and_calls();
    a.during_create_or_destroy = note_runs_of_a;
    runs_seen_by_destroy = {-1, -1};
    jvk_test_clear();
    EXPECT_EQ(qv_close_sdk(), 0);
    auto calls = a.recorded();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "destroy");
    EXPECT_EQ(calls[0].device, &device);
    EXPECT_EQ(runs_seen_by_destroy.second, uninits);
    a.during_create_or_destroy = nullptr;
    char response[8];
    EXPECT_EQ(qv_get_data(handle, "x", 2, nullptr, 0, response, sizeof response, 0), 5);
    EXPECT_EQ(a.uninit_runs, uninits + 1);
    // The handle that read a device module's type is never closed.
    EXPECT_TRUE(is_loaded(kDeviceC));
    EXPECT_FALSE(is_loaded(kDriver));
    EXPECT_EQ(open_logs_of_sdk(), 0);
    auto logged = records_with_text("About to close the SDK!");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].priority, 5);
    EXPECT_EQ(logged[0].function, "qv_close_sdk");
    jvk_test_clear();
    EXPECT_EQ(qv_close_sdk(), 0);
    EXPECT_TRUE(jvk_test_records().empty());

    // A new open of the same device gets a new handle; the old one stays
    // refused and reaches no module.
    ASSERT_EQ(qv_open_sdk(), 0);
    a.reset_answers_and_calls();
    a.created_device = &device;
    a.get_data_result = 42;
    void* again = nullptr;
    ASSERT_EQ(qv_open_device(module, id, &again), 0);
    EXPECT_NE(again, handle);
    a.reset_answers_and_calls();
    a.get_data_result = 42;
    EXPECT_EQ(qv_get_data(handle, "x", 2, nullptr, 0, response, sizeof response, 0), 5);
    EXPECT_EQ(qv_set_data(handle, "x", 2, nullptr, 0, response, sizeof response), 5);
    EXPECT_EQ(qv_close_device(handle), 5);
    EXPECT_TRUE(a.recorded().empty());
    EXPECT_EQ(qv_get_data(again, "x", 2, nullptr, 0, response, sizeof response, 0), 42);
    EXPECT_EQ(qv_close_device(again), 0);
    ASSERT_EQ(qv_close_sdk(), 0);
}

TEST_F(Sdk_main, ReopenKeepsModulesInitializedAndReplacesTheKernelClient) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    make_folder({kDeviceA, kDeviceB});
    fixture_device_state& a = fixture_state_of(kDeviceA);
    const int inits = a.init_runs;
    const int uninits = a.uninit_runs;
    ASSERT_EQ(qv_open_sdk(), 0);
    const std::string ids = module_ids();
    // Opens again without closing in between, over the same folder, so both managers use the same
    // modules for a while.
    ASSERT_EQ(qv_open_sdk(), 0);
    // The new manager initialized the modules before the old one let go.
    EXPECT_EQ(a.init_runs, inits + 1);
    EXPECT_EQ(a.uninit_runs, uninits);
    EXPECT_EQ(module_ids(), ids);
    // One log and not two: the earlier kernel client has given its logger back.
    EXPECT_EQ(open_logs_of_sdk(), 1);
    fixture_device_state& b = fixture_state_of(kDeviceB);
    b.created_device = &b;
    char module[] = "TEST_DEVICE_B";
    char id[] = "id";
    void* handle = nullptr;
    // A full open and close shows that the modules still work after the earlier manager is gone.
    ASSERT_EQ(qv_open_device(module, id, &handle), 0);
    EXPECT_EQ(qv_close_device(handle), 0);
    ASSERT_EQ(qv_close_sdk(), 0);
    EXPECT_EQ(a.uninit_runs, uninits + 1);
    EXPECT_EQ(open_logs_of_sdk(), 0);
}

TEST_F(Sdk_main, ReopenDestroysTheEarlierManagerBeforeTheKernelClientItUses) {
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    make_folder({kDeviceA});
    ASSERT_EQ(qv_open_sdk(), 0);
    // The second open finds only B, so the earlier manager's going takes A's
    // last initialization, and A frees its own logger.
    folder.reset();
    make_folder({kDeviceB});
    jvk_test_clear();
    ASSERT_EQ(qv_open_sdk(), 0);
    EXPECT_EQ(module_ids(), "TEST_DEVICE_B");
    // Collects who freed a logger, in the order of the events.
    std::vector<std::string> frees;
    for (const jvk_test_event& event : jvk_test_events()) {
        if (event.kind == jvk_test_event::FREE) {
            frees.push_back(event.module_id);
        }
    }
    // A's logger goes while the earlier manager is being destroyed, and the SDK's own follows. The
    // opposite order would mean that the kernel client went before the manager that still needed
    // it.
    EXPECT_EQ(frees, (std::vector<std::string>{"TEST_DEVICE_A", "QUORVANE_UNIFIED_SDK_MAIN"}));
    // The free above belonged to the earlier kernel client, so the log of the second open must
    // still be there.
    EXPECT_EQ(open_logs_of_sdk(), 1);
}

}  // namespace
