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

#include <qv_export.h>

#include "processing_library_types.h"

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

// The first name of a pointer variable of this library (the ones above and
// the camera SDK pointers) that the process's global symbol lookup resolves
// to the variable itself while a function of that name is loaded behind it;
// null when there is none. Such a name is a data object where the program
// expects a function: this library was linked, or opened with global
// binding, ahead of the library that defines it.
const char* pointer_shadowing_a_function();
