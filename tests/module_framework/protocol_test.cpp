// The module protocol as a client reaches it: the exports of a small fixture
// module, bound by symbol name.
#include "fixture_access.h"

#include <string>
#include <vector>

namespace {

// Binds the module's exports to typed pointers once per suite, then drives them as a client does:
// initialize, query, uninitialize. The pointers, the module's initialization count and the hook
// counters are shared by all tests here. A test must therefore match each initialize with an
// uninitialize, or the next one starts at a count above 0 and its first initialize no longer runs
// the hook. Hook counts are compared with values read at the start of the test.
struct Exports {
    const char* (*get_type)();
    const char* (*get_name)();
    const char* (*get_version)();
    int (*initialize)();
    int (*uninitialize)();
    unsigned int (*num_attributes)();
    const char* (*attribute_type)(unsigned int);
    const char* (*attribute_name)(unsigned int);
    const char* (*attribute_desc)(unsigned int);
    void* (*attribute_value)(const char*);
    unsigned int (*num_functions)();
    const char* (*function_name)(unsigned int);
    const char* (*function_prototype)(unsigned int);
    const char* (*function_description)(unsigned int);
    void* (*get_function)(const char*);
    int (*set_function)();
    int (*get_function_table)(unsigned int, void**);
};

// The type of the fixture's four table functions, needed to call the void* that a lookup returns.
typedef int (*table_function)();

class ProtocolTest : public ::testing::Test {
protected:
    static Fixture_module fixture;
    static Exports x;

    // The bound pointers lead into the fixture library and must not be called after
    // TearDownTestSuite has closed it.
    static void SetUpTestSuite() {
        fixture.open();
        x.get_type = fixture.bind<const char* (*)()>("qv_module_get_type");
        x.get_name = fixture.bind<const char* (*)()>("qv_module_get_name");
        x.get_version = fixture.bind<const char* (*)()>("qv_module_get_version");
        x.initialize = fixture.bind<int (*)()>("qv_module_initialize");
        x.uninitialize = fixture.bind<int (*)()>("qv_module_uninitialize");
        x.num_attributes = fixture.bind<unsigned int (*)()>("qv_get_num_mod_attributes");
        x.attribute_type = fixture.bind<const char* (*)(unsigned int)>("qv_get_mod_attribute_type");
        x.attribute_name = fixture.bind<const char* (*)(unsigned int)>("qv_get_mod_attribute_name");
        x.attribute_desc = fixture.bind<const char* (*)(unsigned int)>("qv_get_mod_attribute_desc");
        x.attribute_value = fixture.bind<void* (*)(const char*)>("qv_get_mod_attribute_value");
        x.num_functions = fixture.bind<unsigned int (*)()>("qv_get_mod_functions");
        x.function_name = fixture.bind<const char* (*)(unsigned int)>("qv_get_function_name");
        x.function_prototype = fixture.bind<const char* (*)(unsigned int)>("qv_get_function_prototype");
        x.function_description = fixture.bind<const char* (*)(unsigned int)>("qv_get_function_description");
        x.get_function = fixture.bind<void* (*)(const char*)>("qv_get_function");
        x.set_function = fixture.bind<int (*)()>("qv_set_function");
        x.get_function_table = fixture.bind<int (*)(unsigned int, void**)>("qv_get_function_table");
    }
    static void TearDownTestSuite() { fixture.close(); }

    // Every test leaves the module uninitialized.
    void TearDown() override { fixture.set_init_result(0); }

