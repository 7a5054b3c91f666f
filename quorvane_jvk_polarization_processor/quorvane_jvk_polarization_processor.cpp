// The polarization library's exports, module lifecycle and processor.

#include "quorvane_jvk_polarization_processor.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "buffer_overlap.h"
#include "cpu_features.h"
#include "jvk_timer.h"
#include "polarization_kernels.h"
#include "polarization_processor.h"

// Exports the C interface that creates, calibrates, runs and destroys polarization processors.
// Initialize fills two process-wide holders, the logger and the AVX2 plug-in, and terminate
// releases them; the other exports first test the logger and answer "not initialized" without it,
// so a processor has to be created, used and destroyed between those two calls. A transform checks
// its arguments, remaps the phase to the image origin, packs everything into one record and passes
// it to the processor, which picks the plug-in or the library's own kernels.
QV_DEFINE_LOGGER;
// Processors keep the address of this holder, not of the module, so each transform looks up what
// it holds at that moment.
QV_EXPORT Vector_avx2_module_holder vector_avx2_module;

namespace {

const char* const module_name = "QUORVANE_JVK_POLARIZATION_PROCESSOR";

quorvane_jvk_polarization_processor_obj* processor_of(void* handle) {
    return static_cast<quorvane_jvk_polarization_processor_obj*>(handle);
}

// The phase of the image's first pixel, from the phase of the sensor's even
// rows and columns and the parities of the origin. Only the parities count:
// a negative odd origin is odd like a positive one.
int remap_phase(int phase, int x_origin, int y_origin) {
    // The test is against 0 because the remainder keeps the sign in C++: -3 % 2 is -1, which a
    // comparison with 1 would miss.
    const bool x_odd = x_origin % 2 != 0;
    const bool y_odd = y_origin % 2 != 0;
    const int p = normalized_polarization_phase(phase);
    // These tables equal columns 1, 2 and 3 of matrix_of_parity_class and must change together
    // with it. For phase 0 the pixel to the right is 135 deg, hence one_column_over[0] is 3.
    static constexpr int one_column_over[4] = {3, 2, 1, 0};
    static constexpr int one_row_down[4] = {1, 0, 3, 2};
    static constexpr int diagonal[4] = {2, 3, 0, 1};
    // The case with both parities odd has to come first, or the x_odd test would take it. Phase 1
    // with origin (3, -1) gives diagonal[1], which is 3.
    if (x_odd && y_odd) {
        return diagonal[p];
    }
    if (x_odd) {
        return one_column_over[p];
    }
    if (y_odd) {
        return one_row_down[p];
    }
    return p;
}

}  // namespace

quorvane_jvk_polarization_processor_obj::quorvane_jvk_polarization_processor_obj(bool avx2_flag)
    : avx2(avx2_flag), vector_module(&vector_avx2_module) {
    for (int m = 0; m < 4; ++m) {
        matrices[m] = default_calibration_matrices[m];
    }
    // The sets hold pointers, not copies, so overwriting one matrix later reaches all four phases.
    // For phase 1 and k 2 the table gives 0, so that entry points to matrices[0].
    for (int phase = 0; phase < 4; ++phase) {
        for (int k = 0; k < 4; ++k) {
            calibration[phase].matrix[k] = &matrices[matrix_of_parity_class[phase][k]];
        }
    }
}

const Vector_avx2_polarization_processor_module* quorvane_jvk_polarization_processor_obj::usable_vector_module()
    const {
    const Vector_avx2_polarization_processor_module* module = vector_module->get();
    return avx2 && module != nullptr && !module->failed() ? module : nullptr;
}

void quorvane_jvk_polarization_processor_obj::transform(Polarization_computation_arguments& args, bool sse41) {
    // args.phase is already remapped to the image's first pixel; normalizing it keeps the index
    // within 0 to 3.
    const Calibration_matrices& calib = calibration[normalized_polarization_phase(args.phase)];
    // The holder is read once: the module tested is the module called.
    if (const Vector_avx2_polarization_processor_module* module = usable_vector_module()) {
        module->transform()(&args, &calib);
        return;
    }
    generate_polarization_output_data(args, calib, sse41);
}

// Returns success even when an acquire throws; a caller learns of an empty logger holder from the
// next export it calls.
QV_EXTERN_C int qv_polarization_processor_module_initialize() {
    try {
        logger.acquire(module_name);
        vector_avx2_module.acquire();
    } catch (...) {
        // A holder that could not be filled leaves the library answering
        // "not initialized"; there is no log to report it to.
    }
    return QV_POLARIZATION_ERROR_NONE;
}

QV_EXTERN_C int qv_polarization_processor_module_terminate() {
    try {
        // Released in the reverse order of initialize.
        vector_avx2_module.release();
        logger.release();
    } catch (...) {
    }
    return QV_POLARIZATION_ERROR_NONE;
}

