// Module initialize when the lookup-table library cannot be bound: it
// returns 1 and the library must not answer as initialized afterwards (no
// call may reach the unbound table functions).
#include <quorvane_jvk_color_processing.h>

#include <jvk_logger_test.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// The cast is unchecked: dlsym gives null for a missing name, and calling the result would then
// crash the test. F has to be spelled out by the caller, here through decltype of the declared
// function.
template <class F>
F bind(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

TEST(ColorUnboundLUTTest, FailedInitializeLeavesTheModuleUninitialized) {
    // A name without a slash goes through the loader's search path. The handle stays open until
    // the test ends.
    void* LUT_library = dlopen("libquorvane_jvk_LUT.so", RTLD_LAZY);
#ifdef EXPECT_LUT_LIBRARY
    ASSERT_NE(LUT_library, nullptr) << "the incomplete lookup-table library must be on the search path";
    // Guards the fixture itself: with this name present, the failure expected below would lose its
    // cause.
    ASSERT_EQ(dlsym(LUT_library, "qv_destroy_LUT"), nullptr);
    std::printf("lookup-table library without qv_destroy_LUT\n");
#else
    // A library found here could let initialize succeed, so the test skips instead of failing.
    if (LUT_library) {
        dlclose(LUT_library);
        GTEST_SKIP() << "a lookup-table library is installed in the system's library directories";
    }
    std::printf("no lookup-table library on the search path\n");
#endif
    void* library = dlopen(COLOR_LIBRARY_PATH, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    auto initialize = bind<decltype(&qv_color_processing_module_initialize)>(library, "qv_color_processing_module_initialize");
    auto terminate = bind<decltype(&qv_color_processing_module_terminate)>(library, "qv_color_processing_module_terminate");
    auto create = bind<decltype(&qv_color_create_color_processor)>(library, "qv_color_create_color_processor");
    auto destroy = bind<decltype(&qv_color_destroy_color_processor)>(library, "qv_color_destroy_color_processor");
    auto clear = bind<decltype(&qv_color_clear_matrix)>(library, "qv_color_clear_matrix");

    // Emptied first, so the empty check further down covers only records made by the calls in
    // between.
    jvk_test_clear();
    EXPECT_EQ(initialize(), 1);
    EXPECT_EQ(create(8, 8), nullptr);
    EXPECT_EQ(destroy(nullptr), 1) << "answers as not initialized";
    EXPECT_EQ(clear(nullptr), 1);
    EXPECT_EQ(jvk_test_open_logs("QUORVANE_JVK_COLOR_PROCESSING", ""), 0) << "the failed initialize kept no log";
    EXPECT_TRUE(jvk_test_records().empty());

    // Terminate must neither fail nor alter the state, which the second initialize and destroy
    // then confirm.
    EXPECT_EQ(terminate(), 0) << "a terminate after the failed initialize changes nothing";
    EXPECT_EQ(initialize(), 1) << "and a new attempt fails the same way";
    EXPECT_EQ(destroy(nullptr), 1);
    dlclose(library);
    // Null in the build that expects no library, hence the check.
    if (LUT_library) dlclose(LUT_library);
}

}  // namespace