    // Only for table entries of type int(), and function must not be null.
    static int call(void* function) { return reinterpret_cast<table_function>(function)(); }
};

Fixture_module ProtocolTest::fixture;
Exports ProtocolTest::x;

TEST_F(ProtocolTest, Identity) {
    EXPECT_STREQ(x.get_type(), "FIXTURE");
    EXPECT_STREQ(x.get_name(), "FIXTURE_MODULE");
    EXPECT_STREQ(x.get_version(), "BUILD_VERSION");
}

// The count runs 0, 1, 2, 1, 0. The init hook belongs to the step from 0 to 1 and the uninit hook
// to the step from 1 to 0; the steps between change only the count.
TEST_F(ProtocolTest, HooksRunOnceAtFirstInitAndLastUninit) {
    const int init0 = fixture.init_calls(), uninit0 = fixture.uninit_calls();
    const int table0 = fixture.function_table_calls(), attr0 = fixture.attribute_table_calls();

    EXPECT_EQ(x.initialize(), 0);
    EXPECT_EQ(fixture.init_calls(), init0 + 1);
    EXPECT_EQ(fixture.function_table_calls(), table0 + 1);
    EXPECT_EQ(fixture.attribute_table_calls(), attr0 + 1);
    // The init hook creates the kernel client and the uninit hook resets it, so this flag follows
    // the hooks and not the single calls.
    EXPECT_EQ(fixture.has_kernel_client(), 1);

    EXPECT_EQ(x.initialize(), 0);
    EXPECT_EQ(fixture.init_calls(), init0 + 1) << "a second initialize only counts";
    EXPECT_EQ(fixture.function_table_calls(), table0 + 1);

    EXPECT_EQ(x.uninitialize(), 0);
    EXPECT_EQ(fixture.uninit_calls(), uninit0) << "one initialization still open";
    // The table is still there because the containers are reset only in the uninit hook, which has
    // not run yet.
    EXPECT_EQ(x.num_functions(), 4u);

    EXPECT_EQ(x.uninitialize(), 0);
    EXPECT_EQ(fixture.uninit_calls(), uninit0 + 1);
    EXPECT_EQ(fixture.has_kernel_client(), 0);
}

// The hook's result 3 goes only to the caller whose initialize ran it. The second call finds the
// count at 1, raises it to 2 and returns 0, so two uninitialize calls are needed before the uninit
// hook runs.
TEST_F(ProtocolTest, FailedFirstInitIsReportedOnceAndStillCounts) {
    const int init0 = fixture.init_calls(), uninit0 = fixture.uninit_calls();
    fixture.set_init_result(3);
    EXPECT_EQ(x.initialize(), 3);
    EXPECT_EQ(x.initialize(), 0) << "no retry while the count is above 0";
    EXPECT_EQ(fixture.init_calls(), init0 + 1);
    EXPECT_EQ(x.uninitialize(), 0);
    EXPECT_EQ(fixture.uninit_calls(), uninit0);
    EXPECT_EQ(x.uninitialize(), 0);
    EXPECT_EQ(fixture.uninit_calls(), uninit0 + 1);

    // Back at 0: the next initialize runs the hook again.
    fixture.set_init_result(0);
    EXPECT_EQ(x.initialize(), 0);
    EXPECT_EQ(fixture.init_calls(), init0 + 2);
    EXPECT_EQ(x.uninitialize(), 0);
}

// The near misses cover a prefix, a trailing space, another case, the empty string and two names
// run together. "first" must give 1 and not 3, the result of the later entry with the same name.
TEST_F(ProtocolTest, LookupIsExactCaseSensitiveFirstMatch) {
    ASSERT_EQ(x.initialize(), 0);
    struct Case {
        const char* name;
        int result;  // 0: not found
    } cases[] = {
        {"first", 1},   // the first of two entries named "first"
        {"second", 2},  {"Second", 4}, {"SECOND", 0}, {"secon", 0},
        {"second ", 0}, {"", 0},       {"firstsecond", 0},
    };
    for (const Case& c : cases) {
        void* function = x.get_function(c.name);
        // 0 can stand for "not found" because the fixture's functions return 1 to 4.
        if (c.result == 0) {
            EXPECT_EQ(function, nullptr) << '"' << c.name << '"';
        } else {
            ASSERT_NE(function, nullptr) << '"' << c.name << '"';
            EXPECT_EQ(call(function), c.result) << '"' << c.name << '"';
        }
    }
    EXPECT_EQ(x.uninitialize(), 0);
}

// Asking for more slots than there are entries returns 2 but still copies the entries that exist;
// asking for fewer returns 0 and copies just that many.
TEST_F(ProtocolTest, TableCopyWritesMinOfCountAndEntriesInsideGuards) {
    ASSERT_EQ(x.initialize(), 0);
    const unsigned int entries = x.num_functions();
    ASSERT_EQ(entries, 4u);
    // A non-null pattern, so that a null written into a slot is noticed as well. It is only
    // compared, never called.
    void* const guard = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5a5a5a5a5a5a5a5aull));
    struct Case {
        unsigned int count;
        int result;
    } cases[] = {{0, 0}, {1, 0}, {entries, 0}, {entries + 2, 2}};
    for (const Case& c : cases) {
        // One guard before the area and two after it.
        std::vector<void*> area(c.count + 3, guard);
        // For count 6 the vector has 9 slots: index 0 is the front guard, 1 to 6 are the area
        // passed in, and 7 and 8 are the guards behind it.
        EXPECT_EQ(x.get_function_table(c.count, area.data() + 1), c.result) << "count " << c.count;
        EXPECT_EQ(area[0], guard) << "count " << c.count;
        // With 4 entries, count 1 gives 1 and count 6 gives 4.
        const unsigned int written = c.count < entries ? c.count : entries;
        // Runs over the area and both rear guards. For count 6, slots 0 to 3 must hold functions
        // and slots 4 to 7 must still hold the guard.
        for (unsigned int i = 0; i < c.count + 2; ++i) {
            void* slot = area[1 + i];
            if (i < written) {
                // Must be fatal, because the next check calls the slot and the guard is no
                // function.
                ASSERT_NE(slot, guard) << "count " << c.count << " slot " << i;
                // The fixture's functions return 1, 2, 3, 4 in table order, so slot i must answer
                // i + 1. Slot 2 answers 3, which shows that the duplicate entry is copied too.
                EXPECT_EQ(call(slot), static_cast<int>(i) + 1) << "table order, slot " << i;
            } else {
                EXPECT_EQ(slot, guard) << "count " << c.count << " slot " << i << " written";
            }
        }
    }
    EXPECT_EQ(x.uninitialize(), 0);
}

