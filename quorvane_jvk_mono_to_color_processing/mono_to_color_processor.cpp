// The mono-to-color processor: construction, settings, output tables and the
// two-step transform (demosaic into a planar temporary, then one color
// transform into the caller's buffer).
#include "mono_to_color_processor.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "processing_library_loaders.h"

namespace {

// A fixed text followed by a library's code and a line feed.
std::runtime_error code_error(const char* text, int code) {
    // The number follows the text directly, so the text must bring its own trailing space.
    return std::runtime_error(text + std::to_string(code) + "\n");
}

// 3 x width x height 16-bit values must be countable in a signed 32-bit int,
// which also keeps the pixel count handed to the color library in range.
constexpr int64_t MAX_TEMPORARY_VALUES = INT32_MAX;

}  // namespace

// Scales i to 0..1 by the largest code d, applies the sRGB curve and scales back, truncating
// rather than rounding. With d = 255, i = 128 gives about 187.85 and so 187. Near black the curve
// is a straight line: with d = 4095, i = 10 gives 10 x 12.92 = 129.2 and so 129.
int32_t srgb_table_entry(int64_t i, int64_t d) {
    const double x = static_cast<double>(i) / static_cast<double>(d);
    const double y = x <= 0.0031308 ? x * 12.92 : std::pow(x, 0.4166666666666667) * 1.055 - 0.055;
    const double v = y * static_cast<double>(d);
    // Written as a negated comparison because every comparison with NaN is false. Bit depth 0
    // makes d zero and x = 0/0, which ends here as 0 instead of an undefined conversion to an
    // integer.
    if (!(v >= 0.0)) {  // negative or not a number
        return 0;
    }
    return static_cast<int32_t>(v);
}

qv_mono_to_color_processor_obj::qv_mono_to_color_processor_obj(QV_CAMERA_SENSOR_TYPE sensor_type,
                                                               QV_COLOR_FILTER_ARRAY_PHASE phase,
                                                               const float* color_correction,
                                                               const float* default_white_balance, int bits)
    : camera_sensor_type(sensor_type), color_filter_array_phase(phase), bit_depth(bits) {
    // All argument checks run before the color processor is created, so throwing from them leaves
    // nothing to release.
    if (!color_correction) {
        throw std::runtime_error("color_correction_matrix was null\n");
    }
    if (!default_white_balance) {
        throw std::runtime_error("default_white_balance_matrix was null\n");
    }
    if (sensor_type != QV_CAMERA_SENSOR_TYPE_BAYER) {
        throw std::runtime_error(
            "Camera sensor type is not supported. Supported types are: QV_CAMERA_SENSOR_TYPE_BAYER.\n");
    }
    // The cast turns a negative value into a very large one, so a single comparison rejects both
    // ends of the range.
    if (static_cast<unsigned>(phase) > 3) {
        throw std::runtime_error(
            "Color filter array phase is not supported. Check QV_COLOR_FILTER_ARRAY_PHASE to find out what is "
            "supported.\n");
    }
    // Only the lower end is checked here; a depth the color library will not accept shows up as a
    // null processor below.
    if (bits < 0) {
        throw std::runtime_error(
            "Bit depth is not supported. Bit depth must be an integer greater than or equal to 0.\n");
    }
    // The defaults are copied twice: one copy is kept as given, the other is the white balance
    // that reset_color_matrices applies.
    for (int k = 0; k < 9; ++k) {
        color_correction_matrix[k] = color_correction[k];
        default_white_balance_matrix[k] = default_white_balance[k];
        white_balance_matrix[k] = default_white_balance[k];
    }
    color_space = QV_MONO_TO_COLOR_SPACE_SRGB;
    output_format = QV_COLOR_FORMAT_RGB_INTERLEAVED;
    color_processor = qv_color_create_color_processor(bit_depth, bit_depth);
    if (!color_processor) {
        throw std::runtime_error("Unable to create color processor, qv_color_create_color_processor returned null\n");
    }
    // The destructor does not run for an object whose constructor throws:
    // the color processor must not outlive the failure.
    try {
        const int r = qv_color_enable_output_LUTs(color_processor, 1, 1, 1);
        if (r != 0) {
            throw code_error("Unable to enable output luts, qv_color_enable_output_luts returned error code: ", r);
        }
        reset_color_matrices();
        set_output_lookup_tables_srgb();
    } catch (...) {
        qv_color_destroy_color_processor(color_processor);
        color_processor = nullptr;
        // Rethrows the original exception, so the caller sees the step that failed and not the
        // cleanup.
        throw;
    }
}

