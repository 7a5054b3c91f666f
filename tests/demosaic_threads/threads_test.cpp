// Transforms of one user while another user initializes and terminates the
// demosaic library (its count never drops to 0): the paths a transform reads
// must not be rewritten under it. Built with ThreadSanitizer around the
// library's own code, so any unsynchronized write of what transforms read
// ends the test.
#include <quorvane_jvk_demosaic.h>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

TEST(DemosaicThreads, AnotherUsersInitializeDoesNotRaceWithTransforms) {
    ASSERT_EQ(qv_demosaic_module_initialize(), 0);
    const int width = 24, height = 6;
    std::vector<uint16_t> input(width * height);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = uint16_t(i * 2654435761u >> 20);
    }
    std::vector<uint16_t> expected(3 * input.size());
    ASSERT_EQ(qv_demosaic_transform_16_to_48(width, height, 0, 0, QV_COLOR_FILTER_ARRAY_PHASE_RED,
                                             QV_COLOR_FORMAT_BGR_INTERLEAVED, 0, 16, input.data(), expected.data()),
              0);

    std::atomic<bool> other_done{false};
    std::thread other([&] {
        for (int i = 0; i < 300; ++i) {
            qv_demosaic_module_initialize();
            qv_demosaic_module_terminate();
        }
        other_done.store(true);
    });
    int transforms = 0;
    std::vector<uint16_t> output(expected.size());
    while (!other_done.load() || transforms < 50) {
        ASSERT_EQ(qv_demosaic_transform_16_to_48(width, height, 0, 0, QV_COLOR_FILTER_ARRAY_PHASE_RED,
                                                 QV_COLOR_FORMAT_BGR_INTERLEAVED, 0, 16, input.data(),
                                                 output.data()),
                  0);
        ASSERT_EQ(output, expected);
        ++transforms;
    }
    other.join();
    EXPECT_EQ(qv_demosaic_module_terminate(), 0);
}

}  // namespace
