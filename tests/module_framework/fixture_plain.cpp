// A library that loads but exports no qv_module_initialize.
#include <qv_export.h>

QV_EXTERN_C const char* qv_module_get_name() { return "PLAIN"; }
QV_EXTERN_C int plain_answer() { return 42; }
