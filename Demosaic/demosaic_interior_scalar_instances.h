// The sixteen interior kernels of one store (four classes x four parity
// pairs) and their choice; each store's instances live in a source file of
// their own.
#pragma once

#include <type_traits>

#include "demosaic_interior_scalar.h"

// Turns runtime values into template arguments in two steps: by_class fixes the color of pixel (1,
// 1), by_parity fixes whether height and width are even, and run then starts the matching kernel.
template <typename Store>
struct Interior_for_store {
    template <int pixel_class, bool height_even, bool width_even>
    static void run(const Mosaic_overlay& overlay, unsigned short* output) {
        using Assign = Assign_demosaic_pixel_values<typename Scalar_demosaic_traits_of_class<pixel_class>::type, Store>;
        demosaic_all_but_the_edges_impl<height_even, width_even, Assign>(
            overlay, output, static_cast<unsigned>(overlay.height - 1), static_cast<unsigned>(overlay.width - 1));
    }

    template <int pixel_class>
    static void by_parity(const Mosaic_overlay& overlay, unsigned short* output) {
        // Parity has to come from the same overlay that supplies the loop bounds. With height 5
        // taken as even, the kernel would process row 4, a border row, and read row 5 outside the
        // image.
        const bool height_even = overlay.height % 2 == 0;
        const bool width_even = overlay.width % 2 == 0;
        if (height_even) {
            width_even ? run<pixel_class, true, true>(overlay, output) : run<pixel_class, true, false>(overlay, output);
        } else {
            width_even ? run<pixel_class, false, true>(overlay, output)
                       : run<pixel_class, false, false>(overlay, output);
        }
    }

    static void by_class(const Mosaic_overlay& overlay, unsigned short* output, int pixel_class) {
        switch (pixel_class) {
            case 0:
                by_parity<0>(overlay, output);
                break;
            case 1:
                by_parity<1>(overlay, output);
                break;
            case 2:
                by_parity<2>(overlay, output);
                break;
            case 3:
                by_parity<3>(overlay, output);
                break;
            // A class outside 0 to 3 writes nothing.
            default:
                break;
        }
    }
};
