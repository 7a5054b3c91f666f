// The logger registry and the kernel client, read back through the recording
// logger.
#include "kernel_test_support.h"

#include <degenerate_function_generator.h>
#include <jvk_log_object.h>
#include <kernel_obj.h>

#include <dlfcn.h>

#include <set>
#include <stdexcept>
#include <thread>

using namespace kernel_test;

namespace {

// These tests follow loggers from creation to release, both through the kernel's raw table
// functions and through kernel_obj, which wraps them with formatting. The recording logger
// supplies two views: records show which messages arrived, and open and free events show what the
// registry did. Two counters below reduce the events to a number per module id. As events pile up
// until the next clear, tests clear them before a step whose count matters. The first helper
// yields the default function a client keeps for a name the kernel lacks.
template <typename F>
F stub() {
    return &degenerate_function_generator<F>::m_sf;
}

// Counts since the last clear and across all groups of the id; the comparison adds 0 or 1. A log
// opened before the clear is not included.
int opens_of(const std::string& module_id) {
    int n = 0;
    for (const jvk_test_event& e : jvk_test_events()) {
        n += e.kind == jvk_test_event::OPEN && e.module_id == module_id;
    }
    return n;
}

// Together with opens_of this tells a real release from a call that found nothing to free.
int frees_of(const std::string& module_id) {
    int n = 0;
    for (const jvk_test_event& e : jvk_test_events()) {
        n += e.kind == jvk_test_event::FREE && e.module_id == module_id;
    }
    return n;
}

class LoggerRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        kernel = std::make_unique<module_obj>(KERNEL_FILE);
        ASSERT_FALSE(kernel->failed);
        table.bind_all(*kernel);
        jvk_test_clear();
    }
    void TearDown() override { kernel.reset(); }

    std::unique_ptr<module_obj> kernel;
    Kernel_table table{};
};

TEST_F(LoggerRegistry, ClientMessagesReachTheLoggerWithPriorityAndPlace) {
    kernel_obj client("TEST_MODULE", "");
    ASSERT_NE(client.logger, nullptr);
    struct Case {
        // The client's three log methods share this variadic signature, so one loop can call them
        // through a member pointer.
        void (kernel_obj::*log)(const char*, int, const char*, const char*, ...);
        int priority;
    } cases[] = {{&kernel_obj::log_trace, 7}, {&kernel_obj::log_information, 5}, {&kernel_obj::log_error, 2}};
    // Changes with each case, so a line number left over from the previous call would be noticed.
    int line = 100;
    for (const Case& c : cases) {
        jvk_test_clear();
        (client.*c.log)("unit.cpp", line, "caller", "value %d of %s", 7, "ten");
        const auto records = records_of("TEST_MODULE");
        ASSERT_EQ(records.size(), 1u) << c.priority;
        EXPECT_EQ(records[0].priority, c.priority);
        EXPECT_EQ(records[0].file, "unit.cpp");
        EXPECT_EQ(records[0].line, line);
        EXPECT_EQ(records[0].function, "caller");
        EXPECT_EQ(records[0].text, "value 7 of ten");
        EXPECT_EQ(records[0].group_id, "");
        ++line;
    }
}

// Covers both routes: the table function takes a finished text, and the client formats first and
// then passes the result on. A second formatting on either route would alter texts such as "%%",
// which would shrink to "%".
TEST_F(LoggerRegistry, KernelMessagesAreNeverReadAsFormats) {
    kernel_obj client("VERBATIM", "");
    const char* texts[] = {"100%s done %d %n %x", "%", "%%", "trailing %"};
    for (const char* text : texts) {
        jvk_test_clear();
        client.log_information_function(client.logger, "f.cpp", 1, "fn", text);
        // Here the text is an argument of "%s", because the client's method does treat its message
        // parameter as a format.
        client.log_information(__FILE__, __LINE__, __func__, "%s", text);
        const auto records = records_of("VERBATIM");
        ASSERT_EQ(records.size(), 2u) << text;
        EXPECT_EQ(records[0].text, text);
        EXPECT_EQ(records[1].text, text);
    }
}

