// The exports of the mono-to-color library: module initialize and terminate,
// the processor functions with their status codes and texts, the last-error
// text and the sRGB curve.
#include "qv_mono_to_color_processing.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "mono_to_color_processor.h"
#include "processing_library_loaders.h"
#include "processing_logger.h"

// Definition order fixes destruction order at unload: the texts outlive
// nothing that logs.
QV_DEFINE_LOGGER;
// C linkage: the name stays unmangled despite the string type's ABI tag.
extern "C" {
// The latest failure text of the whole process, not of one thread or handle. Successful calls do
// not clear it. In this file it is read and written under last_error_lock.
QV_EXPORT std::string last_error_string;
}

namespace {

const char* const MODULE_NAME = "QUORVANE_JVK_MONO_TO_COLOR_PROCESSOR";

// The last-error text is written by failing calls on any thread. Every text
// ever set is kept once (a node-based set never moves its elements), so a
// pointer handed out by qv_mono_to_color_get_last_error stays valid when
// another failure replaces the text; the set holds each distinct text once.
std::mutex last_error_lock;
std::set<std::string> last_error_texts;

// Both updates happen under one lock, so a reader finds the current text already in the set.
// Inserting a text that is there already changes nothing, and repeated failures do not make the
// set grow.
void set_last_error(const std::string& text) {
    std::lock_guard<std::mutex> guard(last_error_lock);
    last_error_string = text;
    last_error_texts.insert(text);
}

// Logged as the message itself, never read as a format.
#define LOG_TEXT(function, text) QV_LOG_ERROR_TEXT((function), "%s", (text).c_str())

// Sets the last error, logs it when asked.
void fail(const char* function, bool logged, const std::string& text) {
    set_last_error(text);
    // A silent failure still replaces the last-error text; only the log entry is left out.
    if (logged) {
        LOG_TEXT(function, text);
    }
}

// Module initialize binds the two libraries only when they are not bound
// yet; module terminate unbinds them when the last binding initialize is
// undone. Serializes initialize and terminate with each other.
std::mutex binding_lock;
// Successful initializes not yet undone, guarded by binding_lock. It leaves 0 only after both
// libraries are bound, so a failed initialize does not count.
int binding_count = 0;

// A processor function may run: the log object is held and every function
// the processor calls through is bound.
bool library_ready() { return logger.get() != nullptr && processing_bindings_present(); }

// NOT_CAUGHT hands the exception to the next wider handler of processor_call. LOGGED and SILENT
// both set the last error and choose the status code; they differ only in the log entry.
enum class Handling { NOT_CAUGHT, LOGGED, SILENT };

// How one export reports each kind of failure. A NOT_CAUGHT range error falls
// to the runtime-error handler; a NOT_CAUGHT runtime error to the other one.
struct Reporting {
    // Decides the log entry only: a null handle sets the last error and returns the null-argument
    // code in either case.
    bool log_null_handle;
    Handling range;
    Handling runtime;
    // The last stop: no exception of the member call leaves processor_call. Here anything but
    // LOGGED means silent.
    Handling other;
};

// A getter reports whatever is thrown with its fixed text and the unexpected code; the exception's
// own text is dropped.
constexpr Reporting GETTER{true, Handling::NOT_CAUGHT, Handling::NOT_CAUGHT, Handling::LOGGED};
constexpr Reporting SET_OUTPUT_FORMAT{true, Handling::LOGGED, Handling::LOGGED, Handling::LOGGED};
// The one setting that does not log a null handle. A refused color space is silent too but returns
// the out-of-range code, while a library failure during the table rewrite is logged.
constexpr Reporting SET_COLOR_SPACE{false, Handling::SILENT, Handling::LOGGED, Handling::SILENT};
// A range error, if one came, would be reported with its own text under the runtime code.
constexpr Reporting SET_GAIN{true, Handling::NOT_CAUGHT, Handling::LOGGED, Handling::LOGGED};
// Differs from SET_GAIN in one point: an unexpected exception sets the last error without a log
// entry.
constexpr Reporting SET_BLUE_GAIN{true, Handling::NOT_CAUGHT, Handling::LOGGED, Handling::SILENT};
constexpr Reporting TRANSFORM{true, Handling::NOT_CAUGHT, Handling::LOGGED, Handling::LOGGED};

// Each export keeps one static instance built from string literals, filled by position, so the
// order of the fields matters.
struct Texts {
    const char* function;  // the export's name, as logged
    const char* not_initialized;
    const char* unexpected;
};

const char* const NULL_HANDLE_TEXT = "Mono to color processor handle was null.";

// The common frame of the processor functions: initialization, handle, the
// member call, and the mapping of its exceptions.
template <class Body>
int processor_call(const Texts& texts, const Reporting& reporting, void* handle, Body body) {
    // Tested before the handle, so a null handle before initialization reports the missing
    // initialization. The text is set without logging because the log object may be the very thing
    // that is missing.
    if (!library_ready()) {
        set_last_error(texts.not_initialized);
        return QV_MONO_TO_COLOR_ERROR_NOT_INITIALIZED;
    }
    if (!handle) {
        fail(texts.function, reporting.log_null_handle, NULL_HANDLE_TEXT);
        return QV_MONO_TO_COLOR_ERROR_NULL_ARGUMENT;
    }
    // The cast checks nothing: the handle must come from
    // qv_mono_to_color_create_mono_to_color_processor and must not have been destroyed yet.
    auto& processor = *static_cast<qv_mono_to_color_processor_obj*>(handle);
    try {
        return body(processor);
    } catch (const std::range_error& e) {
        // std::range_error derives from std::runtime_error, so its handler has to stand first.
        // Behind the other one it would never run, and a refused enumeration value would come back
        // with the runtime code.
        if (reporting.range != Handling::NOT_CAUGHT) {
            fail(texts.function, reporting.range == Handling::LOGGED, e.what());
            return QV_MONO_TO_COLOR_ERROR_OUT_OF_RANGE;
        }
        // An exception caught here cannot move on to the handler below, so the runtime mapping is
        // repeated. With SET_GAIN, for example, range is NOT_CAUGHT and runtime is LOGGED, which
        // gives the runtime code and the exception's text.
        if (reporting.runtime != Handling::NOT_CAUGHT) {
            fail(texts.function, reporting.runtime == Handling::LOGGED, e.what());
            return QV_MONO_TO_COLOR_ERROR_RUNTIME;
        }
    } catch (const std::runtime_error& e) {
        if (reporting.runtime != Handling::NOT_CAUGHT) {
            fail(texts.function, reporting.runtime == Handling::LOGGED, e.what());
            return QV_MONO_TO_COLOR_ERROR_RUNTIME;
        }
    } catch (...) {
    }
    // Reached by any exception that is not a std::runtime_error, such as std::bad_alloc, and by
    // those whose handlers were NOT_CAUGHT and fell through.
    fail(texts.function, reporting.other == Handling::LOGGED, texts.unexpected);
    return QV_MONO_TO_COLOR_ERROR_UNEXPECTED;
}

// A getter: the out pointer is written only on success; a null one is
// refused like a null handle.
template <class T, class Get>
int getter_call(const Texts& texts, void* handle, T* out, const char* null_out_text, Get get) {
    // Looks at the out pointer only when the library is ready and the handle is set. Otherwise
    // processor_call runs and reports that problem first, so the order is initialization, handle,
    // out pointer.
    if (library_ready() && handle && !out) {
        fail(texts.function, true, null_out_text);
        return QV_MONO_TO_COLOR_ERROR_NULL_ARGUMENT;
    }
    // Capturing by reference is enough, since the body runs before processor_call returns.
    return processor_call(texts, GETTER, handle, [&](qv_mono_to_color_processor_obj& processor) {
        *out = get(processor);
        return 0;
    });
}

template <class Set>
int setter_call(const Texts& texts, const Reporting& reporting, void* handle, Set set) {
    // Serves the setters and the transforms, which have no result besides the status. Arguments
    // are not looked at here; the member function refuses them by throwing.
    return processor_call(texts, reporting, handle, [&](qv_mono_to_color_processor_obj& processor) {
        set(processor);
        return 0;
    });
}

// Stands beside getter_call because the member returns a pointer to nine floats, which a single
// assignment would not copy. The member pointer selects which of the two matrices is read.
int matrix_getter(const Texts& texts, void* handle, float* out,
                  const float* (qv_mono_to_color_processor_obj::*get)() const) {
    if (library_ready() && handle && !out) {
        fail(texts.function, true, "matrix was null.");
        return QV_MONO_TO_COLOR_ERROR_NULL_ARGUMENT;
    }
    return processor_call(texts, GETTER, handle, [&](qv_mono_to_color_processor_obj& processor) {
        const float* matrix = (processor.*get)();
        // out needs room for nine floats. The caller gets its own copy, which stays usable after
        // the processor is destroyed.
        for (int k = 0; k < 9; ++k) {
            out[k] = matrix[k];
        }
        return 0;
    });
}

// The trailing space lets a clean-up text follow directly: code 1 ends the first part as "error
// code 1. " and the next sentence can be appended.
std::string code_text(const char* text, int code) { return text + std::to_string(code) + ". "; }

}  // namespace

