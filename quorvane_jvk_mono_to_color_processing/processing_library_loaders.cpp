// Loaders of the color processing and demosaic libraries.
//
// Each opens its library by bare file name (the dynamic loader's search path
// decides), binds its names in a fixed order, stopping at the first missing
// one, and requires the library's module initialize to return 0. Any failure
// closes the library again (without its module terminate) and leaves every
// pointer null.
#include "processing_library_loaders.h"

#include <dlfcn.h>

#include <iterator>

#include "camera_sdk_functions.h"
#include "qv_mono_to_color_processing.h"

// The camera SDK pointers (client_loaders.cpp).
extern "C" {
// Declares each camera SDK pointer named in the QV_CAMERA_SDK_FUNCTIONS list, because
// pointer_shadowing_a_function needs the addresses of these variables. They are neither filled nor
// called through here.
#define QV_DECLARE_CAMERA_SDK_POINTER(name) extern qv_camera_sdk_function name;
QV_CAMERA_SDK_FUNCTIONS(QV_DECLARE_CAMERA_SDK_POINTER)
#undef QV_DECLARE_CAMERA_SDK_POINTER
}

namespace {

using module_fn = int (*)();

// The module entry points stay private to this file, and processing_bindings_present does not test
// them. A null terminate pointer tells the terminate functions that there is no module to end.
module_fn color_processing_module_initialize = nullptr;
module_fn color_processing_module_terminate = nullptr;
module_fn demosaic_module_initialize = nullptr;
module_fn demosaic_module_terminate = nullptr;

// F comes from the slot, so one template serves every signature. Nothing compares that type with
// the library's function: a signature that differs from it still binds. A missing name leaves the
// slot untouched.
template <class F>
bool bind(void* library, const char* name, F& slot) {
    void* address = dlsym(library, name);
    if (!address) {
        return false;
    }
    slot = reinterpret_cast<F>(address);
    return true;
}

// Leaves the two module pointers alone; clear_color_processing_pointers resets those too. Together
// they must cover every slot of bind_color_processing, or an address into a closed library would
// stay behind.
void clear_color_processing_functions() {
    qv_color_create_color_processor = nullptr;
    qv_color_get_blue_input_LUT = nullptr;
    qv_color_get_green_input_LUT = nullptr;
    qv_color_get_red_input_LUT = nullptr;
    qv_color_enable_input_LUTs = nullptr;
    qv_color_append_matrix = nullptr;
    qv_color_clear_matrix = nullptr;
    qv_color_get_blue_output_LUT = nullptr;
    qv_color_get_green_output_LUT = nullptr;
    qv_color_get_red_output_LUT = nullptr;
    qv_color_enable_output_LUTs = nullptr;
    qv_color_transform_48_to_48 = nullptr;
    qv_color_transform_48_to_32 = nullptr;
    qv_color_transform_48_to_24 = nullptr;
    qv_color_destroy_color_processor = nullptr;
}

bool bind_color_processing(void* library) {
    // The && chain keeps the order and ends at the first missing name. Slots bound before that
    // keep their addresses, so the caller must clear them after a false result. A function added
    // here also belongs in the clear function and in processing_bindings_present.
    return bind(library, "qv_color_processing_module_initialize", color_processing_module_initialize) &&
           bind(library, "qv_color_create_color_processor", qv_color_create_color_processor) &&
           bind(library, "qv_color_get_blue_input_LUT", qv_color_get_blue_input_LUT) &&
           bind(library, "qv_color_get_green_input_LUT", qv_color_get_green_input_LUT) &&
           bind(library, "qv_color_get_red_input_LUT", qv_color_get_red_input_LUT) &&
           bind(library, "qv_color_enable_input_LUTs", qv_color_enable_input_LUTs) &&
           bind(library, "qv_color_append_matrix", qv_color_append_matrix) &&
           bind(library, "qv_color_clear_matrix", qv_color_clear_matrix) &&
           bind(library, "qv_color_get_blue_output_LUT", qv_color_get_blue_output_LUT) &&
           bind(library, "qv_color_get_green_output_LUT", qv_color_get_green_output_LUT) &&
           bind(library, "qv_color_get_red_output_LUT", qv_color_get_red_output_LUT) &&
           bind(library, "qv_color_enable_output_LUTs", qv_color_enable_output_LUTs) &&
           bind(library, "qv_color_transform_48_to_48", qv_color_transform_48_to_48) &&
           bind(library, "qv_color_transform_48_to_32", qv_color_transform_48_to_32) &&
           bind(library, "qv_color_transform_48_to_24", qv_color_transform_48_to_24) &&
           bind(library, "qv_color_destroy_color_processor", qv_color_destroy_color_processor) &&
           bind(library, "qv_color_processing_module_terminate", color_processing_module_terminate);
}

void clear_color_processing_pointers() {
    clear_color_processing_functions();
    color_processing_module_initialize = nullptr;
    color_processing_module_terminate = nullptr;
}

void clear_demosaic_pointers() {
    qv_demosaic_transform_16_to_48 = nullptr;
    demosaic_module_initialize = nullptr;
    demosaic_module_terminate = nullptr;
}

}  // namespace