qv_mono_to_color_processor_obj::~qv_mono_to_color_processor_obj() {
    if (color_processor) {
        qv_color_destroy_color_processor(color_processor);
    }
}

// Rebuilds the library's matrix from nothing. Without the clear, each call would append to the
// matrices of the call before. White balance goes in ahead of color correction, and as matrix
// products depend on order, the two must not be swapped. It takes no lock itself: the gain setters
// already hold the mutex, which is not recursive, and the constructor runs before the object is
// shared.
void qv_mono_to_color_processor_obj::reset_color_matrices() {
    if (!color_processor) {
        throw std::runtime_error("Color processor instance was null, cannot reset color matrices\n");
    }
    int r = qv_color_clear_matrix(color_processor);
    if (r != 0) {
        throw code_error("Unable to clear color matrices, qv_color_clear_matrix returned error code ", r);
    }
    r = qv_color_append_matrix(color_processor, white_balance_matrix);
    if (r != 0) {
        throw code_error("Unable to append white balance matrix, qv_color_append_matrix returned error code ", r);
    }
    r = qv_color_append_matrix(color_processor, color_correction_matrix);
    if (r != 0) {
        throw code_error("Unable to append color correction matrix, qv_color_append_matrix returned error code ", r);
    }
}

// Fills the three output tables with the same curve, entry(i, d) for each code i from 0 to d. All
// three pointers are fetched before the first write, so a missing table leaves the others as they
// were. Like reset_color_matrices, it relies on the caller for locking.
template <class Entry>
void qv_mono_to_color_processor_obj::fill_output_tables(const char* null_handle_text, Entry entry) {
    if (!color_processor) {
        throw std::runtime_error(null_handle_text);
    }
    int32_t* red = qv_color_get_red_output_LUT(color_processor);
    if (!red) {
        throw std::runtime_error(
            "Unable to get red output lookup table, qv_color_get_red_output_lut returned null pointer\n");
    }
    int32_t* green = qv_color_get_green_output_LUT(color_processor);
    if (!green) {
        throw std::runtime_error(
            "Unable to get green output lookup table, qv_color_get_green_output_lut returned null pointer\n");
    }
    int32_t* blue = qv_color_get_blue_output_LUT(color_processor);
    if (!blue) {
        throw std::runtime_error(
            "Unable to get blue output lookup table, qv_color_get_blue_output_lut returned null pointer\n");
    }
    // The color library refuses bit depths above 16, so d fits easily.
    const int64_t d = (int64_t{1} << bit_depth) - 1;
    // The bound is inclusive: at bit depth 12, d is 4095 and each table receives 4096 entries.
    for (int64_t i = 0; i <= d; ++i) {
        const int32_t value = entry(i, d);
        red[i] = value;
        green[i] = value;
        blue[i] = value;
    }
}

void qv_mono_to_color_processor_obj::set_output_lookup_tables_srgb() {
    fill_output_tables("Color processor instance was null, cannot set output lookup tables for sRGB\n",
                       [](int64_t i, int64_t d) { return srgb_table_entry(i, d); });
}

// The identity table: every code maps to itself, so the enabled output tables leave the linear
// values unchanged.
void qv_mono_to_color_processor_obj::set_output_lookup_tables_linear_srgb() {
    fill_output_tables("Color processor instance was null, cannot set output lookup tables for linear sRGB\n",
                       [](int64_t i, int64_t) { return static_cast<int32_t>(i); });
}

// The lock covers both the new gain and the rebuild, so a transform on another thread runs with
// the old matrices or the new ones, never with a cleared or half-built set. The green and blue
// setters work the same way.
void qv_mono_to_color_processor_obj::set_red_gain(float gain) {
    std::lock_guard<std::mutex> guard(lock);
    *red_gain = gain;
    reset_color_matrices();
}

void qv_mono_to_color_processor_obj::set_green_gain(float gain) {
    std::lock_guard<std::mutex> guard(lock);
    *green_gain = gain;
    reset_color_matrices();
}

void qv_mono_to_color_processor_obj::set_blue_gain(float gain) {
    std::lock_guard<std::mutex> guard(lock);
    *blue_gain = gain;
    reset_color_matrices();
}

void qv_mono_to_color_processor_obj::set_color_space(QV_MONO_TO_COLOR_SPACE space) {
    if (static_cast<unsigned>(space) > 1) {
        throw std::range_error("color_space argument was outside the range of QV_MONO_TO_COLOR_SPACE.");
    }
    std::lock_guard<std::mutex> guard(lock);
    // Refilling costs up to 65536 entries per table at 16 bits, so setting the space already in
    // force does nothing.
    if (space == color_space) {
        return;
    }
    color_space = space;
    if (space == QV_MONO_TO_COLOR_SPACE_SRGB) {
        set_output_lookup_tables_srgb();
    } else {
        set_output_lookup_tables_linear_srgb();
    }
}

