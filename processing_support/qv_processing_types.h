// Enumerations and status codes shared by the processing libraries (lookup
// tables, color processing, demosaic, mono-to-color, polarization) and by
// their plug-ins. Every enumeration is int-sized: values cross library
// boundaries as ints, and out-of-range values must stay representable so
// that the libraries can reject them.
#pragma once

#ifdef __cplusplus
#define QV_INT_ENUM(name) enum name : int
#else
#define QV_INT_ENUM(name) enum name
#endif

// Layout of a color buffer of n pixels. With a fourth channel the output has
// a fourth plane of n zeros after the red plane (planar) or a fourth value 0
// after each pixel's three (interleaved).
QV_INT_ENUM(QV_COLOR_FORMAT){
    QV_COLOR_FORMAT_BGR_PLANAR = 0,       // blue plane, green plane, red plane
    QV_COLOR_FORMAT_BGR_INTERLEAVED = 1,  // blue, green, red per pixel
    QV_COLOR_FORMAT_RGB_INTERLEAVED = 2,  // red, green, blue per pixel
};

// Color of the Bayer pattern at the image origin (also used as the color code
// of any pixel): the pattern repeats every two rows and columns.
QV_INT_ENUM(QV_COLOR_FILTER_ARRAY_PHASE){
    QV_COLOR_FILTER_ARRAY_PHASE_RED = 0,
    QV_COLOR_FILTER_ARRAY_PHASE_BLUE = 1,
    QV_COLOR_FILTER_ARRAY_PHASE_GREEN_IN_RED_ROW = 2,
    QV_COLOR_FILTER_ARRAY_PHASE_GREEN_IN_BLUE_ROW = 3,
};

// Status codes of the lookup-table, color processing and demosaic libraries
// (one numbering; each library returns the subset its functions can fail with).
QV_INT_ENUM(QV_PROCESSING_ERROR){
    QV_PROCESSING_ERROR_NONE = 0,
    QV_PROCESSING_ERROR_MODULE_NOT_INITIALIZED = 1,  // no log object held (or the lookup-table library cannot be bound)
    QV_PROCESSING_ERROR_NULL_HANDLE = 2,             // null processor or table handle
    QV_PROCESSING_ERROR_NULL_INPUT_BUFFER = 3,       // null input buffer (lookup tables: null buffer)
    QV_PROCESSING_ERROR_NULL_OUTPUT_BUFFER = 4,
    QV_PROCESSING_ERROR_SAME_INPUT_AND_OUTPUT_BUFFER = 5,
    QV_PROCESSING_ERROR_INVALID_COLOR_FILTER_ARRAY_PHASE = 6,
    QV_PROCESSING_ERROR_UNKNOWN_COLOR_FILTER_TYPE = 7,
    QV_PROCESSING_ERROR_UNSUPPORTED_BIT_DEPTH = 8,
    QV_PROCESSING_ERROR_INVALID_INPUT_FORMAT = 9,
    QV_PROCESSING_ERROR_INVALID_OUTPUT_FORMAT = 10,
    QV_PROCESSING_ERROR_INVALID_SHIFT_DISTANCE = 11,
    QV_PROCESSING_ERROR_INVALID_CLAMP_RANGE = 12,
    QV_PROCESSING_ERROR_BAD_WIDTH = 13,
    QV_PROCESSING_ERROR_BAD_HEIGHT = 14,
};

// Shift of one output channel, derived from its signed distance d:
// NO_SHIFT for d = 0, LEFT_SHIFT by d for d > 0, RIGHT_SHIFT by -d for d < 0.
QV_INT_ENUM(SINGLE_CHANNEL_SHIFTER_STATE){
    NO_SHIFT = 0,
    LEFT_SHIFT = 1,
    RIGHT_SHIFT = 2,
};

#undef QV_INT_ENUM

#ifdef __cplusplus
// The shift state of a signed distance, as every kernel dispatch derives it.
constexpr SINGLE_CHANNEL_SHIFTER_STATE shifter_state(int distance) {
    return distance == 0 ? NO_SHIFT : distance > 0 ? LEFT_SHIFT : RIGHT_SHIFT;
}
#endif
