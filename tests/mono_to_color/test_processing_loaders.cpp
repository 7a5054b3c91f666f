// The loaders of the color processing and demosaic libraries, and module
// initialize and terminate over them, against small fake libraries. Each
// suite runs in its own process with its own library path (CMakeLists.txt):
//   FakesBound               fake color processing and demosaic libraries
//   GlobalFakeColorLibrary   the same, the fake color library loaded globally first
//   ColorMissing             no color processing library
//   ColorWithoutDestroy      a color library lacking qv_color_destroy_color_processor
//   ColorInitializeFails     a color library whose module initialize returns 1
//   DemosaicWithoutTransform a demosaic library lacking its transform
//   DemosaicInitializeFails  a demosaic library whose module initialize returns 1
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jvk_logger_test.h"
#include "m2c_test_support.h"

namespace {

using namespace m2c_test;
using Strings = std::vector<std::string>;

// Bare file names without a slash, so dlopen searches the library path of the running process.
// That is how each suite gets its own set of fakes under the same two names.
const char* const COLOR_LIBRARY = "libquorvane_jvk_color_processing.so";
const char* const DEMOSAIC_LIBRARY = "libquorvane_jvk_demosaic.so";
const char* const MODULE = "QUORVANE_JVK_MONO_TO_COLOR_PROCESSOR";

// Each string is used in two ways: as the name of a pointer variable in the mono-to-color library
// (pointer_value, symbol) and as the name of the function in the color library that it must point
// to (dlsym). A name left out of this list is not checked by the loops below.
const char* const COLOR_NAMES[] = {
    "qv_color_create_color_processor", "qv_color_get_blue_input_LUT",  "qv_color_get_green_input_LUT",
    "qv_color_get_red_input_LUT",      "qv_color_enable_input_LUTs",   "qv_color_append_matrix",
    "qv_color_clear_matrix",           "qv_color_get_blue_output_LUT", "qv_color_get_green_output_LUT",
    "qv_color_get_red_output_LUT",     "qv_color_enable_output_LUTs",  "qv_color_transform_48_to_48",
    "qv_color_transform_48_to_32",     "qv_color_transform_48_to_24",  "qv_color_destroy_color_processor",
};

using int_fn = int (*)();

// Looks the function up by name on every call. A missing export fails the test without ending it,
// and the result is then -1, which matches none of the status codes expected here (0, 1, 2, 4 and
// 9).
int call(const char* name) {
    auto f = function<int_fn>(name);
    EXPECT_NE(f, nullptr) << name << " is not exported";
    return f ? f() : -1;
}

// Unbound means that the library handle is null as well as every function pointer, so a loader
// that closes the library but leaves one stale pointer behind is caught.
void expect_color_unbound() {
    for (const char* name : COLOR_NAMES) {
        EXPECT_EQ(pointer_value(name), nullptr) << name;
    }
    EXPECT_EQ(pointer_value("color_processing_obj"), nullptr);
}

void expect_demosaic_unbound() {
    EXPECT_EQ(pointer_value("qv_demosaic_transform_16_to_48"), nullptr);
    EXPECT_EQ(pointer_value("demosaic_obj"), nullptr);
}

// Keeps the records of this module in their logged order, so that a test can count them without
// counting records logged under another module id.
std::vector<jvk_test_record> my_records() {
    std::vector<jvk_test_record> mine;
    for (const auto& r : jvk_test_records()) {
        if (r.module_id == MODULE) {
            mine.push_back(r);
        }
    }
    return mine;
}

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can take the
        // library as loaded. Both logs are emptied next because tests of one suite can share a
        // process, and the events are compared as whole lists.
        ASSERT_NE(library(), nullptr);
        events().clear();
        jvk_test_clear();
    }
    void TearDown() override {
        // Releases the log references that a test leaves behind, one per terminate. A failed
        // module initialize also holds one, so DemosaicInitializeFails, which ends without a
        // module terminate, relies on this loop.
        while (logger_holder()->count > 0) {
            call("qv_mono_to_color_processing_module_terminate");
        }
        // For tests that call a loader directly and stop early on a failed assertion. When nothing
        // is bound these calls return 0 and do nothing.
        call("qv_color_processing_terminate");
        call("qv_demosaic_terminate");
    }
};