QV_EXTERN_C int qv_polarization_processor_create_polarization_processor(void** handle) {
    // Nothing is logged on this path, since the log object itself is what is absent.
    if (!logger.get()) {
        return QV_POLARIZATION_ERROR_MODULE_NOT_INITIALIZED;
    }
    if (!handle) {
        QV_LOG_ERROR(__func__, "The specified polarization processor handle is NULL!");
        return QV_POLARIZATION_ERROR_NULL_INSTANCE_HANDLE;
    }
    const Cpu_features features = cpu_features();
    if (!features.sse) {
        QV_LOG_ERROR_TEXT(__func__, "SSE is required for this component but is not supported on this CPU.");
        return QV_POLARIZATION_ERROR_UNKNOWN;
    }
    // No exception may cross the C interface, so each one becomes an error code. *handle is
    // written only after construction succeeds and otherwise keeps its old value.
    try {
        *handle = new quorvane_jvk_polarization_processor_obj(features.avx2_group());
        return QV_POLARIZATION_ERROR_NONE;
    } catch (const std::bad_alloc&) {
        QV_LOG_ERROR_TEXT(__func__, "Memory allocation failure when trying to create a polar processor instance!");
        return QV_POLARIZATION_ERROR_MEMORY_ALLOCATION;
    } catch (...) {
        QV_LOG_ERROR_TEXT(__func__, "An unknown error occurred when trying to create a polar_processor instance!");
        return QV_POLARIZATION_ERROR_UNKNOWN;
    }
}

// Replaces the matrices whose source is not null and leaves the others as they are. Each source
// must supply 16 floats, including the fourth row that the kernels ignore.
QV_EXTERN_C int qv_polarization_processor_set_custom_calibration_coefficients(void* handle, const float* matrix_0,
                                                                              const float* matrix_45,
                                                                              const float* matrix_90,
                                                                              const float* matrix_135) {
    if (!logger.get()) {
        return QV_POLARIZATION_ERROR_MODULE_NOT_INITIALIZED;
    }
    if (!handle) {
        QV_LOG_ERROR(__func__, "The specified polarization processor handle is NULL!");
        return QV_POLARIZATION_ERROR_NULL_INSTANCE_HANDLE;
    }
    quorvane_jvk_polarization_processor_obj* p = processor_of(handle);
    const float* sources[4] = {matrix_0, matrix_45, matrix_90, matrix_135};
    for (int m = 0; m < 4; ++m) {
        if (sources[m]) {
            // Copying in place keeps the addresses stored in the calibration sets valid, so they
            // need no rebuilding.
            std::memcpy(p->matrices[m].data(), sources[m], sizeof(Calibration_matrix));
        }
    }
    return QV_POLARIZATION_ERROR_NONE;
}

// Copies out the matrices in use, default or custom, skipping null targets; each target needs room
// for 16 floats.
QV_EXTERN_C int qv_polarization_processor_get_custom_calibration_coefficients(void* handle, float* matrix_0,
                                                                              float* matrix_45, float* matrix_90,
                                                                              float* matrix_135) {
    if (!logger.get()) {
        return QV_POLARIZATION_ERROR_MODULE_NOT_INITIALIZED;
    }
    if (!handle) {
        QV_LOG_ERROR(__func__, "The specified polarization processor handle is NULL!");
        return QV_POLARIZATION_ERROR_NULL_INSTANCE_HANDLE;
    }
    const quorvane_jvk_polarization_processor_obj* p = processor_of(handle);
    float* targets[4] = {matrix_0, matrix_45, matrix_90, matrix_135};
    for (int m = 0; m < 4; ++m) {
        if (targets[m]) {
            std::memcpy(targets[m], p->matrices[m].data(), sizeof(Calibration_matrix));
        }
    }
    return QV_POLARIZATION_ERROR_NONE;
}

QV_EXTERN_C int qv_polarization_processor_destroy_polarization_processor(void* handle) {
    if (!logger.get()) {
        return QV_POLARIZATION_ERROR_MODULE_NOT_INITIALIZED;
    }
    if (!handle) {
        QV_LOG_ERROR(__func__, "The specified polarization processor handle is NULL!");
        return QV_POLARIZATION_ERROR_NULL_INSTANCE_HANDLE;
    }
    // Frees the processor and its matrices only; the plug-in belongs to the shared holder and
    // stays loaded.
    delete processor_of(handle);
    return QV_POLARIZATION_ERROR_NONE;
}

