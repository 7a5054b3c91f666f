// A shared library that is no module: it exports nothing of the protocol.
#include <qv_export.h>

QV_EXTERN_C int qv_test_plain_library() { return 1; }
