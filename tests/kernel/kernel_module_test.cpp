// The kernel as a module: identity, its ten table entries, loading and lookup,
// the library directory and the scan.
#include "kernel_test_support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>

using namespace kernel_test;

namespace {

// These tests drive the kernel library from outside, through its protocol functions and the table
// pointers bound from it, and judge a call by its result together with the records it leaves in
// the recording logger. The fixture opens a fresh client for a test and drops it afterwards. The
// recorder is shared by the client, the kernel and the test, so a test that counts records clears
// it just before the step it measures. For the scan, a temporary folder supplies the entries and a
// callback collects the reported names in a result passed as context.
class KernelModule : public ::testing::Test {
protected:
    // A failed ASSERT returns from here, so the table is bound only from a kernel that loaded.
    // Clearing comes last because the lookups in bind_all are themselves traced, and those records
    // would otherwise count in the test.
    void SetUp() override {
        kernel = std::make_unique<module_obj>(KERNEL_FILE);
        ASSERT_FALSE(kernel->failed) << "the kernel did not load or initialize";
        table.bind_all(*kernel);
        jvk_test_clear();
    }
    // Also runs after a test that already reset the client, where a second reset does nothing.
    void TearDown() override { kernel.reset(); }

    // Resolves the qv_ protocol functions, while table entries go through get_function. The cast
    // to F is unchecked, so F has to match the real signature. A missing name is recorded as a
    // failure but does not end the test.
    template <typename F>
    F protocol(const char* name) {
        void* address = kernel->map_module_function(name);
        EXPECT_NE(address, nullptr) << name;
        return reinterpret_cast<F>(address);
    }

