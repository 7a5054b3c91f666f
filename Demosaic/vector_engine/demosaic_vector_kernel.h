// The kernels of one demosaic plug-in, one per output format, each in a
// kernel file of its own compiled for the plug-in's instruction set. This
// header holds declarations only, so baseline code may include it.
#pragma once

#include "qv_processing_types.h"

// Fills rows 1 to height - 2, columns 1 to width - 2 of output in the layout
// of `format` (0 planar, 1 blue first, 2 red first) with the scalar
// interior's values; the calling contract is the plug-in's interior export's.
// The AVX2 build writes the interleaved formats with non-temporal stores: the
// caller fences them.
template <int format>
void demosaic_interior_vector_impl(int width, int height, int x_origin, int y_origin, const unsigned short* input,
                                   unsigned short* output, QV_COLOR_FILTER_ARRAY_PHASE phase);

// One explicit specialization per format, each in its own kernel file.
template <>
void demosaic_interior_vector_impl<0>(int, int, int, int, const unsigned short*, unsigned short*,
                                      QV_COLOR_FILTER_ARRAY_PHASE);
template <>
void demosaic_interior_vector_impl<1>(int, int, int, int, const unsigned short*, unsigned short*,
                                      QV_COLOR_FILTER_ARRAY_PHASE);
template <>
void demosaic_interior_vector_impl<2>(int, int, int, int, const unsigned short*, unsigned short*,
                                      QV_COLOR_FILTER_ARRAY_PHASE);
