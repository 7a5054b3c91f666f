// The color processing library as the API tests reach it: opened by its file
// name, so that the dynamic loader's search path (LD_LIBRARY_PATH of the
// ctest entry) decides which core and which plug-ins are found.
#pragma once

#include <qv_processing_types.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>

// Table of entry points, each null until bound. Calling through a slot is valid only after
// color_api() has bound it, and the test environment runs module_initialize before the tests use
// processors.
struct Color_api {
    void* library = nullptr;
    int (*module_initialize)() = nullptr;
    int (*module_terminate)() = nullptr;
    // Takes input bits, output bits and the mode that limits which plug-in may be used, for
    // example 12, 16, 2.
    void* (*create_test)(int, int, int) = nullptr;
    int (*destroy)(void*) = nullptr;
    int (*append_matrix)(void*, const float*) = nullptr;
    int (*clear_matrix)(void*) = nullptr;
    int32_t* (*input_LUT[3])(void*) = {};   // blue, green, red
    int32_t* (*output_LUT[3])(void*) = {};  // blue, green, red
    int (*enable_input_LUTs)(void*, int, int, int) = nullptr;
    int (*enable_output_LUTs)(void*, int, int, int) = nullptr;
    using Transform_8 = int (*)(void*, const uint16_t*, QV_COLOR_FORMAT, uint16_t, uint16_t, uint16_t, uint16_t,
                                uint16_t, uint16_t, int, int, int, uint8_t*, QV_COLOR_FORMAT, int);
    using Transform_16 = int (*)(void*, const uint16_t*, QV_COLOR_FORMAT, uint16_t, uint16_t, uint16_t, uint16_t,
                                 uint16_t, uint16_t, int, int, int, uint16_t*, QV_COLOR_FORMAT, int);
    // The number is output bits per pixel: 48 is three 16-bit values and 64 is four, while 24 and
    // 32 are three and four bytes. Minimum and maximum pairs and then shifts run blue, green, red;
    // the last argument is the pixel count.
    Transform_16 to_48 = nullptr, to_64 = nullptr;
    Transform_8 to_32 = nullptr, to_24 = nullptr;
};

// F is deduced from the slot, so the slot's declared signature must match the library's; nothing
// checks it. A missing name records a non-fatal failure and leaves null, so binding goes on and
// one run reports every missing name.
template <class F>
void bind_api(void* library, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(library, name));
    EXPECT_NE(slot, nullptr) << name;
}

inline const Color_api& color_api() {
    // The lambda runs once, on the first call, and later calls return the same table. The library
    // is never closed, so the pointers stay valid until the process ends.
    static const Color_api api = [] {
        Color_api a;
        a.library = dlopen("libquorvane_jvk_color_processing.so", RTLD_NOW);
        if (!a.library) {
            // ASSERT macros need a function returning void, so the failure is added by hand and
            // the table is returned with null slots; callers check library first.
            ADD_FAILURE() << "cannot open the color processing library: " << dlerror();
            return a;
        }
        bind_api(a.library, "qv_color_processing_module_initialize", a.module_initialize);
        bind_api(a.library, "qv_color_processing_module_terminate", a.module_terminate);
        bind_api(a.library, "qv_color_create_color_processor_test", a.create_test);
        bind_api(a.library, "qv_color_destroy_color_processor", a.destroy);
        bind_api(a.library, "qv_color_append_matrix", a.append_matrix);
        bind_api(a.library, "qv_color_clear_matrix", a.clear_matrix);
        bind_api(a.library, "qv_color_get_blue_input_LUT", a.input_LUT[0]);
        bind_api(a.library, "qv_color_get_green_input_LUT", a.input_LUT[1]);
        bind_api(a.library, "qv_color_get_red_input_LUT", a.input_LUT[2]);
        bind_api(a.library, "qv_color_get_blue_output_LUT", a.output_LUT[0]);
        bind_api(a.library, "qv_color_get_green_output_LUT", a.output_LUT[1]);
        bind_api(a.library, "qv_color_get_red_output_LUT", a.output_LUT[2]);
        bind_api(a.library, "qv_color_enable_input_LUTs", a.enable_input_LUTs);
        bind_api(a.library, "qv_color_enable_output_LUTs", a.enable_output_LUTs);
        bind_api(a.library, "qv_color_transform_48_to_48", a.to_48);
        bind_api(a.library, "qv_color_transform_48_to_64", a.to_64);
        bind_api(a.library, "qv_color_transform_48_to_32", a.to_32);
        bind_api(a.library, "qv_color_transform_48_to_24", a.to_24);
        return a;
    }();
    return api;
}