TEST_F(ProtocolTest, IndexQueriesAndAttributes) {
    ASSERT_EQ(x.initialize(), 0);
    const char* names[] = {"first", "second", "first", "Second"};
    for (unsigned int i = 0; i < 4; ++i) {
        EXPECT_STREQ(x.function_name(i), names[i]);
        EXPECT_STRNE(x.function_prototype(i), "");
        EXPECT_STRNE(x.function_description(i), "");
    }
    // Index 2 is the second "first" entry, which a lookup by name does not reach.
    EXPECT_STREQ(x.function_description(2), "Shadowed by the entry above.");
    EXPECT_STREQ(x.function_prototype(3), "int Second ();");
    // 4 is the first index past the end, and ~0u is the largest one, which would wrap to 0 if a
    // bounds check added 1 to it. The answer is an empty string and not null.
    for (unsigned int i : {4u, 1000u, ~0u}) {
        EXPECT_STREQ(x.function_name(i), "") << i;
        EXPECT_STREQ(x.function_prototype(i), "") << i;
        EXPECT_STREQ(x.function_description(i), "") << i;
    }
    // The fixture's attribute hook only counts its call and adds nothing, so index 0 is already
    // out of range.
    EXPECT_EQ(x.num_attributes(), 0u);
    for (unsigned int i : {0u, 1u, ~0u}) {
        EXPECT_STREQ(x.attribute_name(i), "");
        EXPECT_STREQ(x.attribute_type(i), "");
        EXPECT_STREQ(x.attribute_desc(i), "");
    }
    EXPECT_EQ(x.attribute_value("first"), nullptr);

    // Returns 0 and leaves the table as it was, as the next two checks confirm.
    EXPECT_EQ(x.set_function(), 0);
    EXPECT_EQ(x.num_functions(), 4u);
    EXPECT_EQ(call(x.get_function("second")), 2);
    EXPECT_EQ(x.uninitialize(), 0);
}

// The uninit hook drops the containers and the next init fills new ones. If the old entries
// survived, the count would be 8 instead of 4.
TEST_F(ProtocolTest, TablesAreRebuiltNotAppendedAfterFullUninit) {
    const int table0 = fixture.function_table_calls();
    ASSERT_EQ(x.initialize(), 0);
    void* before = x.get_function("second");
    EXPECT_EQ(x.uninitialize(), 0);
    ASSERT_EQ(x.initialize(), 0);
    EXPECT_EQ(fixture.function_table_calls(), table0 + 2);
    EXPECT_EQ(x.num_functions(), 4u);
    EXPECT_STREQ(x.function_name(3), "Second");
    // The address stays the same because the fixture's own handle keeps the library loaded between
    // the two initializations.
    EXPECT_EQ(x.get_function("second"), before);
    EXPECT_EQ(x.uninitialize(), 0);
}

// Depends on the other tests having brought the count back to 0, and calls no initialize itself.
TEST_F(ProtocolTest, QueriesOfAnUninitializedModuleAreSafe) {
    EXPECT_EQ(x.num_functions(), 0u);
    EXPECT_EQ(x.get_function("first"), nullptr);
    EXPECT_STREQ(x.function_name(0), "");
    EXPECT_EQ(x.attribute_value("first"), nullptr);
    void* slots[3] = {nullptr, nullptr, nullptr};
    // With 0 entries, a request for 3 is too large, so the result is 2 and nothing is written. A
    // request for 0 fits and gives 0.
    EXPECT_EQ(x.get_function_table(3, slots), 2);
    EXPECT_EQ(slots[0], nullptr);
    EXPECT_EQ(x.get_function_table(0, slots), 0);
}

}  // namespace
