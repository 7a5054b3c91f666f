// A program that initializes a processing library and leaves main without
// the matching terminate must still end with its own exit status: no library
// may call into another from its static teardown at exit. The same program
// with the terminate (and, when it opened the library, the dlclose) ends
// cleanly too; under the leak checker nothing may leak on that path.
#include "../support/child_process.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using test_support::Outcome;

struct Library {
    const char* file;
    const char* initialize;
    const char* terminate;
};

const Library LIBRARIES[] = {
    {"libquorvane_jvk_LUT.so", "qv_LUT_module_initialize", "qv_LUT_module_terminate"},
    {"libquorvane_jvk_color_processing.so", "qv_color_processing_module_initialize",
     "qv_color_processing_module_terminate"},
    {"libquorvane_jvk_demosaic.so", "qv_demosaic_module_initialize", "qv_demosaic_module_terminate"},
    {"libquorvane_jvk_polarization_processor.so", "qv_polarization_processor_module_initialize",
     "qv_polarization_processor_module_terminate"},
    {"libquorvane_jvk_mono_to_color_processing.so", "qv_mono_to_color_processing_module_initialize",
     "qv_mono_to_color_processing_module_terminate"},
};

struct Case {
    Library library;
    bool linked;
    const char* mode;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.library.file << (c.linked ? " linked, " : " opened, ") << c.mode;
}

class ProcessingExit : public ::testing::TestWithParam<Case> {};

TEST_P(ProcessingExit, EndsWithTheProgramsOwnStatus) {
    const Case& c = GetParam();
    const char* program = c.linked ? EXIT_HELPER_LINKED_PATH : EXIT_HELPER_PATH;
    const char* const arguments[] = {program, c.library.file, c.library.initialize, c.library.terminate, c.mode,
                                     nullptr};
    const Outcome outcome = test_support::run_child(program, arguments);
    SCOPED_TRACE(outcome.stderr_text);
    EXPECT_NE(outcome.stderr_text.find(std::string(c.library.initialize) + " returned 0"), std::string::npos);
    EXPECT_NE(outcome.stderr_text.find("leaving main"), std::string::npos);
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "ended by signal " << (WIFSIGNALED(outcome.status) ? WTERMSIG(outcome.status) : 0);
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (const Library& library : LIBRARIES) {
        for (const bool linked : {true, false}) {
            for (const char* mode : {"exit", "terminate"}) {
                cases.push_back({library, linked, mode});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryLibrary, ProcessingExit, ::testing::ValuesIn(all_cases()));

}  // namespace