extern "C" {
// Null from the start, so that before any initialize processing_bindings_present is false and a
// terminate finds nothing to call or close.
QV_EXPORT void* color_processing_obj = nullptr;
QV_EXPORT qv_color_create_color_processor_fn qv_color_create_color_processor = nullptr;
QV_EXPORT qv_color_get_LUT_fn qv_color_get_blue_input_LUT = nullptr;
QV_EXPORT qv_color_get_LUT_fn qv_color_get_green_input_LUT = nullptr;
QV_EXPORT qv_color_get_LUT_fn qv_color_get_red_input_LUT = nullptr;
QV_EXPORT qv_color_enable_LUTs_fn qv_color_enable_input_LUTs = nullptr;
QV_EXPORT qv_color_append_matrix_fn qv_color_append_matrix = nullptr;
QV_EXPORT qv_color_clear_matrix_fn qv_color_clear_matrix = nullptr;
QV_EXPORT qv_color_get_LUT_fn qv_color_get_blue_output_LUT = nullptr;
QV_EXPORT qv_color_get_LUT_fn qv_color_get_green_output_LUT = nullptr;
QV_EXPORT qv_color_get_LUT_fn qv_color_get_red_output_LUT = nullptr;
QV_EXPORT qv_color_enable_LUTs_fn qv_color_enable_output_LUTs = nullptr;
QV_EXPORT qv_color_transform_48_to_48_fn qv_color_transform_48_to_48 = nullptr;
QV_EXPORT qv_color_transform_48_to_32_fn qv_color_transform_48_to_32 = nullptr;
QV_EXPORT qv_color_transform_48_to_24_fn qv_color_transform_48_to_24 = nullptr;
QV_EXPORT qv_color_destroy_color_processor_fn qv_color_destroy_color_processor = nullptr;

QV_EXPORT void* demosaic_obj = nullptr;
QV_EXPORT qv_demosaic_transform_16_to_48_fn qv_demosaic_transform_16_to_48 = nullptr;

// Ends with everything bound (0) or everything null (1). The library handle is overwritten without
// a look at the old one, so a terminate must come between two successful calls; binding_count in
// the module initialize sees to that.
QV_EXPORT int qv_color_processing_initialize() {
    clear_color_processing_functions();
    color_processing_obj = dlopen("libquorvane_jvk_color_processing.so", RTLD_LAZY);
    if (color_processing_obj) {
        // The module initialize is called through a pointer that the binding has just set, and
        // runs only when every other name was found too.
        if (bind_color_processing(color_processing_obj) && color_processing_module_initialize() == 0) {
            return 0;
        }
        dlclose(color_processing_obj);
        color_processing_obj = nullptr;
    }
    // Reached by a failed dlopen, a missing name and a refused module initialize alike. After
    // dlclose the bound addresses may point to unmapped code, and a non-null one would count as
    // present.
    clear_color_processing_pointers();
    return 1;
}

// Can be called with nothing loaded, or twice: the null tests skip both steps, and the result is 0
// either way.
QV_EXPORT int qv_color_processing_terminate() {
    // Must come before dlclose, since the function lives in the library being closed. Its return
    // value is not used.
    if (color_processing_module_terminate) {
        color_processing_module_terminate();
    }
    if (color_processing_obj) {
        dlclose(color_processing_obj);
        color_processing_obj = nullptr;
    }
    clear_color_processing_pointers();
    return 0;
}

QV_EXPORT int qv_demosaic_initialize() {
    qv_demosaic_transform_16_to_48 = nullptr;
    demosaic_obj = dlopen("libquorvane_jvk_demosaic.so", RTLD_LAZY);
    if (demosaic_obj) {
        // Same order as for color processing: all three names first, then the call. A library
        // without its terminate function is therefore refused before it has been initialized.
        if (bind(demosaic_obj, "qv_demosaic_module_initialize", demosaic_module_initialize) &&
            bind(demosaic_obj, "qv_demosaic_transform_16_to_48", qv_demosaic_transform_16_to_48) &&
            bind(demosaic_obj, "qv_demosaic_module_terminate", demosaic_module_terminate) &&
            demosaic_module_initialize() == 0) {
            return 0;
        }
        dlclose(demosaic_obj);
        demosaic_obj = nullptr;
    }
    clear_demosaic_pointers();
    return 1;
}

// Mirrors qv_color_processing_terminate, including the harmless call after a failed initialize,
// which has already left these pointers null.
QV_EXPORT int qv_demosaic_terminate() {
    if (demosaic_module_terminate) {
        demosaic_module_terminate();
    }
    if (demosaic_obj) {
        dlclose(demosaic_obj);
        demosaic_obj = nullptr;
    }
    clear_demosaic_pointers();
    return 0;
}
}

