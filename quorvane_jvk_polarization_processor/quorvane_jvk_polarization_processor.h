// Polarization processing: turns a 16-bit frame from a sensor with a
// repeating 2x2 pattern of linear polarizers (0, 45, 90, 135 degrees) into
// normalized Stokes pairs, total intensity, S1, S2, azimuth and degree of
// linear polarization.
//
// Load libquorvane_jvk_polarization_processor.so, call
// qv_polarization_processor_module_initialize once (nestable, each paired
// with a terminate), create processors, transform, destroy, terminate.
// Every function returns a QV_POLARIZATION_ERROR code.
//
// Threads: any thread may call. Transforms on one processor may run at the
// same time; a set call or destroy must not overlap any other call on that
// processor, and no call may overlap the last module terminate.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum QV_POLARIZATION_ERROR {
    QV_POLARIZATION_ERROR_NONE = 0,
    QV_POLARIZATION_ERROR_UNKNOWN = 1,                  // the CPU lacks SSE, or creation failed otherwise
    QV_POLARIZATION_ERROR_MODULE_NOT_INITIALIZED = 2,
    QV_POLARIZATION_ERROR_MEMORY_ALLOCATION = 3,
    QV_POLARIZATION_ERROR_NULL_INSTANCE_HANDLE = 4,     // also a null handle address at create
    QV_POLARIZATION_ERROR_NULL_INPUT_BUFFER = 5,
    QV_POLARIZATION_ERROR_NULL_OUTPUT_BUFFER = 6,       // no output requested
    QV_POLARIZATION_ERROR_INPUT_IS_OUTPUT = 7,
    QV_POLARIZATION_ERROR_DUPLICATE_OUTPUT = 8,
    QV_POLARIZATION_ERROR_INVALID_PHASE = 9,
    QV_POLARIZATION_ERROR_INVALID_MAX_OUTPUT = 10,      // max_output is 0
    QV_POLARIZATION_ERROR_BAD_WIDTH = 11,               // width below 2
    QV_POLARIZATION_ERROR_BAD_HEIGHT = 12,              // height below 2
    QV_POLARIZATION_ERROR_BAD_BIT_DEPTH = 13,           // outside 0 to 16
};

// Opens the library's log and loads the AVX2 plug-in (when present). Always 0.
int qv_polarization_processor_module_initialize(void);

// Writes a new processor (default calibration) to *handle.
// 0; 1 the CPU lacks SSE or an unknown failure; 2 not initialized;
// 3 out of memory; 4 handle is null. *handle is unchanged on failure.
int qv_polarization_processor_create_polarization_processor(void** handle);

// Each non-null matrix (16 floats, row-major) replaces the processor's
// matrix for windows whose first pixel lies under that polarizer angle. Row
// 0 weighs the 2x2 window (pixel, right, below, diagonal) for S0 (the sum is
// halved), row 1 for S1, row 2 for S2; row 3 is kept but unused.
// 0; 2 not initialized; 4 null handle.
int qv_polarization_processor_set_custom_calibration_coefficients(void* handle, const float* matrix_0,
                                                                  const float* matrix_45, const float* matrix_90,
                                                                  const float* matrix_135);

// Copies the processor's four matrices into the non-null arguments.
// 0; 2 not initialized; 4 null handle.
int qv_polarization_processor_get_custom_calibration_coefficients(void* handle, float* matrix_0, float* matrix_45,
                                                                  float* matrix_90, float* matrix_135);

// 0; 2 not initialized; 4 null handle.
int qv_polarization_processor_destroy_polarization_processor(void* handle);

// phase: polarizer angle over the sensor pixels whose row and column are
// both even: 0 = 0, 1 = 45, 2 = 90, 3 = 135 degrees.
// input: width x height samples, row-major, bit_depth significant bits.
// x_origin, y_origin: sensor position of the first pixel (only parities
// matter). Outputs, each width x height and row-major, null when not wanted:
// out0 (S1/S0, S2/S0) float pairs; out1 total intensity; out2 S1; out3 S2;
// out4 azimuth (-90 to +90 degrees onto 0..max_output); out5 degree of
// linear polarization (0..1 onto 0..max_output). Outputs 1 to 3 are scaled
// by max_output / (2^bit_depth - 1) unless max_output equals 2^bit_depth - 1.
// 0 on success; 2, 4 to 13 (see QV_POLARIZATION_ERROR); nothing is written
// unless every check passes.
int qv_polarization_processor_transform(void* handle, int phase, const uint16_t* input, int x_origin, int y_origin,
                                        int width, int height, int bit_depth, uint16_t max_output, float* out0,
                                        uint16_t* out1, uint16_t* out2, uint16_t* out3, uint16_t* out4,
                                        uint16_t* out5);

// Releases what the matching initialize took; the last one unloads the
// plug-in and closes the log. Processors are not destroyed. Always 0.
int qv_polarization_processor_module_terminate(void);

#ifdef __cplusplus
}
#endif
