// The boundary between the demosaic library and its two vector plug-ins,
// libquorvane_jvk_demosaic_vector_sse.so and libquorvane_jvk_demosaic_vector_avx2.so.
//
// The library opens each plug-in by file name at its first module initialize
// (whatever the processor supports), binds initialize, interior and terminate
// in that order and calls initialize only when all three were found. A
// plug-in is used only when initialize returned 0 and the processor passes
// the library's own feature test; plug-ins test no processor features.
//
// Each plug-in exports exactly these three functions, its own `logger`
// holder (processing_logger.h, module id "QUORVANE_JVK_DEMOSAIC_VECTOR_SSE"
// or "QUORVANE_JVK_DEMOSAIC_VECTOR_AVX2", group "") and its own copy of the
// phase tables (demosaic_phase_tables.cpp). It never writes to its log.
//
// Contract of each entry point:
//
// initialize: int (). Acquires the plug-in's logger holder; returns 0 (also
//   when the logger library is missing). Memory exhaustion or a failure to
//   lock propagates as an exception. Called from the thread that runs the
//   library's module initialize. Baseline x86-64 code only: it runs before
//   the library has tested the processor.
//
// terminate: int (). Releases the holder (nothing at count 0); returns 0,
//   which the library ignores. Called when the library drops the plug-in,
//   also after an initialize that returned non-zero. Baseline code only.
//
// interior: void (width, height, x_origin, y_origin, phase, format, input,
//   output). Fills rows 1 to height - 2, columns 1 to width - 2 of output in
//   the layout of format with exactly the values of the library's scalar
//   interior; writes no border pixel and nothing else, reads only input
//   samples inside the image. The library guarantees width >= 2, height >= 2
//   (with either equal to 2 there is no interior and nothing is written),
//   phase 0 to 3, format 0 to 2, non-null distinct buffers of width x height
//   input samples and 3 x width x height output values, output aligned to 2
//   bytes and no other alignment; x_origin and y_origin may be any int (only
//   their parities count). A phase or format out of range writes nothing.
//   The buffers stay the caller's: no pointer is kept. No result: a plug-in
//   cannot fail a call. Takes no lock and reads no mutable static data, so
//   calls on distinct outputs may run concurrently on any threads; it works
//   the same before initialize and after terminate.
#pragma once

#include "qv_export.h"
#include "qv_processing_types.h"

typedef int (*demosaic_vector_initialize_fn)();
typedef void (*demosaic_vector_interior_fn)(int width, int height, int x_origin, int y_origin,
                                            QV_COLOR_FILTER_ARRAY_PHASE phase, QV_COLOR_FORMAT format,
                                            const unsigned short* input, unsigned short* output);
typedef int (*demosaic_vector_terminate_fn)();

// Base names (file name = "lib" + base name + ".so") and symbol names.
#define QV_DEMOSAIC_VECTOR_SSE_BASE_NAME "quorvane_jvk_demosaic_vector_sse"
#define QV_DEMOSAIC_VECTOR_SSE_INITIALIZE "qv_demosaic_vector_sse_module_initialize"
#define QV_DEMOSAIC_VECTOR_SSE_INTERIOR "qv_demosaic_transform_interior_16_to_48_vector_sse"
#define QV_DEMOSAIC_VECTOR_SSE_TERMINATE "qv_demosaic_vector_sse_module_terminate"

#define QV_DEMOSAIC_VECTOR_AVX2_BASE_NAME "quorvane_jvk_demosaic_vector_avx2"
#define QV_DEMOSAIC_VECTOR_AVX2_INITIALIZE "qv_demosaic_vector_avx2_module_initialize"
#define QV_DEMOSAIC_VECTOR_AVX2_INTERIOR "qv_demosaic_transform_interior_16_to_48_vector_avx2"
#define QV_DEMOSAIC_VECTOR_AVX2_TERMINATE "qv_demosaic_vector_avx2_module_terminate"

// What each plug-in defines (the library itself only binds them by name).
QV_EXTERN_C int qv_demosaic_vector_sse_module_initialize();
QV_EXTERN_C void qv_demosaic_transform_interior_16_to_48_vector_sse(int width, int height, int x_origin, int y_origin,
                                                                    QV_COLOR_FILTER_ARRAY_PHASE phase,
                                                                    QV_COLOR_FORMAT format, const unsigned short* input,
                                                                    unsigned short* output);
QV_EXTERN_C int qv_demosaic_vector_sse_module_terminate();

QV_EXTERN_C int qv_demosaic_vector_avx2_module_initialize();
QV_EXTERN_C void qv_demosaic_transform_interior_16_to_48_vector_avx2(int width, int height, int x_origin, int y_origin,
                                                                     QV_COLOR_FILTER_ARRAY_PHASE phase,
                                                                     QV_COLOR_FORMAT format,
                                                                     const unsigned short* input,
                                                                     unsigned short* output);
QV_EXTERN_C int qv_demosaic_vector_avx2_module_terminate();