// Covers both libraries, 15 color processing pointers and one demosaic pointer, so having only one
// of the two loaded gives false.
bool processing_bindings_present() {
    return qv_color_create_color_processor && qv_color_get_blue_input_LUT && qv_color_get_green_input_LUT &&
           qv_color_get_red_input_LUT && qv_color_enable_input_LUTs && qv_color_append_matrix &&
           qv_color_clear_matrix && qv_color_get_blue_output_LUT && qv_color_get_green_output_LUT &&
           qv_color_get_red_output_LUT && qv_color_enable_output_LUTs && qv_color_transform_48_to_48 &&
           qv_color_transform_48_to_32 && qv_color_transform_48_to_24 && qv_color_destroy_color_processor &&
           qv_demosaic_transform_16_to_48;
}

// Works with the addresses of the variables, not with what they hold, so it can run before the
// loaders have bound anything.
const char* pointer_shadowing_a_function() {
    struct Named {
        const char* name;
        const void* variable;
    };
// Pairs the symbol's text with the variable's address. The comma inside the macro lets entries
// stand side by side and lets the camera SDK list be appended with the same macro.
#define QV_NAMED(name) Named{#name, static_cast<const void*>(&name)},
    static const Named pointers[] = {
        QV_NAMED(qv_color_create_color_processor) QV_NAMED(qv_color_get_blue_input_LUT)
        QV_NAMED(qv_color_get_green_input_LUT) QV_NAMED(qv_color_get_red_input_LUT)
        QV_NAMED(qv_color_enable_input_LUTs) QV_NAMED(qv_color_append_matrix) QV_NAMED(qv_color_clear_matrix)
        QV_NAMED(qv_color_get_blue_output_LUT) QV_NAMED(qv_color_get_green_output_LUT)
        QV_NAMED(qv_color_get_red_output_LUT) QV_NAMED(qv_color_enable_output_LUTs)
        QV_NAMED(qv_color_transform_48_to_48) QV_NAMED(qv_color_transform_48_to_32)
        QV_NAMED(qv_color_transform_48_to_24) QV_NAMED(qv_color_destroy_color_processor)
        QV_NAMED(qv_demosaic_transform_16_to_48) QV_CAMERA_SDK_FUNCTIONS(QV_NAMED)};
#undef QV_NAMED
    // Shadowed: the global lookup finds the variable although a function of
    // that name comes later in the same search order.
    for (const Named& pointer : pointers) {
        // Both halves are needed. If only the first holds, the variable is globally visible but no
        // function is hidden behind it; if only the second holds, global lookups do not reach this
        // variable.
        if (dlsym(RTLD_DEFAULT, pointer.name) == pointer.variable && dlsym(RTLD_NEXT, pointer.name) != nullptr) {
            return pointer.name;
        }
    }
    return nullptr;
}
