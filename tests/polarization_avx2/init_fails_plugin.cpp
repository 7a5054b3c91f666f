// Test fixture: the real AVX2 plug-in behind an initialize that fails. It
// carries the plug-in's file name (in its own folder) and forwards the three
// entry points to the real plug-in, opened by its path; its initialize
// returns 1 after the real one. Forwarded transforms are counted.
#include <dlfcn.h>
#include <qv_export.h>

#include "qv_polarization_vector_avx2.h"

extern "C" {
QV_EXPORT int init_fails_plugin_transforms = 0;
}

namespace {
struct Real_plugin {
    void* library = dlopen(QV_REAL_POLARIZATION_AVX2_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    template <class F>
    F bind(const char* name) const {
        return library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
    }
    ~Real_plugin() {
        if (library) dlclose(library);
    }
};
const Real_plugin real;
}  // namespace

QV_EXTERN_C int qv_polarization_processor_vector_avx2_module_initialize() {
    auto f = real.bind<qv_polarization_processor_vector_avx2_module_initialize_fn>(
        QV_POLARIZATION_VECTOR_AVX2_INITIALIZE_NAME);
    if (f) f();
    return 1;
}

QV_EXTERN_C int qv_polarization_processor_transform_vector_avx2(const Polarization_computation_arguments* args,
                                                                 const Calibration_matrices* calib) {
    ++init_fails_plugin_transforms;
    auto f = real.bind<qv_polarization_processor_transform_vector_avx2_fn>(QV_POLARIZATION_VECTOR_AVX2_TRANSFORM_NAME);
    return f ? f(args, calib) : 0;
}

QV_EXTERN_C int qv_polarization_processor_vector_avx2_module_terminate() {
    auto f = real.bind<qv_polarization_processor_vector_avx2_module_terminate_fn>(
        QV_POLARIZATION_VECTOR_AVX2_TERMINATE_NAME);
    return f ? f() : 0;
}
