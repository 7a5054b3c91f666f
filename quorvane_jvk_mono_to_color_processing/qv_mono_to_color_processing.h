/* Mono-to-color processing (libquorvane_jvk_mono_to_color_processing.so):
 * the raw 16-bit frame of a Bayer color camera becomes a 24-, 32- or 48-bit
 * color image, demosaiced, white balanced and color corrected, with sRGB or
 * linear output.
 *
 * Calling order: qv_mono_to_color_processing_module_initialize (0 = ready; it
 * loads libquorvane_jvk_color_processing.so and libquorvane_jvk_demosaic.so
 * by file name); create processors; set gains, color space and output
 * format; transform any number of times; destroy the processors;
 * qv_mono_to_color_processing_module_terminate, once per initialize, also
 * after a failed one. Every function returns a QV_MONO_TO_COLOR_ERROR code;
 * on failure qv_mono_to_color_get_last_error describes it.
 *
 * Threads: setters and transforms of one processor are serialized by the
 * processor; different processors run in parallel. Module initialize and
 * terminate must not overlap other calls.
 */
#ifndef QV_MONO_TO_COLOR_PROCESSING_H
#define QV_MONO_TO_COLOR_PROCESSING_H

#include <stdint.h>

#include "qv_processing_types.h"

#ifdef __cplusplus
#define QV_MONO_TO_COLOR_API extern "C" __attribute__((visibility("default")))
#define QV_MONO_TO_COLOR_ENUM(name) enum name : int
#else
#define QV_MONO_TO_COLOR_API __attribute__((visibility("default")))
#define QV_MONO_TO_COLOR_ENUM(name) enum name
#endif

QV_MONO_TO_COLOR_ENUM(QV_MONO_TO_COLOR_ERROR){
    QV_MONO_TO_COLOR_ERROR_NONE = 0,
    /* module initialize could not bind libquorvane_jvk_color_processing.so */
    QV_MONO_TO_COLOR_ERROR_COLOR_PROCESSING_LIBRARY = 1,
    /* module initialize could not bind libquorvane_jvk_demosaic.so */
    QV_MONO_TO_COLOR_ERROR_DEMOSAIC_LIBRARY = 2,
    /* not initialized (or its libraries are not bound); out of memory at
     * create; the own-API loader failed or was already bound */
    QV_MONO_TO_COLOR_ERROR_NOT_INITIALIZED = 4,
    /* null handle, or a null pointer argument */
    QV_MONO_TO_COLOR_ERROR_NULL_ARGUMENT = 5,
    QV_MONO_TO_COLOR_ERROR_UNEXPECTED = 6,
    /* an argument outside its enumeration */
    QV_MONO_TO_COLOR_ERROR_OUT_OF_RANGE = 7,
    /* a check of the processor failed, or the demosaic or color processing
     * library reported an error (its code is in the last-error text) */
    QV_MONO_TO_COLOR_ERROR_RUNTIME = 8,
    /* a clean-up step failed; own-API loader terminate with nothing bound */
    QV_MONO_TO_COLOR_ERROR_TERMINATE = 9,
};

QV_MONO_TO_COLOR_ENUM(QV_CAMERA_SENSOR_TYPE){
    QV_CAMERA_SENSOR_TYPE_BAYER = 1,
};

QV_MONO_TO_COLOR_ENUM(QV_MONO_TO_COLOR_SPACE){
    QV_MONO_TO_COLOR_SPACE_SRGB = 0,        /* sRGB transfer curve */
    QV_MONO_TO_COLOR_SPACE_LINEAR_SRGB = 1, /* identity output tables */
};

#undef QV_MONO_TO_COLOR_ENUM

/* 0, 1 or 2. A failed initialize still counts: terminate it too. */
QV_MONO_TO_COLOR_API int qv_mono_to_color_processing_module_initialize(void);
/* 0 or 9. The last terminate unloads the color processing and demosaic
 * libraries; destroy every processor before it. */
QV_MONO_TO_COLOR_API int qv_mono_to_color_processing_module_terminate(void);

/* Matrices: 9 floats, row-major 3x3, acting on the column vector (red, green,
 * blue). The processor's color matrix is white balance x color correction;
 * the gains are the diagonal of its working white balance matrix (initially
 * the default one). phase is the color of raw pixel (0, 0). bit_depth is the
 * number of significant bits of the raw samples (0 to 16). */
