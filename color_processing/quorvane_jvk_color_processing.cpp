// The color processing API: module lifecycle, processors, tables, matrix and
// the four exported transforms.
#include "quorvane_jvk_color_processing.h"

#include "color_plugin_choice.h"
#include "color_processor.h"

#include <cpu_features.h>
#include <jvk_timer.h>
#include <processing_logger.h>
#include <shared_library.h>

#include <cstring>
#include <memory>
#include <new>

// Implements the C interface around one heap object per handle, a Color_processor. Module
// initialize takes the logger and binds the lookup-table library. Creators then build a processor
// whose tables come from that library, setters change its enables and matrix, and the transforms
// hand it to transform<T>. Functions that take a handle pass through checked() first, which reads
// the shared logger as the sign that the module is initialized. Processors have to be destroyed
// before the last module terminate, since both that check and the freeing of tables depend on the
// module state.
QV_DEFINE_LOGGER;

namespace {
constexpr const char* MODULE_NAME = "QUORVANE_JVK_COLOR_PROCESSING";
constexpr const char* LUT_LIBRARY = "quorvane_jvk_LUT";
}  // namespace

// ---- lookup-table library binding ----

void* LUT_wrapper::m_LUT_module_handle = nullptr;
// Null means "not bound": create_zeroed_table tests m_create_LUT and destroy tests m_destroy_LUT
// before calling through them.
int (*LUT_wrapper::m_initialize_LUT_module)() = nullptr;
void* (*LUT_wrapper::m_create_LUT)(unsigned int, int) = nullptr;
int (*LUT_wrapper::m_transform_LUT_16)(void*, uint16_t*, int) = nullptr;
uint32_t* (*LUT_wrapper::m_get_LUT_data)(void*) = nullptr;
int (*LUT_wrapper::m_destroy_LUT)(void*) = nullptr;
int (*LUT_wrapper::m_terminate_LUT_module)() = nullptr;
int LUT_wrapper::m_count = 0;
std::mutex LUT_wrapper::m_lock;

// Nulls the pointers before the library closes, so none is left pointing into unloaded code. Also
// serves a binding that failed halfway; the count is left to the callers.
void LUT_wrapper::clear() {
    m_initialize_LUT_module = nullptr;
    m_create_LUT = nullptr;
    m_transform_LUT_16 = nullptr;
    m_get_LUT_data = nullptr;
    m_destroy_LUT = nullptr;
    m_terminate_LUT_module = nullptr;
    unload_shared_library(m_LUT_module_handle);
}

bool LUT_wrapper::initialize() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Already bound: only the count rises. After two initializes it is 2, so the first terminate
    // leaves the pointers in place and the second drops them.
    if (m_count > 0) {
        ++m_count;
        return true;
    }
    m_LUT_module_handle = load_shared_library(LUT_LIBRARY);
    // The chain stops at the first name that is missing, with the earlier pointers already set;
    // that is why the failure path runs clear().
    const bool bound = m_LUT_module_handle &&
                       bind_function(m_LUT_module_handle, "qv_LUT_module_initialize", m_initialize_LUT_module) &&
                       bind_function(m_LUT_module_handle, "qv_create_LUT_test", m_create_LUT) &&
                       bind_function(m_LUT_module_handle, "qv_LUT_transform_16", m_transform_LUT_16) &&
                       bind_function(m_LUT_module_handle, "qv_get_LUT_data", m_get_LUT_data) &&
                       bind_function(m_LUT_module_handle, "qv_destroy_LUT", m_destroy_LUT) &&
                       bind_function(m_LUT_module_handle, "qv_LUT_module_terminate", m_terminate_LUT_module);
    if (!bound) {
        clear();
        return false;
    }
    // Runs once per binding, not once per initialize; the last terminate() balances it.
    m_initialize_LUT_module();
    m_count = 1;
    return true;
}

void LUT_wrapper::terminate() {
    std::lock_guard<std::mutex> guard(m_lock);
    // The zero test comes first, so a surplus terminate returns without driving the count
    // negative. Otherwise the count drops: 2 to 1 returns here, 1 to 0 goes on to unbind.
    if (m_count == 0 || --m_count > 0) {
        return;
    }
    // Has to precede clear(), which nulls this pointer and unloads the code behind it.
    if (m_terminate_LUT_module) {
        m_terminate_LUT_module();
    }
    clear();
}

