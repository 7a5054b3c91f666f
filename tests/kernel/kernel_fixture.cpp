// A plain library for the kernel's load, lookup and unload.
#include <qv_export.h>

QV_EXTERN_C int kernel_fixture_answer() { return 42; }
