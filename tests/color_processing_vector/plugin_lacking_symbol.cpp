// Test fixture: a color plug-in library that lacks one of its four names
// (LACKING selects which). Its transforms write 0xEE over the whole output
// and claim every pixel, so a core that used it anyway shows it in every
// pixel. Built under the real plug-in file names, in a test library folder.
#include <color_processing_plugin.h>
#include <qv_export.h>

#include <cstring>

#define QV_CONCAT2(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT2(a, b)
#define QV_PLUGIN_NAME(prefix, suffix) QV_CONCAT(QV_CONCAT(prefix, PLUGIN), suffix)

namespace {
template <class T>
int spoil(const Transform_arguments<T>* a) {
    std::memset(a->output, 0xEE, (a->fourth_channel ? 4 : 3) * static_cast<size_t>(a->pixel_count) * sizeof(T));
    return a->pixel_count;
}
}  // namespace

#if LACKING != 0
QV_EXTERN_C int QV_PLUGIN_NAME(qv_color_processing_vector_, _module_initialize)() { return 0; }
#endif
#if LACKING != 1
QV_EXTERN_C int QV_PLUGIN_NAME(qv_color_processing_transform_8_bit_output_vector_, )(const Transform_arguments<uint8_t>* a) {
    return spoil(a);
}
#endif
#if LACKING != 2
QV_EXTERN_C int QV_PLUGIN_NAME(qv_color_processing_transform_16_bit_output_vector_, )(const Transform_arguments<uint16_t>* a) {
    return spoil(a);
}
#endif
#if LACKING != 3
QV_EXTERN_C int QV_PLUGIN_NAME(qv_color_processing_vector_, _module_terminate)() { return 0; }
#endif
