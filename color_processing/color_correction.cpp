// Argument checks, the transform record, the plug-in's leading pixels and the
// scalar rest of one color transform.
#include "color_processor.h"
#include "scalar_process.h"

#include <buffer_overlap.h>
#include <processing_logger.h>

#include <cstddef>

namespace {

// An enum argument can arrive holding a value outside its enumerators, so the number itself is
// checked.
bool valid_format(QV_COLOR_FORMAT format) { return format >= 0 && format <= 2; }
// Both signs are accepted up to 15 places; 16 and -16 are refused.
bool valid_shift(int distance) { return distance >= -15 && distance <= 15; }

// max < min, or max beyond an enabled output table.
bool invalid_clamp(const Color_processor& p, bool output_LUT_enabled, uint16_t min, uint16_t max) {
    // With a table enabled, max must be a valid index: for a size of 4096, 4095 passes and 4096 is
    // refused. min needs no bound of its own because it may not exceed max. Equal limits are
    // allowed.
    return (output_LUT_enabled && max >= p.output_LUT_size) || max < min;
}

// The record's sample type selects the 8-bit or 16-bit entry point at compile time. The result is
// the number of leading pixels done, or a negative value that the caller treats as none.
int run_plugin(const Vector_color_processing_module& module, const Transform_arguments<uint8_t>& record) {
    return module.transform_8_bit()(&record);
}
int run_plugin(const Vector_color_processing_module& module, const Transform_arguments<uint16_t>& record) {
    return module.transform_16_bit()(&record);
}

// The optional is tested first, so an absent module is not dereferenced.
bool usable(const std::optional<Vector_color_processing_module>& module) { return module && module->usable(); }

}  // namespace