// After a failed module initialize the library still counts as initialized
// (it holds its log), yet nothing is bound: every processor function refuses
// with 4 instead of calling through a null binding.
void expect_processor_functions_refuse() {
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Starts as null so that the check after create shows that a refused call leaves the output
    // handle untouched.
    void* handle = nullptr;
    auto create = function<int (*)(int, int, const float*, const float*, int, void**)>(
        "qv_mono_to_color_create_mono_to_color_processor");
    EXPECT_EQ(create(1, 0, identity, identity, 8, &handle), 4);
    EXPECT_EQ(last_error(), "Attempted to create a mono to color processor before initialization.");
    EXPECT_EQ(handle, nullptr);
    // Any non-null address will do as the processor, since the calls must return 4 before they use
    // it.
    int not_a_processor = 0;
    // Sized for the 4 by 4 image passed below: 16 raw samples in, and 16 pixels of three 16-bit
    // values, 48 in all, out.
    unsigned short raw[16] = {};
    unsigned short out48[48];
    auto transform =
        function<int (*)(void*, unsigned short*, int, int, unsigned short*)>("qv_mono_to_color_transform_to_48");
    EXPECT_EQ(transform(&not_a_processor, raw, 4, 4, out48), 4);
    EXPECT_EQ(last_error(), "Attempted to transform image to 48bpp before initialization");
    auto destroy = function<int (*)(void*)>("qv_mono_to_color_destroy_mono_to_color_processor");
    EXPECT_EQ(destroy(&not_a_processor), 4);
    EXPECT_EQ(last_error(), "Attempted to destroy a mono to color processor before initialization.");
}

using FakesBound = LoaderTest;

