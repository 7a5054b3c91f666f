// The registry of loggers: one Jvk_log_object per (module id pointer, group
// id pointer) key.
#include "kernel_functions.h"

#include <functional>
#include <map>
#include <utility>

namespace {

typedef std::pair<const char*, const char*> Logger_key;

// By the pointers' values, module id first: the texts play no part.
struct Logger_key_less {
    bool operator()(const Logger_key& a, const Logger_key& b) const {
        const std::less<const char*> less;
        if (less(a.first, b.first)) {
            return true;
        }
        if (less(b.first, a.first)) {
            return false;
        }
        return less(a.second, b.second);
    }
};

const char* const LOGGER_CONFIGURATION_FILE = "quorvane_jvk_logger.cfg";

typedef std::map<Logger_key, Jvk_log_object, Logger_key_less> Logger_registry;

// Present only in processes run under the address or leak sanitizer.
extern "C" void __lsan_ignore_object(const void* p) __attribute__((weak));

// Entries' addresses are the handles given out; std::map keeps them stable.
// The registry is not a static object: destroying entries still alive at
// process exit would call jvk_free_log in the logger library, whose own
// teardown may have run already. At unload an empty registry is freed; one
// with entries (modules that never freed their loggers) is left to the
// operating system.
Logger_registry& registry() {
    static Logger_registry* const pairs = new Logger_registry;
    return *pairs;
}

struct Registry_teardown {
    ~Registry_teardown() {
        Logger_registry& pairs = registry();
        if (pairs.empty()) {
            delete &pairs;
        } else if (__lsan_ignore_object) {
            __lsan_ignore_object(&pairs);
        }
    }
} registry_teardown;

}  // namespace

void* get_logger(const char* module_id, const char* group_id) {
    const Logger_key key(module_id, group_id);
    auto found = registry().find(key);
    if (found != registry().end()) {
        // A second log under the same ids would only be opened to be freed.
        return &found->second;
    }
    Jvk_log_object object(module_id, group_id, LOGGER_CONFIGURATION_FILE);
    auto inserted = registry().emplace(key, std::move(object));
    return &inserted.first->second;
}

void* free_logger(const char* module_id, const char* group_id) {
    registry().erase(Logger_key(module_id, group_id));
    return nullptr;
}

void log(void* logger, JVK_LOG_PRIORITY priority, const char* file_name, int line, const char* function_name,
         const char* msg) {
    if (!logger) {
        return;
    }
    static_cast<const Jvk_log_object*>(logger)->log(priority, file_name, line, function_name, "%s",
                                                      msg ? msg : "");
}

void log_trace(void* logger, const char* file_name, int line, const char* function_name, const char* msg) {
    log(logger, 7, file_name, line, function_name, msg);
}

void log_information(void* logger, const char* file_name, int line, const char* function_name, const char* msg) {
    log(logger, 5, file_name, line, function_name, msg);
}

void log_error(void* logger, const char* file_name, int line, const char* function_name, const char* msg) {
    log(logger, 2, file_name, line, function_name, msg);
}
