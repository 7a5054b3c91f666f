// Demosaic interior kernel, blue, green, red records (format 1): the four color classes.
// Compiled with the plug-in's instruction-set flags.
#include "demosaic_vector_engine.h"
#include "demosaic_vector_kernel.h"

template <>
void demosaic_interior_vector_impl<1>(int width, int height, int x_origin, int y_origin, const unsigned short* input,
                                      unsigned short* output, QV_COLOR_FILTER_ARRAY_PHASE phase) {
    run_vector_interior<Interleaved_scalar<true>, Interleaved_vector<true>>(width, height, x_origin, y_origin, input,
                                                                            output, phase);
}