void LUT_wrapper::destroy(void* table) {
    if (!table || !m_destroy_LUT) {
        return;
    }
    // Any other result, success or a different error, ends the attempt; only "not initialized"
    // earns a second try.
    if (m_destroy_LUT(table) != QV_PROCESSING_ERROR_MODULE_NOT_INITIALIZED) {
        return;
    }
    // The application terminated the lookup-table library under us (one
    // terminate too many): initialize it for this one call so that the
    // table is freed all the same, then balance that initialize.
    if (m_initialize_LUT_module && m_terminate_LUT_module) {
        m_initialize_LUT_module();
        m_destroy_LUT(table);
        m_terminate_LUT_module();
    }
}

RGB_LUT::~RGB_LUT() {
    // Tables never created are still null here, for instance when creation threw partway, and
    // destroy skips them.
    for (void* table : {red, green, blue}) {
        LUT_wrapper::destroy(table);
    }
}

// ---- module ----

QV_COLOR_API int qv_color_processing_module_initialize(void) {
    // The logger is taken before the binding is tried, and initialized() looks at the logger
    // alone, so a failed binding has to give it back.
    logger.acquire(MODULE_NAME);
    if (!LUT_wrapper::initialize()) {
        // Not initialized after all: the library must not answer as if it were.
        logger.release();
        return QV_PROCESSING_ERROR_MODULE_NOT_INITIALIZED;
    }
    return QV_PROCESSING_ERROR_NONE;
}

QV_COLOR_API int qv_color_processing_module_terminate(void) {
    // Undoes initialize in reverse order: the binding first, then the logger.
    LUT_wrapper::terminate();
    logger.release();
    return QV_PROCESSING_ERROR_NONE;
}

// ---- processors ----

namespace {

bool initialized() { return logger.get() != nullptr; }

// The common checks of every function with a handle; null when they fail
// (*status then holds the code).
Color_processor* checked(void* handle, const char* function, int* status) {
    // Tested before the handle because logging needs the logger. A null handle on an uninitialized
    // module therefore yields "not initialized" and no log line.
    if (!initialized()) {
        *status = QV_PROCESSING_ERROR_MODULE_NOT_INITIALIZED;
        return nullptr;
    }
    if (!handle) {
        QV_LOG_ERROR(function, "The specified color processor handle is NULL!");
        *status = QV_PROCESSING_ERROR_NULL_HANDLE;
        return nullptr;
    }
    // *status is not written on success, so callers read it only after a null result. The handle
    // itself is taken as given: it must come from a creator and not have been destroyed yet.
    return static_cast<Color_processor*>(handle);
}

// A zeroed table of `entries` entries; throws std::bad_alloc when the
// lookup-table library cannot make one.
void* create_zeroed_table(unsigned int entries, bool flag) {
    void* table = LUT_wrapper::m_create_LUT ? LUT_wrapper::m_create_LUT(entries, flag ? 1 : 0) : nullptr;
    uint32_t* data = table ? LUT_wrapper::m_get_LUT_data(table) : nullptr;
    if (!data) {
        // Covers both failures: a table without data is freed, and a null table is ignored by
        // destroy.
        LUT_wrapper::destroy(table);
        throw std::bad_alloc();
    }
    // The size is in bytes: 65,536 entries clear 262,144 bytes.
    std::memset(data, 0, entries * sizeof(uint32_t));
    return table;
}

// Each table is stored in the set as soon as it exists. If a later one throws, the set's
// destructor frees those already made.
void create_tables(RGB_LUT& set, unsigned int entries, bool flag) {
    set.blue = create_zeroed_table(entries, flag);
    set.green = create_zeroed_table(entries, flag);
    set.red = create_zeroed_table(entries, flag);
}

void* create_color_processor_impl(int input_bits, int output_bits, int mode) {
    if (!initialized()) {
        return nullptr;
    }
    // Has to be ruled out before the shift below, which is undefined for a negative count.
    if (input_bits < 0 || output_bits < 0) {
        QV_LOG_ERROR(__func__, "A negative bit depth is invalid!");
        return nullptr;
    }
    if (input_bits > 16 || output_bits > 16) {
        QV_LOG_ERROR(__func__, "A LUT size greater than 2^16 is invalid!");
        return nullptr;
    }
    // Exceptions stop here, so callers of the C interface see null instead. Unwinding destroys the
    // partly built processor and whatever it already owns.
    try {
        auto processor = std::make_unique<Color_processor>();
        // Follows the requested mode, not the plug-in finally chosen: mode 2 sets it even when the
        // choice below falls back to SSE or scalar code.
        const bool flag = mode == 2;
        // Input tables always have room for every 16-bit sample (zero beyond
        // 2^input bits), so no sample can index past them.
        create_tables(processor->input_LUTs, COLOR_INPUT_LUT_ENTRIES, flag);
        // Depth 0 gives 1 entry, 8 gives 256 and 16 gives 65,536.
        const unsigned int output_entries = 1u << output_bits;
        create_tables(processor->output_LUTs, output_entries, flag);
        processor->output_LUT_size = static_cast<int>(output_entries);
        processor->mode = mode;
        // Both plug-ins are loaded whatever the mode. One that is not usable does not fail the
        // creation; it only narrows the choice below.
        processor->sse_module.emplace(COLOR_PLUGIN_SSE);
        processor->avx2_module.emplace(COLOR_PLUGIN_AVX2);
        processor->plugin = choose_color_plugin(mode, cpu_features(), processor->avx2_module->usable(),
                                                processor->sse_module->usable());
        // Ownership passes to the caller, who gives it back through
        // qv_color_destroy_color_processor.
        return processor.release();
    } catch (const std::bad_alloc&) {
        QV_LOG_ERROR_TEXT(__func__, "Memory allocation failure when trying to create a color correction instance!");
    } catch (...) {
        QV_LOG_ERROR_TEXT(__func__, "An unknown error occurred when trying to create a color correction instance!");
    }
    return nullptr;
}

// The member pointer picks the channel and `input` picks the stage, so six getters share one body.
// The result points into the live table, so writes through it change the processor directly.
int32_t* table_data(void* handle, void* RGB_LUT::*table, bool input, const char* function) {
    int status = 0;
    Color_processor* p = checked(handle, function, &status);
    if (!p) {
        return nullptr;
    }
    RGB_LUT& set = input ? p->input_LUTs : p->output_LUTs;
    return reinterpret_cast<int32_t*>(LUT_wrapper::m_get_LUT_data(set.*table));
}

// Sets all three channels at once: a zero disables that channel, and any other value, negative
// ones included, enables it. Table contents stay as they are.
int enable(void* handle, int blue, int green, int red, bool input, const char* function) {
    int status = 0;
    Color_processor* p = checked(handle, function, &status);
    if (!p) {
        return status;
    }
    RGB_LUT& set = input ? p->input_LUTs : p->output_LUTs;
    set.blue_enabled = blue != 0;
    set.green_enabled = green != 0;
    set.red_enabled = red != 0;
    return QV_PROCESSING_ERROR_NONE;
}

}  // namespace

