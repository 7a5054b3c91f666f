// The exports of the mono-to-color library and of the color processing and
// demosaic libraries, bound by name as an application binds them, typed by
// the public headers.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "m2c_test_support.h"
#include "quorvane_jvk_color_processing.h"
#include "quorvane_jvk_demosaic.h"

namespace m2c_test {

// Collects library exports in two structs of typed function pointers, one for the mono-to-color
// library and one for the two libraries that reference computations use. Each struct comes from a
// single macro list, expanded once to declare the pointers as null and once to look them up by
// name, so a new entry in the list is both declared and bound. get() fills the struct on first use
// and returns the same object from then on. Check complete before calling through a pointer.
struct Api {
// The leading :: picks the function from the public header, since the member being declared has
// the same name. The operand is not evaluated, so this creates no link dependency.
#define M2C_API_ENTRY(name) decltype(&::name) name = nullptr;
// clang-format off
#define M2C_API_ENTRIES(X) \
    X(qv_mono_to_color_processing_module_initialize) \
    X(qv_mono_to_color_processing_module_terminate) \
    X(qv_mono_to_color_create_mono_to_color_processor) \
    X(qv_mono_to_color_destroy_mono_to_color_processor) \
    X(qv_mono_to_color_get_color_space) \
    X(qv_mono_to_color_set_color_space) \
    X(qv_mono_to_color_get_output_format) \
    X(qv_mono_to_color_set_output_format) \
    X(qv_mono_to_color_get_red_gain) \
    X(qv_mono_to_color_set_red_gain) \
    X(qv_mono_to_color_get_blue_gain) \
    X(qv_mono_to_color_set_blue_gain) \
    X(qv_mono_to_color_get_green_gain) \
    X(qv_mono_to_color_set_green_gain) \
    X(qv_mono_to_color_transform_to_48) \
    X(qv_mono_to_color_transform_to_32) \
    X(qv_mono_to_color_transform_to_24) \
    X(qv_mono_to_color_get_camera_sensor_type) \
    X(qv_mono_to_color_get_color_filter_array_phase) \
    X(qv_mono_to_color_get_color_correction_matrix) \
    X(qv_mono_to_color_get_default_white_balance_matrix) \
    X(qv_mono_to_color_get_bit_depth) \
    X(qv_mono_to_color_get_last_error) \
    X(sRGBCompand) \
    X(sRGB_companding_LUT) \
    X(qv_mono_to_color_processing_initialize) \
    X(qv_mono_to_color_processing_terminate)
// clang-format on
    M2C_API_ENTRIES(M2C_API_ENTRY)
#undef M2C_API_ENTRY

    bool complete = false;

    static const Api& get() {
        // A function-local static is initialized once, even when several threads arrive together.
        static const Api api = [] {
            Api a;
            a.complete = library() != nullptr;
// One missing symbol leaves complete false for good, but the remaining names are still looked up.
#define M2C_API_BIND(name)                                      \
    a.name = reinterpret_cast<decltype(a.name)>(symbol(#name)); \
    a.complete = a.complete && a.name;
            M2C_API_ENTRIES(M2C_API_BIND)
#undef M2C_API_BIND
            return a;
        }();
        return api;
    }
};

// The color processing and demosaic libraries' own exports, for reference
// computations that chain them as a program would.
struct Reference_api {
// clang-format off
#define M2C_REF_ENTRIES(X) \
    X(qv_color_processing_module_initialize) \
    X(qv_color_processing_module_terminate) \
    X(qv_color_create_color_processor) \
    X(qv_color_destroy_color_processor) \
    X(qv_color_enable_output_LUTs) \
    X(qv_color_clear_matrix) \
    X(qv_color_append_matrix) \
    X(qv_color_get_red_output_LUT) \
    X(qv_color_get_green_output_LUT) \
    X(qv_color_get_blue_output_LUT) \
    X(qv_color_transform_48_to_48) \
    X(qv_color_transform_48_to_32) \
    X(qv_color_transform_48_to_24) \
    X(qv_demosaic_module_initialize) \
    X(qv_demosaic_module_terminate) \
    X(qv_demosaic_transform_16_to_48)
// clang-format on
#define M2C_REF_ENTRY(name) decltype(&::name) name = nullptr;
    M2C_REF_ENTRIES(M2C_REF_ENTRY)
#undef M2C_REF_ENTRY
    bool complete = false;

    static const Reference_api& get() {
        static const Reference_api api = [] {
            Reference_api a;
            // Neither handle is closed, so the bound pointers stay valid for the rest of the
            // process.
            void* color = dlopen("libquorvane_jvk_color_processing.so", RTLD_NOW);
            void* demosaic = dlopen("libquorvane_jvk_demosaic.so", RTLD_NOW);
            a.complete = color && demosaic;
            // Stops before any lookup when either library is missing, which leaves all pointers
            // null. A null handle must not reach dlsym, where it could search the whole program
            // instead of one library.
            if (!a.complete) {
                return a;
            }
// rfind with position 0 matches only at the start of the name. "qv_demosaic_transform_16_to_48"
// gives 0 and is looked up in demosaic; "qv_color_clear_matrix" gives npos and goes to color.
#define M2C_REF_BIND(name)                                                                 \
    a.name = reinterpret_cast<decltype(a.name)>(                                           \
        dlsym(std::string(#name).rfind("qv_demosaic", 0) == 0 ? demosaic : color, #name)); \
    a.complete = a.complete && a.name;
            M2C_REF_ENTRIES(M2C_REF_BIND)
#undef M2C_REF_BIND
            return a;
        }();
        return api;
    }
};

}  // namespace m2c_test