    std::unique_ptr<module_obj> kernel;
    // Points into the kernel library, so the pointers hold only while a client keeps it loaded. A
    // test that resets the client must not call through them afterwards.
    Kernel_table table{};
};

// One expected row. The name serves for lookups only, since the kernel reports an empty name for
// its entries.
struct Entry {
    const char* name;
    const char* prototype;
    const char* description;
};

// The order is part of the expectation: row i is compared with prototype and description i, and
// slot i of the copied table must equal the lookup of this row's name. Texts are compared whole,
// so the space before an opening parenthesis counts too.
const Entry kernel_entries[] = {
    {"load_module", "void* load_module (const char* name);", "This function will load the specified module."},
    {"unload_module", "int unload_module (void* module);", "This function will unload the specified module."},
    {"get_module_function", "void* get_module_function (void* handle, const char* name);",
     "This function will get a pointer to the specified internal module function."},
    {"get_logger", "void* get_logger (const char* module_id, const char* group_id);",
     "This function will return a logger handle identified using the supplied arguments."},
    {"free_logger", "void* free_logger (const char* module_id, const char* group_id);",
     "This function will release the logger resources for the logger identified by the supplied arguments."},
    {"log_trace",
     "void log_trace (void* logger, const char* file_name, int line, const char* function_name, const char* msg);",
     "This function will log the supplied string to the logger at the TRACE logging level."},
    {"log_information",
     "void log_information (void* logger, const char* file_name, int line, const char* function_name, const char* "
     "msg);",
     "This function will log the supplied string to the logger at the INFORMATION logging level."},
    {"log_error",
     "void log_error (void* logger, const char* file_name, int line, const char* function_name, const char* msg);",
     "This function will log the supplied string to the logger at the ERROR logging level."},
    {"get_module_list", "void get_module_list (const char* directory, void* f, void* context);",
     "This function will execute the supplied function for every module that is found."},
    {"get_shared_library_path",
     "bool get_shared_library_path (void* library_handle, char* shared_library_path, int path_length);",
     "This function will return the full path to where the specified shared library resides on the file system."},
};

TEST_F(KernelModule, IdentityAndItsTenEntries) {
    EXPECT_STREQ(protocol<const char* (*)()>("qv_module_get_type")(), "CORE");
    EXPECT_STREQ(protocol<const char* (*)()>("qv_module_get_name")(), KERNEL_ID);
    EXPECT_STREQ(protocol<const char* (*)()>("qv_module_get_version")(), "BUILD_VERSION");
    EXPECT_STREQ(kernel->get_name(), KERNEL_ID);

    auto count = protocol<unsigned int (*)()>("qv_get_mod_functions");
    auto name = protocol<const char* (*)(unsigned int)>("qv_get_function_name");
    auto prototype = protocol<const char* (*)(unsigned int)>("qv_get_function_prototype");
    auto description = protocol<const char* (*)(unsigned int)>("qv_get_function_description");
    // Stops the test on another count, because the loop below indexes the kernel by these ten
    // positions.
    ASSERT_EQ(count(), 10u);
    for (unsigned int i = 0; i < 10; ++i) {
        EXPECT_STREQ(name(i), "") << "the kernel names no entry, index " << i;
        EXPECT_STREQ(prototype(i), kernel_entries[i].prototype) << i;
        EXPECT_STREQ(description(i), kernel_entries[i].description) << i;
    }
    // One past the last valid index, 9. The answer must be an empty string; a null pointer would
    // fail this comparison.
    EXPECT_STREQ(prototype(10), "");

    auto attributes = protocol<unsigned int (*)()>("qv_get_num_mod_attributes");
    auto attribute_name = protocol<const char* (*)(unsigned int)>("qv_get_mod_attribute_name");
    EXPECT_EQ(attributes(), 0u);
    EXPECT_STREQ(attribute_name(0), "");
    jvk_test_clear();
    // The %d has to come back literally in the trace. Had the name been used as a format, the
    // recorded text would differ and the count of exact matches would be 0.
    EXPECT_EQ(kernel->get_attribute_value("speed%d"), nullptr);
    EXPECT_EQ(kernel_records_with_text("Getting attribute value for speed%d").size(), 1u);
    // Called without arguments it reports 0 and registers nothing, which the unchanged count
    // confirms.
    EXPECT_EQ(protocol<int (*)()>("qv_set_function")(), 0);
    EXPECT_EQ(count(), 10u);
}

TEST_F(KernelModule, LookupIsExactAndTracedAndTableCopyFollowsTableOrder) {
    struct Case {
        const char* name;
        bool found;
    } cases[] = {{"get_module_list", true}, {"load_module", true},         {"Load_module", false},
                 {"LOAD_MODULE", false},    {"load_module ", false},       {"mem_alloc", false},
                 {"mem_free", false},       {"aligned_mem_alloc", false}, {"aligned_mem_free", false}};
    // A miss is traced just like a hit: "Load_module" returns null and still leaves one record
    // with the name as it was asked for. The trailing space in "load_module " must not be trimmed
    // either.
    for (const Case& c : cases) {
        jvk_test_clear();
        EXPECT_EQ(kernel->get_function(c.name) != nullptr, c.found) << c.name;
        const auto traces = kernel_records_with_text(std::string("Getting module function: ") + c.name);
        ASSERT_EQ(traces.size(), 1u) << c.name;
        EXPECT_EQ(traces[0].priority, 7);
        EXPECT_EQ(traces[0].file, "kernel.cpp");
        EXPECT_EQ(traces[0].function, "get_mod_func");
    }

    auto copy = protocol<int (*)(unsigned int, void**)>("qv_get_function_table");
    const std::string done = "Successively returned the function table!";
    struct Copy {
        unsigned int count;
        int result;
        size_t traces;
    } copies[] = {{0, 0, 1}, {10, 0, 1}, {11, 2, 0}};
    // The table holds ten entries. A count of 0 copies nothing yet succeeds with its trace, 10
    // copies the whole table, and 11 asks for more than there is, which gives 2 and no success
    // trace.
    for (const Copy& c : copies) {
        // Two slots more than the table has entries, so a write past the tenth would show up as a
        // non-null slot.
        std::vector<void*> slots(12, nullptr);
        jvk_test_clear();
        EXPECT_EQ(copy(c.count, slots.data()), c.result) << c.count;
        EXPECT_EQ(kernel_records_with_text(done).size(), c.traces) << c.count;
        for (unsigned int i = 0; i < 12; ++i) {
            // For a count of 11 the condition still holds for slots 0 to 9, so the oversized
            // request is expected to fill those ten although it returns 2. Slots 10 and 11 stay
            // null.
            void* expected = i < c.count && i < 10 ? kernel->get_function(kernel_entries[i].name) : nullptr;
            EXPECT_EQ(slots[i], expected) << "count " << c.count << " slot " << i;
        }
    }
}

TEST_F(KernelModule, InitializationAndLastUninitializationAreTraced) {
    kernel.reset();  // count 0: the kernel library unloads
    jvk_test_clear();
    // Loading again after the clear makes the initialization visible, since SetUp had wiped the
    // records of the first load.
    kernel = std::make_unique<module_obj>(KERNEL_FILE);
    auto started = kernel_records_with_text("Successfully initialized the kernel module!");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].priority, 7);
    EXPECT_EQ(started[0].function, "module_specific_init");
    // The open log is the one the kernel holds for its own messages, under its own id and an empty
    // group.
    EXPECT_EQ(jvk_test_open_logs(KERNEL_ID, ""), 1);

    {
        module_obj second(KERNEL_FILE);  // only counts
        EXPECT_FALSE(second.failed);
    }
    // The second client has closed by now, but the first still holds its count, so the module must
    // remain initialized.
    EXPECT_TRUE(kernel_records_with_text("Uninitializing the kernel module!").empty());
    kernel.reset();
    EXPECT_EQ(kernel_records_with_text("Uninitializing the kernel module!").size(), 1u);
    // Still one after both clients are gone: the second client did not initialize the module
    // again.
    EXPECT_EQ(kernel_records_with_text("Successfully initialized the kernel module!").size(), 1u);
    EXPECT_EQ(jvk_test_open_logs(KERNEL_ID, ""), 0) << "the kernel's own logger is freed";
    bool opened_with_configuration = false;
    for (const jvk_test_event& e : jvk_test_events()) {
        if (e.kind == jvk_test_event::OPEN && e.module_id == KERNEL_ID) {
            // A later open of the kernel's log overwrites the flag, so the last one decides.
            // Without such an open it stays false and the test fails.
            opened_with_configuration = e.has_config_file_name && e.config_file_name == "quorvane_jvk_logger.cfg";
        }
    }
    EXPECT_TRUE(opened_with_configuration);
}

