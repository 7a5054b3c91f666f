// Library loading, the call timer, the dispatcher and the feature decoding.
#include <cpu_features.h>
#include <jvk_timer.h>
#include <shared_library.h>
#include <var_to_template.h>

#include <jvk_logger_test.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---- library loading ----

using entry_fn = int (*)(int);
using counts_fn = void (*)(int*, int*);

// The -1 values show that the plug-in has not filled the counts in; a real count starts at 0.
struct Counts {
    int initialize = -1;
    int terminate = -1;
};

// Keeps the fixture mapped across a Plugin_module's close so that its call
// counters can be read afterwards.
class Fixture {
public:
    // dlopen counts references per library, so this handle and the plug-in's refer to one mapping
    // with one set of counters.
    explicit Fixture(const char* file) : handle(dlopen(file, RTLD_NOW)) {}
    ~Fixture() {
        if (handle) dlclose(handle);
    }
    // Needs a non-null handle from a library that exports test_plugin_counts; the tests assert the
    // handle before they call it.
    Counts counts() const {
        Counts c;
        reinterpret_cast<counts_fn>(dlsym(handle, "test_plugin_counts"))(&c.initialize, &c.terminate);
        return c;
    }
    void* handle;
};

using Test_plugin = Plugin_module<entry_fn, entry_fn>;
// The order matters: entry<0>() is bound to "entry_a" and entry<1>() to "entry_b".
const Test_plugin::Names entry_names = {"entry_a", "entry_b"};

TEST(SharedLibraryTest, LoadsByBaseNameAndFindsSymbols) {
    void* handle = load_shared_library("qv_test_plugin_good");
    ASSERT_NE(handle, nullptr) << "lib + base + .so through the loader's search path";
    EXPECT_NE(get_function_handle(handle, "entry_a"), nullptr);
    EXPECT_EQ(get_function_handle(handle, "no_such_symbol"), nullptr);
    EXPECT_EQ(get_function_handle(nullptr, "entry_a"), nullptr);
    EXPECT_EQ(unload_shared_library(handle), 0);
    // Unloading also clears the caller's variable, which makes the second unload below harmless.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(unload_shared_library(handle), 0);  // a null handle stays null

    EXPECT_EQ(load_shared_library("qv_no_such_library"), nullptr);
    // The prefix and suffix are added regardless, so a full file name becomes a name that doesn't
    // exist.
    EXPECT_EQ(load_shared_library("libqv_test_plugin_good.so"), nullptr) << "the name is a base name";
}

TEST(SharedLibraryTest, PluginUsableWhenAllBoundAndInitializeSucceeds) {
    Fixture fixture("libqv_test_plugin_good.so");
    ASSERT_NE(fixture.handle, nullptr);
    {
        Test_plugin plugin("qv_test_plugin_good", "test_plugin_initialize", entry_names, "test_plugin_terminate");
        EXPECT_TRUE(plugin.usable());
        ASSERT_NE(plugin.entry<0>(), nullptr);
        ASSERT_NE(plugin.entry<1>(), nullptr);
        // entry_a adds one, 4 + 1 = 5, and entry_b doubles, 4 * 2 = 8. Different results show that
        // the two entries were not swapped.
        EXPECT_EQ(plugin.entry<0>()(4), 5);
        EXPECT_EQ(plugin.entry<1>()(4), 8);
        EXPECT_EQ(fixture.counts().initialize, 1);
        EXPECT_EQ(fixture.counts().terminate, 0);
    }
    // The plug-in's destructor ran terminate at the end of the block; the fixture's own handle
    // keeps the counter readable.
    EXPECT_EQ(fixture.counts().terminate, 1);
}