QV_COLOR_API void* qv_color_create_color_processor(int input_LUT_bit_depth, int output_LUT_bit_depth) {
    QV_LOG_INFO(__func__, "Creating a color processor instance!");
    return create_color_processor_impl(input_LUT_bit_depth, output_LUT_bit_depth, cpu_vector_mode(cpu_features()));
}

QV_COLOR_API void* qv_color_create_color_processor_test(int input_LUT_bit_depth, int output_LUT_bit_depth, int mode) {
    return create_color_processor_impl(input_LUT_bit_depth, output_LUT_bit_depth, mode);
}

QV_COLOR_API int qv_color_destroy_color_processor(void* handle) {
    int status = 0;
    // After the last module terminate this check fails and the processor stays allocated, so
    // destroy must come first.
    Color_processor* p = checked(handle, __func__, &status);
    if (!p) {
        return status;
    }
    delete p;  // plug-ins first (AVX2, SSE), then output and input tables
    return QV_PROCESSING_ERROR_NONE;
}

QV_COLOR_API int32_t* qv_color_get_blue_input_LUT(void* handle) {
    return table_data(handle, &RGB_LUT::blue, true, __func__);
}
QV_COLOR_API int32_t* qv_color_get_green_input_LUT(void* handle) {
    return table_data(handle, &RGB_LUT::green, true, __func__);
}
QV_COLOR_API int32_t* qv_color_get_red_input_LUT(void* handle) {
    return table_data(handle, &RGB_LUT::red, true, __func__);
}
QV_COLOR_API int32_t* qv_color_get_blue_output_LUT(void* handle) {
    return table_data(handle, &RGB_LUT::blue, false, __func__);
}
QV_COLOR_API int32_t* qv_color_get_green_output_LUT(void* handle) {
    return table_data(handle, &RGB_LUT::green, false, __func__);
}
QV_COLOR_API int32_t* qv_color_get_red_output_LUT(void* handle) {
    return table_data(handle, &RGB_LUT::red, false, __func__);
}

QV_COLOR_API int qv_color_enable_input_LUTs(void* handle, int blue, int green, int red) {
    return enable(handle, blue, green, red, true, __func__);
}
QV_COLOR_API int qv_color_enable_output_LUTs(void* handle, int blue, int green, int red) {
    return enable(handle, blue, green, red, false, __func__);
}