TEST_F(FakesBound, ColorLoaderBindsEveryNameAndUnloadsAtTerminate) {
    ASSERT_EQ(call("qv_color_processing_initialize"), 0);
    EXPECT_EQ(events(), (Strings{"color:initialize"}));
    // RTLD_NOLOAD gives a handle only if the library is already loaded, so success proves that the
    // loader opened it. The handle equals the loader's own because dlopen returns the same one for
    // the same library.
    void* own = dlopen(COLOR_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(own, nullptr) << "the loader did not open the library";
    EXPECT_EQ(pointer_value("color_processing_obj"), own);
    for (const char* name : COLOR_NAMES) {
        void* found = dlsym(own, name);
        // Checked first, because a name missing from the library and an unset pointer would both
        // be null and compare equal.
        ASSERT_NE(found, nullptr) << name;
        EXPECT_EQ(pointer_value(name), found) << name;
    }
    // The dlopen above added a reference even with RTLD_NOLOAD. Without this close the library
    // would stay loaded after terminate and the library_loaded check would fail.
    dlclose(own);

    EXPECT_EQ(call("qv_color_processing_terminate"), 0);
    EXPECT_EQ(events(), (Strings{"color:initialize", "color:terminate"}));
    expect_color_unbound();
    EXPECT_FALSE(library_loaded(COLOR_LIBRARY));
    // Unbound: a second terminate calls nothing.
    EXPECT_EQ(call("qv_color_processing_terminate"), 0);
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(FakesBound, DemosaicLoaderBindsAndUnloadsAtTerminate) {
    ASSERT_EQ(call("qv_demosaic_initialize"), 0);
    void* own = dlopen(DEMOSAIC_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(pointer_value("demosaic_obj"), own);
    EXPECT_EQ(pointer_value("qv_demosaic_transform_16_to_48"), dlsym(own, "qv_demosaic_transform_16_to_48"));
    dlclose(own);
    EXPECT_EQ(call("qv_demosaic_terminate"), 0);
    EXPECT_EQ(call("qv_demosaic_terminate"), 0);
    // Two terminates but one event: the second call found nothing bound.
    EXPECT_EQ(events(), (Strings{"demosaic:initialize", "demosaic:terminate"}));
    expect_demosaic_unbound();
    EXPECT_FALSE(library_loaded(DEMOSAIC_LIBRARY));
}

TEST_F(FakesBound, TerminateWithoutInitializeCallsNothing) {
    EXPECT_EQ(call("qv_color_processing_terminate"), 0);
    EXPECT_EQ(call("qv_demosaic_terminate"), 0);
    EXPECT_TRUE(events().empty());
    expect_color_unbound();
    expect_demosaic_unbound();
}

// Nested module initializes bind the libraries once; only the last
// terminate unbinds them.
TEST_F(FakesBound, ModuleInitializeBindsOnceAndTheLastTerminateUnbinds) {
    ASSERT_EQ(call("qv_mono_to_color_processing_module_initialize"), 0);
    ASSERT_EQ(call("qv_mono_to_color_processing_module_initialize"), 0);
    EXPECT_EQ(events(), (Strings{"color:initialize", "demosaic:initialize"}));
    // The count follows the initialize calls, not the bindings: two calls give 2 although each
    // library was initialized once. The first terminate takes it to 1 and leaves the libraries
    // alone, the second takes it to 0 and unbinds them.
    EXPECT_EQ(logger_holder()->count, 2);

    EXPECT_EQ(call("qv_mono_to_color_processing_module_terminate"), 0);
    EXPECT_EQ(events().size(), 2u);
    EXPECT_TRUE(library_loaded(COLOR_LIBRARY));
    EXPECT_NE(pointer_value("qv_color_create_color_processor"), nullptr);

    EXPECT_EQ(call("qv_mono_to_color_processing_module_terminate"), 0);
    // The color library is terminated before the demosaic library, the same order in which they
    // were initialized.
    EXPECT_EQ(events(), (Strings{"color:initialize", "demosaic:initialize", "color:terminate", "demosaic:terminate"}));
    expect_color_unbound();
    expect_demosaic_unbound();
    EXPECT_FALSE(library_loaded(COLOR_LIBRARY));
    EXPECT_FALSE(library_loaded(DEMOSAIC_LIBRARY));
    EXPECT_EQ(logger_holder()->count, 0);
    EXPECT_EQ(logger_holder()->object, nullptr);

    // One terminate too many changes nothing and calls nothing.
    EXPECT_EQ(call("qv_mono_to_color_processing_module_terminate"), 0);
    EXPECT_EQ(events().size(), 4u);
    EXPECT_TRUE(my_records().empty());
}

// With a library that exports functions of the same names loaded globally
// before the mono-to-color library, the loader still writes its own
// variables (were its references bound to the functions, writing them would
// fault), and dlsym on the mono-to-color library finds those variables.
TEST(GlobalFakeColorLibrary, PointerVariablesBindToTheLibraryItself) {
    // This is a plain TEST because the SetUp of LoaderTest would load the mono-to-color library
    // first. RTLD_GLOBAL offers the color functions to libraries loaded later, which sets up the
    // name clash.
    void* color = dlopen(COLOR_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(color, nullptr) << dlerror();
    ASSERT_EQ(dlopen("libquorvane_jvk_mono_to_color_processing.so", RTLD_LAZY | RTLD_NOLOAD), nullptr)
        << "this test must run before the mono-to-color library is loaded";
    ASSERT_NE(library(), nullptr);
    for (const char* name : COLOR_NAMES) {
        // symbol gives the address of the variable and pointer_value its content. The address must
        // differ from the function's, and the content is still null because no loader has run.
        EXPECT_NE(symbol(name), dlsym(color, name)) << name << " resolves to the color library's function";
        EXPECT_EQ(pointer_value(name), nullptr) << name;
    }
    ASSERT_EQ(call("qv_color_processing_initialize"), 0);
    for (const char* name : COLOR_NAMES) {
        EXPECT_EQ(pointer_value(name), dlsym(color, name)) << name;
    }
    EXPECT_EQ(call("qv_color_processing_terminate"), 0);
    expect_color_unbound();
    // The test's own handle keeps the color library loaded past the loader's terminate, so only
    // the pointers are checked above, not library_loaded.
    dlclose(color);
}

using ColorMissing = LoaderTest;

TEST_F(ColorMissing, LoaderFailsWithEveryPointerNull) {
    EXPECT_EQ(call("qv_color_processing_initialize"), 1);
    expect_color_unbound();
}

TEST_F(ColorMissing, ModuleInitializeFailsAndProcessorFunctionsRefuse) {
    // Module initialize returns 1 when the color loader fails and 2 when the demosaic loader
    // fails. The loader's own code appears only in the message, whose trailing space is part of
    // the expected text.
    EXPECT_EQ(call("qv_mono_to_color_processing_module_initialize"), 1);
    const std::string text =
        "Unable to load color processing dlls, qv_color_processing_initialize failed with error code 1. ";
    EXPECT_EQ(last_error(), text);
    const auto records = my_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, text);
    EXPECT_EQ(records[0].priority, 0);
    EXPECT_EQ(records[0].function, "qv_mono_to_color_processing_module_initialize");
    EXPECT_EQ(logger_holder()->count, 1) << "a failed initialize keeps its log reference";
    expect_processor_functions_refuse();
    // Even a failed initialize needs its matching terminate, which here takes the count from 1
    // back to 0.
    EXPECT_EQ(call("qv_mono_to_color_processing_module_terminate"), 0);
    EXPECT_EQ(logger_holder()->count, 0);
}

// The own-API loader reports the failed module initialize as 4, undoes it
// (the log reference is released again) and leaves its table empty.
TEST_F(ColorMissing, OwnApiLoaderFailsWithFourAndUndoesModuleInitialize) {
    EXPECT_EQ(call("qv_mono_to_color_processing_initialize"), 4);
    EXPECT_EQ(logger_holder()->count, 0);
    EXPECT_EQ(logger_holder()->object, nullptr);
    EXPECT_EQ(pointer_value("mono_to_color_processing_obj"), nullptr);
    const auto* entries = static_cast<void* const*>(symbol("mono_to_color_processing_functions"));
    ASSERT_NE(entries, nullptr);
    for (int i = 0; i < 21; ++i) {
        EXPECT_EQ(entries[i], nullptr) << "entry " << i;
    }
    // Unlike the color and demosaic terminates, which return 0 when nothing is bound, this one
    // reports 9 when its initialize did not succeed.
    EXPECT_EQ(call("qv_mono_to_color_processing_terminate"), 9);
}

using ColorWithoutDestroy = LoaderTest;

TEST_F(ColorWithoutDestroy, LoaderFailsClosesTheLibraryAndClearsWhatItBound) {
    // The loader returns the same 1 for a missing library, a missing name and a failed module
    // initialize, so the events and the loaded state tell these cases apart.
    EXPECT_EQ(call("qv_color_processing_initialize"), 1);
    EXPECT_TRUE(events().empty()) << "module initialize must not run with a name missing";
    expect_color_unbound();
    EXPECT_FALSE(library_loaded(COLOR_LIBRARY));
}

using ColorInitializeFails = LoaderTest;

TEST_F(ColorInitializeFails, LoaderFailsWithoutCallingTerminate) {
    EXPECT_EQ(call("qv_color_processing_initialize"), 1);
    // The library's initialize did run and returned 1, so its event is there, but no terminate may
    // follow it. The explicit terminate below adds none either, since the pointers are already
    // cleared.
    EXPECT_EQ(events(), (Strings{"color:initialize"}));
    expect_color_unbound();
    EXPECT_FALSE(library_loaded(COLOR_LIBRARY));
    EXPECT_EQ(call("qv_color_processing_terminate"), 0);
    EXPECT_EQ(events().size(), 1u);
}

using DemosaicWithoutTransform = LoaderTest;

TEST_F(DemosaicWithoutTransform, LoaderFailsAndModuleInitializeUnbindsTheColorLibrary) {
    // The loader is tried alone first. It must leave no events, because the list compared after
    // the module initialize below starts from here.
    EXPECT_EQ(call("qv_demosaic_initialize"), 1);
    expect_demosaic_unbound();
    EXPECT_FALSE(library_loaded(DEMOSAIC_LIBRARY));
    EXPECT_TRUE(events().empty());

    EXPECT_EQ(call("qv_mono_to_color_processing_module_initialize"), 2);
    EXPECT_EQ(last_error(), "Unable to load demosaic dlls, qv_demosaic_initialize failed with error code 1. ");
    // The color library was bound before the demosaic loader failed, so module initialize has to
    // terminate and unload it again before it returns 2.
    EXPECT_EQ(events(), (Strings{"color:initialize", "color:terminate"}));
    expect_color_unbound();
    EXPECT_FALSE(library_loaded(COLOR_LIBRARY));
    expect_processor_functions_refuse();
    EXPECT_EQ(call("qv_mono_to_color_processing_module_terminate"), 0);
    // Still two events: the terminate after the failure releases the log reference but does not
    // terminate the color library a second time.
    EXPECT_EQ(events().size(), 2u);
}

using DemosaicInitializeFails = LoaderTest;

TEST_F(DemosaicInitializeFails, LoaderFailsWithoutCallingTerminate) {
    EXPECT_EQ(call("qv_demosaic_initialize"), 1);
    EXPECT_EQ(events(), (Strings{"demosaic:initialize"}));
    expect_demosaic_unbound();
    EXPECT_FALSE(library_loaded(DEMOSAIC_LIBRARY));
    EXPECT_EQ(call("qv_mono_to_color_processing_module_initialize"), 2);
    // The message is the same as for the missing transform, because the demosaic loader returns 1
    // in both cases.
    EXPECT_EQ(last_error(), "Unable to load demosaic dlls, qv_demosaic_initialize failed with error code 1. ");
}

}  // namespace
