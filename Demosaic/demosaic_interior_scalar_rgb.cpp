// Interior kernels writing through Interleaved_scalar<false>.
#include "demosaic_interior_scalar_instances.h"

// Hands the pass to the red-first kernels, where pixel class and size parities select one.
void demosaic_interior_scalar_rgb(const Mosaic_overlay& overlay, unsigned short* output, int pixel_class) {
    Interior_for_store<Interleaved_scalar<false>>::by_class(overlay, output, pixel_class);
}
