/*
 * Turns the record's input format and six table flags into template arguments, then hands the
 * record and start pixel unchanged to the matching stage.
 */
#include "scalar_process.h"

#include "color_kernel_dispatch.h"

namespace {

struct Scalar_stage_callback {
    template <class R, class INPUT_FORMAT, class BI, class GI, class RI, class BO, class GO, class RO, class T>
    static R call(const Transform_arguments<T>& arguments, int start) {
        scalar_process_stage<T, INPUT_FORMAT::value, BI::value, GI::value, RI::value, BO::value, GO::value,
                             RO::value>(arguments, start);
    }
};

}  // namespace

template <class T>
void scalar_process(const Transform_arguments<T>& arguments, int start) {
    dispatch_color_kernel_head<Scalar_stage_callback, void>(arguments, start);
}

// The header declares both instantiations extern, so callers in other units link against these;
// another output type would need its own pair.
template void scalar_process<uint8_t>(const Transform_arguments<uint8_t>&, int);
template void scalar_process<uint16_t>(const Transform_arguments<uint16_t>&, int);