// The new matrix goes on the right, so m acts on the pixel before what was there already. With a
// current matrix that doubles red (row 0 is 2 0 0) and an m whose row 0 is 1 1 0, row 0 becomes 2
// 2 0; the opposite order would give 2 1 0.
QV_COLOR_API int qv_color_append_matrix(void* handle, const float* m) {
    int status = 0;
    Color_processor* p = checked(handle, __func__, &status);
    if (!p) {
        return status;
    }
    // Read all of m first: m may be the processor's own matrix.
    float right[9];
    std::memcpy(right, m, sizeof right);
    // Collected apart from p->matrix because each old row is read for all three columns; writing
    // in place would feed new values into the later ones.
    float product[9];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Row r of the old matrix times column c of m. On x86-64 Linux a long double holds the
            // product of two floats exactly, and the sum is narrowed to float once, at the store.
            const long double s = (static_cast<long double>(p->matrix[3 * r]) * right[c] +
                                   static_cast<long double>(p->matrix[3 * r + 1]) * right[3 + c]) +
                                  static_cast<long double>(p->matrix[3 * r + 2]) * right[6 + c];
            product[3 * r + c] = static_cast<float>(s);
        }
    }
    std::memcpy(p->matrix, product, sizeof product);
    return QV_PROCESSING_ERROR_NONE;
}

QV_COLOR_API int qv_color_clear_matrix(void* handle) {
    int status = 0;
    Color_processor* p = checked(handle, __func__, &status);
    if (!p) {
        return status;
    }
    static constexpr float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // An append after this yields m itself.
    std::memcpy(p->matrix, identity, sizeof identity);
    return QV_PROCESSING_ERROR_NONE;
}

// ---- transforms ----

namespace {

// Shared body of the four exports: T sets the width of an output value and FOURTH_CHANNEL whether
// a pixel gets a fourth one.
template <class T, bool FOURTH_CHANNEL>
int qv_color_processor_transform_impl(const char* message, void* handle, const uint16_t* input,
                                      QV_COLOR_FORMAT input_format, uint16_t blue_min, uint16_t blue_max,
                                      uint16_t green_min, uint16_t green_max, uint16_t red_min, uint16_t red_max,
                                      int blue_shift, int green_shift, int red_shift, T* output,
                                      QV_COLOR_FORMAT output_format, int pixel_count) {
    // A fixed name, so log lines from all four exports carry the same function; the message tells
    // them apart.
    static constexpr const char* FUNCTION = "qv_color_processor_transform_impl";
    int status = 0;
    const Color_processor* p = checked(handle, FUNCTION, &status);
    if (!p) {
        return status;
    }
    // Created after the handle check, so rejected handles are not timed. It lives until the
    // return, so its span covers the argument checks and the pixel work in transform.
    JVKTimer timer(message, logger.get(), __FILE_NAME__, __LINE__, FUNCTION);
    return transform<T>(*p, input, input_format, blue_min, blue_max, green_min, green_max, red_min, red_max,
                        blue_shift, green_shift, red_shift, output, output_format, pixel_count, FOURTH_CHANNEL);
}

}  // namespace

// C linkage rules out overloading on T, so each combination needs a name of its own; the macro
// keeps the four parameter lists identical.
#define QV_COLOR_TRANSFORM_EXPORT(name, T, fourth, message)                                                         \
    QV_COLOR_API int name(void* handle, const uint16_t* input, QV_COLOR_FORMAT input_format, uint16_t blue_min,    \
                          uint16_t blue_max, uint16_t green_min, uint16_t green_max, uint16_t red_min,             \
                          uint16_t red_max, int blue_shift, int green_shift, int red_shift, T* output,             \
                          QV_COLOR_FORMAT output_format, int pixel_count) {                                        \
        return qv_color_processor_transform_impl<T, fourth>(message, handle, input, input_format, blue_min,        \
                                                            blue_max, green_min, green_max, red_min, red_max,      \
                                                            blue_shift, green_shift, red_shift, output,            \
                                                            output_format, pixel_count);                           \
    }

// The names count bits per pixel: 3 x 16 = 48 in, and 3 x 16 = 48, 4 x 16 = 64, 4 x 8 = 32 or 3 x
// 8 = 24 out.
QV_COLOR_TRANSFORM_EXPORT(qv_color_transform_48_to_48, uint16_t, false, "color processing transform 48 to 48")
QV_COLOR_TRANSFORM_EXPORT(qv_color_transform_48_to_64, uint16_t, true, "color processing transform 48 to 64")
QV_COLOR_TRANSFORM_EXPORT(qv_color_transform_48_to_32, uint8_t, true, "color processing transform 48 to 32")
QV_COLOR_TRANSFORM_EXPORT(qv_color_transform_48_to_24, uint8_t, false, "color processing transform 48 to 24")