QV_MONO_TO_COLOR_API int qv_mono_to_color_create_mono_to_color_processor(enum QV_CAMERA_SENSOR_TYPE sensor_type,
                                                                         enum QV_COLOR_FILTER_ARRAY_PHASE phase,
                                                                         const float* color_correction_matrix,
                                                                         const float* default_white_balance_matrix,
                                                                         int bit_depth, void** handle);
QV_MONO_TO_COLOR_API int qv_mono_to_color_destroy_mono_to_color_processor(void* handle);

QV_MONO_TO_COLOR_API int qv_mono_to_color_get_color_space(void* handle, enum QV_MONO_TO_COLOR_SPACE* color_space);
QV_MONO_TO_COLOR_API int qv_mono_to_color_set_color_space(void* handle, enum QV_MONO_TO_COLOR_SPACE color_space);
/* Default QV_COLOR_FORMAT_RGB_INTERLEAVED. */
QV_MONO_TO_COLOR_API int qv_mono_to_color_get_output_format(void* handle, enum QV_COLOR_FORMAT* output_format);
QV_MONO_TO_COLOR_API int qv_mono_to_color_set_output_format(void* handle, enum QV_COLOR_FORMAT output_format);
QV_MONO_TO_COLOR_API int qv_mono_to_color_get_red_gain(void* handle, float* gain);
QV_MONO_TO_COLOR_API int qv_mono_to_color_set_red_gain(void* handle, float gain);
QV_MONO_TO_COLOR_API int qv_mono_to_color_get_blue_gain(void* handle, float* gain);
QV_MONO_TO_COLOR_API int qv_mono_to_color_set_blue_gain(void* handle, float gain);
QV_MONO_TO_COLOR_API int qv_mono_to_color_get_green_gain(void* handle, float* gain);
QV_MONO_TO_COLOR_API int qv_mono_to_color_set_green_gain(void* handle, float gain);

/* input: width x height raw samples, row-major. output: 3 x width x height
 * 16-bit values (48), 4 x width x height bytes (32, fourth value or plane 0)
 * or 3 x width x height bytes (24), in the output format. 48-bit values keep
 * the bit depth's range; 8-bit values are its top 8 bits (or moved up).
 * width and height from 2; 3 x width x height must not exceed INT32_MAX. */
QV_MONO_TO_COLOR_API int qv_mono_to_color_transform_to_48(void* handle, uint16_t* input, int width, int height,
                                                          uint16_t* output);
QV_MONO_TO_COLOR_API int qv_mono_to_color_transform_to_32(void* handle, uint16_t* input, int width, int height,
                                                          uint8_t* output);
QV_MONO_TO_COLOR_API int qv_mono_to_color_transform_to_24(void* handle, uint16_t* input, int width, int height,
                                                          uint8_t* output);

QV_MONO_TO_COLOR_API int qv_mono_to_color_get_camera_sensor_type(void* handle, enum QV_CAMERA_SENSOR_TYPE* sensor_type);
QV_MONO_TO_COLOR_API int qv_mono_to_color_get_color_filter_array_phase(void* handle,
                                                                       enum QV_COLOR_FILTER_ARRAY_PHASE* phase);
QV_MONO_TO_COLOR_API int qv_mono_to_color_get_color_correction_matrix(void* handle, float* matrix);
QV_MONO_TO_COLOR_API int qv_mono_to_color_get_default_white_balance_matrix(void* handle, float* matrix);
QV_MONO_TO_COLOR_API int qv_mono_to_color_get_bit_depth(void* handle, int* bit_depth);

/* The text of the latest failure of any function ("" before the first). The
 * pointer stays valid while the library is loaded, also when another failure
 * replaces the text. */
QV_MONO_TO_COLOR_API const char* qv_mono_to_color_get_last_error(void);

/* The sRGB transfer function (IEC 61966-2-1) of x in [0, 1]. */
QV_MONO_TO_COLOR_API double sRGBCompand(double x);
/* For bit_depth 0 to 30: values[i] = low 16 bits of sRGBCompand(i / d) x d,
 * d = 2^bit_depth - 1, for i = 0 to d. Other bit depths write nothing. */
QV_MONO_TO_COLOR_API void sRGB_companding_LUT(int bit_depth, int32_t* values);

