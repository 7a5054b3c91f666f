// The phase tables of one demosaic library. The core and each vector plug-in
// compile this file in, so every library's kernels read its own copy.
#include "demosaic_primitives.h"

const int32_t row_0_col_1[4] = {2, 3, 0, 1};
const int32_t row_1_col_0[4] = {3, 2, 1, 0};
const int32_t row_1_col_1[4] = {1, 0, 3, 2};