// The percent sequences in the names are the point: if the loader's message were passed on as a
// format, %s and %n would read arguments that do not exist.
TEST_F(KernelModule, LoadOfAMissingFileLogsTheLoadersTextVerbatim) {
    const char* names[] = {"libqv_missing_module.so", "libqv_missing_%s_%n_%d.so", "/no/such/dir/lib%x.so"};
    for (const char* name : names) {
        // The loader's own text for this name, as the kernel should pass it on.
        ASSERT_EQ(dlopen(name, RTLD_LAZY), nullptr);
        // Reading the error also clears it, and a later loader call may overwrite its buffer, so
        // the text is copied before the kernel tries the same name.
        const std::string expected = dlerror();
        // Makes sure the message really carries the name with its percent signs; otherwise the
        // comparison below would prove nothing about them.
        ASSERT_NE(expected.find(name), std::string::npos);

        jvk_test_clear();
        EXPECT_EQ(table.load_module(name), nullptr) << name;
        const auto errors = kernel_records_with_text(expected);
        ASSERT_EQ(errors.size(), 1u) << name;
        EXPECT_EQ(errors[0].priority, 2);
        EXPECT_EQ(errors[0].file, "kernel_lin_and_win.cpp");
        EXPECT_EQ(errors[0].function, "load_module_lin");
        EXPECT_EQ(kernel_records_with_text(std::string("Loading module: ") + name).size(), 1u) << name;
    }
}

