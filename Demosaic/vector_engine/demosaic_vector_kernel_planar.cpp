// Demosaic interior kernel, three planes (format 0): the four color classes.
// Compiled with the plug-in's instruction-set flags.
#include "demosaic_vector_engine.h"
#include "demosaic_vector_kernel.h"

template <>
void demosaic_interior_vector_impl<0>(int width, int height, int x_origin, int y_origin, const unsigned short* input,
                                      unsigned short* output, QV_COLOR_FILTER_ARRAY_PHASE phase) {
    run_vector_interior<Store_bgr_16_planar_scalar_demosaic_data, Store_bgr_16_separate_vector_demosaic_data>(
        width, height, x_origin, y_origin, input, output, phase);
}
