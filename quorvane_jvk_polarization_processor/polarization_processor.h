// Internals of the polarization library: the plug-in loader, the library's
// two exported holders and the processor object. Tests include it to look at
// what the library chose.
#pragma once

#include <new>

#include "polarization_records.h"
#include "processing_logger.h"
#include "shared_library.h"
#include "unique_ptr_reference_counted.h"
#include "vector_avx2/qv_polarization_vector_avx2.h"

// Loader of the AVX2 plug-in: library handle, unusable flag, initialize,
// transform, terminate. Construction opens and binds the library and calls
// its initialize; destruction calls terminate (when bound) and closes it.
// Nothing is logged: an unusable plug-in only means the library's own
// kernels run.
class Vector_polarization_processor_module
    : public Plugin_module<qv_polarization_processor_transform_vector_avx2_fn> {
public:
    Vector_polarization_processor_module(const char* base_name, const char* initialize_name,
                                         const char* transform_name, const char* terminate_name)
        : Plugin_module(base_name, initialize_name, {transform_name}, terminate_name) {}

    bool failed() const { return unavailable; }
    qv_polarization_processor_transform_vector_avx2_fn transform() const { return entry<0>(); }
};

class Vector_avx2_polarization_processor_module : public Vector_polarization_processor_module {
public:
    Vector_avx2_polarization_processor_module()
        : Vector_polarization_processor_module(
              QV_POLARIZATION_VECTOR_AVX2_BASE_NAME, QV_POLARIZATION_VECTOR_AVX2_INITIALIZE_NAME,
              QV_POLARIZATION_VECTOR_AVX2_TRANSFORM_NAME, QV_POLARIZATION_VECTOR_AVX2_TERMINATE_NAME) {}
};

using Vector_avx2_module_holder = unique_ptr_reference_counted<Vector_avx2_polarization_processor_module>;

// The one plug-in holder of the process; every processor refers to it.
extern QV_EXPORT Vector_avx2_module_holder vector_avx2_module;

// A processor: the four calibration matrices (by the polarizer angle over
// the window's first pixel: 0, 45, 90, 135 deg), the per-phase sets pointing
// into them, the CPU's AVX2 flag taken at creation and the plug-in holder.
struct quorvane_jvk_polarization_processor_obj {
    Calibration_matrix matrices[4];
    Calibration_matrices calibration[4];
    bool avx2;
    Vector_avx2_module_holder* vector_module;

    explicit quorvane_jvk_polarization_processor_obj(bool avx2_flag);
    // The sets point into this object's own matrices.
    quorvane_jvk_polarization_processor_obj(const quorvane_jvk_polarization_processor_obj&) = delete;
    quorvane_jvk_polarization_processor_obj& operator=(const quorvane_jvk_polarization_processor_obj&) = delete;

    // The plug-in when it is usable and the CPU has the AVX2 group, else the
    // library's own kernels (with SSE4.1 loads and stores when sse41).
    void transform(Polarization_computation_arguments& args, bool sse41);

    // The plug-in module a transform would go to (read once from the
    // holder), null when it uses the library's own kernels.
    const Vector_avx2_polarization_processor_module* usable_vector_module() const;
};
