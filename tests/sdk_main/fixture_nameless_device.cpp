// Claims the type "DEVICE" but cannot say its name: without
// FIXTURE_NULL_NAME it lacks qv_module_get_name, with it the name is null.
#include <qv_export.h>

QV_EXTERN_C const char* qv_module_get_type() { return "DEVICE"; }
#ifdef FIXTURE_NULL_NAME
QV_EXTERN_C const char* qv_module_get_name() { return nullptr; }
#endif
QV_EXTERN_C int qv_module_initialize() { return 0; }
QV_EXTERN_C int qv_module_uninitialize() { return 0; }
