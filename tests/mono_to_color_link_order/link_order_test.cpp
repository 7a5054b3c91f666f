// This program links the mono-to-color library ahead of the color processing
// and demosaic libraries, the order the mono-to-color header warns against:
// the global lookup of qv_color_transform_48_to_24 and its like then finds
// the mono-to-color library's pointer variables instead of the functions.
// Module initialize must say so in the log, and keep working through its
// own bindings.
#include <qv_mono_to_color_processing.h>

#include <jvk_logger_test.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

const char* const MONO_TO_COLOR = "QUORVANE_JVK_MONO_TO_COLOR_PROCESSOR";

TEST(MonoToColorLinkOrder, InitializeLogsTheShadowedFunctionName) {
    void* own = dlopen("libquorvane_jvk_mono_to_color_processing.so", RTLD_NOW | RTLD_NOLOAD);
    void* color = dlopen("libquorvane_jvk_color_processing.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(own, nullptr) << "linked into this program";
    ASSERT_NE(color, nullptr) << "linked into this program";
    // The fault this program sets up: the global name is the data object.
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "qv_color_transform_48_to_24"), dlsym(own, "qv_color_transform_48_to_24"));
    ASSERT_NE(dlsym(RTLD_DEFAULT, "qv_color_transform_48_to_24"), dlsym(color, "qv_color_transform_48_to_24"));

    jvk_test_clear();
    ASSERT_EQ(qv_mono_to_color_processing_module_initialize(), 0) << "its own bindings still work";
    int errors = 0;
    std::string text;
    for (const jvk_test_record& r : jvk_test_records()) {
        if (r.module_id == MONO_TO_COLOR && r.priority == 0 &&
            r.function == "qv_mono_to_color_processing_module_initialize") {
            ++errors;
            text = r.text;
        }
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(text.rfind("The global symbol qv_color_", 0), 0u) << text;
    EXPECT_NE(text.find("resolves to the pointer variable of libquorvane_jvk_mono_to_color_processing.so"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("never link it ahead of the color processing, demosaic or camera SDK libraries"),
              std::string::npos)
        << text;

    // A processor runs through the library's own bindings all the same.
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    void* handle = nullptr;
    ASSERT_EQ(qv_mono_to_color_create_mono_to_color_processor(QV_CAMERA_SENSOR_TYPE_BAYER,
                                                              QV_COLOR_FILTER_ARRAY_PHASE_RED, identity, identity, 8,
                                                              &handle),
              0);
    uint16_t raw[16] = {};
    uint8_t out[48];
    EXPECT_EQ(qv_mono_to_color_transform_to_24(handle, raw, 4, 4, out), 0);
    EXPECT_EQ(qv_mono_to_color_destroy_mono_to_color_processor(handle), 0);
    EXPECT_EQ(qv_mono_to_color_processing_module_terminate(), 0);
    dlclose(color);
    dlclose(own);
}

}  // namespace
