// The logging shim of the camera device library: bound through a module's
// qv_get_function by the entry-point lookup this process supplies, logging
// through the real kernel into the recording logger.
#include "jvk_logger_test.h"
#include "module_obj.h"
#include "qv_export.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A stand-in module whose qv_get_function knows only some names.
struct Fake_module {
    // A flag set to false makes fake_get_function answer null for that name, as a module lacking
    // that service would.
    bool has_get_logger;
    bool has_free_logger;
    bool has_log_trace;
};
// Serves as both the key and the state of the fake: t_get_module_func recognises the module by
// this address, and fake_get_function, which gets only a name, reads its flags from here. Set it
// before calling initialize with a fake, and keep the object alive while it is set.
Fake_module* current_fake = nullptr;
// Modules handed to t_unload_module, in call order.
std::vector<void*> unloaded;

// The null result lets the complete fake show that binding depends on the entry points being
// found, not on getting a logger.
void* fake_get_logger(const char*, const char*) { return nullptr; }
void* fake_free_logger(const char*, const char*) { return nullptr; }
void fake_log_trace(void*, const char*, int, const char*, const char*) {}

void* fake_get_function(const char* name)
{
    const Fake_module& m = *current_fake;
    if (std::strcmp(name, "get_logger") == 0 && m.has_get_logger)
        return reinterpret_cast<void*>(&fake_get_logger);
    if (std::strcmp(name, "free_logger") == 0 && m.has_free_logger)
        return reinterpret_cast<void*>(&fake_free_logger);
    if (std::strcmp(name, "log_trace") == 0 && m.has_log_trace)
        return reinterpret_cast<void*>(&fake_log_trace);
    return nullptr;
}

}  // namespace

// What the process supplies to the shim: entry points of a loaded module.
QV_EXTERN_C void* t_get_module_func(void* module, const char* name)
{
    // A fake's address is not a dlopen handle, so it must be caught before dlsym sees it. With
    // current_fake null, each module takes the dlsym path.
    if (current_fake && module == current_fake)
        return std::strcmp(name, "qv_get_function") == 0 ? reinterpret_cast<void*>(&fake_get_function) : nullptr;
    return dlsym(module, name);
}

QV_EXTERN_C void t_unload_module(void* module)
{
    // Only the request is recorded; nothing is closed, so a test can still use the module
    // afterwards.
    unloaded.push_back(module);
}

namespace {

class Log_shim_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The records, the unload list and the current fake outlive a test. A test that stopped at
        // a failed assertion could leave current_fake pointing at a local that is gone.
        jvk_test_clear();
        unloaded.clear();
        current_fake = nullptr;
        library = dlopen("libquorvane_jvk_kd_camera_device.so", RTLD_NOW);
        ASSERT_NE(library, nullptr) << dlerror();
        initialize = reinterpret_cast<int (*)(void*, const char*, const char*)>(dlsym(library, "t_log_module_initialize"));
        uninitialize = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(library, "t_log_module_uninitialize"));
        log = reinterpret_cast<void (*)(char*, char*, int, char*, ...)>(dlsym(library, "t_log"));
        // For these three, dlsym gives the address of the shim's pointer variable, not its value,
        // so a test reads the present binding by dereferencing, before and after each call.
        log_trace = static_cast<void**>(dlsym(library, "kernel_log_trace"));
        get_logger = static_cast<void**>(dlsym(library, "kernel_get_logger"));
        free_logger = static_cast<void**>(dlsym(library, "kernel_free_logger"));
        ASSERT_TRUE(initialize && uninitialize && log && log_trace && get_logger && free_logger);
    }

    void TearDown() override
    {
        // Runs even when an assertion in SetUp failed, so the library may never have been opened.
        if (library)
            dlclose(library);
    }

    void* library = nullptr;
    int (*initialize)(void*, const char*, const char*) = nullptr;
    int (*uninitialize)(const char*, const char*) = nullptr;
    void (*log)(char*, char*, int, char*, ...) = nullptr;
    void** log_trace = nullptr;
    void** get_logger = nullptr;
    void** free_logger = nullptr;
};

TEST_F(Log_shim_test, TracesThroughTheKernelsLogger)
{
    module_obj kernel("libquorvane_unified_sdk_kernel.so");
    ASSERT_FALSE(kernel.failed);
    ASSERT_EQ(initialize(kernel.module_library, "SHIM", ""), 1);
    EXPECT_EQ(jvk_test_open_logs("SHIM", ""), 1);

    // Writable arrays, since the shim's log takes non-const char pointers.
    char file[] = "caller.cpp", function[] = "caller", format[] = "value %d of %s";
    log(file, function, 12, format, 7, "seven");
    std::string long_format(2000, 'z');
    log(file, function, 13, long_format.data());
    std::vector<jvk_test_record> records;
    // The recorder may also hold lines logged under other module ids, so only those of "SHIM" are
    // counted.
    for (const auto& r : jvk_test_records())
        if (r.module_id == "SHIM")
            records.push_back(r);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].module_id, "SHIM");
    EXPECT_EQ(records[0].priority, 7);
    EXPECT_EQ(records[0].file, "caller.cpp");
    EXPECT_EQ(records[0].function, "caller");
    EXPECT_EQ(records[0].line, 12);
    EXPECT_EQ(records[0].text, "value 7 of seven");
    EXPECT_EQ(records[1].text, std::string(1023, 'z')) << "cut to 1023 characters";

    EXPECT_EQ(uninitialize("SHIM", ""), 1);
    EXPECT_EQ(jvk_test_open_logs("SHIM", ""), 0);
    EXPECT_EQ(*log_trace, nullptr);
    EXPECT_EQ(*get_logger, nullptr);
    EXPECT_EQ(*free_logger, nullptr);
    // Drops the two earlier "SHIM" records, which would otherwise fail the loop below.
    jvk_test_clear();
    log(file, function, 14, format, 1, "x");
    for (const auto& r : jvk_test_records())
        EXPECT_NE(r.module_id, "SHIM") << "unbound: silent";
    EXPECT_EQ(uninitialize("SHIM", ""), 1) << "again, with nothing bound";
}

