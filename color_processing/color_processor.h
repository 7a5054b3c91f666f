// The color processor object and the library's bindings of the lookup-table
// library and of the vector plug-ins (internal).
#pragma once

#include "color_processing_plugin.h"

#include <shared_library.h>

#include <cstdint>
#include <mutex>
#include <optional>

// The library's binding of libquorvane_jvk_LUT.so (one per process). Bound at
// the first successful module initialize and dropped at the last terminate:
// the count follows the logger holder's, so the pointers are set exactly
// while the module answers as initialized.
class LUT_wrapper {
public:
    // Binds when not yet bound (counted); false when the library or a name is
    // missing, in which case nothing stays bound or open.
    static bool initialize();
    // Drops one binding; the last calls qv_LUT_module_terminate and closes.
    static void terminate();
    // Destroys a table (null: nothing), also when the application has
    // terminated the lookup-table library more often than it initialized it.
    static void destroy(void* table);

    static void* m_LUT_module_handle;
    static int (*m_initialize_LUT_module)();
    static void* (*m_create_LUT)(unsigned int, int);
    static int (*m_transform_LUT_16)(void*, uint16_t*, int);
    static uint32_t* (*m_get_LUT_data)(void*);
    static int (*m_destroy_LUT)(void*);
    static int (*m_terminate_LUT_module)();

private:
    static void clear();
    static int m_count;
    static std::mutex m_lock;
};

// Three tables of one stage (input or output); destroys red, green, blue.
struct RGB_LUT {
    void* blue = nullptr;
    bool blue_enabled = false;
    void* green = nullptr;
    bool green_enabled = false;
    void* red = nullptr;
    bool red_enabled = false;

    RGB_LUT() = default;
    RGB_LUT(const RGB_LUT&) = delete;
    RGB_LUT& operator=(const RGB_LUT&) = delete;
    ~RGB_LUT();
};

// One plug-in library as loaded for one processor: usable when it opened,
// all four names were found and its initialize returned 0.
class Vector_color_processing_module
    : public Plugin_module<color_plugin_transform_8_bit_fn, color_plugin_transform_16_bit_fn> {
public:
    explicit Vector_color_processing_module(const Color_plugin_names& names)
        : Plugin_module(names.base_name, names.initialize, {names.transform_8_bit, names.transform_16_bit},
                        names.terminate) {}
    color_plugin_transform_8_bit_fn transform_8_bit() const { return entry<0>(); }
    color_plugin_transform_16_bit_fn transform_16_bit() const { return entry<1>(); }
};

// Destroyed in reverse field order: the AVX2 plug-in, the SSE plug-in, then
// the output tables and the input tables (each red, green, blue).
struct Color_processor {
    float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    RGB_LUT input_LUTs;   // COLOR_INPUT_LUT_ENTRIES entries each (2^input bits used)
    RGB_LUT output_LUTs;  // output_LUT_size entries each
    int output_LUT_size = 0;
    int mode = 0;  // 0 scalar only, 1 SSE plug-in allowed, 2 AVX2 plug-in allowed
    std::optional<Vector_color_processing_module> sse_module;
    std::optional<Vector_color_processing_module> avx2_module;
    // The plug-in the transforms run (choose_color_plugin at creation): 0
    // none, 1 SSE, 2 AVX2.
    int plugin = 0;
};

// The argument checks, the record and the run of one transform (the
// exported transforms time it).
template <class T>
int transform(const Color_processor& processor, const uint16_t* input, QV_COLOR_FORMAT input_format,
              uint16_t blue_min, uint16_t blue_max, uint16_t green_min, uint16_t green_max, uint16_t red_min,
              uint16_t red_max, int blue_shift, int green_shift, int red_shift, T* output,
              QV_COLOR_FORMAT output_format, int pixel_count, bool fourth_channel) noexcept;

extern template int transform<uint8_t>(const Color_processor&, const uint16_t*, QV_COLOR_FORMAT, uint16_t, uint16_t,
                                       uint16_t, uint16_t, uint16_t, uint16_t, int, int, int, uint8_t*,
                                       QV_COLOR_FORMAT, int, bool) noexcept;
extern template int transform<uint16_t>(const Color_processor&, const uint16_t*, QV_COLOR_FORMAT, uint16_t,
                                        uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, int, int, int, uint16_t*,
                                        QV_COLOR_FORMAT, int, bool) noexcept;
