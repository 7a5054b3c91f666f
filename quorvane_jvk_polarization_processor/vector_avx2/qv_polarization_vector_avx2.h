// Entry points of the AVX2 plug-in of the polarization library,
// libquorvane_jvk_polarization_processor_vector_avx2.so, as the library
// binds them by name (in this order: initialize, transform, terminate).
//
// Contract:
// - The library opens the plug-in at its first module initialize on every
//   processor and calls initialize at once, so the plug-in's load-time code,
//   initialize and terminate use baseline x86-64 instructions only.
// - The plug-in counts as usable only when all three names are found and
//   initialize returns 0.
// - transform is called only for processors whose CPU has AVX2 and FMA with
//   the wide register state enabled by the operating system. Both records
//   belong to the library and live for the call only; the plug-in reads the
//   input and the four matrices, writes every requested output whole and
//   nothing else, keeps no pointer and no state. The arguments have passed
//   every check of the library's transform: rows, cols >= 2, bit_depth 0 to
//   16, max_out_int 1 to 65535, at least one output, no output equal to the
//   input or to another output. The plug-in picks its own index list from
//   args->phase (values other than 1, 2, 3 mean 0); calib is the set of that
//   phase. Any thread may call, any number at once.
// - terminate is called when the library releases the plug-in (its last
//   module terminate, or its unload), whenever the name was bound, also
//   after a failed initialize. Results of transform and terminate are ignored.
//
// The per-pixel formulas and edge routines of the library's own kernels are
// in ../polarization_pixel.h (internal linkage, so each kernel file gets its
// own copies for its instruction set); their last template argument is the
// dot-product policy, a struct with
//     static float dot(const float* m, float q0, float q1, float q2, float q3)
// through which the plug-in supplies its fused multiply-add order.
#pragma once

#include "../polarization_records.h"

#define QV_POLARIZATION_VECTOR_AVX2_BASE_NAME "quorvane_jvk_polarization_processor_vector_avx2"
#define QV_POLARIZATION_VECTOR_AVX2_INITIALIZE_NAME "qv_polarization_processor_vector_avx2_module_initialize"
#define QV_POLARIZATION_VECTOR_AVX2_TRANSFORM_NAME "qv_polarization_processor_transform_vector_avx2"
#define QV_POLARIZATION_VECTOR_AVX2_TERMINATE_NAME "qv_polarization_processor_vector_avx2_module_terminate"

extern "C" {
// Acquires the plug-in's own logger holder. Always 0.
typedef int (*qv_polarization_processor_vector_avx2_module_initialize_fn)();
// Computes every requested output of the whole image. Always 0.
typedef int (*qv_polarization_processor_transform_vector_avx2_fn)(const Polarization_computation_arguments* args,
                                                                   const Calibration_matrices* calib);
// Releases the plug-in's logger holder. Always 0.
typedef int (*qv_polarization_processor_vector_avx2_module_terminate_fn)();
}
