// The boundary between the color processing library and its vector plug-ins.
//
// A color plug-in library (file "lib" + base name + ".so") exports four
// unmangled functions, named in Color_plugin_names below:
//
//   int initialize()   0 when the plug-in is usable. Called once for every
//                      color processor created, on the creating thread; must
//                      use only baseline x86-64 instructions (the core decides
//                      which plug-in to call from the processor's features, so
//                      a plug-in can be loaded and asked anywhere).
//   int terminate()    balances one initialize (also a failed one); result not
//                      read.
//   int transform_8_bit(const Transform_arguments<uint8_t>*)
//   int transform_16_bit(const Transform_arguments<uint16_t>*)
//                      process the leading pixels of the record and return
//                      how many, counted from pixel 0; the core's scalar code
//                      computes the rest (a negative result counts as 0). A
//                      plug-in may write output values past its count; the
//                      scalar code overwrites them. Called from any
//                      application thread, concurrently; the record and every
//                      buffer it points to belong to the caller for the call
//                      only; the plug-in keeps no pointer and no state, and
//                      never logs.
//
// Both sides are built from this one declaration of the record.
#pragma once

#include <qv_processing_types.h>

#include <cstdint>

// One color transform, read (never written) by the scalar code and the
// plug-ins. Buffers: `input` holds 3 x pixel_count values in input_format;
// `output` holds 3 (4 with fourth_channel) x pixel_count values in
// output_format. Every input-table pointer has 65,536 readable entries
// (zero beyond the processor's 2^input bits), so any 16-bit sample may index
// it; an output table is indexed only by clamped values (max is below the
// table size when the table is enabled). The matrix is row-major: row 0
// gives red, row 1 green, row 2 blue, columns applied to red, green, blue.
template <class T>
struct Transform_arguments {
    const uint16_t* input;
    QV_COLOR_FORMAT input_format;
    const int32_t* blue_input_LUT;
    bool blue_input_LUT_enabled;
    const int32_t* green_input_LUT;
    bool green_input_LUT_enabled;
    const int32_t* red_input_LUT;
    bool red_input_LUT_enabled;
    const float* matrix;
    uint16_t blue_min;
    uint16_t blue_max;
    uint16_t green_min;
    uint16_t green_max;
    uint16_t red_min;
    uint16_t red_max;
    const int32_t* blue_output_LUT;
    bool blue_output_LUT_enabled;
    const int32_t* green_output_LUT;
    bool green_output_LUT_enabled;
    const int32_t* red_output_LUT;
    bool red_output_LUT_enabled;
    int blue_shift;  // signed distance, -15 to 15: positive left, negative right
    int green_shift;
    int red_shift;
    T* output;
    QV_COLOR_FORMAT output_format;
    bool fourth_channel;
    int pixel_count;
};

// Entries of an input table as allocated by the core (see Transform_arguments).
constexpr unsigned int COLOR_INPUT_LUT_ENTRIES = 65536;

using color_plugin_initialize_fn = int (*)();
using color_plugin_terminate_fn = int (*)();
using color_plugin_transform_8_bit_fn = int (*)(const Transform_arguments<uint8_t>*);
using color_plugin_transform_16_bit_fn = int (*)(const Transform_arguments<uint16_t>*);

struct Color_plugin_names {
    const char* base_name;
    const char* initialize;
    const char* transform_8_bit;
    const char* transform_16_bit;
    const char* terminate;
};

inline constexpr Color_plugin_names COLOR_PLUGIN_SSE = {
    "quorvane_jvk_color_processing_vector_sse",
    "qv_color_processing_vector_sse_module_initialize",
    "qv_color_processing_transform_8_bit_output_vector_sse",
    "qv_color_processing_transform_16_bit_output_vector_sse",
    "qv_color_processing_vector_sse_module_terminate",
};

inline constexpr Color_plugin_names COLOR_PLUGIN_AVX2 = {
    "quorvane_jvk_color_processing_vector_avx2",
    "qv_color_processing_vector_avx2_module_initialize",
    "qv_color_processing_transform_8_bit_output_vector_avx2",
    "qv_color_processing_transform_16_bit_output_vector_avx2",
    "qv_color_processing_vector_avx2_module_terminate",
};
