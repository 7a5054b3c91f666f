// With logging off (no logger library, or one that gives no log) the library
// still works and reports its errors by code only.
#include <quorvane_jvk_LUT.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

TEST(LUTWithoutLogTest, WorksWithLoggingOff) {
    void* logger_library = dlopen("libquorvane_jvk_logger.so", RTLD_LAZY);
#ifdef EXPECT_LOGGER_LIBRARY
    ASSERT_NE(logger_library, nullptr) << "the null-log variant must be on the search path";
    std::printf("logger library present, jvk_get_log gives no log\n");
#else
    if (logger_library) {
        dlclose(logger_library);
        GTEST_SKIP() << "a logger library is installed on this system's search path";
    }
    std::printf("no logger library on the search path\n");
#endif
    ASSERT_EQ(qv_LUT_module_initialize(), 0);
    void* table = qv_create_LUT_test(4, 0);
    ASSERT_NE(table, nullptr);
    uint32_t* data = qv_get_LUT_data(table);
    ASSERT_NE(data, nullptr);
    data[2] = 0x10007;
    uint16_t buffer[2] = {2, 9};
    EXPECT_EQ(qv_LUT_transform_16(table, buffer, 2), 0);
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(qv_LUT_transform_16(table, nullptr, 2), 3);
    EXPECT_EQ(qv_create_LUT_test(0, 0), nullptr);
    EXPECT_EQ(qv_destroy_LUT(table), 0);
    EXPECT_EQ(qv_LUT_module_terminate(), 0);
    EXPECT_EQ(qv_destroy_LUT(nullptr), 1);
    if (logger_library) dlclose(logger_library);
}

}  // namespace
