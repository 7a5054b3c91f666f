// The plug-ins without a usable logger library: initialize still returns 0
// and the transforms work. The plug-ins are opened by path and the search
// path holds no logger library (or one whose jvk_get_log gives no log).
#include "vector_plugin.h"

#include <jvk_log_object.h>
#include <unique_ptr_reference_counted.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

// Opens a plug-in by its path, initializes it where no log can be had, and checks that the holder
// still keeps an object, marked not valid. It then runs one 16-bit transform against the model and
// terminates, after which the holder must be empty again.
class Vector_without_log : public ::testing::TestWithParam<Vector_rules> {};

TEST_P(Vector_without_log, InitializeSucceedsAndTransformsWork) {
    QV_REQUIRE_PATH(GetParam());
    // A name with a slash makes `dlopen` take that very file instead of searching for it.
    const Vector_plugin p =
        open_vector_plugin(GetParam(), GetParam() == Vector_rules::SSE ? SSE_PLUGIN_PATH : AVX2_PLUGIN_PATH);
    ASSERT_NE(p.library, nullptr);
    auto* holder = static_cast<unique_ptr_reference_counted<Jvk_log_object>*>(dlsym(p.library, "logger"));
    ASSERT_NE(holder, nullptr);

    EXPECT_EQ(p.initialize(), 0);
    ASSERT_NE(holder->get(), nullptr) << "the log object is held, with logging off";
    EXPECT_FALSE(holder->get()->valid);
    EXPECT_EQ(holder->use_count(), 1);

    const int n = 100;
    std::vector<uint16_t> input(3 * n);
    for (int i = 0; i < 3 * n; ++i) {
        input[i] = static_cast<uint16_t>(i * 97);
    }
    const float matrix[9] = {0.5f, 0.25f, 0.25f, 0, 1, 0, 0.1f, 0.2f, 0.7f};
    // Both vectors start with the same 7s, so pixels left undone must stay equal too: 100 pixels
    // are 96 in whole steps of 8 or 16, and the last 4 keep the 7s.
    std::vector<uint16_t> output(3 * n, 7), expected(3 * n, 7);
    Transform_arguments<uint16_t> a{};
    a.input = input.data();
    a.input_format = QV_COLOR_FORMAT_BGR_INTERLEAVED;
    a.matrix = matrix;
    a.blue_max = a.green_max = a.red_max = 65535;
    a.output = output.data();
    a.output_format = QV_COLOR_FORMAT_RGB_INTERLEAVED;
    a.pixel_count = n;
    EXPECT_EQ(p.transform(a), model_transform(GetParam(), a, expected.data()));
    EXPECT_EQ(output, expected);

    EXPECT_EQ(p.terminate(), 0);
    EXPECT_EQ(holder->get(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Plugins, Vector_without_log, ::testing::Values(Vector_rules::SSE, Vector_rules::AVX2),
                         [](const ::testing::TestParamInfo<Vector_rules>& info) { return rules_name(info.param); });

}  // namespace
