// The demosaic library: its exports, the holders of its logger and of the two
// vector plug-ins, the choice of the interior path and the checked transform.
#include "quorvane_jvk_demosaic.h"

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

#include "buffer_overlap.h"
#include "cpu_features.h"
#include "demosaic_border_scalar.h"
#include "demosaic_interior_scalar.h"
#include "demosaic_vector_mode.h"
#include "demosaic_vector_plugin.h"
#include "jvk_timer.h"
#include "processing_logger.h"
#include "shared_library.h"
#include "unique_ptr_reference_counted.h"

// Loader of one plug-in: library handle, failed flag, initialize, interior,
// terminate (shared_library.h has the binding and teardown rules).
struct Vector_demosaic_module : Plugin_module<demosaic_vector_interior_fn> {
    Vector_demosaic_module(const char* base_name, const char* initialize_name, const char* interior_name,
                           const char* terminate_name)
        : Plugin_module(base_name, initialize_name, Names{interior_name}, terminate_name) {}

    demosaic_vector_interior_fn interior() const { return entry<0>(); }
};

// The two holder types differ only in the plug-in they load.
struct Vector_sse_demosaic_module {
    Vector_demosaic_module module{QV_DEMOSAIC_VECTOR_SSE_BASE_NAME, QV_DEMOSAIC_VECTOR_SSE_INITIALIZE,
                                  QV_DEMOSAIC_VECTOR_SSE_INTERIOR, QV_DEMOSAIC_VECTOR_SSE_TERMINATE};
};
struct Vector_avx2_demosaic_module {
    Vector_demosaic_module module{QV_DEMOSAIC_VECTOR_AVX2_BASE_NAME, QV_DEMOSAIC_VECTOR_AVX2_INITIALIZE,
                                  QV_DEMOSAIC_VECTOR_AVX2_INTERIOR, QV_DEMOSAIC_VECTOR_AVX2_TERMINATE};
};

// Definition order fixes destruction order at unload: AVX2 holder, SSE
// holder, logger.
QV_DEFINE_LOGGER;
QV_EXPORT unique_ptr_reference_counted<Vector_sse_demosaic_module> vector_sse_demosaic_module;
QV_EXPORT unique_ptr_reference_counted<Vector_avx2_demosaic_module> vector_avx2_demosaic_module;

