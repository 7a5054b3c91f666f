// The log of a processing library: one `logger` holder per library.
//
// Each processing library (plug-ins included) defines exactly one exported
// holder, in one of its source files:
//
//     QV_DEFINE_LOGGER;
//
// and its module initialize/terminate call `logger.acquire("MODULE_NAME")` /
// `logger.release()`. The first acquire opens "libquorvane_jvk_logger.so"
// under that module id and the group id "" (logging is simply off when the
// library or its names are missing); the last release frees the log and
// closes the library. The libraries that test initialization do so with
// `logger.get() != nullptr`.
//
// Every library exports a variable of this name, so each library must bind
// its own references to its own definition (qv_add_library links with
// -Bsymbolic); otherwise unloading one library would destroy another's log.
//
// Logging conventions (messages carry file, line and function):
//   QV_LOG_ERROR(function, "text %d", ...)  priority 0, logged as the format
//       "%s text %d" with first argument "ERROR: " (two blanks after the colon)
//   QV_LOG_ERROR_TEXT(function, "text")     priority 0, the text as given
//   QV_LOG_INFO(function, "text")           priority 2 (information, timing)
// `function` is the name the message reports (usually __func__). Nothing is
// logged, and no argument is evaluated, while the holder is empty. Logging
// never throws: a message that cannot be formatted (memory exhaustion) is
// dropped, so an exported function's status code is never lost to it.
#pragma once

#include "unique_ptr_reference_counted.h"

#include <jvk_log_object.h>
#include <qv_export.h>

constexpr JVK_LOG_PRIORITY QV_LOG_PRIORITY_ERROR = 0;
constexpr JVK_LOG_PRIORITY QV_LOG_PRIORITY_INFORMATION = 2;

// The logger's held object is opened under the module name and group "",
// without a configuration file name.
template <>
struct unique_ptr_reference_counted_traits<Jvk_log_object> {
    static Jvk_log_object* create(const char* module_name) { return new Jvk_log_object(module_name, "", nullptr); }
};

using Logger_holder = unique_ptr_reference_counted<Jvk_log_object>;

// The library's own holder (each library has its own definition).
extern QV_EXPORT Logger_holder logger;

#define QV_DEFINE_LOGGER QV_EXPORT Logger_holder logger

#define QV_LOG_AT(priority, function, ...)                                                      \
    do {                                                                                          \
        if (const Jvk_log_object* qv_log_object_ = ::logger.get()) {                              \
            try {                                                                                 \
                qv_log_object_->log((priority), __FILE_NAME__, __LINE__, (function), __VA_ARGS__); \
            } catch (...) {                                                                       \
            }                                                                                     \
        }                                                                                         \
    } while (0)

#define QV_LOG_ERROR(function, text, ...) \
    QV_LOG_AT(QV_LOG_PRIORITY_ERROR, function, "%s " text, "ERROR: ", ##__VA_ARGS__)
#define QV_LOG_ERROR_TEXT(function, ...) QV_LOG_AT(QV_LOG_PRIORITY_ERROR, function, __VA_ARGS__)
#define QV_LOG_INFO(function, ...) QV_LOG_AT(QV_LOG_PRIORITY_INFORMATION, function, __VA_ARGS__)