TEST_F(KernelModule, LoadLookupUnload) {
    jvk_test_clear();
    void* handle = table.load_module(KERNEL_FIXTURE);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(kernel_records_with_text("called load_module_lin!").size(), 1u);

    void* answer = table.get_module_function(handle, "kernel_fixture_answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(answer)(), 42);
    EXPECT_EQ(table.get_module_function(handle, "kernel_fixture_missing"), nullptr);
    // The trace prints the handle with %x as an unsigned int, so the expected text is cut the same
    // way. With 64-bit pointers a handle of 0x7f12a0b0c0d0 appears as a0b0c0d0.
    char expected[128];
    std::snprintf(expected, sizeof expected, "Getting module function: kernel_fixture_answer for module %x",
                  static_cast<unsigned int>(reinterpret_cast<uintptr_t>(handle)));
    EXPECT_EQ(kernel_records_with_text(expected).size(), 1u) << expected;
    // Two, because the lookup of the missing function is traced as well as the successful one.
    EXPECT_EQ(kernel_records_with_text("called get_module_function_lin!").size(), 2u);

    // The fixture's code may be unmapped from here on, so the function pointer obtained above must
    // not be called again.
    EXPECT_EQ(table.unload_module(handle), 0);
    EXPECT_EQ(kernel_records_with_text("Unloading module!").size(), 1u);
    EXPECT_EQ(kernel_records_with_text("called unload_module_lin!").size(), 1u);
}

TEST_F(KernelModule, SharedLibraryPathIsBoundedAndTerminated) {
    const std::string dir = "/usr/local/lib";
    const char guard = 0x7f;
    struct Case {
        int length;
        int result;
        std::string text;  // expected text when length > 0
    } cases[] = {{1024, 1, dir}, {15, 1, dir}, {14, 0, dir.substr(0, 13)}, {2, 0, "/"}, {1, 0, ""},
                 {0, 0, ""},     {-1, 0, ""}};
    // The path has 14 characters and needs 15 bytes with its terminator. Length 15 therefore
    // succeeds, 14 returns 0 and keeps the first 13 characters, 2 keeps "/", and 1 has room for
    // the terminator alone. Lengths 0 and -1 return 0 and may write nothing.
    for (const Case& c : cases) {
        // Larger than the longest length tested, 1024, so at least 76 guard bytes lie behind the
        // permitted range.
        std::vector<char> buffer(1100, guard);
        EXPECT_EQ(table.get_shared_library_path(nullptr, buffer.data(), c.length), c.result) << c.length;
        // A negative length becomes 0 before the conversion; -1 cast directly would turn into the
        // largest size_t.
        const size_t length = c.length > 0 ? static_cast<size_t>(c.length) : 0;
        if (length > 0) {
            EXPECT_EQ(std::string(buffer.data()), c.text) << c.length;
        }
        // The whole remainder up to the given length has to be zero, not just one terminator:
        // bytes 14 to 1023 for length 1024.
        for (size_t i = c.text.size(); i < length; ++i) {
            ASSERT_EQ(buffer[i], '\0') << "length " << c.length << " byte " << i;
        }
        for (size_t i = length; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], guard) << "length " << c.length << " byte " << i << " written";
        }
    }
}