// Names are bound in the order initialize, entries, terminate. This variant lacks entry_b, so
// everything before it is set, everything from it on is null, and initialize is not run.
TEST(SharedLibraryTest, MissingSymbolStopsBindingAndSkipsInitialize) {
    Fixture fixture("libqv_test_plugin_missing_b.so");
    ASSERT_NE(fixture.handle, nullptr);
    {
        Test_plugin plugin("qv_test_plugin_missing_b", "test_plugin_initialize", entry_names,
                           "test_plugin_terminate");
        EXPECT_FALSE(plugin.usable());
        EXPECT_NE(plugin.library, nullptr) << "the library stays open";
        EXPECT_NE(plugin.initialize, nullptr);
        EXPECT_NE(plugin.entry<0>(), nullptr) << "names found before the missing one stay bound";
        EXPECT_EQ(plugin.entry<1>(), nullptr);
        EXPECT_EQ(plugin.terminate, nullptr) << "binding stops at the first missing name";
    }
    EXPECT_EQ(fixture.counts().initialize, 0);
    EXPECT_EQ(fixture.counts().terminate, 0);
}

// This variant returns 1 from initialize. Any library whose initialize was called gets its
// terminate call, even though its entries must not be used.
TEST(SharedLibraryTest, FailedInitializeMakesPluginUnusableButStillTerminates) {
    Fixture fixture("libqv_test_plugin_init_fails.so");
    ASSERT_NE(fixture.handle, nullptr);
    {
        Test_plugin plugin("qv_test_plugin_init_fails", "test_plugin_initialize", entry_names,
                           "test_plugin_terminate");
        EXPECT_FALSE(plugin.usable());
        EXPECT_EQ(fixture.counts().initialize, 1);
    }
    EXPECT_EQ(fixture.counts().terminate, 1);
}

// The first block has no Fixture on purpose: its handle would keep the library mapped and the
// check for closing could not succeed.
TEST(SharedLibraryTest, InitializeThatThrowsFallsBackAndClosesTheLibrary) {
    {
        Test_plugin plugin("qv_test_plugin_init_throws", "test_plugin_initialize", entry_names,
                           "test_plugin_terminate");
        EXPECT_FALSE(plugin.usable());
        EXPECT_EQ(plugin.library, nullptr);
        EXPECT_EQ(plugin.initialize, nullptr);
        EXPECT_EQ(plugin.entry<0>(), nullptr);
        EXPECT_EQ(plugin.terminate, nullptr);
        // RTLD_NOLOAD loads nothing and gives a handle just for a library that is already mapped,
        // so null proves that it was closed.
        EXPECT_EQ(dlopen("libqv_test_plugin_init_throws.so", RTLD_NOW | RTLD_NOLOAD), nullptr)
            << "closed as soon as its initialize threw";
    }
    // Its initialize was balanced by one terminate, and only one.
    Fixture fixture("libqv_test_plugin_init_throws.so");
    ASSERT_NE(fixture.handle, nullptr);
    {
        // The library was unloaded in between, so its counters began again at zero. This second
        // attempt, made while the fixture holds the mapping, is the one being counted.
        Test_plugin plugin("qv_test_plugin_init_throws", "test_plugin_initialize", entry_names,
                           "test_plugin_terminate");
        EXPECT_FALSE(plugin.usable());
    }
    EXPECT_EQ(fixture.counts().initialize, 1);
    EXPECT_EQ(fixture.counts().terminate, 1);
}

TEST(SharedLibraryTest, AbsentLibraryIsUnavailable) {
    Test_plugin plugin("qv_no_such_plugin", "test_plugin_initialize", entry_names, "test_plugin_terminate");
    EXPECT_FALSE(plugin.usable());
    EXPECT_EQ(plugin.library, nullptr);
    EXPECT_EQ(plugin.initialize, nullptr);
}

// ---- timer ----

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        jvk_test_clear();
        log = std::make_unique<Jvk_log_object>("QV_TIMER_TEST", "", nullptr);
        // A fatal failure in SetUp makes googletest skip the test body, so the tests can use log
        // without checking it.
        ASSERT_TRUE(log->valid);
    }
    std::unique_ptr<Jvk_log_object> log;
};

TEST_F(TimerTest, LogsWholeMicrosecondsAtInformationPriority) {
    { JVKTimer timer("some call", log.get(), "unit_file", 42, "the_function"); }
    const auto records = jvk_test_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, 2);
    EXPECT_EQ(records[0].file, "unit_file");
    EXPECT_EQ(records[0].line, 42);
    EXPECT_EQ(records[0].function, "the_function");
    // The time is counted in whole microseconds but printed with %f, hence the six zeros after the
    // point.
    EXPECT_TRUE(std::regex_match(records[0].text, std::regex("some call takes [0-9]+\\.000000 microseconds\\.")))
        << records[0].text;
}

