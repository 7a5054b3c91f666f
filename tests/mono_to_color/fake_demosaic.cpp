// A stand-in for libquorvane_jvk_demosaic.so with the three names the
// mono-to-color loader binds. FAKE_WITHOUT_TRANSFORM leaves the transform
// out; FAKE_INITIALIZE_RESULT sets the module initialize result.
#include <qv_export.h>

#include "fake_event.h"

#ifndef FAKE_INITIALIZE_RESULT
#define FAKE_INITIALIZE_RESULT 0
#endif

QV_EXTERN_C int qv_demosaic_module_initialize() {
    m2c_report("demosaic", "initialize");
    return FAKE_INITIALIZE_RESULT;
}
QV_EXTERN_C int qv_demosaic_module_terminate() {
    m2c_report("demosaic", "terminate");
    return 0;
}
#ifndef FAKE_WITHOUT_TRANSFORM
QV_EXTERN_C int qv_demosaic_transform_16_to_48(int, int, int, int, int, int, int, int, unsigned short*,
                                               unsigned short*) {
    return 0;
}
#endif