// A temporary folder with real entries of every kind.
class ScanFolder {
public:
    // mkdtemp writes the final name into its argument, hence a local array and not a string
    // literal. On failure the path stays empty and the test is marked as failed.
    ScanFolder() {
        char pattern[] = "/tmp/qv_kernel_scan_XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path = made ? made : "";
    }
    // rmdir removes folders and fails on the other kinds, which unlink then removes; for a link
    // that is the link itself, not its target. The last rmdir needs an empty folder, so an entry
    // created without being recorded would leave the folder behind.
    ~ScanFolder() {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            const std::string full = path + "/" + *it;
            if (rmdir(full.c_str()) != 0) {
                unlink(full.c_str());
            }
        }
        rmdir(path.c_str());
    }
    // A failed ASSERT leaves this helper only, not the calling test. The name is recorded after
    // creation succeeded, so the destructor handles just what exists.
    void file(const std::string& name) {
        const int fd = open((path + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << name;
        close(fd);
        entries.push_back(name);
    }
    // The target is a name inside this folder and is stored as a full path, so the link resolves
    // whatever the working directory is.
    void link(const std::string& name, const std::string& target) {
        ASSERT_EQ(symlink((path + "/" + target).c_str(), (path + "/" + name).c_str()), 0) << name;
        entries.push_back(name);
    }
    void folder(const std::string& name) {
        ASSERT_EQ(mkdir((path + "/" + name).c_str(), 0755), 0) << name;
        entries.push_back(name);
    }
    void fifo(const std::string& name) {
        ASSERT_EQ(mkfifo((path + "/" + name).c_str(), 0644), 0) << name;
        entries.push_back(name);
    }
    std::string path;

private:
    // Names relative to the folder, in order of creation; the destructor walks them backwards.
    std::vector<std::string> entries;
};

struct Scan_result {
    void* context_seen = nullptr;
    // A multiset, so that a file reported twice differs from one reported once.
    std::multiset<std::string> names;
};

// Handed to the kernel as a plain void pointer, so the compiler cannot check this signature
// against the call. The name is copied into the set and need not outlive the callback.
void scan_callback(void* context, char* file_name) {
    auto* result = static_cast<Scan_result*>(context);
    result->context_seen = context;
    result->names.insert(file_name);
}

TEST_F(KernelModule, ScanReportsRegularFilesWhoseNameAfterTheFirstDotIsSo) {
    ScanFolder folder;
    // The text after the first dot must be exactly "so", and a name without a dot counts as a
    // whole. "lib.camera.so" yields "camera.so" and fails, "libcamera.so.1" yields "so.1",
    // "libcamera." yields an empty text, while "so" and ".so" both pass.
    struct Name {
        const char* name;
        bool passes;
    } names[] = {{"libcamera.so", true},     {".so", true},           {"so", true},
                 {"libcamera.so.1", false},  {"lib.camera.so", false}, {"libcamera.SO", false},
                 {"libcamera.", false},      {"libcamera", false},     {"libcamera.so%s", false}};
    for (const Name& n : names) {
        folder.file(n.name);
    }
    // All four names from here on satisfy the name rule, so only their kind can keep them out. The
    // second link even points to a file that passes.
    folder.link("libx.so", "libcamera.so.1");
    folder.link("liby.so", "libcamera.so");
    folder.folder("plugins.so");
    folder.fifo("fifo.so");

    Scan_result result;
    jvk_test_clear();
    table.get_module_list(folder.path.c_str(), reinterpret_cast<void*>(&scan_callback), &result);

    std::multiset<std::string> expected;
    for (const Name& n : names) {
        if (n.passes) {
            expected.insert(n.name);
        }
        // Files that fail the name rule are traced too, so the trace does not depend on the
        // filter. The name ending in %s must appear unformatted.
        EXPECT_EQ(kernel_records_with_text(std::string("Found file ") + n.name).size(), 1u) << n.name;
    }
    EXPECT_EQ(result.names, expected);
    EXPECT_EQ(result.context_seen, &result);
    // Entries that are not regular files get no trace at all, which sets them apart from files
    // with a wrong name.
    for (const char* other : {"libx.so", "liby.so", "plugins.so", "fifo.so", ".", ".."}) {
        EXPECT_TRUE(kernel_records_with_text(std::string("Found file ") + other).empty()) << other;
    }
    size_t found_lines = 0;
    for (const jvk_test_record& r : records_of(KERNEL_ID)) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (r.text.rfind("Found file ", 0) == 0) {
            ++found_lines;
            EXPECT_EQ(r.priority, 7);
            EXPECT_EQ(r.file, "kernel_file.cpp");
            EXPECT_EQ(r.function, "get_module_list");
        }
    }
    // The total matches the nine regular files, which rules out traces for names not listed here.
    EXPECT_EQ(found_lines, std::size(names));
}

// The scan must return after the error without touching the callback; the parent folder is absent
// as well.
TEST_F(KernelModule, ScanOfAnAbsentFolderLogsAnErrorAndCallsNothing) {
    Scan_result result;
    jvk_test_clear();
    table.get_module_list("/tmp/qv_kernel_scan_absent_folder/none", reinterpret_cast<void*>(&scan_callback),
                          &result);
    EXPECT_TRUE(result.names.empty());
    const auto errors = kernel_records_with_text("Failed to open the current directory!");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].priority, 2);
}

}  // namespace
