// Interior kernels writing through Store_bgr_16_planar_scalar_demosaic_data.
#include "demosaic_interior_scalar_instances.h"

// Hands the pass to the three-plane kernels, where pixel class and size parities select one.
void demosaic_interior_scalar_planar(const Mosaic_overlay& overlay, unsigned short* output, int pixel_class) {
    Interior_for_store<Store_bgr_16_planar_scalar_demosaic_data>::by_class(overlay, output, pixel_class);
}
