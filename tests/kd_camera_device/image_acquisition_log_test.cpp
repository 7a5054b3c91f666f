// The acquisition's error line through the module's kernel client, the
// kernel and the logger library.
#include <gtest/gtest.h>

#include <jvk_logger_test.h>
#include <kernel_obj.h>

#include "jvk_kaveric_dunomic_image_acquisition_data.h"
#include "stream_packer.h"

using namespace qv_test;

// The message passes through the real kernel object and logger, so the checks cover the module
// name, priority, file, function and text a user would see.
TEST(ImageAcquisitionLog, MissingEndTagReachesTheLoggerAsAnError) {
    kernel_obj kernel("KD_CAMERA_TEST", "");
    ASSERT_FALSE(kernel.kernel_module.failed);
    Kernel_client_log<kernel_obj> log(kernel);
    image_acquisition_data acq(&log);
    Guarded_buffer buffer(16);
    ASSERT_TRUE(arm(acq, buffer.data(), buffer.size(), 16));
    // Drops anything logged while the kernel and the buffer were set up, so the count below covers
    // the one bad chunk alone.
    jvk_test_clear();

    // Three pairs with the first two tags in order but no "ENDT". Wrong first tags would be
    // dropped without a log line and leave nothing to check.
    Bytes region;
    put_pair(region, "JVK\0", 0);
    put_pair(region, "FCNT", 1);
    put_pair(region, "IFMT", 1);
    feed(acq, chunk(0, region.data(), region.size()));

    const auto records = jvk_test_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].module_id, "KD_CAMERA_TEST");
    EXPECT_EQ(records[0].priority, 2);
    EXPECT_EQ(records[0].file, "jvk_kaveric_dunomic_image_acquisition_data.cpp");
    EXPECT_EQ(records[0].function, "Data_acquisition_callback");
    EXPECT_EQ(records[0].text, "Could not find image tag region!");
    EXPECT_GT(records[0].line, 0);

    // A good frame logs nothing.
    jvk_test_clear();
    // 8 pixels of 2 bytes fill the single 16-byte slot.
    feed_all(acq, split(wire_stream(make_frame(8, false, 2))));
    EXPECT_NE(acq.Poll_for_available_image(), nullptr);
    EXPECT_TRUE(jvk_test_records().empty());
}
