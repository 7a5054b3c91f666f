// The bindings of the color processing and demosaic libraries: exported
// pointer variables named after the functions they hold, filled by the
// loaders qv_color_processing_initialize and qv_demosaic_initialize.
//
// The variables share their names with functions of those libraries, so a
// file that includes this header must not include their public headers. The
// library links with -Bsymbolic: its own references to these names reach its
// own variables even when a library exporting the same-named functions was
// loaded globally first.
//
// No lock: the loaders run inside module initialize and terminate, which do
// not overlap processing calls; processing code reads the pointers as they
// are and tests them first (processing_bindings_present).
#pragma once

#include <cstdint>

#include <qv_export.h>

#include "qv_processing_types.h"

using qv_color_create_color_processor_fn = void* (*)(int input_LUT_bit_depth, int output_LUT_bit_depth);
using qv_color_get_LUT_fn = int32_t* (*)(void* handle);
using qv_color_enable_LUTs_fn = int (*)(void* handle, int blue, int green, int red);
using qv_color_append_matrix_fn = int (*)(void* handle, const float* m);
using qv_color_clear_matrix_fn = int (*)(void* handle);
using qv_color_destroy_color_processor_fn = int (*)(void* handle);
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

extern "C" {
QV_EXPORT extern void* color_processing_obj;
QV_EXPORT extern qv_color_create_color_processor_fn qv_color_create_color_processor;
QV_EXPORT extern qv_color_get_LUT_fn qv_color_get_blue_input_LUT;
QV_EXPORT extern qv_color_get_LUT_fn qv_color_get_green_input_LUT;
QV_EXPORT extern qv_color_get_LUT_fn qv_color_get_red_input_LUT;
QV_EXPORT extern qv_color_enable_LUTs_fn qv_color_enable_input_LUTs;
QV_EXPORT extern qv_color_append_matrix_fn qv_color_append_matrix;
QV_EXPORT extern qv_color_clear_matrix_fn qv_color_clear_matrix;
QV_EXPORT extern qv_color_get_LUT_fn qv_color_get_blue_output_LUT;
QV_EXPORT extern qv_color_get_LUT_fn qv_color_get_green_output_LUT;
QV_EXPORT extern qv_color_get_LUT_fn qv_color_get_red_output_LUT;
QV_EXPORT extern qv_color_enable_LUTs_fn qv_color_enable_output_LUTs;
QV_EXPORT extern qv_color_transform_48_to_48_fn qv_color_transform_48_to_48;
QV_EXPORT extern qv_color_transform_48_to_32_fn qv_color_transform_48_to_32;
QV_EXPORT extern qv_color_transform_48_to_24_fn qv_color_transform_48_to_24;
QV_EXPORT extern qv_color_destroy_color_processor_fn qv_color_destroy_color_processor;

QV_EXPORT extern void* demosaic_obj;
QV_EXPORT extern qv_demosaic_transform_16_to_48_fn qv_demosaic_transform_16_to_48;

QV_EXPORT int qv_color_processing_initialize();
QV_EXPORT int qv_color_processing_terminate();
QV_EXPORT int qv_demosaic_initialize();
QV_EXPORT int qv_demosaic_terminate();
}

// True when every pointer the processor calls through is set.
bool processing_bindings_present();