namespace {

const char* const MODULE_NAME = "QUORVANE_JVK_DEMOSAIC";
const char* const FUNCTION = "demosaic_transform_impl";

// The interior paths as the last initialize found them: the vector mode in
// the low bits, then whether the processor runs the AVX2 group (AVX2 and
// FMA, with the OS saving the AVX state) and the SSE group (SSE, SSE2 and
// SSE4.1). One atomic word: a nested initialize of another user rewrites it
// while transforms read it, and each transform reads one consistent choice.
constexpr int MODE_MASK = 0x3;
constexpr int RUNS_AVX2 = 0x4;
constexpr int RUNS_SSE = 0x8;
std::atomic<int> interior_paths{0};

template <class Holder>
const Vector_demosaic_module* usable_plugin(Holder& holder) {
    const auto* held = holder.get();
    return held && held->module.usable() ? &held->module : nullptr;
}

void demosaic_interior(int width, int height, int x_origin, int y_origin, QV_COLOR_FILTER_ARRAY_PHASE phase,
                       QV_COLOR_FORMAT format, const unsigned short* input, unsigned short* output, int mode,
                       int paths) {
    const bool processor_runs_avx2 = (paths & RUNS_AVX2) != 0;
    const bool processor_runs_sse = (paths & RUNS_SSE) != 0;
    if (mode == 2 && processor_runs_avx2) {
        if (const Vector_demosaic_module* plugin = usable_plugin(vector_avx2_demosaic_module)) {
            plugin->interior()(width, height, x_origin, y_origin, phase, format, input, output);
            return;
        }
    }
    if (mode == 1 && processor_runs_sse) {
        if (const Vector_demosaic_module* plugin = usable_plugin(vector_sse_demosaic_module)) {
            plugin->interior()(width, height, x_origin, y_origin, phase, format, input, output);
            return;
        }
    }
    const std::pair<unsigned, unsigned> origin(static_cast<unsigned>(x_origin), static_cast<unsigned>(y_origin));
    const Mosaic_overlay overlay(input, static_cast<std::size_t>(height), static_cast<std::size_t>(width));
    demosaic_interior_scalar(overlay, output, format, determine_pixel_color(1, 1, origin, phase));
}

// A failed check's record at the check's own line; the format's "%s " takes
// "ERROR: ", so two blanks follow the colon. A record that cannot be made
// (memory exhaustion) is dropped so that the check's code still reaches the
// caller.
#define LOG_CHECK_FAILURE(line, ...)                                                     \
    do {                                                                                 \
        try {                                                                            \
            log->log(QV_LOG_PRIORITY_ERROR, __FILE_NAME__, line, FUNCTION, __VA_ARGS__); \
        } catch (...) {                                                                  \
        }                                                                                \
    } while (0)

int demosaic_transform_impl(int width, int height, int x_origin, int y_origin, QV_COLOR_FILTER_ARRAY_PHASE phase,
                            QV_COLOR_FORMAT format, int color_filter_type, int bit_depth, unsigned short* input,
                            unsigned short* output, int mode, int paths) {
    Jvk_log_object* log = logger.get();
    if (!log) {
        return QV_PROCESSING_ERROR_MODULE_NOT_INITIALIZED;
    }
    if (width < 2) {
        LOG_CHECK_FAILURE(157, "%s Illegal input image width (%d) specified!", "ERROR: ", width);
        return QV_PROCESSING_ERROR_BAD_WIDTH;
    }
    if (height < 2) {
        LOG_CHECK_FAILURE(163, "%s Illegal input image height (%d) specified!", "ERROR: ", height);
        return QV_PROCESSING_ERROR_BAD_HEIGHT;
    }
    if (!input) {
        LOG_CHECK_FAILURE(169, "%s NULL input buffer pointer specified!", "ERROR: ");
        return QV_PROCESSING_ERROR_NULL_INPUT_BUFFER;
    }
    if (!output) {
        LOG_CHECK_FAILURE(175, "%s NULL output buffer pointer specified!", "ERROR: ");
        return QV_PROCESSING_ERROR_NULL_OUTPUT_BUFFER;
    }
    // Both sizes are known (width and height are at least 2 here); an output
    // that shares any byte with the input would overwrite samples not yet read.
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (buffers_overlap(input, pixels * sizeof(unsigned short), output, 3 * pixels * sizeof(unsigned short))) {
        LOG_CHECK_FAILURE(181, "%s Separate input and output buffers must be specified!", "ERROR: ");
        return QV_PROCESSING_ERROR_SAME_INPUT_AND_OUTPUT_BUFFER;
    }
    if (phase < 0 || phase > 3) {
        LOG_CHECK_FAILURE(187, "%s Invalid color filter array phase specified!", "ERROR: ");
        return QV_PROCESSING_ERROR_INVALID_COLOR_FILTER_ARRAY_PHASE;
    }
    if (format < 0 || format > 2) {
        LOG_CHECK_FAILURE(193, "%s Invalid output color format specified!", "ERROR: ");
        return QV_PROCESSING_ERROR_INVALID_OUTPUT_FORMAT;
    }
    if (color_filter_type != 0) {
        LOG_CHECK_FAILURE(199, "%s Unknown color filter type - unable to demosaic the image!", "ERROR: ");
        return QV_PROCESSING_ERROR_UNKNOWN_COLOR_FILTER_TYPE;
    }
    if (bit_depth > 16) {
        LOG_CHECK_FAILURE(205, "%s Unsupported bit depth of %d specified!", "ERROR: ", bit_depth);
        return QV_PROCESSING_ERROR_UNSUPPORTED_BIT_DEPTH;
    }

    JVKTimer timer("demosaic", log, __FILE_NAME__, 209, FUNCTION);
    demosaic_interior(width, height, x_origin, y_origin, phase, format, input, output, mode, paths);
    switch (format) {
        case QV_COLOR_FORMAT_BGR_PLANAR:
            demosaic_transform_edges_scalar_impl<QV_COLOR_FORMAT_BGR_PLANAR>(width, height, x_origin, y_origin, phase,
                                                                             input, output);
            break;
        case QV_COLOR_FORMAT_BGR_INTERLEAVED:
            demosaic_transform_edges_scalar_impl<QV_COLOR_FORMAT_BGR_INTERLEAVED>(width, height, x_origin, y_origin,
                                                                                  phase, input, output);
            break;
        case QV_COLOR_FORMAT_RGB_INTERLEAVED:
            demosaic_transform_edges_scalar_impl<QV_COLOR_FORMAT_RGB_INTERLEAVED>(width, height, x_origin, y_origin,
                                                                                  phase, input, output);
            break;
    }
    return QV_PROCESSING_ERROR_NONE;
}

#undef LOG_CHECK_FAILURE

}  // namespace

// Failures to lock or to obtain memory propagate to the caller; holders
// acquired before such a failure stay acquired.
int qv_demosaic_module_initialize(void) {
    logger.acquire(MODULE_NAME);
    vector_sse_demosaic_module.acquire();
    vector_avx2_demosaic_module.acquire();
    const Cpu_features features = cpu_features();
    const int mode = choose_demosaic_vector_mode(features, usable_plugin(vector_avx2_demosaic_module) != nullptr,
                                                 usable_plugin(vector_sse_demosaic_module) != nullptr);
    interior_paths.store(mode | (features.avx2_group() ? RUNS_AVX2 : 0) | (features.sse_group() ? RUNS_SSE : 0),
                         std::memory_order_relaxed);
    return 0;
}

int qv_demosaic_module_terminate(void) {
    vector_sse_demosaic_module.release();
    vector_avx2_demosaic_module.release();
    logger.release();
    return 0;
}

int qv_demosaic_transform_16_to_48(int width, int height, int x_origin, int y_origin, QV_COLOR_FILTER_ARRAY_PHASE phase,
                                   QV_COLOR_FORMAT format, int color_filter_type, int bit_depth, unsigned short* input,
                                   unsigned short* output) {
    const int paths = interior_paths.load(std::memory_order_relaxed);
    return demosaic_transform_impl(width, height, x_origin, y_origin, phase, format, color_filter_type, bit_depth,
                                   input, output, paths & MODE_MASK, paths);
}

int qv_demosaic_transform_test_16_to_48(int width, int height, int x_origin, int y_origin,
                                        QV_COLOR_FILTER_ARRAY_PHASE phase, QV_COLOR_FORMAT format,
                                        int color_filter_type, int bit_depth, unsigned short* input,
                                        unsigned short* output, int path) {
    return demosaic_transform_impl(width, height, x_origin, y_origin, phase, format, color_filter_type, bit_depth,
                                   input, output, path, interior_paths.load(std::memory_order_relaxed));
}
