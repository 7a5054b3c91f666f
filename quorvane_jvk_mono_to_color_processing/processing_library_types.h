// The signatures of the color processing and demosaic functions that the
// mono-to-color library binds, as pointer types (the libraries' own headers
// cannot be included where the same-named pointer variables are declared).
#pragma once

#include <cstdint>

#include "qv_processing_types.h"

using qv_color_create_color_processor_fn = void* (*)(int input_LUT_bit_depth, int output_LUT_bit_depth);
using qv_color_get_LUT_fn = int32_t* (*)(void* handle);
using qv_color_enable_LUTs_fn = int (*)(void* handle, int blue, int green, int red);
using qv_color_append_matrix_fn = int (*)(void* handle, const float* m);
using qv_color_clear_matrix_fn = int (*)(void* handle);
using qv_color_destroy_color_processor_fn = int (*)(void* handle);
// T is the output sample: uint16_t for 48 bits per pixel, uint8_t for 32 and 24. The last two
// aliases are therefore one type, and the compiler cannot notice when their pointers are swapped.
// Ranges and shifts go in blue, green, red order, like the flags of qv_color_enable_LUTs_fn. Size
// is one pixel count instead of the width and height the demosaic function takes, so 1920 x 1080
// is passed as 2073600, and the product must fit an int.
template <class T>
using qv_color_transform_fn = int (*)(void* handle, const uint16_t* input, QV_COLOR_FORMAT input_format,
                                      uint16_t blue_min, uint16_t blue_max, uint16_t green_min, uint16_t green_max,
                                      uint16_t red_min, uint16_t red_max, int blue_shift, int green_shift,
                                      int red_shift, T* output, QV_COLOR_FORMAT output_format, int pixel_count);
using qv_color_transform_48_to_48_fn = qv_color_transform_fn<uint16_t>;
using qv_color_transform_48_to_32_fn = qv_color_transform_fn<uint8_t>;
using qv_color_transform_48_to_24_fn = qv_color_transform_fn<uint8_t>;
using qv_demosaic_transform_16_to_48_fn = int (*)(int width, int height, int x_origin, int y_origin,
                                                  QV_COLOR_FILTER_ARRAY_PHASE phase, QV_COLOR_FORMAT format,
                                                  int color_filter_type, int bit_depth, unsigned short* input,
                                                  unsigned short* output);
