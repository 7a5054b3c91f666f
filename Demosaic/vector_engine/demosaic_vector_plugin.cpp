// The exports of one demosaic plug-in: module initialize and terminate over
// the plug-in's own logger holder, and the interior transform, which picks
// the format's kernel. Baseline x86-64 code: the demosaic library loads and
// initializes a plug-in before it tests the processor. Compiled once per
// plug-in with QV_DEMOSAIC_VECTOR_SSE or QV_DEMOSAIC_VECTOR_AVX2 defined.
#include "demosaic_vector_plugin.h"

#include <xmmintrin.h>

#include "demosaic_vector_kernel.h"
#include "processing_logger.h"

#if defined(QV_DEMOSAIC_VECTOR_AVX2)
#define QV_PLUGIN_NAME(prefix, suffix) prefix##avx2##suffix
#define QV_PLUGIN_MODULE_NAME "QUORVANE_JVK_DEMOSAIC_VECTOR_AVX2"
#elif defined(QV_DEMOSAIC_VECTOR_SSE)
#define QV_PLUGIN_NAME(prefix, suffix) prefix##sse##suffix
#define QV_PLUGIN_MODULE_NAME "QUORVANE_JVK_DEMOSAIC_VECTOR_SSE"
#else
#error "define QV_DEMOSAIC_VECTOR_SSE or QV_DEMOSAIC_VECTOR_AVX2"
#endif

QV_DEFINE_LOGGER;

QV_EXTERN_C int QV_PLUGIN_NAME(qv_demosaic_vector_, _module_initialize)() {
    logger.acquire(QV_PLUGIN_MODULE_NAME);
    return 0;
}

QV_EXTERN_C int QV_PLUGIN_NAME(qv_demosaic_vector_, _module_terminate)() {
    logger.release();
    return 0;
}

QV_EXTERN_C void QV_PLUGIN_NAME(qv_demosaic_transform_interior_16_to_48_vector_, )(
    int width, int height, int x_origin, int y_origin, QV_COLOR_FILTER_ARRAY_PHASE phase, QV_COLOR_FORMAT format,
    const unsigned short* input, unsigned short* output) {
    switch (format) {
        case QV_COLOR_FORMAT_BGR_PLANAR:
            demosaic_interior_vector_impl<0>(width, height, x_origin, y_origin, input, output, phase);
            break;
        case QV_COLOR_FORMAT_BGR_INTERLEAVED:
            demosaic_interior_vector_impl<1>(width, height, x_origin, y_origin, input, output, phase);
            break;
        case QV_COLOR_FORMAT_RGB_INTERLEAVED:
            demosaic_interior_vector_impl<2>(width, height, x_origin, y_origin, input, output, phase);
            break;
        default:
            return;
    }
    // The interleaved AVX2 stores are non-temporal and weakly ordered: fence
    // them here so that whatever the caller does next (a release store or a
    // lock handing the frame to another thread) is ordered behind the pixels.
    _mm_sfence();
}