// The record is written by the timer's destructor, which stack unwinding also runs. A null log
// makes the timer silent, so one record is expected from two timers.
TEST_F(TimerTest, LogsWhenAnExceptionLeavesTheScopeAndNotWithoutLog) {
    try {
        JVKTimer timer("throwing call", log.get(), "f", 1, "g");
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    { JVKTimer timer("silent", nullptr, "f", 1, "g"); }
    const auto records = jvk_test_records();
    ASSERT_EQ(records.size(), 1u);
    // rfind with position 0 can match just at the start, which makes this a prefix test.
    EXPECT_EQ(records[0].text.rfind("throwing call takes ", 0), 0u);
}

// ---- var_to_template ----

struct Recording_callback {
    // C holds one type per converted argument, each with a static value. The call stores those
    // values in order and returns extra plus their number, so a test sees both the conversion and
    // the arguments passed through.
    template <class R, class... C>
    static R call(std::vector<int>& seen, int extra) {
        seen = {static_cast<int>(C::value)...};
        return static_cast<R>(extra + static_cast<int>(sizeof...(C)));
    }
};

TEST(VarToTemplateTest, ConvertsEachValueInOrder) {
    struct Case {
        QV_COLOR_FORMAT format;
        bool flag;
        SINGLE_CHANNEL_SHIFTER_STATE state;
        QV_COLOR_FILTER_ARRAY_PHASE phase;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {QV_COLOR_FORMAT(0), false, SINGLE_CHANNEL_SHIFTER_STATE(0), QV_COLOR_FILTER_ARRAY_PHASE(0), {0, 0, 0, 0}},
        {QV_COLOR_FORMAT(1), true, SINGLE_CHANNEL_SHIFTER_STATE(2), QV_COLOR_FILTER_ARRAY_PHASE(3), {1, 1, 2, 3}},
        {QV_COLOR_FORMAT(2), false, SINGLE_CHANNEL_SHIFTER_STATE(1), QV_COLOR_FILTER_ARRAY_PHASE(2), {2, 0, 1, 2}},
        // out of range, negative included, selects the first value
        {QV_COLOR_FORMAT(3), true, SINGLE_CHANNEL_SHIFTER_STATE(-1), QV_COLOR_FILTER_ARRAY_PHASE(4), {0, 1, 0, 0}},
        {QV_COLOR_FORMAT(7), true, SINGLE_CHANNEL_SHIFTER_STATE(3), QV_COLOR_FILTER_ARRAY_PHASE(-3), {0, 1, 0, 0}},
        {QV_COLOR_FORMAT(-3), false, SINGLE_CHANNEL_SHIFTER_STATE(100), QV_COLOR_FILTER_ARRAY_PHASE(1), {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        std::vector<int> seen;
        // The first four arguments become template types; seen and 10 reach the callback as they
        // are. The result is 10 + 4 = 14 whatever the values.
        const int r = var_to_template<Recording_callback, 4>::impl<int>(c.format, c.flag, c.state, c.phase, seen, 10);
        EXPECT_EQ(r, 14);
        EXPECT_EQ(seen, c.expected) << "format " << int(c.format) << " state " << int(c.state);
    }
}

// Types in the prefix tuple come before the converted ones: 42 is fixed, true becomes 1, and the
// callback sees {42, 1}. It also covers a void return type.
TEST(VarToTemplateTest, KeepsFixedPrefixTypes) {
    std::vector<int> seen;
    using Prefix = std::tuple<std::integral_constant<int, 42>>;
    var_to_template<Recording_callback, 1, Prefix>::impl<void>(true, seen, 0);
    EXPECT_EQ(seen, (std::vector<int>{42, 1}));
}

// Just the sign of the distance selects the state; its size plays no part.
TEST(VarToTemplateTest, ShifterStateOfDistance) {
    EXPECT_EQ(shifter_state(0), NO_SHIFT);
    EXPECT_EQ(shifter_state(15), LEFT_SHIFT);
    EXPECT_EQ(shifter_state(1), LEFT_SHIFT);
    EXPECT_EQ(shifter_state(-1), RIGHT_SHIFT);
    EXPECT_EQ(shifter_state(-15), RIGHT_SHIFT);
}

// ---- processor features ----

constexpr uint32_t bit(int n) { return uint32_t{1} << n; }
// Bits of CPUID leaf 1, register EDX: 25 for SSE and 26 for SSE2. The ECX masks below belong to
// the same leaf, the AVX2 bit to leaf 7.
constexpr uint32_t SSE_EDX = bit(25) | bit(26);
constexpr uint32_t SSE41_ECX = bit(19);
constexpr uint32_t FMA_ECX = bit(12);
constexpr uint32_t OSXSAVE_ECX = bit(27);
constexpr uint32_t AVX2_EBX = bit(5);

TEST(CpuFeaturesTest, DecodesGroupsWithOperatingSystemState) {
    struct Case {
        const char* name;
        // The rows give the highest leaf, ECX and EDX of leaf 1, EBX of leaf 7 and the register
        // state the system saves. In that last value 0x7 includes the AVX state, while 0x3 stops
        // at SSE.
        Cpuid_registers r;
        bool sse_group, avx2_group;
        // 2 if the avx2 group is there, else 1 for the sse group, else 0. The last row shows that
        // 2 does not depend on the sse group.
        int mode;
    };
    const Case cases[] = {
        {"nothing", {0, ~0u, ~0u, ~0u, ~0ull}, false, false, 0},
        {"sse group only", {1, SSE41_ECX, SSE_EDX, 0, 0}, true, false, 1},
        {"sse without sse4.1", {7, 0, SSE_EDX, 0, 0}, false, false, 0},
        {"full set", {7, SSE41_ECX | FMA_ECX | OSXSAVE_ECX, SSE_EDX, AVX2_EBX, 0x7}, true, true, 2},
        {"avx2 and fma without OSXSAVE", {7, SSE41_ECX | FMA_ECX, SSE_EDX, AVX2_EBX, 0x7}, true, false, 1},
        {"OS saves SSE state only", {7, SSE41_ECX | FMA_ECX | OSXSAVE_ECX, SSE_EDX, AVX2_EBX, 0x3}, true, false, 1},
        {"leaf 7 not reported", {6, SSE41_ECX | FMA_ECX | OSXSAVE_ECX, SSE_EDX, AVX2_EBX, 0x7}, true, false, 1},
        {"avx2 without fma", {7, SSE41_ECX | OSXSAVE_ECX, SSE_EDX, AVX2_EBX, 0x7}, true, false, 1},
        {"avx2 and fma without sse4.1", {7, FMA_ECX | OSXSAVE_ECX, SSE_EDX, AVX2_EBX, 0x7}, false, true, 2},
    };
    for (const Case& c : cases) {
        // Takes plain register values, so processors other than the one running the test can be
        // tried. In the first row all feature bits are set, but highest leaf 0 means that none of
        // them counts.
        const Cpu_features f = decode_cpu_features(c.r);
        EXPECT_EQ(f.sse_group(), c.sse_group) << c.name;
        EXPECT_EQ(f.avx2_group(), c.avx2_group) << c.name;
        EXPECT_EQ(cpu_vector_mode(f), c.mode) << c.name;
    }
}

// The table above checks the decoding; this checks that the registers are really read, against an
// independent source on the same machine.
TEST(CpuFeaturesTest, ThisProcessorAgreesWithTheCompilerRuntime) {
    // The compiler's runtime also checks the OS register state for AVX features.
    const Cpu_features f = cpu_features();
    EXPECT_EQ(f.sse, bool(__builtin_cpu_supports("sse")));
    EXPECT_EQ(f.sse2, bool(__builtin_cpu_supports("sse2")));
    EXPECT_EQ(f.sse4_1, bool(__builtin_cpu_supports("sse4.1")));
    EXPECT_EQ(f.avx2, bool(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(f.fma, bool(__builtin_cpu_supports("fma")));
    // Printed because the result depends on the machine: the log then shows which vector mode this
    // run had.
    std::printf("this processor: sse group %d, avx2 group %d, vector mode %d\n", f.sse_group(), f.avx2_group(),
                cpu_vector_mode(f));
}

}  // namespace
