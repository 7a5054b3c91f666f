// Demosaic library (libquorvane_jvk_demosaic.so): bilinear demosaicing of a
// 16-bit Bayer mosaic into three 16-bit color channels.
//
// Call qv_demosaic_module_initialize once before use and
// qv_demosaic_module_terminate once per initialize after; transforms
// outside that return QV_PROCESSING_ERROR_MODULE_NOT_INITIALIZED. Transforms
// may run concurrently on different buffers; none may overlap the last
// terminate.
#pragma once

#include "qv_processing_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_DEMOSAIC_API __attribute__((visibility("default")))

// Loads the logger and the vector plug-ins (when present) and picks the
// widest usable path for this processor. Always 0.
QV_DEMOSAIC_API int qv_demosaic_module_initialize(void);

// Undoes one initialize; the last one unloads the plug-ins. Always 0.
QV_DEMOSAIC_API int qv_demosaic_module_terminate(void);

// (The enumerations are written "enum ..." so that C callers can use them.)
// input: width x height samples, row-major. output: 3 x width x height
// values in the layout of format (planes blue, green, red; or one blue,
// green, red / red, green, blue record per pixel). phase is the color of
// input pixel (y_origin, x_origin); only the origin's parities matter.
// color_filter_type must be 0 (Bayer); bit_depth must not exceed 16 and is
// otherwise unused (values are means of input samples, never scaled).
// Returns a QV_PROCESSING_ERROR code; on failure the output is untouched.
QV_DEMOSAIC_API int qv_demosaic_transform_16_to_48(int width, int height, int x_origin, int y_origin,
                                                   enum QV_COLOR_FILTER_ARRAY_PHASE phase, enum QV_COLOR_FORMAT format,
                                                   int color_filter_type, int bit_depth, unsigned short* input,
                                                   unsigned short* output);

// The same with the interior path forced: 2 the AVX2 plug-in, 1 the SSE
// plug-in, anything else the scalar code. A forced plug-in that is not
// usable on this processor or installation falls back to the scalar code.
QV_DEMOSAIC_API int qv_demosaic_transform_test_16_to_48(int width, int height, int x_origin, int y_origin,
                                                        enum QV_COLOR_FILTER_ARRAY_PHASE phase,
                                                        enum QV_COLOR_FORMAT format, int color_filter_type,
                                                        int bit_depth, unsigned short* input, unsigned short* output,
                                                        int path);

#ifdef __cplusplus
}
#endif