/* Client loaders. The library also exports, as data, the pointers these
 * loaders fill (each named after the function it holds) and the library
 * handles. Reach them with dlsym on this library's handle; a program that
 * linked against the library and named them directly would read a copy that
 * the library never writes.
 *
 * Those pointer variables carry the names of the functions of
 * libquorvane_jvk_color_processing.so, libquorvane_jvk_demosaic.so and
 * libquorvane_jvk_camera_sdk.so (qv_color_transform_48_to_24,
 * qv_demosaic_transform_16_to_48, qv_camera_open_camera, ...). Open this
 * library by name with dlopen (without RTLD_GLOBAL) and read the variables
 * with dlsym. Never link it, or load it with RTLD_GLOBAL, ahead of those
 * libraries: the program's calls to those functions would then land on a
 * data object and crash. Module initialize logs an error when the global
 * symbol lookup of one of those names finds this library's variable. */

/* Binding of libquorvane_jvk_color_processing.so and libquorvane_jvk_demosaic.so
 * (module initialize and terminate call these): 0 bound, 1 not; terminate
 * always 0. */
QV_MONO_TO_COLOR_API int qv_color_processing_initialize(void);
QV_MONO_TO_COLOR_API int qv_color_processing_terminate(void);
QV_MONO_TO_COLOR_API int qv_demosaic_initialize(void);
QV_MONO_TO_COLOR_API int qv_demosaic_terminate(void);

/* Opens libquorvane_unified_sdk_kernel.so, initializes it and has it load
 * libquorvane_jvk_camera_sdk.so; binds its 88 entry points into the exported
 * pointers named after them (type qv_camera_sdk_function: cast to the camera
 * SDK's own signature before calling). 0 bound; 1 not, with every pointer
 * null and everything released. Terminate: always 0. */
typedef void (*qv_camera_sdk_function)(void);
QV_MONO_TO_COLOR_API int qv_camera_sdk_dll_initialize(void);
QV_MONO_TO_COLOR_API int qv_camera_sdk_dll_terminate(void);

/* Opens this library by file name, binds the table below (exported as
 * `mono_to_color_processing_functions`) and runs module initialize: 0 bound;
 * 4 on any failure or when already bound. Terminate: 0 after running module
 * terminate, 9 when nothing was bound; it closes the library either way. */
struct qv_mono_to_color_processing_function_table {
    int (*qv_mono_to_color_create_mono_to_color_processor)(enum QV_CAMERA_SENSOR_TYPE, enum QV_COLOR_FILTER_ARRAY_PHASE,
                                                           const float*, const float*, int, void**);
    int (*qv_mono_to_color_get_color_space)(void*, enum QV_MONO_TO_COLOR_SPACE*);
    int (*qv_mono_to_color_set_color_space)(void*, enum QV_MONO_TO_COLOR_SPACE);
    int (*qv_mono_to_color_get_output_format)(void*, enum QV_COLOR_FORMAT*);
    int (*qv_mono_to_color_set_output_format)(void*, enum QV_COLOR_FORMAT);
    int (*qv_mono_to_color_get_red_gain)(void*, float*);
    int (*qv_mono_to_color_set_red_gain)(void*, float);
    int (*qv_mono_to_color_get_blue_gain)(void*, float*);
    int (*qv_mono_to_color_set_blue_gain)(void*, float);
    int (*qv_mono_to_color_get_green_gain)(void*, float*);
    int (*qv_mono_to_color_set_green_gain)(void*, float);
    int (*qv_mono_to_color_transform_to_48)(void*, uint16_t*, int, int, uint16_t*);
    int (*qv_mono_to_color_transform_to_32)(void*, uint16_t*, int, int, uint8_t*);
    int (*qv_mono_to_color_transform_to_24)(void*, uint16_t*, int, int, uint8_t*);
    int (*qv_mono_to_color_get_camera_sensor_type)(void*, enum QV_CAMERA_SENSOR_TYPE*);
    int (*qv_mono_to_color_get_color_filter_array_phase)(void*, enum QV_COLOR_FILTER_ARRAY_PHASE*);
    int (*qv_mono_to_color_get_color_correction_matrix)(void*, float*);
    int (*qv_mono_to_color_get_default_white_balance_matrix)(void*, float*);
    int (*qv_mono_to_color_get_bit_depth)(void*, int*);
    int (*qv_mono_to_color_destroy_mono_to_color_processor)(void*);
    const char* (*qv_mono_to_color_get_last_error)(void);
};
QV_MONO_TO_COLOR_API int qv_mono_to_color_processing_initialize(void);
QV_MONO_TO_COLOR_API int qv_mono_to_color_processing_terminate(void);

#endif
