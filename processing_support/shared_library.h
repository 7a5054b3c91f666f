// Loading of plug-in and processing libraries by file name.
//
// A processing library opens another library as "lib" + base name + ".so",
// with no directory, so the dynamic loader's search path decides which file
// opens; it then binds a fixed list of symbols by name. A plug-in counts as
// usable only when its library opened, every symbol was found and its
// initialize function returned 0 (Plugin_module below).
#pragma once

#include <array>
#include <cstddef>
#include <tuple>

// Opens "lib<base_name>.so" with lazy binding; null when it does not open.
void* load_shared_library(const char* base_name);

// Closes the library (when handle is not null) and sets handle to null.
// Returns the dynamic loader's result (0 = success).
int unload_shared_library(void*& handle);

// The address of the named symbol, null when absent (or handle is null).
void* get_function_handle(void* handle, const char* name);

// Binds one function pointer by name: true and slot set when found, false
// and slot untouched otherwise.
template <class F>
bool bind_function(void* handle, const char* name, F& slot) {
    void* address = get_function_handle(handle, name);
    if (!address) {
        return false;
    }
    slot = reinterpret_cast<F>(address);
    return true;
}

// One plug-in library as a processing library loads it: library handle,
// unusable flag, `int initialize()`, the plug-in's own entry points (types
// Entry...), `int terminate()`. Field order mirrors the loaders of the
// color, demosaic and polarization libraries.
//
// Construction: open the library; bind initialize, each entry point, then
// terminate, in that order, stopping at the first missing name (the library
// stays open and the pointers found so far stay set); with all bound, call
// initialize. `unavailable` is set when any step fails or initialize returns
// non-zero. An initialize that throws counts as failed: terminate is called
// and the library closed at once (the exception goes no further).
// Destruction: call terminate when it is bound (also after a failed
// initialize), clear the pointers, close the library when it opened.
// Neither copied nor moved: it owns the library handle. Construction and
// destruction use only baseline code, so a plug-in can be tried anywhere.
template <class... Entry>
class Plugin_module {
public:
    using Names = std::array<const char*, sizeof...(Entry)>;

    Plugin_module(const char* base_name, const char* initialize_name, const Names& entry_names,
                  const char* terminate_name) {
        library = load_shared_library(base_name);
        if (!library) {
            unavailable = true;
            return;
        }
        if (!bind_function(library, initialize_name, initialize) || !bind_entries(entry_names) ||
            !bind_function(library, terminate_name, terminate)) {
            unavailable = true;
            return;
        }
        bool threw = false;
        try {
            unavailable = initialize() != 0;
        } catch (...) {
            threw = true;
        }
        if (threw) {
            // Nothing of the plug-in can be trusted any more: balance the
            // initialize as after a failure, then close it right away.
            unavailable = true;
            call_terminate();
            clear_entry_points();
            unload_shared_library(library);
        }
    }

    ~Plugin_module() {
        call_terminate();
        clear_entry_points();
        if (library) {
            unload_shared_library(library);
        }
    }

    Plugin_module(const Plugin_module&) = delete;
    Plugin_module& operator=(const Plugin_module&) = delete;

    bool usable() const { return !unavailable; }

    // Entry point I (in the order of the names given), null when not bound.
    template <std::size_t I>
    auto entry() const {
        return std::get<I>(entries);
    }

    void* library = nullptr;
    bool unavailable = false;
    int (*initialize)() = nullptr;
    std::tuple<Entry...> entries{};
    int (*terminate)() = nullptr;

private:
    // A terminate that throws is treated as done.
    void call_terminate() noexcept {
        if (terminate) {
            try {
                terminate();
            } catch (...) {
            }
        }
    }
    void clear_entry_points() {
        initialize = nullptr;
        entries = {};
        terminate = nullptr;
    }

    template <std::size_t I = 0>
    bool bind_entries(const Names& names) {
        if constexpr (I == sizeof...(Entry)) {
            return true;
        } else {
            return bind_function(library, names[I], std::get<I>(entries)) && bind_entries<I + 1>(names);
        }
    }
};
