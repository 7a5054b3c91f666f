// The lookup-table library through its exported functions, with the
// recording logger stand-in reading back every message.
#include <quorvane_jvk_LUT.h>

#include <jvk_logger_test.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Calls the exported lookup-table functions directly and judges them by their results and by the
// records and events the logger kept in memory. Those lists are shared by the whole process, so a
// test clears them before the calls it wants to count. The fixture holds the module initialized
// around a test; the uninitialized and lifecycle tests manage that state themselves and have to
// leave the module terminated, because the other tests start from there.
const char* const MODULE = "QUORVANE_JVK_LUT";

class LUTTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qv_LUT_module_initialize(), 0);
        // Drops the log-open event of initialize, so a test sees what its own calls logged.
        jvk_test_clear();
    }
    void TearDown() override {
        EXPECT_EQ(qv_LUT_module_terminate(), 0);
        EXPECT_EQ(jvk_test_open_logs(MODULE, ""), 0) << "every test pairs initialize and terminate";
    }
};

TEST(LUTUninitializedTest, EveryFunctionAnswersNotInitializedSilently) {
    jvk_test_clear();
    EXPECT_EQ(qv_LUT_module_terminate(), 0) << "terminate before initialize changes nothing";
    uint16_t buffer[1] = {0};
    int dummy = 0;
    EXPECT_EQ(qv_create_LUT(16), nullptr);
    EXPECT_EQ(qv_create_LUT_test(16, 0), nullptr);
    EXPECT_EQ(qv_create_LUT_test(0, 1), nullptr);
    // The address is no table; the call relies on the module check answering before the handle is
    // used.
    EXPECT_EQ(qv_get_LUT_data(&dummy), nullptr);
    EXPECT_EQ(qv_get_LUT_data(nullptr), nullptr);
    EXPECT_EQ(qv_LUT_transform_16(nullptr, buffer, 1), 1);
    EXPECT_EQ(qv_destroy_LUT(nullptr), 1);
    EXPECT_TRUE(jvk_test_records().empty());
    EXPECT_TRUE(jvk_test_events().empty());
}

TEST_F(LUTTest, CreateFillTransformDestroy) {
    // Both tables exist before the first pass, because the list is built as a whole.
    for (void* table : {qv_create_LUT_test(65536, 0), qv_create_LUT(65536)}) {
        ASSERT_NE(table, nullptr);
        uint32_t* data = qv_get_LUT_data(table);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(qv_get_LUT_data(table), data) << "the same pointer on every call";
        for (uint32_t i = 0; i < 65536; ++i) {
            // The odd multiplier gives all 65536 entries different low halves, so a read at a
            // wrong index shows. The XOR touches the upper 16 bits alone, which the transform must
            // drop.
            data[i] = (i * 2654435761u) ^ 0xABCD0000u;  // every entry written: the full range is readable
        }
        data[5] = 0x12345;

        std::vector<uint16_t> buffer = {5, 0, 65535, 1234, 5};
        std::vector<uint16_t> expected;
        for (uint16_t v : buffer) expected.push_back(static_cast<uint16_t>(data[v]));
        EXPECT_EQ(expected[0], 0x2345);
        EXPECT_EQ(qv_LUT_transform_16(table, buffer.data(), static_cast<int>(buffer.size())), 0);
        EXPECT_EQ(buffer, expected);

        std::vector<uint16_t> untouched = {1, 2, 3};
        EXPECT_EQ(qv_LUT_transform_16(table, untouched.data(), 0), 0);
        EXPECT_EQ(untouched, (std::vector<uint16_t>{1, 2, 3}));

        EXPECT_EQ(qv_destroy_LUT(table), 0);
    }
    EXPECT_TRUE(jvk_test_records().empty());
}

TEST_F(LUTTest, SamplesBeyondTheTableNeverReadPastIt) {
    void* table = qv_create_LUT_test(4, 1);
    ASSERT_NE(table, nullptr);
    uint32_t* data = qv_get_LUT_data(table);
    for (int i = 0; i < 4; ++i) data[i] = 100 + i;
    // With 4 entries, 3 is the last valid index and yields 103; 4 and 65535 are past the end and
    // yield 0.
    std::vector<uint16_t> buffer = {3, 4, 65535, 0};
    EXPECT_EQ(qv_LUT_transform_16(table, buffer.data(), 4), 0);
    EXPECT_EQ(buffer, (std::vector<uint16_t>{103, 0, 0, 100}));
    EXPECT_EQ(qv_destroy_LUT(table), 0);
}

