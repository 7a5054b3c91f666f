// One log of the outside logger library, shared by the kernel's logger
// registry and the processing libraries' logger holders.
#pragma once

#include <string>

// Priority handed to jvk_log with every message. The device half uses
// 7 (trace), 5 (information) and 2 (error); the processing libraries use
// 0 (error) and 2 (information and timing).
typedef int JVK_LOG_PRIORITY;

typedef void* (*jvk_get_log_fn)(const char* module_id, const char* group_id, const char* config_file_name);
typedef int (*jvk_log_fn)(void* log, JVK_LOG_PRIORITY priority, const char* file, int line,
                          const char* function, const char* text);
typedef void (*jvk_free_log_fn)(const char* module_id, const char* group_id);

extern const char* const JVK_LOGGER_LIBRARY;  // "libquorvane_jvk_logger.so"

class Jvk_log_object {
public:
    // Opens the logger library and a log under the two ids. config_file_name
    // may be null (processing libraries pass none). Never fails: when any step
    // fails the object exists with valid false and every message is dropped.
    // Memory exhaustion while copying the texts is passed on.
    Jvk_log_object(const char* module_id, const char* group_id, const char* config_file_name);

    // Takes the handles; the source releases nothing when destroyed. The new
    // object has an empty configuration file name.
    Jvk_log_object(Jvk_log_object&& other) noexcept;
    Jvk_log_object(const Jvk_log_object&) = delete;
    Jvk_log_object& operator=(const Jvk_log_object&) = delete;
    Jvk_log_object& operator=(Jvk_log_object&&) = delete;

    // Frees the log (jvk_free_log with the same ids) and closes the library.
    ~Jvk_log_object();

    // Formats and forwards one message; true when jvk_log reported success.
    // Takes no lock: jvk_log accepts concurrent calls.
    bool log(JVK_LOG_PRIORITY priority, const char* file, int line, const char* function,
             const char* format, ...) const __attribute__((format(printf, 6, 7)));

    void* library = nullptr;
    void* log_handle = nullptr;
    jvk_log_fn log_function = nullptr;
    bool valid = false;
    std::string module_id;
    std::string group_id;
    std::string config_file_name;
};
