// Compile-time check that the pointer types the mono-to-color library binds
// are the signatures of the color processing and demosaic public headers.
#include <type_traits>

#include "processing_library_types.h"
#include "quorvane_jvk_color_processing.h"
#include "quorvane_jvk_demosaic.h"

// Requires, for each listed function, that the type of its address as the public header declares
// it is identical to the pointer alias used for binding. A difference stops the build and shows
// the function's name. decltype does not evaluate its operand, so these checks run no code and
// need no library to link against.
#define M2C_SAME(name, type) static_assert(std::is_same_v<decltype(&::name), type>, #name)
M2C_SAME(qv_color_create_color_processor, qv_color_create_color_processor_fn);
// The six LUT getters share one alias, so a change made to it for one getter must hold for all
// six.
M2C_SAME(qv_color_get_blue_input_LUT, qv_color_get_LUT_fn);
M2C_SAME(qv_color_get_green_input_LUT, qv_color_get_LUT_fn);
M2C_SAME(qv_color_get_red_input_LUT, qv_color_get_LUT_fn);
M2C_SAME(qv_color_enable_input_LUTs, qv_color_enable_LUTs_fn);
M2C_SAME(qv_color_append_matrix, qv_color_append_matrix_fn);
M2C_SAME(qv_color_clear_matrix, qv_color_clear_matrix_fn);
M2C_SAME(qv_color_get_blue_output_LUT, qv_color_get_LUT_fn);
M2C_SAME(qv_color_get_green_output_LUT, qv_color_get_LUT_fn);
M2C_SAME(qv_color_get_red_output_LUT, qv_color_get_LUT_fn);
M2C_SAME(qv_color_enable_output_LUTs, qv_color_enable_LUTs_fn);
M2C_SAME(qv_color_transform_48_to_48, qv_color_transform_48_to_48_fn);
M2C_SAME(qv_color_transform_48_to_32, qv_color_transform_48_to_32_fn);
M2C_SAME(qv_color_transform_48_to_24, qv_color_transform_48_to_24_fn);
M2C_SAME(qv_color_destroy_color_processor, qv_color_destroy_color_processor_fn);
M2C_SAME(qv_demosaic_transform_16_to_48, qv_demosaic_transform_16_to_48_fn);