TEST_F(LUTTest, ErrorsReturnTheirCodeAndLogTheirText) {
    uint16_t buffer[1] = {0};
    // A real table is needed to get past the handle check to the null-buffer error, code 3.
    void* table = qv_create_LUT_test(8, 0);
    ASSERT_NE(table, nullptr);
    jvk_test_clear();

    struct Case {
        const char* name;
        int result, expected_result;
        const char* function;
        const char* text;
    };
    // A braced list is evaluated left to right, so record i belongs to case i. Functions that
    // return pointers are mapped to 0 for the expected null and -1 otherwise.
    const Case cases[] = {
        {"zero count", qv_create_LUT_test(0, 1) == nullptr ? 0 : -1, 0, "create_LUT_impl",
         "ERROR:  A zero byte LUT size is invalid!"},
        {"zero count, processor flag", qv_create_LUT(0) == nullptr ? 0 : -1, 0, "create_LUT_impl",
         "ERROR:  A zero byte LUT size is invalid!"},
        {"data of null", qv_get_LUT_data(nullptr) == nullptr ? 0 : -1, 0, "qv_get_LUT_data",
         "ERROR:  The specified LUT handle is NULL!"},
        {"transform null handle", qv_LUT_transform_16(nullptr, buffer, 1), 2, "qv_LUT_transform_16",
         "ERROR:  The specified LUT handle is NULL!"},
        {"transform null buffer", qv_LUT_transform_16(table, nullptr, 1), 3, "qv_LUT_transform_16",
         "ERROR:  The specified buffer pointer is NULL!"},
        {"destroy null", qv_destroy_LUT(nullptr), 2, "qv_destroy_LUT", "ERROR:  The specified LUT handle is NULL!"},
    };
    const auto records = jvk_test_records();
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(c.result, c.expected_result) << c.name;
        EXPECT_EQ(records[i].priority, 0) << c.name;
        EXPECT_EQ(records[i].function, c.function) << c.name;
        EXPECT_EQ(records[i].text, c.text) << c.name;
        EXPECT_EQ(records[i].module_id, MODULE) << c.name;
        EXPECT_EQ(records[i].file, "quorvane_jvk_LUT.cpp") << c.name;
    }
    EXPECT_EQ(qv_destroy_LUT(table), 0);
}

TEST(LUTLifecycleTest, NestedInitializationKeepsLoggingUntilTheLastTerminate) {
    jvk_test_clear();
    ASSERT_EQ(qv_LUT_module_initialize(), 0);
    ASSERT_EQ(qv_LUT_module_initialize(), 0);
    ASSERT_EQ(qv_LUT_module_terminate(), 0);
    // Initializations are counted: two were made and one undone, so the null handle still gives 2
    // and is logged.
    EXPECT_EQ(qv_destroy_LUT(nullptr), 2) << "still initialized";
    ASSERT_EQ(jvk_test_records().size(), 1u) << "logging still on";
    ASSERT_EQ(qv_LUT_module_terminate(), 0);
    EXPECT_EQ(qv_destroy_LUT(nullptr), 1);

    const auto events = jvk_test_events();
    // One open and one free for two pairs: the inner initialize and terminate leave the log alone.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, jvk_test_event::OPEN);
    EXPECT_EQ(events[1].kind, jvk_test_event::FREE);
    EXPECT_EQ(events[1].module_id, MODULE);
    EXPECT_EQ(events[1].group_id, "");

    // A new held period opens a new log.
    ASSERT_EQ(qv_LUT_module_initialize(), 0);
    ASSERT_EQ(qv_LUT_module_terminate(), 0);
    EXPECT_EQ(jvk_test_events().size(), 4u);
    EXPECT_EQ(jvk_test_open_logs(MODULE, ""), 0);
}

}  // namespace
