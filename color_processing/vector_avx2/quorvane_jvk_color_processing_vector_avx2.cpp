// libquorvane_jvk_color_processing_vector_avx2: the AVX2 plug-in of the color
// transform (entry points, logger holder, first dispatch levels).
//
// Baseline x86-64 code only: the core loads, initializes and terminates this
// library on any processor; only the stages it calls into (the kernel units)
// use AVX2 and FMA, and the core calls a transform only when the processor
// has both.
#include "quorvane_jvk_color_processing_vector_avx2.h"

#include "avx2_kernel_dispatch.h"

#include <color_kernel_dispatch.h>
#include <processing_logger.h>

QV_DEFINE_LOGGER;

namespace {

constexpr const char* MODULE_NAME = "QUORVANE_JVK_COLOR_PROCESSING_VECTOR_AVX2";

struct Avx2_stage_callback {
    template <class R, class IF, class BI, class GI, class RI, class BO, class GO, class RO, class T>
    [[gnu::always_inline]] static R call(const Transform_arguments<T>& arguments) {
        return color_process_vector_avx2_stage<T, IF::value, BI::value, GI::value, RI::value, BO::value, GO::value,
                                              RO::value>(arguments);
    }
};

}  // namespace

template <class T>
int color_process_vector_avx2(const Transform_arguments<T>& arguments) {
    return dispatch_color_kernel_head<Avx2_stage_callback, int>(arguments);
}

template int color_process_vector_avx2<uint8_t>(const Transform_arguments<uint8_t>&);
template int color_process_vector_avx2<uint16_t>(const Transform_arguments<uint16_t>&);

QV_EXTERN_C int qv_color_processing_vector_avx2_module_initialize() {
    logger.acquire(MODULE_NAME);
    return 0;
}

QV_EXTERN_C int qv_color_processing_vector_avx2_module_terminate() {
    logger.release();
    return 0;
}

QV_EXTERN_C int qv_color_processing_transform_8_bit_output_vector_avx2(
    const Transform_arguments<uint8_t>* arguments) {
    return color_process_vector_avx2(*arguments);
}

QV_EXTERN_C int qv_color_processing_transform_16_bit_output_vector_avx2(
    const Transform_arguments<uint16_t>* arguments) {
    return color_process_vector_avx2(*arguments);
}
