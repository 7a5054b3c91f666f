/*
 * Binds a logger library at run time with dlopen and dlsym, so a process without it still runs and
 * drops its messages. The constructor acquires a log under two ids, log() formats text and
 * forwards it through the bound pointer, and the destructor releases by the same ids. A non-null
 * library marks ownership; valid gates logging.
 */
#include "jvk_log_object.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

const char* const JVK_LOGGER_LIBRARY = "libquorvane_jvk_logger.so";

Jvk_log_object::Jvk_log_object(const char* module_id_, const char* group_id_, const char* config_file_name_)
    : module_id(module_id_), group_id(group_id_), config_file_name(config_file_name_ ? config_file_name_ : "") {
    library = dlopen(JVK_LOGGER_LIBRARY, RTLD_LAZY);
    if (!library) {
        return;
    }
    auto get_log = reinterpret_cast<jvk_get_log_fn>(dlsym(library, "jvk_get_log"));
    if (!get_log) {
        return;
    }
    // A null name is forwarded as null, though the member stores it as empty text.
    log_handle = get_log(module_id.c_str(), group_id.c_str(), config_file_name_ ? config_file_name.c_str() : nullptr);
    if (!log_handle) {
        return;
    }
    log_function = reinterpret_cast<jvk_log_fn>(dlsym(library, "jvk_log"));
    valid = log_function != nullptr;
}

Jvk_log_object::Jvk_log_object(Jvk_log_object&& other) noexcept
    : library(other.library),
      log_handle(other.log_handle),
      log_function(other.log_function),
      valid(other.valid),
      module_id(std::move(other.module_id)),
      group_id(std::move(other.group_id)) {
    // The null library makes the source's destructor return early, so the log is released once.
    other.library = nullptr;
    other.log_handle = nullptr;
    other.log_function = nullptr;
    other.valid = false;
}

Jvk_log_object::~Jvk_log_object() {
    if (!library) {
        return;
    }
    auto free_log = reinterpret_cast<jvk_free_log_fn>(dlsym(library, "jvk_free_log"));
    try {
        if (free_log) {
            free_log(module_id.c_str(), group_id.c_str());
        }
    } catch (...) {
        // The log may still be in use inside the library: keep it mapped.
        return;
    }
    // Comes after free_log, whose code lives in this library.
    dlclose(library);
}

bool Jvk_log_object::log(JVK_LOG_PRIORITY priority, const char* file, int line, const char* function,
                         const char* format, ...) const {
    if (!valid) {
        return false;
    }
    va_list args;
    va_start(args, format);
    // The measuring pass consumes its argument list, so it gets a copy and args stays fresh for
    // the second pass.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        va_end(args);
        return false;
    }
    // One extra byte holds the terminator: "abc" gives n = 3 and a 4-byte buffer.
    std::vector<char> text(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    return log_function(log_handle, priority, file, line, function, text.data()) == 0;
}
