// A lookup-table library that lacks qv_destroy_LUT (test fixture): the color
// library must refuse to initialize with it. Built with WITH_DESTROY it has
// every name but never makes a table, as when memory runs out.
#include <qv_export.h>

extern "C" {
QV_EXPORT int qv_LUT_module_initialize() { return 0; }
QV_EXPORT int qv_LUT_module_terminate() { return 0; }
QV_EXPORT void* qv_create_LUT_test(unsigned int, int) { return nullptr; }
QV_EXPORT int qv_LUT_transform_16(void*, unsigned short*, int) { return 0; }
QV_EXPORT unsigned* qv_get_LUT_data(void*) { return nullptr; }
#ifdef WITH_DESTROY
QV_EXPORT int qv_destroy_LUT(void*) { return 0; }
#endif
}
