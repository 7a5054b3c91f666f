// The object behind a mono-to-color handle: one Bayer color camera's
// description, the user's adjustments and one color processor of the color
// processing library, reached through the bindings of
// processing_library_loaders.h.
//
// Every failure is an exception: std::range_error for an argument outside its
// enumeration, std::runtime_error for everything else (texts of checks and of
// library codes end with a line feed), std::bad_alloc for memory. The
// exported functions turn them into status codes.
//
// Threads: the setters and transforms take the object's mutex; the getters
// read without it; construction and destruction are the caller's alone.
#pragma once

#include <cstdint>
#include <mutex>

#include "qv_mono_to_color_processing.h"

class qv_mono_to_color_processor_obj {
public:
    // Throws std::runtime_error for a null matrix, a sensor type other than
    // Bayer, a phase above 3, a negative bit depth or a failure of the color
    // processing library (which refuses bit depths above 16). Nothing is
    // left behind when it throws.
    qv_mono_to_color_processor_obj(QV_CAMERA_SENSOR_TYPE sensor_type, QV_COLOR_FILTER_ARRAY_PHASE phase,
                                   const float* color_correction_matrix, const float* default_white_balance_matrix,
                                   int bit_depth);
    ~qv_mono_to_color_processor_obj();

    // The gain pointers point into the object itself.
    qv_mono_to_color_processor_obj(const qv_mono_to_color_processor_obj&) = delete;
    qv_mono_to_color_processor_obj& operator=(const qv_mono_to_color_processor_obj&) = delete;

    QV_CAMERA_SENSOR_TYPE get_camera_sensor_type() const { return camera_sensor_type; }
    QV_COLOR_FILTER_ARRAY_PHASE get_color_filter_array_phase() const { return color_filter_array_phase; }
    int get_bit_depth() const { return bit_depth; }
    QV_MONO_TO_COLOR_SPACE get_color_space() const { return color_space; }
    QV_COLOR_FORMAT get_output_format() const { return output_format; }
    const float* get_color_correction_matrix() const { return color_correction_matrix; }
    const float* get_default_white_balance_matrix() const { return default_white_balance_matrix; }
    float get_red_gain() const { return *red_gain; }
    float get_green_gain() const { return *green_gain; }
    float get_blue_gain() const { return *blue_gain; }

    // Any value, unchecked; the color matrix is recomputed at once.
    void set_red_gain(float gain);
    void set_green_gain(float gain);
    void set_blue_gain(float gain);
    // Values above 1 (compared unsigned) throw std::range_error before the
    // lock. A change rewrites the output tables.
    void set_color_space(QV_MONO_TO_COLOR_SPACE space);
    // Values above 2 (compared unsigned) throw std::range_error.
    void set_output_format(QV_COLOR_FORMAT format);

    // Color processor matrix = working white balance x color correction.
    void reset_color_matrices();
    void set_output_lookup_tables_srgb();
    void set_output_lookup_tables_linear_srgb();

    // input: width x height samples; output as documented in the public
    // header. Images of more than INT32_MAX / 3 pixels are refused with a
    // runtime error before anything is allocated.
    void transform_to_24(uint16_t* input, int width, int height, uint8_t* output);
    void transform_to_32(uint16_t* input, int width, int height, uint8_t* output);
    void transform_to_48(uint16_t* input, int width, int height, uint16_t* output);

private:
    template <class T, class Transform>
    void transform(uint16_t* input, int width, int height, T* output, Transform color_transform, int shift,
                   const char* failure_text);
    template <class Entry>
    void fill_output_tables(const char* null_handle_text, Entry entry);

    QV_CAMERA_SENSOR_TYPE camera_sensor_type;
    QV_COLOR_FILTER_ARRAY_PHASE color_filter_array_phase;
    float color_correction_matrix[9] = {};
    float default_white_balance_matrix[9] = {};
    int bit_depth;
    QV_MONO_TO_COLOR_SPACE color_space = QV_MONO_TO_COLOR_SPACE_SRGB;
    QV_COLOR_FORMAT output_format = QV_COLOR_FORMAT_RGB_INTERLEAVED;
    float white_balance_matrix[9] = {};
    float* red_gain = &white_balance_matrix[0];
    float* green_gain = &white_balance_matrix[4];
    float* blue_gain = &white_balance_matrix[8];
    void* color_processor = nullptr;
    int color_filter_type = 0;
    std::mutex lock;
};

// The sRGB table entry i of a table with last index d: the transfer curve of
// i / d scaled by d, truncated; 0 when negative or not a number.
int32_t srgb_table_entry(int64_t i, int64_t d);
