// The AVX2 plug-in's kernel dispatch: color_process_vector_avx2<T> runs the one
// instance of color_process_vector_avx2_impl that a record selects and returns
// its count of leading pixels written.
//
// The selection is the core's (color_kernel_dispatch.h), in two steps so that
// the instance grid spreads over many kernel units: the baseline unit of the
// plug-in resolves the input format and the six table flags and calls one of
// 192 stages per output type; each stage, compiled in a kernel unit with the
// plug-in's instruction set, resolves the shift states, the fourth channel
// and the output format (162 combinations) and calls the instance.
#pragma once

#include <color_processing_plugin.h>

template <class T>
int color_process_vector_avx2(const Transform_arguments<T>& arguments);

template <class T, QV_COLOR_FORMAT INPUT_FORMAT, bool BLUE_INPUT_LUT, bool GREEN_INPUT_LUT, bool RED_INPUT_LUT,
          bool BLUE_OUTPUT_LUT, bool GREEN_OUTPUT_LUT, bool RED_OUTPUT_LUT>
int color_process_vector_avx2_stage(const Transform_arguments<T>& arguments);
