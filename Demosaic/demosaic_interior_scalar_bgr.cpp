// Interior kernels writing through Interleaved_scalar<true>.
#include "demosaic_interior_scalar_instances.h"

// Hands the pass to the blue-first kernels, where pixel class and size parities select one.
void demosaic_interior_scalar_bgr(const Mosaic_overlay& overlay, unsigned short* output, int pixel_class) {
    Interior_for_store<Interleaved_scalar<true>>::by_class(overlay, output, pixel_class);
}
