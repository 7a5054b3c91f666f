// Default stubs for every by-name binding of the device half: a name that a
// library lacks is bound to degenerate_function_generator<F>::m_sf, which
// ignores its arguments and returns 0, null (or nothing), so a missing
// function fails softly.
#pragma once

#include <type_traits>

template <typename F>
struct degenerate_function_generator;

template <typename R, typename... Args>
struct degenerate_function_generator<R (*)(Args...)> {
    static R m_sf(Args...) {
        if constexpr (!std::is_void_v<R>) {
            return R();
        }
    }
};

// Stores the stub of F in target, then the address when it is non-null.
template <typename F>
inline void bind_or_stub(F& target, void* address) {
    target = &degenerate_function_generator<F>::m_sf;
    if (address) {
        target = reinterpret_cast<F>(address);
    }
}
