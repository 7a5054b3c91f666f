/* Color processing (libquorvane_jvk_color_processing.so): 48-bit color pixels
 * (three 16-bit channels) to 24-, 32-, 48- or 64-bit color pixels through
 * per-channel input lookup tables, a 3x3 color matrix, per-channel clamps,
 * per-channel output lookup tables and per-channel bit shifts.
 *
 * Calling order: qv_color_processing_module_initialize (0 = ready); create a
 * processor; fill its tables through the getters, set the enables and the
 * matrix; transform any number of times; destroy; module terminate.
 * Initialize and terminate are counted and must be paired. Every other
 * function returns 1 (null for creators and getters) while the module is not
 * initialized, and 2 (null) for a null handle. Results are QV_PROCESSING_ERROR
 * codes. A processor must not be used by two threads while one of them
 * changes it; different processors are independent.
 */
#ifndef QUORVANE_JVK_COLOR_PROCESSING_H
#define QUORVANE_JVK_COLOR_PROCESSING_H

#include <stdint.h>

#include "qv_processing_types.h"

#ifdef __cplusplus
#define QV_COLOR_API extern "C" __attribute__((visibility("default")))
#else
#define QV_COLOR_API __attribute__((visibility("default")))
#endif

/* Opens the log and binds libquorvane_jvk_LUT.so; 1 when that library or one
 * of its functions is missing (the module is then not initialized). */
QV_COLOR_API int qv_color_processing_module_initialize(void);
QV_COLOR_API int qv_color_processing_module_terminate(void);

/* A processor with input tables of 2^input_LUT_bit_depth entries and output
 * tables of 2^output_LUT_bit_depth entries (bit depths 0 to 16), all entries
 * 0 and all tables disabled, identity matrix, and the fastest path this
 * processor supports (vector plug-ins when installed, else scalar code).
 * Null on failure. The _test variant takes the vector mode: 0 scalar only,
 * 1 SSE plug-in allowed, 2 AVX2 plug-in allowed. */
QV_COLOR_API void* qv_color_create_color_processor(int input_LUT_bit_depth, int output_LUT_bit_depth);
QV_COLOR_API void* qv_color_create_color_processor_test(int input_LUT_bit_depth, int output_LUT_bit_depth, int mode);
QV_COLOR_API int qv_color_destroy_color_processor(void* handle);

/* Writable tables of 32-bit signed entries, valid until the processor is
 * destroyed. Input-table entries are used by their low 16 bits. */
QV_COLOR_API int32_t* qv_color_get_blue_input_LUT(void* handle);
QV_COLOR_API int32_t* qv_color_get_green_input_LUT(void* handle);
QV_COLOR_API int32_t* qv_color_get_red_input_LUT(void* handle);
QV_COLOR_API int32_t* qv_color_get_blue_output_LUT(void* handle);
QV_COLOR_API int32_t* qv_color_get_green_output_LUT(void* handle);
QV_COLOR_API int32_t* qv_color_get_red_output_LUT(void* handle);

/* Non-zero enables the channel's table. */
QV_COLOR_API int qv_color_enable_input_LUTs(void* handle, int blue, int green, int red);
QV_COLOR_API int qv_color_enable_output_LUTs(void* handle, int blue, int green, int red);

/* matrix = matrix x m (m: 9 floats, row-major; row 0 gives red, row 1 green,
 * row 2 blue from the column vector red, green, blue). */
QV_COLOR_API int qv_color_append_matrix(void* handle, const float* m);
QV_COLOR_API int qv_color_clear_matrix(void* handle);

/* Transforms of pixel_count pixels. input: 3 x pixel_count values; output:
 * 3 (24, 48) or 4 (32, 64: fourth value or plane 0) x pixel_count values.
 * Per channel: input table, matrix, clamp to [min, max], output table, shift
 * (positive left, negative right, -15 to 15), store of the low 8 or 16 bits.
 * Fails with 3/4 null input/output, 5 input == output, 9/10 format outside
 * 0 to 2, 11 shift out of range, 12 max < min or max beyond an enabled output
 * table. Each call that reaches the argument checks is timed in the log. */
#define QV_COLOR_TRANSFORM_ARGUMENTS(T)                                                                          \
    void *handle, const uint16_t *input, enum QV_COLOR_FORMAT input_format, uint16_t blue_min,                 \
        uint16_t blue_max, uint16_t green_min, uint16_t green_max, uint16_t red_min, uint16_t red_max,          \
        int blue_shift, int green_shift, int red_shift, T *output, enum QV_COLOR_FORMAT output_format, int pixel_count
QV_COLOR_API int qv_color_transform_48_to_48(QV_COLOR_TRANSFORM_ARGUMENTS(uint16_t));
QV_COLOR_API int qv_color_transform_48_to_64(QV_COLOR_TRANSFORM_ARGUMENTS(uint16_t));
QV_COLOR_API int qv_color_transform_48_to_32(QV_COLOR_TRANSFORM_ARGUMENTS(uint8_t));
QV_COLOR_API int qv_color_transform_48_to_24(QV_COLOR_TRANSFORM_ARGUMENTS(uint8_t));
#undef QV_COLOR_TRANSFORM_ARGUMENTS

#endif
