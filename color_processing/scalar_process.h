// The core's scalar color path: scalar_process<T> runs the one kernel
// instance that matches the record on pixels start to pixel_count - 1.
//
// It resolves the first seven dispatch levels itself (input format and the
// six table flags) and calls one of 192 stages per output type; each stage,
// compiled in the kernel units, resolves the last five levels (shift states,
// fourth channel, output format: 162 combinations) and calls the kernel.
#pragma once

#include "color_processing_plugin.h"

template <class T>
void scalar_process(const Transform_arguments<T>& arguments, int start);

template <class T, QV_COLOR_FORMAT INPUT_FORMAT, bool BLUE_INPUT_LUT, bool GREEN_INPUT_LUT, bool RED_INPUT_LUT,
          bool BLUE_OUTPUT_LUT, bool GREEN_OUTPUT_LUT, bool RED_OUTPUT_LUT>
void scalar_process_stage(const Transform_arguments<T>& arguments, int start);

extern template void scalar_process<uint8_t>(const Transform_arguments<uint8_t>&, int);
extern template void scalar_process<uint16_t>(const Transform_arguments<uint16_t>&, int);
