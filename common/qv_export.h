// Export marker for the names a library hands to its loaders; everything else
// is built with hidden visibility.
#pragma once

#define QV_EXPORT __attribute__((visibility("default")))
#define QV_EXTERN_C extern "C" QV_EXPORT
