// Processor creation when the lookup-table library makes no table (its
// creator returns null only when memory runs out): both creators return null
// and log the memory message, and the module stays usable.
#include <quorvane_jvk_color_processing.h>

#include <jvk_logger_test.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* const MODULE = "QUORVANE_JVK_COLOR_PROCESSING";

// Filters by module id, so records that other modules write to the shared capture cannot disturb
// the exact counts checked below.
std::vector<jvk_test_record> my_records() {
    std::vector<jvk_test_record> mine;
    for (const auto& r : jvk_test_records()) {
        if (r.module_id == MODULE) {
            mine.push_back(r);
        }
    }
    return mine;
}

TEST(ColorNullTableTest, CreationFailsWithTheMemoryMessage) {
    // RTLD_NOLOAD only asks whether the library is already in the process, so this probe must come
    // before the module is initialized.
    void* LUT_library = dlopen("libquorvane_jvk_LUT.so", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_EQ(LUT_library, nullptr) << "nothing loaded the lookup-table library yet";
    ASSERT_EQ(qv_color_processing_module_initialize(), 0);
    LUT_library = dlopen("libquorvane_jvk_LUT.so", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(LUT_library, nullptr);
    ASSERT_NE(dlsym(LUT_library, "qv_destroy_LUT"), nullptr);
    EXPECT_EQ(dlsym(LUT_library, "qv_create_LUT"), nullptr) << "the fixture, not the real library, was bound";
    // Gives back only the reference the probe took; the module's own use keeps the library loaded.
    dlclose(LUT_library);

    const std::string memory = "Memory allocation failure when trying to create a color correction instance!";
    jvk_test_clear();
    EXPECT_EQ(qv_color_create_color_processor(8, 8), nullptr);
    auto records = my_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "Creating a color processor instance!");
    EXPECT_EQ(records[0].priority, 2);
    EXPECT_EQ(records[1].text, memory) << "plain text, no error prefix";
    EXPECT_EQ(records[1].priority, 0);
    EXPECT_EQ(records[1].function, "create_color_processor_impl");

    jvk_test_clear();
    EXPECT_EQ(qv_color_create_color_processor_test(0, 16, 0), nullptr);
    records = my_records();
    // One record here against two above: this creator does not log the "Creating" message.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, memory);
    EXPECT_EQ(records[0].function, "create_color_processor_impl");

    jvk_test_clear();
    EXPECT_EQ(qv_color_clear_matrix(nullptr), 2) << "the module is still initialized";
    EXPECT_EQ(qv_color_processing_module_terminate(), 0);
    EXPECT_EQ(qv_color_clear_matrix(nullptr), 1);
}

}  // namespace
