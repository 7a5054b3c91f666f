// The AVX2 plug-in's kernels as its dispatch sees them: the phase index
// lists and the declaration of the kernel family.
//
// The kernel template is defined in polarization_vector_avx2_kernel.h and
// instantiated, a group of combinations per file, in the generated kernel
// translation units (the only files built with -mavx2 -mfma). Everything
// else in the plug-in, the dispatch included, is baseline x86-64 code.
#pragma once

#include "polarization_records.h"

// Which of the twelve 8-lane sample vectors of a block hold which polarizer
// angle, one list per phase. Vectors 0-3 are the low half (columns c..c+7)
// of rows r and r+1, 4-7 the high half (c+8..c+15), 8-11 row r+2 (low even,
// low odd, high even, high odd); within each group of four: row r odd
// columns, row r+1 even, row r even, row r+1 odd. Slots 0-15 are the four
// S0 terms of the output vectors row r low, row r high, row r+1 low, row r+1
// high; slots 16-23 the S1 differences (0 deg minus 90 deg) and 24-31 the S2
// differences (45 deg minus 135 deg) of the same four output vectors. With
// the default matrices the block's values equal these slot forms exactly.
template <int... I>
struct Vector_data_indices_avx2 {
    static constexpr int size = sizeof...(I);
    static constexpr int values[sizeof...(I)] = {I...};
};

using Vector_data_indices_avx2_phase_0 = Vector_data_indices_avx2<0, 1, 2, 3, 4, 5, 6, 7, 1, 9, 8, 3, 5, 11, 10, 7, 2,
                                                                  3, 6, 7, 8, 3, 10, 7, 1, 0, 5, 4, 1, 9, 5, 11>;
using Vector_data_indices_avx2_phase_1 = Vector_data_indices_avx2<3, 2, 1, 0, 7, 6, 5, 4, 3, 8, 1, 9, 7, 10, 5, 11, 1,
                                                                  0, 5, 4, 1, 9, 5, 11, 2, 3, 6, 7, 8, 3, 10, 7>;
using Vector_data_indices_avx2_phase_2 = Vector_data_indices_avx2<1, 0, 3, 2, 5, 4, 7, 6, 1, 9, 3, 8, 5, 11, 7, 10, 3,
                                                                  2, 7, 6, 3, 8, 7, 10, 0, 1, 4, 5, 9, 1, 11, 5>;
using Vector_data_indices_avx2_phase_3 = Vector_data_indices_avx2<2, 3, 0, 1, 6, 7, 4, 5, 8, 3, 9, 1, 10, 7, 11, 5, 0,
                                                                  1, 4, 5, 9, 1, 11, 5, 3, 2, 7, 6, 3, 8, 7, 10>;

// Writes every requested output of one frame; always 0. Template arguments:
// the phase's index list; no_rescale (max_out_int == 2^bit_depth - 1,
// outputs 1 to 3 unscaled); one flag per requested output (at least one is
// set: no instance exists without an output); the parities of the row and
// column counts. Preconditions are those of the plug-in's transform (see
// qv_polarization_vector_avx2.h). Runs only on processors with AVX2 and FMA.
template <class Indices, bool no_rescale, bool o0, bool o1, bool o2, bool o3, bool o4, bool o5, bool rows_even,
          bool cols_even>
int generate_polarization_output_data_vector_avx2(const Polarization_computation_arguments& args,
                                                  const Calibration_matrices& calib);
