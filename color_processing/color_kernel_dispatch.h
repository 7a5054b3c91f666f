// Selection of one color kernel instance from a transform record, shared by
// the core's scalar code and both plug-ins so that one record selects the same
// combination everywhere.
//
// The twelve levels, in this order (the kernels' template argument order):
//   1  input_format                      QV_COLOR_FORMAT (1, 2, else 0)
//   2-4  blue, green, red input table     bool (enable byte non-zero)
//   5-7  blue, green, red output table    bool
//   8-10 blue, green, red shift state     SINGLE_CHANNEL_SHIFTER_STATE of the
//                                         signed distance (0, >0, <0)
//   11 fourth_channel                     bool
//   12 output_format                      QV_COLOR_FORMAT (1, 2, else 0)
// The callback receives them as std::integral_constant types after R:
//   Callback::template call<R, C1, ..., C12>(record, extra...)
//
// To keep the instance grid in many translation units, the selection can be
// made in two steps: dispatch_color_kernel_head resolves levels 1-7 and calls
//   Stage::template call<R, C1, ..., C7>(record, extra...)
// and, in the stage's own unit, dispatch_color_kernel_tail<Callback, R,
// std::tuple<C1..C7>> resolves levels 8-12. dispatch_color_kernel is the two
// steps composed, so every route selects the same instance. Everything here is forced inline, so a
// kernel unit's ISA flags never reach a copy that baseline code might use.
#pragma once

#include "color_processing_plugin.h"

#include <var_to_template.h>

#include <cstring>
#include <tuple>
#include <utility>

// A record's enable flag as the dispatch reads it: any non-zero byte is true
// (read as a byte, so a flag written by other code is never an invalid bool).
[[gnu::always_inline]] inline bool color_record_flag(const bool& flag) {
    unsigned char byte;
    std::memcpy(&byte, &flag, 1);
    return byte != 0;
}

template <class Stage, class R, class T, class... Extra>
[[gnu::always_inline]] inline R dispatch_color_kernel_head(const Transform_arguments<T>& a, Extra&&... extra) {
    return var_to_template<Stage, 7>::template impl<R>(
        a.input_format, color_record_flag(a.blue_input_LUT_enabled), color_record_flag(a.green_input_LUT_enabled),
        color_record_flag(a.red_input_LUT_enabled), color_record_flag(a.blue_output_LUT_enabled),
        color_record_flag(a.green_output_LUT_enabled), color_record_flag(a.red_output_LUT_enabled), a,
        std::forward<Extra>(extra)...);
}

template <class Callback, class R, class Head, class T, class... Extra>
[[gnu::always_inline]] inline R dispatch_color_kernel_tail(const Transform_arguments<T>& a, Extra&&... extra) {
    static_assert(std::tuple_size_v<Head> == 7, "the tail continues after the first seven levels");
    return var_to_template<Callback, 5, Head>::template impl<R>(
        shifter_state(a.blue_shift), shifter_state(a.green_shift), shifter_state(a.red_shift),
        color_record_flag(a.fourth_channel), a.output_format, a, std::forward<Extra>(extra)...);
}

// The head's constants as the tail's fixed prefix.
template <class... C>
using color_kernel_head = std::tuple<C...>;

// A stage that continues with the tail in place: both steps in one unit.
template <class Callback>
struct Color_kernel_tail_stage {
    template <class R, class... C, class T, class... Extra>
    [[gnu::always_inline]] static R call(const Transform_arguments<T>& a, Extra&&... extra) {
        return dispatch_color_kernel_tail<Callback, R, color_kernel_head<C...>>(a, std::forward<Extra>(extra)...);
    }
};

// All twelve levels in one decision tree (62,208 leaves per output type: use
// it only where the whole grid is meant to sit in one unit).
template <class Callback, class R, class T, class... Extra>
[[gnu::always_inline]] inline R dispatch_color_kernel(const Transform_arguments<T>& a, Extra&&... extra) {
    return dispatch_color_kernel_head<Color_kernel_tail_stage<Callback>, R>(a, std::forward<Extra>(extra)...);
}