TEST_F(LoggerRegistry, KeysAreThePointersNotTheTexts) {
    // Two named arrays are distinct objects with distinct addresses. Equal string literals could
    // be merged into one, and the test would then compare a key with itself.
    const char first_id[] = "EQUAL_TEXT";
    const char second_id[] = "EQUAL_TEXT";
    const char group[] = "";
    void* a = table.get_logger(first_id, group);
    void* b = table.get_logger(second_id, group);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b) << "equal texts at different addresses are two entries";
    EXPECT_EQ(opens_of("EQUAL_TEXT"), 2);
    EXPECT_EQ(jvk_test_open_logs("EQUAL_TEXT", ""), 2);
    for (const jvk_test_event& e : jvk_test_events()) {
        EXPECT_TRUE(e.has_config_file_name);
        EXPECT_EQ(e.config_file_name, "quorvane_jvk_logger.cfg");
    }
    // The entry is the registry's own object: valid, no configuration name.
    const auto* entry = static_cast<const Jvk_log_object*>(a);
    EXPECT_TRUE(entry->valid);
    EXPECT_EQ(entry->module_id, "EQUAL_TEXT");
    // The log was opened with a configuration file, as the events above show, yet the entry itself
    // keeps an empty name.
    EXPECT_EQ(entry->config_file_name, "");

    jvk_test_clear();
    // Unlike the table's log functions, the entry's own method formats its arguments.
    EXPECT_TRUE(entry->log(5, "f.cpp", 9, "fn", "count %d", 3));
    const auto formatted = records_of("EQUAL_TEXT");
    ASSERT_EQ(formatted.size(), 1u);
    EXPECT_EQ(formatted[0].text, "count 3");

    // Releases only the entry of the first pointer. From here on a and entry must not be used,
    // while b has to keep working.
    table.free_logger(first_id, group);
    EXPECT_EQ(jvk_test_open_logs("EQUAL_TEXT", ""), 1);
    jvk_test_clear();
    table.log_error(b, "f.cpp", 2, "fn", "still here");
    const auto records = records_of("EQUAL_TEXT");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "still here");
    EXPECT_EQ(records[0].priority, 2);
    table.free_logger(second_id, group);
    EXPECT_EQ(jvk_test_open_logs("EQUAL_TEXT", ""), 0);
}

// The same two pointers form one key. The second request returns the existing entry, and there is
// no count of requests: one free closes the log although it was handed out twice.
TEST_F(LoggerRegistry, SameKeyTwiceOpensOneLog) {
    static const char id[] = "SAME_KEY";
    static const char group[] = "group";
    void* a = table.get_logger(id, group);
    void* b = table.get_logger(id, group);
    EXPECT_EQ(a, b);
    EXPECT_EQ(opens_of("SAME_KEY"), 1);
    EXPECT_EQ(jvk_test_open_logs("SAME_KEY", "group"), 1);
    table.free_logger(id, group);
    EXPECT_EQ(frees_of("SAME_KEY"), 1);
    EXPECT_EQ(jvk_test_open_logs("SAME_KEY", "group"), 0);
    table.free_logger(id, group);  // no longer registered: nothing happens
    EXPECT_EQ(frees_of("SAME_KEY"), 1);
}

// A null logger drops the message without a record, and freeing an unregistered key returns null
// without an event.
TEST_F(LoggerRegistry, NullLoggerAndUnknownKeyDoNothing) {
    table.log_error(nullptr, "f.cpp", 1, "fn", "dropped");
    table.log_trace(nullptr, "f.cpp", 1, "fn", "dropped");
    EXPECT_TRUE(jvk_test_records().empty());
    EXPECT_EQ(table.free_logger("never", "registered"), nullptr);
    EXPECT_TRUE(jvk_test_events().empty());
}

// Both clients receive equal literals, which may share one address. Separate entries are still
// required, so the caller's pointer cannot serve as the key, and destroying one client must not
// close the other's log.
TEST_F(LoggerRegistry, TwoClientsWithEqualIdsHaveTheirOwnEntries) {
    auto a = std::make_unique<kernel_obj>("SAME_IDS", "");
    auto b = std::make_unique<kernel_obj>("SAME_IDS", "");
    EXPECT_NE(a->logger, b->logger);
    EXPECT_EQ(jvk_test_open_logs("SAME_IDS", ""), 2);
    a.reset();
    EXPECT_EQ(jvk_test_open_logs("SAME_IDS", ""), 1);
    jvk_test_clear();
    b->log_information("f.cpp", 3, "fn", "after %s", "a");
    const auto records = records_of("SAME_IDS");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "after a");
    b.reset();
    EXPECT_EQ(jvk_test_open_logs("SAME_IDS", ""), 0);
}