QV_MONO_TO_COLOR_API int qv_mono_to_color_processing_module_initialize(void) {
    // Comes first because the check below already logs. It runs on each call, also on one that
    // fails later, and only the module terminate releases.
    logger.acquire(MODULE_NAME);
    const char* const function = "qv_mono_to_color_processing_module_initialize";
    if (const char* name = pointer_shadowing_a_function()) {
        // Only a warning for the program's author: this library keeps
        // working through its own references.
        LOG_TEXT(function, std::string("The global symbol ") + name +
                               " resolves to the pointer variable of libquorvane_jvk_mono_to_color_processing.so, "
                               "not to a function: a call to it through the global scope would crash. Open this "
                               "library with dlopen, without RTLD_GLOBAL, and never link it ahead of the color "
                               "processing, demosaic or camera SDK libraries.");
    }
    // Held while the libraries load, so a second thread waits and then finds the count above 0
    // instead of loading them again.
    std::lock_guard<std::mutex> guard(binding_lock);
    // Further initializes only count. After two of them, one terminate brings 2 down to 1 and the
    // libraries stay bound.
    if (binding_count > 0) {
        ++binding_count;
        return QV_MONO_TO_COLOR_ERROR_NONE;
    }
    int r = qv_color_processing_initialize();
    // Nothing to undo here: the loader has already closed its library and cleared its pointers,
    // and the count is still 0.
    if (r != 0) {
        fail(function, true,
             code_text("Unable to load color processing dlls, qv_color_processing_initialize failed with error code ",
                       r));
        return QV_MONO_TO_COLOR_ERROR_COLOR_PROCESSING_LIBRARY;
    }
    r = qv_demosaic_initialize();
    if (r == 0) {
        // Set only with both libraries bound, which is what makes the shortcut above valid for
        // later callers.
        binding_count = 1;
        return QV_MONO_TO_COLOR_ERROR_NONE;
    }
    // Built before the clean-up so that the cause stands first in the text and clean-up failures
    // follow it.
    std::string text = code_text("Unable to load demosaic dlls, qv_demosaic_initialize failed with error code ", r);
    // The failed demosaic loader has left null pointers, so this call finds nothing to close.
    const int t = qv_demosaic_terminate();
    if (t != 0) {
        text += code_text("While cleaning up resources, qv_demosaic_terminate failed with error code ", t);
    }
    // The call that matters in this clean-up: color processing did load, and without this it would
    // stay open with the count at 0, to be opened a second time by the next initialize.
    const int c = qv_color_processing_terminate();
    if (c != 0) {
        text += code_text("While cleaning up resources, qv_color_processing_terminate failed with error code ", c);
    }
    // One combined text, because a second call of fail would replace the first as the last error.
    fail(function, true, text);
    return QV_MONO_TO_COLOR_ERROR_DEMOSAIC_LIBRARY;
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_processing_module_terminate(void) {
    int result = QV_MONO_TO_COLOR_ERROR_NONE;
    {
        // The inner block ends the lock before the logger is released.
        std::lock_guard<std::mutex> guard(binding_lock);
        // A terminate without a matching initialize stays at 0 instead of going negative, which
        // would make later initializes miscount.
        if (binding_count > 0) {
            --binding_count;
        }
        // At 0 nothing is bound any more (a failed initialize unbinds what
        // it bound); the loaders' terminates then call nothing.
        if (binding_count == 0) {
            const int a = qv_color_processing_terminate();
            const int b = qv_demosaic_terminate();
            if (a != 0 || b != 0) {
                std::string text = "Unable to cleanly close resources. ";
                if (a != 0) {
                    text += code_text(
                        "While cleaning up resources, qv_color_processing_terminate failed with error code ", a);
                }
                if (b != 0) {
                    text += code_text("While cleaning up resources, qv_demosaic_terminate failed with error code ", b);
                }
                fail("qv_mono_to_color_processing_module_terminate", true, text);
                result = QV_MONO_TO_COLOR_ERROR_TERMINATE;
            }
        }
    }
    // After the last possible log entry of this call. It runs for each terminate, also when other
    // initializes still keep the libraries bound.
    logger.release();
    return result;
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_create_mono_to_color_processor(enum QV_CAMERA_SENSOR_TYPE sensor_type,
                                                                         enum QV_COLOR_FILTER_ARRAY_PHASE phase,
                                                                         const float* color_correction_matrix,
                                                                         const float* default_white_balance_matrix,
                                                                         int bit_depth, void** handle) {
    const char* const function = "qv_mono_to_color_create_mono_to_color_processor";
    if (!library_ready()) {
        set_last_error("Attempted to create a mono to color processor before initialization.");
        return QV_MONO_TO_COLOR_ERROR_NOT_INITIALIZED;
    }
    // The constructor refuses a null matrix as well, but with a runtime error. Testing here gives
    // the null-argument code instead. These three refusals set the last error without logging it.
    if (!color_correction_matrix) {
        set_last_error("color correction matrix was null.");
        return QV_MONO_TO_COLOR_ERROR_NULL_ARGUMENT;
    }
    if (!default_white_balance_matrix) {
        set_last_error("default white balance matrix was null.");
        return QV_MONO_TO_COLOR_ERROR_NULL_ARGUMENT;
    }
    if (!handle) {
        set_last_error("handle pointer was null.");
        return QV_MONO_TO_COLOR_ERROR_NULL_ARGUMENT;
    }
    // The caller's variable is written only after the constructor has returned, so it keeps its
    // old value on failure.
    try {
        // A constructor that throws frees the object and everything it built.
        *handle = new qv_mono_to_color_processor_obj(sensor_type, phase, color_correction_matrix,
                                                     default_white_balance_matrix, bit_depth);
        return QV_MONO_TO_COLOR_ERROR_NONE;
    } catch (const std::bad_alloc& e) {
        fail(function, true,
             std::string("Memory allocation failure occured while trying to create mono to color processor "
                         "instance. ") +
                 e.what());
        return QV_MONO_TO_COLOR_ERROR_NOT_INITIALIZED;
    } catch (const std::runtime_error& e) {
        // Carries the constructor's own text to the caller: for a sensor type other than Bayer, a
        // phase above 3, a negative bit depth or a refusal by the color processing library.
        fail(function, true, e.what());
        return QV_MONO_TO_COLOR_ERROR_RUNTIME;
    } catch (...) {
        fail(function, true, "Unknown error occured when trying to create a mono to color processor instance.");
        return QV_MONO_TO_COLOR_ERROR_UNEXPECTED;
    }
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_destroy_mono_to_color_processor(void* handle) {
    // After the last terminate the processor is refused and not deleted, so processors have to be
    // destroyed while the libraries are still bound.
    if (!library_ready()) {
        set_last_error("Attempted to destroy a mono to color processor before initialization.");
        return QV_MONO_TO_COLOR_ERROR_NOT_INITIALIZED;
    }
    if (!handle) {
        fail("qv_mono_to_color_destroy_mono_to_color_processor", true, NULL_HANDLE_TEXT);
        return QV_MONO_TO_COLOR_ERROR_NULL_ARGUMENT;
    }
    // No lock guards this: no other call may be using the handle. The caller's copy of the handle
    // keeps its old value and must not be passed again.
    delete static_cast<qv_mono_to_color_processor_obj*>(handle);
    return QV_MONO_TO_COLOR_ERROR_NONE;
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_get_color_space(void* handle, enum QV_MONO_TO_COLOR_SPACE* color_space) {
    static const Texts texts{"qv_mono_to_color_get_color_space", "Attempted to get color space before initialization.",
                             "Unknown error occured while attempting to get color space."};
    return getter_call(texts, handle, color_space, "color_space pointer was null.",
                       [](const qv_mono_to_color_processor_obj& p) { return p.get_color_space(); });
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_set_color_space(void* handle, enum QV_MONO_TO_COLOR_SPACE color_space) {
    static const Texts texts{"qv_mono_to_color_set_color_space", "Attempted to set color space before initialization.",
                             "Unknown error occured while attempting to set color space."};
    // The value goes on unchecked and the processor refuses it. The comparison is unsigned, so -1
    // is refused just like 2; both return the out-of-range code without a log entry.
    return setter_call(texts, SET_COLOR_SPACE, handle,
                       [&](qv_mono_to_color_processor_obj& p) { p.set_color_space(color_space); });
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_get_output_format(void* handle, enum QV_COLOR_FORMAT* output_format) {
    static const Texts texts{"qv_mono_to_color_get_output_format",
                             "Attempted to get output format before initialization.",
                             "Unknown error occured while attempting to get output format."};
    return getter_call(texts, handle, output_format, "output_format pointer was null.",
                       [](const qv_mono_to_color_processor_obj& p) { return p.get_output_format(); });
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_set_output_format(void* handle, enum QV_COLOR_FORMAT output_format) {
    static const Texts texts{"qv_mono_to_color_set_output_format",
                             "Attempted to set output format before initialization.",
                             "Unknown error occured while attempting to set output format."};
    // Works as for the color space but with a limit of 2, and here a refused value such as 3 is
    // logged.
    return setter_call(texts, SET_OUTPUT_FORMAT, handle,
                       [&](qv_mono_to_color_processor_obj& p) { p.set_output_format(output_format); });
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_get_red_gain(void* handle, float* gain) {
    static const Texts texts{"qv_mono_to_color_get_red_gain", "Attempted to get red gain before initialization",
                             "Unknown error occured while attempting to get red gain."};
    return getter_call(texts, handle, gain, "red_gain pointer was null.",
                       [](const qv_mono_to_color_processor_obj& p) { return p.get_red_gain(); });
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_set_red_gain(void* handle, float gain) {
    static const Texts texts{"qv_mono_to_color_set_red_gain", "Attempted to set red gain before initialization",
                             "Unknown error occured while attempting to set red gain."};
    // No gain is refused as a value, so zero, negative numbers and not-a-number reach the color
    // matrix. What can fail is the recomputation of that matrix in the library, which is reported
    // as a runtime error.
    return setter_call(texts, SET_GAIN, handle, [&](qv_mono_to_color_processor_obj& p) { p.set_red_gain(gain); });
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_get_blue_gain(void* handle, float* gain) {
    static const Texts texts{"qv_mono_to_color_get_blue_gain", "Attempted to get blue gain before initialization",
                             "Unknown error occured while attempting to get blue gain."};
    return getter_call(texts, handle, gain, "blue_gain pointer was null.",
                       [](const qv_mono_to_color_processor_obj& p) { return p.get_blue_gain(); });
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_set_blue_gain(void* handle, float gain) {
    static const Texts texts{"qv_mono_to_color_set_blue_gain", "Attempted to set blue gain before initialization",
                             "Unknown error occured while attempting to set blue gain"};
    // Uses its own reporting: unlike for red and green, an unexpected failure leaves no log entry,
    // so the last-error text is the only trace.
    return setter_call(texts, SET_BLUE_GAIN, handle, [&](qv_mono_to_color_processor_obj& p) { p.set_blue_gain(gain); });
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_get_green_gain(void* handle, float* gain) {
    static const Texts texts{"qv_mono_to_color_get_green_gain", "Attempted to get green gain before initialization",
                             "Unknown error occured while attempting to get green gain."};
    return getter_call(texts, handle, gain, "green_gain pointer was null.",
                       [](const qv_mono_to_color_processor_obj& p) { return p.get_green_gain(); });
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_set_green_gain(void* handle, float gain) {
    static const Texts texts{"qv_mono_to_color_set_green_gain", "Attempted to set green gain before initialization",
                             "Unknown error occured while attempting to set green gain"};
    return setter_call(texts, SET_GAIN, handle, [&](qv_mono_to_color_processor_obj& p) { p.set_green_gain(gain); });
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_transform_to_48(void* handle, uint16_t* input, int width, int height,
                                                          uint16_t* output) {
    static const Texts texts{"qv_mono_to_color_transform_to_48",
                             "Attempted to transform image to 48bpp before initialization",
                             "Unknown error occured while attempting to transform monochrome image to 48bpp color "
                             "image"};
    // Sizes are judged by the processor. The limit INT32_MAX / 3 is 715827882 pixels, so an image
    // of 30000 x 30000, which has 900000000, comes back with the runtime code and a log entry.
    return setter_call(texts, TRANSFORM, handle,
                       [&](qv_mono_to_color_processor_obj& p) { p.transform_to_48(input, width, height, output); });
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_transform_to_32(void* handle, uint16_t* input, int width, int height,
                                                          uint8_t* output) {
    static const Texts texts{"qv_mono_to_color_transform_to_32",
                             "Attempted to transform image to 32bpp before initialization",
                             "Unknown error occured while attempting to transform monochrome image to 32bpp color "
                             "image"};
    // Output samples are bytes here, while the input stays 16 bits wide; the processor does the
    // narrowing.
    return setter_call(texts, TRANSFORM, handle,
                       [&](qv_mono_to_color_processor_obj& p) { p.transform_to_32(input, width, height, output); });
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_transform_to_24(void* handle, uint16_t* input, int width, int height,
                                                          uint8_t* output) {
    static const Texts texts{"qv_mono_to_color_transform_to_24",
                             "Attempted to transform image to 24bpp before initialization",
                             "Unknown error occured while attempting to transform monochrome image to 24bpp color "
                             "image"};
    // Same frame and reporting as the 32-bit variant. Calls on one handle run one after another,
    // because the processor holds its mutex during a transform.
    return setter_call(texts, TRANSFORM, handle,
                       [&](qv_mono_to_color_processor_obj& p) { p.transform_to_24(input, width, height, output); });
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_get_camera_sensor_type(void* handle,
                                                                 enum QV_CAMERA_SENSOR_TYPE* sensor_type) {
    static const Texts texts{"qv_mono_to_color_get_camera_sensor_type",
                             "Attempted to get camera sensor type before initialization",
                             "Unknown error occured while attempting to retrieve the camera sensor type"};
    // Fixed at construction, like the phase, the bit depth and the two matrices below: the
    // processor has no setter for any of them.
    return getter_call(texts, handle, sensor_type, "camera_sensor_type pointer was null.",
                       [](const qv_mono_to_color_processor_obj& p) { return p.get_camera_sensor_type(); });
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_get_color_filter_array_phase(void* handle,
                                                                       enum QV_COLOR_FILTER_ARRAY_PHASE* phase) {
    static const Texts texts{"qv_mono_to_color_get_color_filter_array_phase",
                             "Attempted to get color filter array phase before initialization",
                             "Unknown error occured while attempting to retrieve the color filter array phase"};
    return getter_call(texts, handle, phase, "color_filter_array_phase pointer was null.",
                       [](const qv_mono_to_color_processor_obj& p) { return p.get_color_filter_array_phase(); });
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_get_color_correction_matrix(void* handle, float* matrix) {
    static const Texts texts{"qv_mono_to_color_get_color_correction_matrix",
                             "Attempted to get color correction matrix before initialization",
                             "Unknown error occured while attempting to retrieve the color correction matrix"};
    return matrix_getter(texts, handle, matrix, &qv_mono_to_color_processor_obj::get_color_correction_matrix);
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_get_default_white_balance_matrix(void* handle, float* matrix) {
    static const Texts texts{"qv_mono_to_color_get_default_white_balance_matrix",
                             "Attempted to get default white balance matrix before initialization",
                             "Unknown error occured while attempting to retrieve the default white balance matrix"};
    // Gives the matrix passed at creation, not the working white balance. The gain pointers refer
    // to the separate working matrix, so its current diagonal is read through the three gain
    // getters.
    return matrix_getter(texts, handle, matrix, &qv_mono_to_color_processor_obj::get_default_white_balance_matrix);
}

QV_MONO_TO_COLOR_API int qv_mono_to_color_get_bit_depth(void* handle, int* bit_depth) {
    static const Texts texts{"qv_mono_to_color_get_bit_depth", "Attempted to get bit depth before initialization",
                             "Unknown error occured while attempting to retrieve the bit depth"};
    return getter_call(texts, handle, bit_depth, "bit_depth pointer was null.",
                       [](const qv_mono_to_color_processor_obj& p) { return p.get_bit_depth(); });
}

// The text belongs to the whole process: a failure on another thread can replace it between the
// failing call and this one. A pointer obtained earlier keeps showing the older text, so call
// again after a new failure.
QV_MONO_TO_COLOR_API const char* qv_mono_to_color_get_last_error(void) {
    std::lock_guard<std::mutex> guard(last_error_lock);
    try {
        // insert returns the stored element whether or not it was new, so the pointer leads into
        // the set and not into last_error_string, whose buffer changes with the next failure.
        return last_error_texts.insert(last_error_string).first->c_str();
    } catch (const std::bad_alloc&) {
        // Only the first call (the empty text) can need memory here.
        return "";
    }
}

QV_MONO_TO_COLOR_API double sRGBCompand(double x) {
    // The linear piece of the sRGB curve near black. It also takes zero and negative values, for
    // which pow with a fractional exponent would give not-a-number.
    if (x <= 0.0031308) {
        return 12.92 * x;
    }
    // The exponent is 1 / 2.4. The two pieces meet at the threshold, where both give about 0.0404.
    return std::pow(x, 0.4166666666666667) * 1.055 - 0.055;
}

QV_MONO_TO_COLOR_API void sRGB_companding_LUT(int bit_depth, int32_t* values) {
    // Returns without writing anything and without a status, so the caller's table keeps its
    // contents.
    if (bit_depth < 0 || bit_depth > 30) {
        return;
    }
    // The last index, so values needs d + 1 entries: bit depth 8 gives 255 and 256 entries. The
    // counter is 64 bits wide like d.
    const int64_t d = (int64_t{1} << bit_depth) - 1;
    for (int64_t i = 0; i <= d; ++i) {
        // Scales to 0..1, applies the curve and scales back. At bit depth 8, entry 1 is about
        // 0.0498 x 255 = 12.7, stored as 12; at bit depth 10 it lies on the linear piece, 12.92,
        // and is stored as 12 too.
        const double v = sRGBCompand(static_cast<double>(i) / static_cast<double>(d)) * static_cast<double>(d);
        // Bit depth 0 divides 0 by 0: its one value is 0.
        const int64_t truncated = std::isnan(v) ? 0 : static_cast<int64_t>(v);
        // Keeps the low 16 bits. Up to bit depth 16 this changes nothing, since d is then at most
        // 65535.
        values[i] = static_cast<int32_t>(truncated & 0xFFFF);
    }
}
