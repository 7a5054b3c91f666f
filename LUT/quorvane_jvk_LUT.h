/* Lookup tables of 32-bit entries indexed by 16-bit samples
 * (libquorvane_jvk_LUT.so).
 *
 * Calling order: qv_LUT_module_initialize; create; fill the table through
 * qv_get_LUT_data; apply it (qv_LUT_transform_16) or hand the pointer to
 * other code; qv_destroy_LUT; qv_LUT_module_terminate. Initialize and
 * terminate are counted and must be paired. Until initialized (and after the
 * last terminate) every other function returns 1, or null, without a message.
 * Results are QV_PROCESSING_ERROR codes: 0 success, 1 module not initialized,
 * 2 null table handle, 3 null buffer. Different tables may be used from
 * different threads at once; a table must not be destroyed while in use.
 */
#ifndef QUORVANE_JVK_LUT_H
#define QUORVANE_JVK_LUT_H

#include <stdint.h>

#include "qv_processing_types.h"

#ifdef __cplusplus
#define QV_LUT_API extern "C" __attribute__((visibility("default")))
#else
#define QV_LUT_API __attribute__((visibility("default")))
#endif

/* Both always return 0. Initialize opens the library's log (logging is off
 * when the logger library is absent; everything else works). */
QV_LUT_API int qv_LUT_module_initialize(void);
QV_LUT_API int qv_LUT_module_terminate(void);

/* A table of count entries (contents undefined until written), or null for a
 * count of 0, memory exhaustion or an uninitialized module. */
QV_LUT_API void* qv_create_LUT(unsigned int count);
QV_LUT_API void* qv_create_LUT_test(unsigned int count, int flag);

/* The table's first entry (the same pointer on every call; writes through it
 * change the table), or null. */
QV_LUT_API uint32_t* qv_get_LUT_data(void* handle);

/* In place: buffer[i] = low 16 bits of table[buffer[i]] for i < count. A
 * sample at or above the table's entry count becomes 0. */
QV_LUT_API int qv_LUT_transform_16(void* handle, uint16_t* buffer, int count);

/* Frees the table. */
QV_LUT_API int qv_destroy_LUT(void* handle);

#endif
