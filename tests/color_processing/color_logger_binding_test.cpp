// This program links the lookup-table and the color processing libraries
// directly (the lookup-table library first), so both of their `logger`
// holders are in the global symbol scope; the fake plug-ins, which export a
// `logger` of their own, are loaded and unloaded with each processor. Every
// library must keep using its own holder throughout, and the program must end
// cleanly.
#include <quorvane_jvk_LUT.h>
#include <quorvane_jvk_color_processing.h>

#include <jvk_logger_test.h>

#include <gtest/gtest.h>

#include <string>

namespace {

const char* const COLOR = "QUORVANE_JVK_COLOR_PROCESSING";
const char* const LUT = "QUORVANE_JVK_LUT";
const char* const SSE = "QUORVANE_JVK_COLOR_PROCESSING_VECTOR_SSE";
const char* const AVX2 = "QUORVANE_JVK_COLOR_PROCESSING_VECTOR_AVX2";

std::string last_module() {
    const auto records = jvk_test_records();
    return records.empty() ? "(none)" : records.back().module_id;
}

TEST(ColorLoggerBindingTest, EachLibraryKeepsItsOwnLogWhilePluginsComeAndGo) {
    jvk_test_clear();
    ASSERT_EQ(qv_LUT_module_initialize(), 0);
    ASSERT_EQ(qv_color_processing_module_initialize(), 0);

    for (int round = 0; round < 2; ++round) {
        void* p = qv_color_create_color_processor_test(8, 8, 2);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(jvk_test_open_logs(SSE, ""), 1) << "the fake SSE plug-in opened its own log";
        EXPECT_EQ(jvk_test_open_logs(AVX2, ""), 1);
        EXPECT_EQ(qv_color_destroy_color_processor(p), 0);  // unloads both plug-ins
        EXPECT_EQ(jvk_test_open_logs(SSE, ""), 0);
        EXPECT_EQ(jvk_test_open_logs(AVX2, ""), 0);

        EXPECT_EQ(jvk_test_open_logs(COLOR, ""), 1) << "round " << round;
        EXPECT_EQ(jvk_test_open_logs(LUT, ""), 1) << "one log, held by two initializations";
        EXPECT_EQ(qv_color_clear_matrix(nullptr), 2);
        EXPECT_EQ(last_module(), COLOR) << "the color library still logs through its own log";
        EXPECT_EQ(qv_destroy_LUT(nullptr), 2);
        EXPECT_EQ(last_module(), LUT) << "the lookup-table library still logs through its own log";
    }

    EXPECT_EQ(qv_color_processing_module_terminate(), 0);
    EXPECT_EQ(jvk_test_open_logs(COLOR, ""), 0);
    EXPECT_EQ(qv_destroy_LUT(nullptr), 2) << "the program's own initialize still holds the lookup-table library";
    EXPECT_EQ(qv_LUT_module_terminate(), 0);
    EXPECT_EQ(qv_destroy_LUT(nullptr), 1);
    EXPECT_EQ(jvk_test_open_logs(LUT, ""), 0);
}

}  // namespace
