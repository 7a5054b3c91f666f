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

// Entries' addresses are the handles given out; std::map keeps them stable.
std::map<Logger_key, Jvk_log_object, Logger_key_less> name_and_jvk_log_object_pairs;

}  // namespace

void* get_logger(const char* module_id, const char* group_id) {
    const Logger_key key(module_id, group_id);
    auto found = name_and_jvk_log_object_pairs.find(key);
    if (found != name_and_jvk_log_object_pairs.end()) {
        // A second log under the same ids would only be opened to be freed.
        return &found->second;
    }
    Jvk_log_object object(module_id, group_id, LOGGER_CONFIGURATION_FILE);
    auto inserted = name_and_jvk_log_object_pairs.emplace(key, std::move(object));
    return &inserted.first->second;
}

void* free_logger(const char* module_id, const char* group_id) {
    name_and_jvk_log_object_pairs.erase(Logger_key(module_id, group_id));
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
