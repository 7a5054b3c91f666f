// The entry points of the outside camera SDK library
// (libquorvane_jvk_camera_sdk.so) that the camera SDK loader binds, in
// binding order. This list is the one place that names them: the loader
// declares and binds one exported pointer per entry, and the camera SDK
// stand-in of the tests defines one function per entry from it.
//
// QV_CAMERA_SDK_FUNCTIONS(X) expands X(name) once per entry.
#pragma once

// Lists names only, without signatures, so that one edit changes every expansion together. The
// camera SDK loader expands it three times: to define a null pointer per name, to clear the
// pointers, and to bind each one by looking up the name turned into a string, so the spelling must
// match the library's symbol exactly. Binding stops at the first name the library lacks and the
// whole initialize then fails, so an entry added here becomes mandatory. Each line but the last
// ends in a backslash, and the count below is a separate literal that must be changed with the
// list.
#define QV_CAMERA_SDK_FUNCTIONS(X) \
    X(qv_camera_set_frame_available_callback) \
    X(qv_camera_set_camera_connect_callback) \
    X(qv_camera_set_camera_disconnect_callback) \
    X(qv_camera_open_sdk) \
    X(qv_camera_close_sdk) \
    X(qv_camera_get_last_error) \
    X(qv_camera_discover_available_cameras) \
    X(_internal_command) \
    X(qv_camera_get_exposure_time) \
    X(qv_camera_set_exposure_time) \
    X(qv_camera_get_image_poll_timeout) \
    X(qv_camera_set_image_poll_timeout) \
    X(qv_camera_get_pending_frame_or_null) \
    X(qv_camera_get_exposure_time_range) \
    X(qv_camera_get_firmware_version) \
    X(qv_camera_get_frame_time) \
    X(qv_camera_get_measured_frame_rate) \
    X(qv_camera_get_trigger_polarity) \
    X(qv_camera_set_trigger_polarity) \
    X(qv_camera_get_binx) \
    X(qv_camera_set_binx) \
    X(qv_camera_get_binx_range) \
    X(qv_camera_get_is_hot_pixel_correction_enabled) \
    X(qv_camera_set_is_hot_pixel_correction_enabled) \
    X(qv_camera_get_hot_pixel_correction_threshold) \
    X(qv_camera_set_hot_pixel_correction_threshold) \
    X(qv_camera_get_hot_pixel_correction_threshold_range) \
    X(qv_camera_get_sensor_width) \
    X(qv_camera_get_gain_range) \
    X(qv_camera_get_sensor_height) \
    X(qv_camera_get_model) \
    X(qv_camera_get_model_string_length_range) \
    X(qv_camera_get_name) \
    X(qv_camera_set_name) \
    X(qv_camera_get_name_string_length_range) \
    X(qv_camera_get_frames_per_trigger_zero_for_unlimited) \
    X(qv_camera_set_frames_per_trigger_zero_for_unlimited) \
    X(qv_camera_get_frames_per_trigger_range) \
    X(qv_camera_get_camera_sensor_type) \
    X(qv_camera_get_is_operation_mode_supported) \
    X(qv_camera_get_is_eep_supported) \
    X(qv_camera_get_is_led_supported) \
    X(qv_camera_get_is_data_rate_supported) \
    X(qv_camera_get_is_cooling_supported) \
    X(qv_camera_get_is_taps_supported) \
    X(qv_camera_get_is_nir_boost_supported) \
    X(qv_camera_get_is_armed) \
    X(qv_camera_get_operation_mode) \
    X(qv_camera_set_operation_mode) \
    X(qv_camera_get_default_white_balance_matrix) \
    X(qv_camera_get_color_filter_array_phase) \
    X(qv_camera_get_color_correction_matrix) \
    X(qv_camera_get_camera_color_correction_matrix_output_color_space) \
    X(qv_camera_get_data_rate) \
    X(qv_camera_set_data_rate) \
    X(qv_camera_get_sensor_pixel_size_bytes) \
    X(qv_camera_get_sensor_pixel_width) \
    X(qv_camera_get_sensor_pixel_height) \
    X(qv_camera_get_bit_depth) \
    X(qv_camera_get_roi) \
    X(qv_camera_set_roi) \
    X(qv_camera_get_roi_range) \
    X(qv_camera_get_serial_number) \
    X(qv_camera_get_serial_number_string_length_range) \
    X(qv_camera_get_is_led_on) \
    X(qv_camera_set_is_led_on) \
    X(qv_camera_get_usb_port_type) \
    X(qv_camera_get_communication_Interface) \
    X(qv_camera_get_eep_status) \
    X(qv_camera_set_is_eep_enabled) \
    X(qv_camera_get_biny) \
    X(qv_camera_set_biny) \
    X(qv_camera_get_gain) \
    X(qv_camera_set_gain) \
    X(qv_camera_get_black_level) \
    X(qv_camera_set_black_level) \
    X(qv_camera_get_black_level_range) \
    X(qv_camera_get_biny_range) \
    X(qv_camera_get_sensor_readout_time) \
    X(qv_camera_get_image_width) \
    X(qv_camera_get_image_height) \
    X(qv_camera_get_image_width_range) \
    X(qv_camera_get_image_height_range) \
    X(qv_camera_open_camera) \
    X(qv_camera_close_camera) \
    X(qv_camera_arm) \
    X(qv_camera_issue_software_trigger) \
    X(qv_camera_disarm)

// Number of entries of QV_CAMERA_SDK_FUNCTIONS.
#define QV_CAMERA_SDK_FUNCTION_COUNT 88
