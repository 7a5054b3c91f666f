/*
 * Routes an interior pass to the kernels built for the requested output layout. A format other
 * than 0, 1 or 2 leaves the output untouched.
 */
#include "demosaic_interior_scalar.h"

void demosaic_interior_scalar(const Mosaic_overlay& overlay, unsigned short* output, int format, int pixel_class) {
    switch (format) {
        case 0:
            demosaic_interior_scalar_planar(overlay, output, pixel_class);
            break;
        case 1:
            demosaic_interior_scalar_bgr(overlay, output, pixel_class);
            break;
        case 2:
            demosaic_interior_scalar_rgb(overlay, output, pixel_class);
            break;
        default:
            break;
    }
}
