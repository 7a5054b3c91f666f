// The library's own polarization kernels, as the dispatch sees them.
//
// generate_polarization_output_data_impl is defined in
// polarization_interior_kernel.h and instantiated, one combination per
// instance, in the generated kernel translation units; every other file only
// sees these declarations.
#pragma once

#include "polarization_records.h"

// Writes every requested output of one frame. Template arguments: the
// phase's index list; no_rescale (max_out_int == 2^bit_depth - 1, outputs 1
// to 3 unscaled); one flag per requested output; the parities of the row and
// column counts; sse41 (the blocks load and store with SSE4.1 instructions).
// Preconditions (the transform checks them): rows, cols >= 2, every
// requested buffer holds rows * cols elements (output 0: twice as many
// floats) and none overlaps the input or another output.
template <class Indices, bool no_rescale, bool o0, bool o1, bool o2, bool o3, bool o4, bool o5, bool rows_even,
          bool cols_even, bool sse41>
void generate_polarization_output_data_impl(const Polarization_computation_arguments& args,
                                            const Calibration_matrices& matrices);

// The library's own kernels for one image: picks the one instance that
// matches the record (phase, rescale mode, requested outputs, parities) and
// the sse41 flag, and runs it. Baseline code; only the instances it calls
// may use SSE4.1.
void generate_polarization_output_data(const Polarization_computation_arguments& args,
                                       const Calibration_matrices& calib, bool sse41);
