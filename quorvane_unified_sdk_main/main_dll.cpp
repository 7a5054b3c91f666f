#include "quorvane_unified_sdk_main.h"

#include <qv_export.h>

// Handed to the kernel when the module scan asks for the library directory;
// the kernel ignores it and nothing ever sets it.
QV_EXPORT void* main_unified_sdk_dll_inst = nullptr;
