// One kernel unit of the scalar instance grid: the stages it defines resolve
// the last five dispatch levels and call the kernel instances.
#pragma once

#include "color_kernel_dispatch.h"
#include "scalar_color_kernel.h"
#include "scalar_process.h"

#include <type_traits>

struct Scalar_process_callback {
    template <class R, class IF, class BI, class GI, class RI, class BO, class GO, class RO, class BS, class GS,
              class RS, class FOURTH, class OF, class T>
    [[gnu::always_inline]] static R call(const Transform_arguments<T>& arguments, int start) {
        scalar_process_impl<IF::value, BI::value, GI::value, RI::value, BO::value, GO::value, RO::value, BS::value,
                            GS::value, RS::value, FOURTH::value, OF::value, T>(arguments, start);
    }
};

template <class T, QV_COLOR_FORMAT INPUT_FORMAT, bool BLUE_INPUT_LUT, bool GREEN_INPUT_LUT, bool RED_INPUT_LUT,
          bool BLUE_OUTPUT_LUT, bool GREEN_OUTPUT_LUT, bool RED_OUTPUT_LUT>
void scalar_process_stage(const Transform_arguments<T>& arguments, int start) {
    using Head = color_kernel_head<std::integral_constant<QV_COLOR_FORMAT, INPUT_FORMAT>,
                                   std::integral_constant<bool, BLUE_INPUT_LUT>,
                                   std::integral_constant<bool, GREEN_INPUT_LUT>,
                                   std::integral_constant<bool, RED_INPUT_LUT>,
                                   std::integral_constant<bool, BLUE_OUTPUT_LUT>,
                                   std::integral_constant<bool, GREEN_OUTPUT_LUT>,
                                   std::integral_constant<bool, RED_OUTPUT_LUT>>;
    dispatch_color_kernel_tail<Scalar_process_callback, void, Head>(arguments, start);
}

// Defines the stages of one unit: output type, input format, the three input
// table flags and the blue output table flag are fixed; green and red output
// table flags take all four combinations.
#define QV_SCALAR_STAGE(T, F, BI, GI, RI, BO, GO, RO) \
    template void scalar_process_stage<T, QV_COLOR_FORMAT(F), BI, GI, RI, BO, GO, RO>(const Transform_arguments<T>&, int);
#define QV_SCALAR_STAGE_UNIT(T, F, BI, GI, RI, BO)    \
    QV_SCALAR_STAGE(T, F, BI, GI, RI, BO, false, false) \
    QV_SCALAR_STAGE(T, F, BI, GI, RI, BO, false, true)  \
    QV_SCALAR_STAGE(T, F, BI, GI, RI, BO, true, false)  \
    QV_SCALAR_STAGE(T, F, BI, GI, RI, BO, true, true)
