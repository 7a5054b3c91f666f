// With logging off (no logger library, or one that gives no log) the library
// still works and reports its errors by code only.
#include <quorvane_jvk_LUT.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// Loads the lookup-table library at run time with dlopen, resolves its functions by name and
// drives them once from initialize to terminate. The probe for a logger library comes first,
// because it decides whether the run can show anything about logging being off. The resolved
// pointers are valid until the library handle is closed at the end.
template <class F>
F bind(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

TEST(LUTWithoutLogTest, WorksWithLoggingOff) {
    void* logger_library = dlopen("libquorvane_jvk_logger.so", RTLD_LAZY);
#ifdef EXPECT_LOGGER_LIBRARY
    ASSERT_NE(logger_library, nullptr) << "the null-log variant must be on the search path";
    std::printf("logger library present, jvk_get_log gives no log\n");
#else
    if (logger_library) {
        dlclose(logger_library);
        GTEST_SKIP() << "a logger library is installed in the system's library directories";
    }
    std::printf("no logger library on the search path\n");
#endif
    void* library = dlopen(LUT_LIBRARY_PATH, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    auto initialize = bind<decltype(&qv_LUT_module_initialize)>(library, "qv_LUT_module_initialize");
    auto terminate = bind<decltype(&qv_LUT_module_terminate)>(library, "qv_LUT_module_terminate");
    auto create = bind<decltype(&qv_create_LUT_test)>(library, "qv_create_LUT_test");
    auto data_of = bind<decltype(&qv_get_LUT_data)>(library, "qv_get_LUT_data");
    auto transform = bind<decltype(&qv_LUT_transform_16)>(library, "qv_LUT_transform_16");
    auto destroy = bind<decltype(&qv_destroy_LUT)>(library, "qv_destroy_LUT");

    ASSERT_EQ(initialize(), 0);
    void* table = create(4, 0);
    ASSERT_NE(table, nullptr);
    uint32_t* data = data_of(table);
    ASSERT_NE(data, nullptr);
    // Entries hold 32 bits but samples 16, so 0x10007 reaches the buffer as 7. The other sample,
    // 9, lies beyond the 4 entries.
    data[2] = 0x10007;
    uint16_t buffer[2] = {2, 9};
    EXPECT_EQ(transform(table, buffer, 2), 0);
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(transform(table, nullptr, 2), 3);
    EXPECT_EQ(create(0, 0), nullptr);
    EXPECT_EQ(destroy(table), 0);
    EXPECT_EQ(terminate(), 0);
    // After terminate the module check answers first, so a null handle gives 1 here, not the 2 of
    // an initialized module.
    EXPECT_EQ(destroy(nullptr), 1);
    dlclose(library);
    if (logger_library) dlclose(logger_library);
}

}  // namespace