// The kernel's table has no memory functions, so these four pointers keep the stub for their
// signature. The others must be the very addresses that the test bound itself.
TEST_F(LoggerRegistry, ClientBindsTheKernelAndLeavesTheMemoryNamesAtTheirDefaults) {
    kernel_obj client("BINDINGS", "");
    EXPECT_FALSE(client.kernel_module.failed);
    EXPECT_EQ(client.mem_alloc, stub<void* (*)(size_t)>());
    EXPECT_EQ(client.mem_free, stub<int (*)(void*)>());
    EXPECT_EQ(client.aligned_mem_alloc, stub<void* (*)(size_t, size_t)>());
    EXPECT_EQ(client.aligned_mem_free, stub<int (*)(void*)>());
    EXPECT_EQ(reinterpret_cast<void*>(client.load_module), reinterpret_cast<void*>(table.load_module));
    EXPECT_EQ(reinterpret_cast<void*>(client.get_module_list), reinterpret_cast<void*>(table.get_module_list));
    EXPECT_EQ(reinterpret_cast<void*>(client.get_shared_library_path),
              reinterpret_cast<void*>(table.get_shared_library_path));
    EXPECT_EQ(reinterpret_cast<void*>(client.log_error_function), reinterpret_cast<void*>(table.log_error));
    EXPECT_EQ(reinterpret_cast<void*>(client.free_logger), reinterpret_cast<void*>(table.free_logger));
    char path[1024];
    EXPECT_EQ(client.get_shared_library_path(nullptr, path, sizeof path), 1);
    EXPECT_STREQ(path, "/usr/local/lib");
}

TEST_F(LoggerRegistry, NullIdIsRefusedAndTheKernelIsClosedAgain) {
    // With this client still open the library would stay loaded, and neither the initialization
    // nor the final unload could be observed.
    kernel.reset();  // the test's own client goes: the kernel unloads
    jvk_test_clear();
    // The constructor opens the kernel before it throws, as the two records below show, so it has
    // to give that client back on its way out.
    EXPECT_THROW(kernel_obj(nullptr, ""), std::invalid_argument);
    EXPECT_EQ(kernel_records_with_text("Successfully initialized the kernel module!").size(), 1u);
    EXPECT_EQ(kernel_records_with_text("Uninitializing the kernel module!").size(), 1u);
    // RTLD_NOLOAD returns a handle only for a library that is already loaded, so null means the
    // last reference is gone.
    EXPECT_EQ(dlopen(KERNEL_FILE, RTLD_LAZY | RTLD_NOLOAD), nullptr) << "the kernel library stayed loaded";
}

TEST_F(LoggerRegistry, EightThreadsLoggingAtOnceLoseNoRecord) {
    kernel_obj client("THREADS", "");
    constexpr int threads = 8;
    constexpr int messages = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop changes it while the threads run. The
        // client is shared by reference and outlives them, as they are joined below.
        workers.emplace_back([&client, t] {
            for (int m = 0; m < messages; ++m) {
                client.log_information("thread.cpp", t, "worker", "thread %d message %d", t, m);
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    // Records of different threads may interleave in any order, so presence is checked by text.
    std::set<std::string> seen;
    for (const jvk_test_record& r : records_of("THREADS")) {
        EXPECT_EQ(r.priority, 5);
        seen.insert(r.text);
    }
    // Expects 8 times 500, which is 4000 records. With all 4000 distinct texts found below, this
    // total also excludes duplicates.
    ASSERT_EQ(records_of("THREADS").size(), static_cast<size_t>(threads * messages));
    for (int t = 0; t < threads; ++t) {
        for (int m = 0; m < messages; ++m) {
            ASSERT_TRUE(seen.count("thread " + std::to_string(t) + " message " + std::to_string(m))) << t << " " << m;
        }
    }
}

}  // namespace
