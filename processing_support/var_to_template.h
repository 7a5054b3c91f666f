// Run-time to compile-time dispatch.
//
// Pixel kernels take their options as template arguments; a call knows them
// only at run time. var_to_template<Callback, N, Fixed>::impl<R>(v1, ..., vN,
// args...) turns v1..vN, one after the other, into compile-time constants
// appended to the type list Fixed (a std::tuple of constant types, empty by
// default; a library may put other types first), then returns
//     Callback::template call<R, Fixed..., C1, ..., CN>(args...)
// where each Ci is a std::integral_constant. The remaining arguments are
// forwarded unchanged (by reference).
//
// Conversion rules (no value is ever rejected, the chain always reaches a
// kernel; range checks are the caller's business):
//   bool                 true when non-zero
//   enumeration E        with var_to_template_enum<E>::count = K: a value in
//                        1..K-1 selects itself, anything else (0, out of range,
//                        negative) selects 0
//
// Each level is a comparison chain, forced inline, so a top-level call is one
// decision tree whose leaves are direct calls of Callback's instances. Being
// forced inline also keeps a kernel translation unit's ISA flags out of any
// copy the linker might pick for baseline callers.
#pragma once

#include "qv_processing_types.h"

#include <tuple>
#include <type_traits>
#include <utility>

// Number of consecutive values (from 0) of a dispatchable enumeration.
template <class E>
struct var_to_template_enum;

template <>
struct var_to_template_enum<QV_COLOR_FORMAT> {
    static constexpr int count = 3;
};
template <>
struct var_to_template_enum<SINGLE_CHANNEL_SHIFTER_STATE> {
    static constexpr int count = 3;
};
template <>
struct var_to_template_enum<QV_COLOR_FILTER_ARRAY_PHASE> {
    static constexpr int count = 4;
};

template <class Callback, int N, class Fixed = std::tuple<>>
struct var_to_template;

template <class Callback, int N, class... Fixed>
struct var_to_template<Callback, N, std::tuple<Fixed...>> {
    static_assert(N > 0, "");

    template <class R, class V, class... Rest>
    [[gnu::always_inline]] static inline R impl(V value, Rest&&... rest) {
        if constexpr (std::is_same_v<V, bool>) {
            if (value) {
                return next<R, std::integral_constant<bool, true>>(std::forward<Rest>(rest)...);
            }
            return next<R, std::integral_constant<bool, false>>(std::forward<Rest>(rest)...);
        } else {
            static_assert(std::is_enum_v<V>, "var_to_template converts bools and enumerations");
            return select<R, V, 1>(value, std::forward<Rest>(rest)...);
        }
    }

private:
    template <class R, class C, class... Rest>
    [[gnu::always_inline]] static inline R next(Rest&&... rest) {
        return var_to_template<Callback, N - 1, std::tuple<Fixed..., C>>::template impl<R>(std::forward<Rest>(rest)...);
    }

    template <class R, class V, int I, class... Rest>
    [[gnu::always_inline]] static inline R select(V value, Rest&&... rest) {
        if constexpr (I < var_to_template_enum<V>::count) {
            if (static_cast<int>(value) == I) {
                return next<R, std::integral_constant<V, static_cast<V>(I)>>(std::forward<Rest>(rest)...);
            }
            return select<R, V, I + 1>(value, std::forward<Rest>(rest)...);
        } else {
            return next<R, std::integral_constant<V, static_cast<V>(0)>>(std::forward<Rest>(rest)...);
        }
    }
};

template <class Callback, class... Fixed>
struct var_to_template<Callback, 0, std::tuple<Fixed...>> {
    template <class R, class... Args>
    [[gnu::always_inline]] static inline R impl(Args&&... args) {
        return Callback::template call<R, Fixed...>(std::forward<Args>(args)...);
    }
};
