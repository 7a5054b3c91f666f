// One kernel unit of the SSE instance grid (compiled with -msse4.1): the
// stages it defines resolve the last five dispatch levels and call the
// kernel instances.
#pragma once

#include "sse_color_kernel.h"
#include "sse_kernel_dispatch.h"

#include <color_kernel_dispatch.h>

#include <type_traits>

namespace {

struct Color_process_vector_sse_callback {
    template <class R, class IF, class BI, class GI, class RI, class BO, class GO, class RO, class BS, class GS,
              class RS, class FOURTH, class OF, class T>
    [[gnu::always_inline]] static R call(const Transform_arguments<T>& arguments) {
        return color_process_vector_sse_impl<IF::value, BI::value, GI::value, RI::value, BO::value, GO::value,
                                             RO::value, BS::value, GS::value, RS::value, FOURTH::value, OF::value,
                                             T>(arguments);
    }
};

}  // namespace

template <class T, QV_COLOR_FORMAT INPUT_FORMAT, bool BLUE_INPUT_LUT, bool GREEN_INPUT_LUT, bool RED_INPUT_LUT,
          bool BLUE_OUTPUT_LUT, bool GREEN_OUTPUT_LUT, bool RED_OUTPUT_LUT>
int color_process_vector_sse_stage(const Transform_arguments<T>& arguments) {
    using Head = color_kernel_head<std::integral_constant<QV_COLOR_FORMAT, INPUT_FORMAT>,
                                   std::integral_constant<bool, BLUE_INPUT_LUT>,
                                   std::integral_constant<bool, GREEN_INPUT_LUT>,
                                   std::integral_constant<bool, RED_INPUT_LUT>,
                                   std::integral_constant<bool, BLUE_OUTPUT_LUT>,
                                   std::integral_constant<bool, GREEN_OUTPUT_LUT>,
                                   std::integral_constant<bool, RED_OUTPUT_LUT>>;
    return dispatch_color_kernel_tail<Color_process_vector_sse_callback, int, Head>(arguments);
}

// The stages of one unit: output type, input format, the three input-table
// flags and the blue output-table flag fixed; green and red output-table
// flags in all four combinations (4 x 162 instances).
#define QV_SSE_STAGE(T, F, BI, GI, RI, BO, GO, RO)                                                  \
    template int color_process_vector_sse_stage<T, QV_COLOR_FORMAT(F), BI, GI, RI, BO, GO, RO>( \
        const Transform_arguments<T>&);
#define QV_SSE_STAGE_UNIT(T, F, BI, GI, RI, BO)    \
    QV_SSE_STAGE(T, F, BI, GI, RI, BO, false, false) \
    QV_SSE_STAGE(T, F, BI, GI, RI, BO, false, true)  \
    QV_SSE_STAGE(T, F, BI, GI, RI, BO, true, false)  \
    QV_SSE_STAGE(T, F, BI, GI, RI, BO, true, true)
