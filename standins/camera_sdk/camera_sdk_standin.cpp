// Stand-in for the outside camera SDK library (libquorvane_jvk_camera_sdk.so),
// for the tests of the camera SDK loader: it exports every entry point the
// loader binds and nothing more. Each function returns its position in the
// binding order, so a test can tell that a pointer reached the function of
// its own name.
#include <qv_export.h>

#include "camera_sdk_functions.h"

namespace {
// clang-format off
enum Position {
#define QV_CAMERA_SDK_POSITION(name) position_of_##name,
    QV_CAMERA_SDK_FUNCTIONS(QV_CAMERA_SDK_POSITION)
#undef QV_CAMERA_SDK_POSITION
    position_count
};
// clang-format on
static_assert(position_count == QV_CAMERA_SDK_FUNCTION_COUNT, "");
}  // namespace

#define QV_CAMERA_SDK_STANDIN(name) \
    QV_EXTERN_C int name() { return position_of_##name; }
QV_CAMERA_SDK_FUNCTIONS(QV_CAMERA_SDK_STANDIN)
#undef QV_CAMERA_SDK_STANDIN
