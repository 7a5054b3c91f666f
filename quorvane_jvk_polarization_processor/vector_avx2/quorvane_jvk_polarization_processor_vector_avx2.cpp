// The AVX2 plug-in's exports: module initialize and terminate (the plug-in's
// own logger holder, nothing else) and the transform, which turns the call's
// run-time values into the one kernel instance that matches them.
//
// Baseline x86-64 code: the polarization library loads the plug-in and calls
// its initialize on every processor. Only the kernel instances, in the
// generated files, use AVX2 and FMA instructions.

#include <cstdint>
#include <tuple>
#include <type_traits>

#include "polarization_vector_avx2_kernels.h"
#include "processing_logger.h"
#include "qv_polarization_vector_avx2.h"
#include "var_to_template.h"

QV_DEFINE_LOGGER;

namespace {

const char* const module_name = "QUORVANE_JVK_POLARIZATION_PROCESSOR_VECTOR_AVX2";

struct Polarization_process_vector_avx2_callback {
    template <class R, class Indices, class no_rescale, class o0, class o1, class o2, class o3, class o4, class o5,
              class rows_even, class cols_even>
    static R call(const Polarization_computation_arguments& args, const Calibration_matrices& calib) {
        if constexpr (!(o0::value || o1::value || o2::value || o3::value || o4::value || o5::value)) {
            // No kernel exists without an output, and there is nothing to
            // write; the library never calls without one.
            (void)args;
            (void)calib;
            return 0;
        } else {
            return generate_polarization_output_data_vector_avx2<Indices, no_rescale::value, o0::value, o1::value,
                                                                 o2::value, o3::value, o4::value, o5::value,
                                                                 rows_even::value, cols_even::value>(args, calib);
        }
    }
};

// One of the 8 dispatchers: the index list and no_rescale fixed, the six
// output flags and the two parities converted at run time.
template <class Indices, bool no_rescale>
int run_dispatcher(const Polarization_computation_arguments& args, const Calibration_matrices& calib) {
    return var_to_template<Polarization_process_vector_avx2_callback, 8,
                           std::tuple<Indices, std::integral_constant<bool, no_rescale>>>::
        template impl<int>(args.out0 != nullptr, args.out1 != nullptr, args.out2 != nullptr, args.out3 != nullptr,
                           args.out4 != nullptr, args.out5 != nullptr, args.rows % 2 == 0, args.cols % 2 == 0, args,
                           calib);
}

template <class Indices>
int dispatch_list(bool no_rescale, const Polarization_computation_arguments& args, const Calibration_matrices& calib) {
    return no_rescale ? run_dispatcher<Indices, true>(args, calib) : run_dispatcher<Indices, false>(args, calib);
}

}  // namespace

// A failure to lock or to allocate propagates to the caller, as in every
// plug-in's module initialize.
QV_EXTERN_C int qv_polarization_processor_vector_avx2_module_initialize() {
    logger.acquire(module_name);
    return 0;
}

QV_EXTERN_C int qv_polarization_processor_transform_vector_avx2(const Polarization_computation_arguments* args,
                                                                 const Calibration_matrices* calib) {
    const Polarization_computation_arguments& a = *args;
    // bit_depth is 0 to 16 here, so the 32-bit shift is defined.
    const bool no_rescale = static_cast<int32_t>((int32_t{1} << a.bit_depth) - 1) == a.max_out_int;
    switch (normalized_polarization_phase(a.phase)) {
    case 1:
        return dispatch_list<Vector_data_indices_avx2_phase_1>(no_rescale, a, *calib);
    case 2:
        return dispatch_list<Vector_data_indices_avx2_phase_2>(no_rescale, a, *calib);
    case 3:
        return dispatch_list<Vector_data_indices_avx2_phase_3>(no_rescale, a, *calib);
    default:
        return dispatch_list<Vector_data_indices_avx2_phase_0>(no_rescale, a, *calib);
    }
}

QV_EXTERN_C int qv_polarization_processor_vector_avx2_module_terminate() {
    logger.release();
    return 0;
}