// The checks run in a fixed order and the first one that fails decides the returned code; the
// output is untouched until they have all passed. A plug-in may then do the front of the pixel
// run, and the scalar code finishes it from the same record.
template <class T>
int transform(const Color_processor& p, const uint16_t* input, QV_COLOR_FORMAT input_format, uint16_t blue_min,
              uint16_t blue_max, uint16_t green_min, uint16_t green_max, uint16_t red_min, uint16_t red_max,
              int blue_shift, int green_shift, int red_shift, T* output, QV_COLOR_FORMAT output_format,
              int pixel_count, bool fourth_channel) noexcept {
    if (!input) {
        QV_LOG_ERROR(__func__, "The specified input buffer is NULL!");
        return QV_PROCESSING_ERROR_NULL_INPUT_BUFFER;
    }
    if (!output) {
        QV_LOG_ERROR(__func__, "The specified output buffer is NULL!");
        return QV_PROCESSING_ERROR_NULL_OUTPUT_BUFFER;
    }
    // Input and output ranges follow from the pixel count and the formats;
    // any shared byte would let the output overwrite input not yet read.
    const std::size_t pixels = pixel_count > 0 ? static_cast<std::size_t>(pixel_count) : 0;
    // A negative count was turned into zero above, since converting it directly to size_t would
    // give a huge range. For 100 pixels the input spans 600 bytes; an 8-bit output with a fourth
    // channel spans 400, a 16-bit one 800.
    const std::size_t output_values = (fourth_channel ? 4 : 3) * pixels;
    if (buffers_overlap(input, 3 * pixels * sizeof(uint16_t), output, output_values * sizeof(T))) {
        QV_LOG_ERROR(__func__, "Different input and output buffer must be specified.");
        return QV_PROCESSING_ERROR_SAME_INPUT_AND_OUTPUT_BUFFER;
    }
    if (!valid_format(input_format)) {
        QV_LOG_ERROR(__func__, "Invalid input buffer format specified!");
        return QV_PROCESSING_ERROR_INVALID_INPUT_FORMAT;
    }
    // The three channels share one error code, so only the log message tells which shift was
    // refused.
    if (!valid_shift(blue_shift)) {
        QV_LOG_ERROR(__func__, "Invalid blue shift distance specified!");
        return QV_PROCESSING_ERROR_INVALID_SHIFT_DISTANCE;
    }
    if (!valid_shift(green_shift)) {
        QV_LOG_ERROR(__func__, "Invalid green shift distance specified!");
        return QV_PROCESSING_ERROR_INVALID_SHIFT_DISTANCE;
    }
    if (!valid_shift(red_shift)) {
        QV_LOG_ERROR(__func__, "Invalid red shift distance specified!");
        return QV_PROCESSING_ERROR_INVALID_SHIFT_DISTANCE;
    }
    // Each channel has its own enable flag, while the table size is common to the three. A channel
    // whose output table is off is checked for the order of its limits only.
    if (invalid_clamp(p, p.output_LUTs.blue_enabled, blue_min, blue_max)) {
        QV_LOG_ERROR(__func__,
                     "a max value less than the min was specified for the blue channel or max clamp value exceeds "
                     "enabled output LUT size!");
        return QV_PROCESSING_ERROR_INVALID_CLAMP_RANGE;
    }
    if (invalid_clamp(p, p.output_LUTs.green_enabled, green_min, green_max)) {
        QV_LOG_ERROR(__func__,
                     "a max value less than the min was specified for the green channel or max clamp value exceeds "
                     "enabled output LUT size!");
        return QV_PROCESSING_ERROR_INVALID_CLAMP_RANGE;
    }
    if (invalid_clamp(p, p.output_LUTs.red_enabled, red_min, red_max)) {
        QV_LOG_ERROR(__func__,
                     "a max value less than the min was specified for the red channel or max clamp value exceeds "
                     "enabled output LUT size!");
        return QV_PROCESSING_ERROR_INVALID_CLAMP_RANGE;
    }
    if (!valid_format(output_format)) {
        QV_LOG_ERROR(__func__, "Invalid output buffer format specified!");
        return QV_PROCESSING_ERROR_INVALID_OUTPUT_FORMAT;
    }

    // Table addresses are asked for again on each call rather than kept, so a table that is no
    // longer available shows up as null here.
    auto table = [](void* handle) { return reinterpret_cast<const int32_t*>(LUT_wrapper::m_get_LUT_data(handle)); };
    // The fields are filled by position and many neighbours have the same type, so swapping two
    // limits or two shifts would still compile. Keep this order in step with the declaration of
    // the record.
    const Transform_arguments<T> record{
        input,
        input_format,
        table(p.input_LUTs.blue),
        p.input_LUTs.blue_enabled,
        table(p.input_LUTs.green),
        p.input_LUTs.green_enabled,
        table(p.input_LUTs.red),
        p.input_LUTs.red_enabled,
        p.matrix,
        blue_min,
        blue_max,
        green_min,
        green_max,
        red_min,
        red_max,
        table(p.output_LUTs.blue),
        p.output_LUTs.blue_enabled,
        table(p.output_LUTs.green),
        p.output_LUTs.green_enabled,
        table(p.output_LUTs.red),
        p.output_LUTs.red_enabled,
        blue_shift,
        green_shift,
        red_shift,
        output,
        output_format,
        fourth_channel,
        pixel_count,
    };

    // A table the lookup-table library no longer hands out (it was
    // terminated under this library) has no data to read: refuse the call
    // before anything is written.
    const bool table_missing = (record.blue_input_LUT_enabled && !record.blue_input_LUT) ||
                               (record.green_input_LUT_enabled && !record.green_input_LUT) ||
                               (record.red_input_LUT_enabled && !record.red_input_LUT) ||
                               (record.blue_output_LUT_enabled && !record.blue_output_LUT) ||
                               (record.green_output_LUT_enabled && !record.green_output_LUT) ||
                               (record.red_output_LUT_enabled && !record.red_output_LUT);
    // Only enabled tables count; a disabled one may be null.
    if (table_missing) {
        return QV_PROCESSING_ERROR_MODULE_NOT_INITIALIZED;
    }
    int done = 0;
    // The choice does not cascade: when 2 is selected and that module is not usable, the SSE
    // module is not tried and the scalar code does the whole run.
    if (p.plugin == 2 && usable(p.avx2_module)) {
        done = run_plugin(*p.avx2_module, record);
    } else if (p.plugin == 1 && usable(p.sse_module)) {
        done = run_plugin(*p.sse_module, record);
    }
    // After a plug-in failure the scalar code starts again at pixel 0. That works because the
    // overlap check has ensured that output already written cannot have changed the input.
    if (done < 0) {
        done = 0;
    }
    // done is the first pixel still to do: if a plug-in reports 1000 of 1003, pixels 1000 to 1002
    // are left. With no plug-in it is 0 and the whole run is scalar.
    scalar_process<T>(record, done);
    return QV_PROCESSING_ERROR_NONE;
}

// The template's body is in this source file, so callers elsewhere link against these two
// instantiations. Another sample type would need its own line here and a matching run_plugin
// overload.
template int transform<uint8_t>(const Color_processor&, const uint16_t*, QV_COLOR_FORMAT, uint16_t, uint16_t,
                                uint16_t, uint16_t, uint16_t, uint16_t, int, int, int, uint8_t*, QV_COLOR_FORMAT, int,
                                bool) noexcept;
template int transform<uint16_t>(const Color_processor&, const uint16_t*, QV_COLOR_FORMAT, uint16_t, uint16_t,
                                 uint16_t, uint16_t, uint16_t, uint16_t, int, int, int, uint16_t*, QV_COLOR_FORMAT,
                                 int, bool) noexcept;
