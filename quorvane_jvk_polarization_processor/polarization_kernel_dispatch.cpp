// From one transform's record to the one kernel instance that matches it.
// Baseline code: the instances themselves live in the generated files.

#include <tuple>
#include <type_traits>

#include "polarization_kernels.h"
#include "var_to_template.h"

namespace {

// Turns the run-time properties of one transform into template arguments and calls the kernel
// instance compiled for them. generate_polarization_output_data derives the phase, the rescale
// mode and the flags; dispatch_list fixes no_rescale and out0 by plain branches, and
// run_dispatcher hands the other eight flags to var_to_template. The callback then receives each
// choice as a type and unpacks it for the kernel call. The ten choices after the index list are
// all bools, so their order must agree at each step.
struct Polarization_process_callback {
    template <class R, class Indices, class no_rescale, class o0, class o1, class o2, class o3, class o4, class o5,
              class rows_even, class cols_even, class sse41>
    static R call(const Polarization_computation_arguments& args, const Calibration_matrices& calib) {
        constexpr bool any_output = o0::value || o1::value || o2::value || o3::value || o4::value || o5::value;
        // The discarded branch is not instantiated, so the absent instances cause no undefined
        // reference. Only odd row counts are left out: with even rows and no output the call is
        // still compiled and needs its instance.
        if constexpr (!any_output && !rows_even::value) {
            // No instance exists for this combination; the transform never
            // gets here without an output.
            (void)args;
            (void)calib;
        } else {
            generate_polarization_output_data_impl<Indices, no_rescale::value, o0::value, o1::value, o2::value,
                                                   o3::value, o4::value, o5::value, rows_even::value,
                                                   cols_even::value, sse41::value>(args, calib);
        }
    }
};

// One of the 16 dispatchers: the index list, no_rescale and out0 fixed, the
// remaining eight flags converted at run time.
template <class Indices, bool no_rescale, bool out0>
using Polarization_dispatcher =
    var_to_template<Polarization_process_callback, 8,
                    std::tuple<Indices, std::integral_constant<bool, no_rescale>, std::integral_constant<bool, out0>>>;

struct Polarization_flags {
    bool out[6];
    bool rows_even;
    bool cols_even;
    bool sse41;
};

template <class Indices, bool no_rescale, bool out0>
void run_dispatcher(const Polarization_flags& f, const Polarization_computation_arguments& args,
                    const Calibration_matrices& calib) {
    // out[0] is absent because it is already a template argument. Swapping two flags here would
    // still compile but select the wrong instance.
    Polarization_dispatcher<Indices, no_rescale, out0>::template impl<void>(
        f.out[1], f.out[2], f.out[3], f.out[4], f.out[5], f.rows_even, f.cols_even, f.sse41, args, calib);
}

template <class Indices>
void dispatch_list(bool no_rescale, const Polarization_flags& f, const Polarization_computation_arguments& args,
                   const Calibration_matrices& calib) {
    if (no_rescale) {
        if (f.out[0]) {
            run_dispatcher<Indices, true, true>(f, args, calib);
        } else {
            run_dispatcher<Indices, true, false>(f, args, calib);
        }
    } else {
        if (f.out[0]) {
            run_dispatcher<Indices, false, true>(f, args, calib);
        } else {
            run_dispatcher<Indices, false, false>(f, args, calib);
        }
    }
}

}  // namespace

// With bit_depth 12 and max_out_int 4095, (1 << 12) - 1 equals 4095 and no_rescale is true; with
// max_out_int 255 it is false and outputs 1 to 3 are scaled.
void generate_polarization_output_data(const Polarization_computation_arguments& args,
                                       const Calibration_matrices& calib, bool sse41) {
    Polarization_flags f;
    // Parity selects the edge code: 5 rows leave a single last row, 6 rows leave a last pair.
    f.rows_even = args.rows % 2 == 0;
    f.cols_even = args.cols % 2 == 0;
    f.sse41 = sse41;
    f.out[0] = args.out0 != nullptr;
    f.out[1] = args.out1 != nullptr;
    f.out[2] = args.out2 != nullptr;
    f.out[3] = args.out3 != nullptr;
    f.out[4] = args.out4 != nullptr;
    f.out[5] = args.out5 != nullptr;
    // bit_depth is 0 to 16 here, so the 32-bit shift is defined.
    const bool no_rescale = static_cast<int32_t>((int32_t{1} << args.bit_depth) - 1) == args.max_out_int;
    switch (normalized_polarization_phase(args.phase)) {
    case 1:
        dispatch_list<Vector_data_indices_phase_1>(no_rescale, f, args, calib);
        break;
    case 2:
        dispatch_list<Vector_data_indices_phase_2>(no_rescale, f, args, calib);
        break;
    case 3:
        dispatch_list<Vector_data_indices_phase_3>(no_rescale, f, args, calib);
        break;
    default:
        dispatch_list<Vector_data_indices_phase_0>(no_rescale, f, args, calib);
        break;
    }
}
