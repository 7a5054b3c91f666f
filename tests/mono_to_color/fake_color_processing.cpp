// A stand-in for libquorvane_jvk_color_processing.so with the names the
// mono-to-color loader binds, for the loader's failure paths. Its module
// functions report to the test program; processing functions do nothing.
// FAKE_WITHOUT_DESTROY leaves qv_color_destroy_color_processor out;
// FAKE_INITIALIZE_RESULT sets the module initialize result.
#include <qv_export.h>

#include <cstdint>

#include "fake_event.h"

#ifndef FAKE_INITIALIZE_RESULT
// Exports C-linkage functions for a loader to find by name, with fixed answers and no processing
// behind them. Only the module's initialize and terminate leave a trace: they report through
// m2c_report, which lets a test see whether and in what order they were called. Macros set at
// build time give variants with a missing symbol or a failing initialize.
#define FAKE_INITIALIZE_RESULT 0
#endif

namespace {
// Shared by the six LUT getters. It has one element, so a caller may use the pointer only for
// index 0.
int32_t table[1];
}

QV_EXTERN_C int qv_color_processing_module_initialize() {
    // Reported before the result is returned, so a failing initialize is seen too.
    m2c_report("color", "initialize");
    return FAKE_INITIALIZE_RESULT;
}
QV_EXTERN_C int qv_color_processing_module_terminate() {
    m2c_report("color", "terminate");
    return 0;
}
QV_EXTERN_C void* qv_color_create_color_processor(int, int) { return nullptr; }
#ifndef FAKE_WITHOUT_DESTROY
QV_EXTERN_C int qv_color_destroy_color_processor(void*) { return 0; }
#endif
QV_EXTERN_C int32_t* qv_color_get_blue_input_LUT(void*) { return table; }
QV_EXTERN_C int32_t* qv_color_get_green_input_LUT(void*) { return table; }
QV_EXTERN_C int32_t* qv_color_get_red_input_LUT(void*) { return table; }
QV_EXTERN_C int32_t* qv_color_get_blue_output_LUT(void*) { return table; }
QV_EXTERN_C int32_t* qv_color_get_green_output_LUT(void*) { return table; }
QV_EXTERN_C int32_t* qv_color_get_red_output_LUT(void*) { return table; }
QV_EXTERN_C int qv_color_enable_input_LUTs(void*, int, int, int) { return 0; }
QV_EXTERN_C int qv_color_enable_output_LUTs(void*, int, int, int) { return 0; }
QV_EXTERN_C int qv_color_append_matrix(void*, const float*) { return 0; }
QV_EXTERN_C int qv_color_clear_matrix(void*) { return 0; }
// The variants differ only in name and output element type T. C linkage keeps parameter types out
// of the symbol name, so a lookup by name cannot notice a wrong signature here.
#define FAKE_TRANSFORM(name, T)                                                                                        \
    QV_EXTERN_C int name(void*, const uint16_t*, int, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, int, \
                         int, int, T*, int, int) {                                                                     \
        return 0;                                                                                                      \
    }
FAKE_TRANSFORM(qv_color_transform_48_to_48, uint16_t)
FAKE_TRANSFORM(qv_color_transform_48_to_32, uint8_t)
FAKE_TRANSFORM(qv_color_transform_48_to_24, uint8_t)