// The checks run in a fixed order, and the first that fails decides the error code when several
// arguments are bad.
QV_EXTERN_C int qv_polarization_processor_transform(void* handle, int phase, const uint16_t* input, int x_origin,
                                                    int y_origin, int width, int height, int bit_depth,
                                                    uint16_t max_output, float* out0, uint16_t* out1,
                                                    uint16_t* out2, uint16_t* out3, uint16_t* out4,
                                                    uint16_t* out5) {
    Jvk_log_object* log_object = logger.get();
    if (!log_object) {
        return QV_POLARIZATION_ERROR_MODULE_NOT_INITIALIZED;
    }
    // Logs the duration on every return from here on, after any error record.
    JVKTimer timer("transform", log_object, __FILE_NAME__, __LINE__, __func__);
    try {
        if (!handle) {
            QV_LOG_ERROR(__func__, "The specified polarization processor handle is NULL!");
            return QV_POLARIZATION_ERROR_NULL_INSTANCE_HANDLE;
        }
        // Negative phases pass this test and count as phase 0 in remap_phase.
        if (phase > 3) {
            return QV_POLARIZATION_ERROR_INVALID_PHASE;
        }
        const int first_pixel_phase = remap_phase(phase, x_origin, y_origin);
        if (!input) {
            return QV_POLARIZATION_ERROR_NULL_INPUT_BUFFER;
        }
        const void* outputs[6] = {out0, out1, out2, out3, out4, out5};
        bool any_output = false;
        for (const void* o : outputs) {
            any_output = any_output || o != nullptr;
        }
        if (!any_output) {
            return QV_POLARIZATION_ERROR_NULL_OUTPUT_BUFFER;
        }
        for (const void* o : outputs) {
            if (o && o == static_cast<const void*>(input)) {
                return QV_POLARIZATION_ERROR_INPUT_IS_OUTPUT;
            }
        }
        // Visits each pair once. Null entries are skipped, so two outputs that were not requested
        // do not count as duplicates.
        for (int i = 0; i < 6; ++i) {
            for (int j = i + 1; j < 6; ++j) {
                if (outputs[i] && outputs[i] == outputs[j]) {
                    return QV_POLARIZATION_ERROR_DUPLICATE_OUTPUT;
                }
            }
        }
        // An edge pixel takes its neighbour from the previous column or row when there is no next
        // one, so both sizes must be at least 2. This also rules out negative values before the
        // casts to size_t.
        if (width < 2) {
            return QV_POLARIZATION_ERROR_BAD_WIDTH;
        }
        if (height < 2) {
            return QV_POLARIZATION_ERROR_BAD_HEIGHT;
        }
        if (max_output == 0) {
            return QV_POLARIZATION_ERROR_INVALID_MAX_OUTPUT;
        }
        if (bit_depth < 0 || bit_depth > 16) {
            return QV_POLARIZATION_ERROR_BAD_BIT_DEPTH;
        }
        // With the sizes known, an output that shares any byte with the input
        // counts as the input: the kernels read input rows after writing
        // earlier outputs.
        const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        // Output 0 stores two floats per pixel, the others one 16-bit value. A 640 x 480 image has
        // 307200 pixels: 2457600 bytes for output 0 and 614400 for each other output.
        const std::size_t output_bytes[6] = {2 * sizeof(float) * pixels, sizeof(uint16_t) * pixels,
                                             sizeof(uint16_t) * pixels,  sizeof(uint16_t) * pixels,
                                             sizeof(uint16_t) * pixels,  sizeof(uint16_t) * pixels};
        for (int i = 0; i < 6; ++i) {
            if (outputs[i] && buffers_overlap(input, sizeof(uint16_t) * pixels, outputs[i], output_bytes[i])) {
                return QV_POLARIZATION_ERROR_INPUT_IS_OUTPUT;
            }
        }
        Polarization_computation_arguments args;
        args.rows = static_cast<size_t>(height);
        // The width doubles as the row stride, so rows must follow each other without padding.
        args.cols = static_cast<size_t>(width);
        args.phase = first_pixel_phase;
        args.input = input;
        args.bit_depth = bit_depth;
        // A bit_depth of 12 gives 4095 and 16 gives 65535; the range check above keeps the shift
        // defined.
        args.max_in = static_cast<float>((int32_t{1} << bit_depth) - 1);
        args.max_out = static_cast<float>(max_output);
        // Kept as an integer as well, so the dispatch can compare it exactly with 2^bit_depth - 1.
        args.max_out_int = max_output;
        args.out0 = out0;
        args.out1 = out1;
        args.out2 = out2;
        args.out3 = out3;
        args.out4 = out4;
        args.out5 = out5;
        // The SSE4.1 flag is read for each call, while the AVX2 flag was stored when the processor
        // was created.
        const Cpu_features features = cpu_features();
        processor_of(handle)->transform(args, features.sse2 && features.sse4_1);
        return QV_POLARIZATION_ERROR_NONE;
    } catch (...) {
        return QV_POLARIZATION_ERROR_UNKNOWN;
    }
}
