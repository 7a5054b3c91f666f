// The plug-ins' module functions: a reference-counted log under the
// plug-in's module name, opened by the first initialize and freed by the last
// terminate; the plug-ins never write a message.
#include "vector_plugin.h"

#include <jvk_log_object.h>
#include <jvk_logger_test.h>
#include <unique_ptr_reference_counted.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using Holder = unique_ptr_reference_counted<Jvk_log_object>;

// Follows the plug-in's exported `logger` holder through a fixed series of initialize and
// terminate calls, and compares its use count and object with the open and free events the test
// logger recorded under the name returned here. Each step relies on the counts left by the one
// before, so the calls cannot be reordered. The library stays open between tests, so the series
// has to end with the count back at zero.
const char* module_name(Vector_rules rules) {
    return rules == Vector_rules::SSE ? "QUORVANE_JVK_COLOR_PROCESSING_VECTOR_SSE"
                                      : "QUORVANE_JVK_COLOR_PROCESSING_VECTOR_AVX2";
}

// Counts since the last `jvk_test_clear`. The group check covers only the events that match, and a
// failure there does not stop the count.
int events_of(const char* module, jvk_test_event::Kind kind) {
    int count = 0;
    for (const auto& e : jvk_test_events()) {
        if (e.kind == kind && e.module_id == module) {
            EXPECT_EQ(e.group_id, "");
            ++count;
        }
    }
    return count;
}

class Vector_module : public ::testing::TestWithParam<Vector_rules> {};

TEST_P(Vector_module, InitializeAndTerminateCountTheLog) {
    // Module functions are baseline code: they run whatever the processor.
    std::printf("[ path     ] %s plug-in module functions\n", rules_name(GetParam()));
    const Vector_plugin p = open_vector_plugin(GetParam());
    ASSERT_NE(p.library, nullptr);
    Holder* holder = static_cast<Holder*>(dlsym(p.library, "logger"));
    ASSERT_NE(holder, nullptr) << "the plug-in exports its logger holder";
    const char* name = module_name(GetParam());
    // The holder lives in the library, so an initialize left unpaired elsewhere would shift all
    // the counts below.
    ASSERT_EQ(holder->use_count(), 0);
    EXPECT_EQ(holder->get(), nullptr);

    jvk_test_clear();
    EXPECT_EQ(p.terminate(), 0) << "terminate without initialize";
    EXPECT_EQ(holder->use_count(), 0);

    EXPECT_EQ(p.initialize(), 0);
    EXPECT_EQ(p.initialize(), 0);
    EXPECT_EQ(holder->use_count(), 2);
    ASSERT_NE(holder->get(), nullptr);
    EXPECT_TRUE(holder->get()->valid);
    EXPECT_EQ(events_of(name, jvk_test_event::OPEN), 1);
    EXPECT_EQ(jvk_test_open_logs(name, ""), 1);

    EXPECT_EQ(p.terminate(), 0);
    EXPECT_EQ(holder->use_count(), 1);
    EXPECT_EQ(jvk_test_open_logs(name, ""), 1);
    EXPECT_EQ(events_of(name, jvk_test_event::FREE), 0);

    EXPECT_EQ(p.terminate(), 0);
    EXPECT_EQ(holder->use_count(), 0);
    EXPECT_EQ(holder->get(), nullptr);
    EXPECT_EQ(events_of(name, jvk_test_event::FREE), 1);
    EXPECT_EQ(jvk_test_open_logs(name, ""), 0);

    // A surplus terminate must neither free the log twice nor take the count below zero, which
    // would spoil the next initialize.
    EXPECT_EQ(p.terminate(), 0);
    EXPECT_EQ(events_of(name, jvk_test_event::FREE), 1);

    // A new held period opens a new log.
    EXPECT_EQ(p.initialize(), 0);
    // Two, because the events add up from the clear at the start.
    EXPECT_EQ(events_of(name, jvk_test_event::OPEN), 2);
    EXPECT_EQ(p.terminate(), 0);

    for (const auto& r : jvk_test_records()) {
        EXPECT_NE(r.module_id, name) << "the plug-in logged: " << r.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Plugins, Vector_module, ::testing::Values(Vector_rules::SSE, Vector_rules::AVX2),
                         [](const ::testing::TestParamInfo<Vector_rules>& info) { return rules_name(info.param); });

}  // namespace
