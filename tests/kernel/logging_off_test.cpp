// Logging when the logger library is absent, its jvk_get_log returns null, or
// it has no jvk_log: every entry exists but is not valid, every message is
// dropped silently, and the kernel works as before. LOGGER_VARIANT says which
// case this binary's library path sets up.
#include <degenerate_function_generator.h>
#include <jvk_log_object.h>
#include <kernel_obj.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#define VARIANT_ABSENT 0
#define VARIANT_NULL_LOG 1
#define VARIANT_NO_LOG 2

namespace {

const char* variant_name() {
    switch (LOGGER_VARIANT) {
        case VARIANT_ABSENT: return "logger library absent";
        case VARIANT_NULL_LOG: return "jvk_get_log returns null";
        default: return "no jvk_log";
    }
}

class LoggingOff : public ::testing::Test {
protected:
    void SetUp() override {
        std::printf("variant: %s\n", variant_name());
        void* logger_library = dlopen("libquorvane_jvk_logger.so", RTLD_LAZY);
        if (LOGGER_VARIANT == VARIANT_ABSENT) {
            if (logger_library) {
                dlclose(logger_library);
                GTEST_SKIP() << "a logger library is on the loader's default path (installed?), so it cannot be "
                                "absent";
            }
        } else {
            ASSERT_NE(logger_library, nullptr) << "the variant is not on the library path";
            const bool has_log = dlsym(logger_library, "jvk_log") != nullptr;
            EXPECT_EQ(has_log, LOGGER_VARIANT != VARIANT_NO_LOG) << "wrong variant on the library path";
            dlclose(logger_library);
        }
    }
};

TEST_F(LoggingOff, EntriesExistButDropEveryMessage) {
    auto client = std::make_unique<kernel_obj>("OFF_MODULE", "");
    ASSERT_FALSE(client->kernel_module.failed);
    ASSERT_NE(client->logger, nullptr) << "the registry hands out an entry also when its log did not open";

    const auto* entry = static_cast<const Jvk_log_object*>(client->logger);
    EXPECT_FALSE(entry->valid);
    EXPECT_EQ(entry->log_function, nullptr);
    EXPECT_EQ(entry->library != nullptr, LOGGER_VARIANT != VARIANT_ABSENT);
    EXPECT_EQ(entry->log_handle != nullptr, LOGGER_VARIANT == VARIANT_NO_LOG);
    EXPECT_FALSE(entry->log(2, "f.cpp", 1, "fn", "value %d", 3));

    client->log_error(__FILE__, __LINE__, __func__, "dropped %s", "silently");
    client->log_trace_function(client->logger, "f.cpp", 1, "fn", "dropped %s");
    client->log_information(__FILE__, __LINE__, __func__, "dropped");

    // The kernel's own work is unchanged.
    EXPECT_EQ(client->load_module("libqv_missing_module.so"), nullptr);
    char path[32];
    EXPECT_EQ(client->get_shared_library_path(nullptr, path, sizeof path), 1);
    EXPECT_STREQ(path, "/usr/local/lib");

    // Two entries for equal texts and their release.
    const char id[] = "OFF_MODULE";
    void* other = client->get_logger(id, "");
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, client->logger);
    client->free_logger(id, "");
    client.reset();
}

}  // namespace
