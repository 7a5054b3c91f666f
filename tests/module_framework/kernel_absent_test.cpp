// A kernel client while no kernel library can be found: it builds, every
// service is its default stub, and nothing crashes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <degenerate_function_generator.h>
#include <kernel_obj.h>

#include <memory>
#include <stdexcept>

namespace {

// Constructs kernel_obj directly and checks that its nested module client failed and that its
// service pointers equal the stub addresses this template supplies. The fixture first makes sure
// that the loader really cannot find a kernel library, and otherwise skips the test. The stubs are
// then called through the client, to show that they give null or 0 and leave the caller's buffers
// alone.
template <typename F>
F stub() {
    return &degenerate_function_generator<F>::m_sf;
}

class KernelAbsent : public ::testing::Test {
protected:
    void SetUp() override {
        // A successful probe takes a reference on the library, so it is closed again before the
        // skip. Skipping in SetUp keeps the test body from running.
        if (void* found = dlopen("libquorvane_unified_sdk_kernel.so", RTLD_LAZY)) {
            dlclose(found);
            GTEST_SKIP() << "a kernel library is on the loader's default path (installed?), so it cannot be absent";
        }
    }
};

TEST_F(KernelAbsent, ClientBuildsWithStubsAndLogsNothing) {
    auto client = std::make_unique<kernel_obj>("MODULE_ID", "");
    EXPECT_TRUE(client->kernel_module.failed);
    EXPECT_EQ(client->logger, nullptr);
    EXPECT_EQ(client->module_id, "MODULE_ID");
    EXPECT_EQ(client->load_module, stub<void* (*)(const char*)>());
    EXPECT_EQ(client->unload_module, stub<int (*)(void*)>());
    EXPECT_EQ(client->get_module_function, stub<void* (*)(void*, const char*)>());
    EXPECT_EQ(client->get_logger, stub<void* (*)(const char*, const char*)>());
    EXPECT_EQ(client->free_logger, stub<void* (*)(const char*, const char*)>());
    EXPECT_EQ(client->mem_alloc, stub<void* (*)(size_t)>());
    EXPECT_EQ(client->mem_free, stub<int (*)(void*)>());
    EXPECT_EQ(client->aligned_mem_alloc, stub<void* (*)(size_t, size_t)>());
    EXPECT_EQ(client->aligned_mem_free, stub<int (*)(void*)>());
    EXPECT_EQ(client->get_module_list, stub<void (*)(const char*, void*, void*)>());
    EXPECT_EQ(client->get_shared_library_path, stub<int (*)(void*, char*, int)>());
    EXPECT_EQ(client->log_trace_function, stub<kernel_obj::log_function_t>());
    EXPECT_EQ(client->log_information_function, stub<kernel_obj::log_function_t>());
    EXPECT_EQ(client->log_error_function, stub<kernel_obj::log_function_t>());

    client->log_error(__FILE__, __LINE__, __func__, "value %d text %s", 7, "x");
    client->log_trace(__FILE__, __LINE__, __func__, "plain");
    EXPECT_EQ(client->load_module("libanything.so"), nullptr);
    // The text makes an untouched buffer distinguishable from an emptied one. The result 0 does
    // not tell a caller that no path was written.
    char path[32] = "unchanged";
    EXPECT_EQ(client->get_shared_library_path(nullptr, path, sizeof path), 0);
    EXPECT_STREQ(path, "unchanged");
    client.reset();
}

// Each argument is checked by itself. An empty second string is accepted, as the test above shows;
// only null throws.
TEST_F(KernelAbsent, NullIdIsRefused) {
    EXPECT_THROW(kernel_obj(nullptr, ""), std::invalid_argument);
    EXPECT_THROW(kernel_obj("MODULE_ID", nullptr), std::invalid_argument);
}

}  // namespace