TEST_F(Log_shim_test, FormatsLikePrintfWithNamesForNullAndNonNumbers)
{
    module_obj kernel("libquorvane_unified_sdk_kernel.so");
    ASSERT_FALSE(kernel.failed);
    ASSERT_EQ(initialize(kernel.module_library, "SHIM", ""), 1);
    char file[] = "f.cpp", function[] = "f";
    std::vector<std::string> expected;
    // Copies the format with its terminator into writable storage, then logs it. Each call needs
    // one matching push to expected, in the same order, because the texts are compared by index.
    auto call = [&](const char* format, auto... args) {
        std::vector<char> f(format, format + std::strlen(format) + 1);
        log(file, function, 1, f.data(), args...);
    };
    const char* null_text = nullptr;
    // Width and precision apply to the substituted word: %8s puts four spaces before "null", and
    // %.2s keeps "nu".
    call("[%s] [%8s] [%-6s|] [%.2s]", null_text, null_text, null_text, null_text);
    expected.push_back("[null] [    null] [null  |] [nu]");
    // Padding also applies to the names: in five columns NaN gets two leading spaces, and the
    // left-aligned Inf two trailing ones.
    call("%f %F %e %g %5.1f|%-5f|", std::nan(""), HUGE_VAL, -HUGE_VAL, 1.5, std::nan(""), HUGE_VAL);
    expected.push_back("NaN Inf -Inf 1.5   NaN|Inf  |");
    call("%d %i %u %x %X %o %c %%", -7, 42, 7u, 255u, 255u, 8u, 'q');
    expected.push_back("-7 42 7 ff FF 10 q %");
    // The short length modifiers narrow the promoted int: 300 - 256 = 44 for %hhd, and 70000 -
    // 65536 = 4464 for %hd.
    call("%ld %lld %zu %jd %hhd %hd", -5L, 1LL << 40, size_t(9), intmax_t(-3), 300, 70000);
    expected.push_back("-5 1099511627776 9 -3 44 4464");
    // Each star takes an int ahead of its value: 5 then 42 gives "   42", 4 then 7 gives "7   ",
    // and 2 then 3.14159 gives "3.14".
    call("%*d|%-*d|%.*f|%08.3f|%+d", 5, 42, 4, 7, 2, 3.14159, 3.14159, 5);
    expected.push_back("   42|7   |3.14|0003.142|+5");
    call("%Lf %a", 2.5L, 1.0);
    expected.push_back("2.500000 0x1p+0");
    int count = 0;
    call("before%nafter", &count);
    expected.push_back("beforeafter");
    EXPECT_EQ(count, 0) << "%n writes nothing";
    call("trailing %");
    expected.push_back("trailing %");
    // The full text would be 1199 spaces, the digit and the bar; the cut at 1023 characters leaves
    // spaces only.
    call("%1200d|", 1);
    expected.push_back(std::string(1023, ' ').substr(0, 1023));

    std::vector<std::string> texts;
    for (const auto& r : jvk_test_records())
        if (r.module_id == "SHIM")
            texts.push_back(r.text);
    // Must stop the test on a mismatch, as the loop indexes both vectors by the same i.
    ASSERT_EQ(texts.size(), expected.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i], expected[i]) << i;
    EXPECT_EQ(uninitialize("SHIM", ""), 1);
}

TEST_F(Log_shim_test, MissingEntryPointsLeaveTheShimUnbound)
{
    // A module without the logger services: the camera library itself,
    // uninitialized, has an empty table.
    EXPECT_EQ(initialize(library, "SHIM", ""), 0);
    EXPECT_EQ(*get_logger, nullptr);

    struct Case {
        Fake_module module;
        bool unloads;
    } cases[] = {
        {{false, true, true}, false},
        {{true, false, true}, false},
        {{true, true, false}, true},  // only a missing log_trace unloads the module
    };
    for (auto& c : cases) {
        // Emptied per case, so that the count below belongs to this initialize alone.
        unloaded.clear();
        current_fake = &c.module;
        EXPECT_EQ(initialize(&c.module, "SHIM", ""), 0);
        // Nothing stays half bound: in the third case both logger functions are found, yet all
        // three pointers end up null.
        EXPECT_EQ(*get_logger, nullptr);
        EXPECT_EQ(*free_logger, nullptr);
        EXPECT_EQ(*log_trace, nullptr);
        EXPECT_EQ(unloaded.size(), c.unloads ? 1u : 0u);
        if (c.unloads) {
            EXPECT_EQ(unloaded[0], &c.module);
        }
    }
    current_fake = nullptr;
    Fake_module complete{true, true, true};
    current_fake = &complete;
    EXPECT_EQ(initialize(&complete, "SHIM", ""), 1) << "a null logger is accepted";
    EXPECT_EQ(*log_trace, reinterpret_cast<void*>(&fake_log_trace));
    EXPECT_EQ(uninitialize("SHIM", ""), 1);
    current_fake = nullptr;
}

}  // namespace
