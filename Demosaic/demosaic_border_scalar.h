// Scalar border pass: column 0 and column width - 1 of every row, row 0 and
// row height - 1 of every column. A border pixel averages only the
// neighbours of the right color that lie inside the image; its color is
// looked up per pixel, since the frame is thin.
#pragma once

#include "demosaic_primitives.h"

// Writes every border pixel of output in the layout of format (0, 1 or 2).
// Requires width >= 2, height >= 2 and phase 0 to 3; reads only in-image
// samples for every size from 2 x 2 up.
template <QV_COLOR_FORMAT format>
void demosaic_transform_edges_scalar_impl(int width, int height, int x_origin, int y_origin,
                                          QV_COLOR_FILTER_ARRAY_PHASE phase, const unsigned short* input,
                                          unsigned short* output);

extern template void demosaic_transform_edges_scalar_impl<QV_COLOR_FORMAT_BGR_PLANAR>(int, int, int, int,
                                                                                      QV_COLOR_FILTER_ARRAY_PHASE,
                                                                                      const unsigned short*,
                                                                                      unsigned short*);
extern template void demosaic_transform_edges_scalar_impl<QV_COLOR_FORMAT_BGR_INTERLEAVED>(int, int, int, int,
                                                                                           QV_COLOR_FILTER_ARRAY_PHASE,
                                                                                           const unsigned short*,
                                                                                           unsigned short*);
extern template void demosaic_transform_edges_scalar_impl<QV_COLOR_FORMAT_RGB_INTERLEAVED>(int, int, int, int,
                                                                                           QV_COLOR_FILTER_ARRAY_PHASE,
                                                                                           const unsigned short*,
                                                                                           unsigned short*);
