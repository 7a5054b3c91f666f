// Entry points of the AVX2 color plug-in, libquorvane_jvk_color_processing_vector_avx2.so.
//
// The color processing library opens this plug-in by file name and binds
// these four names; applications do not call them. The library needs AVX2
// and FMA for its transforms (its loader and module functions run on
// any x86-64 processor).
//
//   initialize  acquires the plug-in's log (reference-counted); always 0,
//               also without the logger library.
//   terminate   releases it; always 0, also when nothing is held.
//   transform_* run the kernel that the record selects on the leading
//               pixels, 16 per step, and return how many were written (a
//               multiple of 16 from 0 to pixel_count); the caller computes
//               the rest. Planar 8-bit output stops 6 steps early and planar
//               16-bit output 1 step early; interleaved output uses every
//               whole step. Values past the count may be written inside the
//               output's planes (the caller overwrites them). Thread-safe,
//               no state, no log, no check of the record.
#pragma once

#include <color_processing_plugin.h>
#include <qv_export.h>

QV_EXTERN_C int qv_color_processing_vector_avx2_module_initialize();
QV_EXTERN_C int qv_color_processing_vector_avx2_module_terminate();
QV_EXTERN_C int qv_color_processing_transform_8_bit_output_vector_avx2(const Transform_arguments<uint8_t>* arguments);
QV_EXTERN_C int qv_color_processing_transform_16_bit_output_vector_avx2(const Transform_arguments<uint16_t>* arguments);