void qv_mono_to_color_processor_obj::set_output_format(QV_COLOR_FORMAT format) {
    // transform reads output_format under the same lock, so a change applies from the next
    // transform on and cannot reach one in progress.
    std::lock_guard<std::mutex> guard(lock);
    if (static_cast<unsigned>(format) > 2) {
        throw std::range_error("output_format argument was outside the range of QV_COLOR_FORMAT.");
    }
    output_format = format;
}

// Shared body of the three public transforms, which differ in output type, color library function
// and shift. The input is checked first, then demosaiced into a planar BGR temporary of three
// values per pixel, and color_transform turns that into the caller's buffer in the current output
// format. Any nonzero library code becomes an exception, after which the output must not be relied
// on.
template <class T, class Transform>
void qv_mono_to_color_processor_obj::transform(uint16_t* input, int width, int height, T* output,
                                               Transform color_transform, int shift, const char* failure_text) {
    if (!input) {
        throw std::runtime_error("input_buffer was null\n");
    }
    if (width < 1) {
        throw std::runtime_error("image_width must be greater than 0\n");
    }
    if (height < 1) {
        throw std::runtime_error("image_height must be greater than 0\n");
    }
    // Both at most 2^31 - 1: the product fits in 64 bits, three times it may not.
    const int64_t pixels = int64_t{width} * int64_t{height};
    // Dividing the limit avoids multiplying pixels by three before it is known to fit. The most
    // allowed is 715827882 pixels: 30000 x 20000 passes, 30000 x 30000 is refused.
    if (pixels > MAX_TEMPORARY_VALUES / 3) {
        throw std::runtime_error(
            "image_width x image_height is too large: 3 x image_width x image_height must not "
            "exceed 2147483647\n");
    }
    // Allocated and zeroed before the lock is taken, so a large image does not hold up other
    // threads for that work. The vector frees itself on every throw below.
    std::vector<uint16_t> planar(static_cast<std::size_t>(3 * pixels), 0);

    // Held through both library calls, so the matrices, tables and output format stay the same for
    // the whole image. Transforms on one processor therefore run one at a time.
    std::lock_guard<std::mutex> guard(lock);
    int r = qv_demosaic_transform_16_to_48(width, height, 0, 0, color_filter_array_phase, QV_COLOR_FORMAT_BGR_PLANAR,
                                           color_filter_type, bit_depth, input, planar.data());
    if (r != 0) {
        throw code_error("Unable to demosaic the image, qv_demosaic_transform_16_to_48 failed with error code ", r);
    }
    // The largest code of the bit depth: 4095 for 12 bits, 65535 for 16. The shift is done in 32
    // bits because 1 << 16 does not fit in a uint16_t, while the result after subtracting one
    // does.
    const uint16_t m = static_cast<uint16_t>((uint32_t{1} << bit_depth) - 1);
    r = color_transform(color_processor, planar.data(), QV_COLOR_FORMAT_BGR_PLANAR, 0, m, 0, m, 0, m, shift, shift,
                        shift, output, output_format, static_cast<int>(pixels));
    if (r != 0) {
        throw code_error(failure_text, r);
    }
}

// The shift is the difference between 8-bit output and the sensor's depth: -4 for 12 bits, 0 for
// 8, and positive below 8. The output must hold 3 bytes per pixel.
void qv_mono_to_color_processor_obj::transform_to_24(uint16_t* input, int width, int height, uint8_t* output) {
    transform(input, width, height, output, qv_color_transform_48_to_24, 8 - bit_depth,
              "Unable to transform the image, qv_color_transform_48_to_24 failed with error code ");
}

// Same shift as for 24 bits, but the output must hold 4 bytes per pixel.
void qv_mono_to_color_processor_obj::transform_to_32(uint16_t* input, int width, int height, uint8_t* output) {
    transform(input, width, height, output, qv_color_transform_48_to_32, 8 - bit_depth,
              "Unable to transform the image, qv_color_transform_48_to_32 failed with error code ");
}

// Shift 0 keeps the values on the sensor's own scale, so a 12-bit image still peaks at 4095 and is
// not stretched to 16 bits. The output must hold three 16-bit values per pixel.
void qv_mono_to_color_processor_obj::transform_to_48(uint16_t* input, int width, int height, uint16_t* output) {
    transform(input, width, height, output, qv_color_transform_48_to_48, 0,
              "Unable to transform the image, qv_color_transform_48_to_48 failed with error code ");
}
