/*
 * Log calls reached through qv_get_function end up as records in one vector, which a test reads
 * back through fixture_kernel_records. Loggers and initializations are kept as running balances
 * beside it, so a test can check that what was opened got closed. One mutex guards the vector and
 * both balances, so logging threads and the test may overlap.
 */
#include "fixture_kernel.h"

#include <cstring>
#include <mutex>

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Not recursive: code that holds it must not call record or the fixture_kernel functions.
std::mutex records_mutex;
std::vector<Kernel_log_record> records;
int open_loggers = 0;
int open_initializations = 0;
// Its address serves as a non-null logger handle; the value is never read.
int logger_token;

void record(int priority, const char* file, int line, const char* function, const char* text) {
    std::lock_guard<std::mutex> lock(records_mutex);
    // Null strings become empty ones, since building a std::string from null is undefined.
    records.push_back({priority, file ? file : "", line, function ? function : "", text ? text : ""});
}

void log_trace(void*, const char* file, int line, const char* function, const char* text) {
    record(7, file, line, function, text);
}
void log_information(void*, const char* file, int line, const char* function, const char* text) {
    record(5, file, line, function, text);
}
void log_error(void*, const char* file, int line, const char* function, const char* text) {
    record(2, file, line, function, text);
}
void* get_logger(const char*, const char*) {
    std::lock_guard<std::mutex> lock(records_mutex);
    ++open_loggers;
    return &logger_token;
}
void* free_logger(const char*, const char*) {
    std::lock_guard<std::mutex> lock(records_mutex);
    --open_loggers;
    return nullptr;
}

}  // namespace

FIXTURE_EXPORT int qv_module_initialize() {
    std::lock_guard<std::mutex> lock(records_mutex);
    ++open_initializations;
    return 0;
}

FIXTURE_EXPORT int qv_module_uninitialize() {
    std::lock_guard<std::mutex> lock(records_mutex);
    --open_initializations;
    return 0;
}

FIXTURE_EXPORT const char* qv_module_get_name() { return "FIXTURE_KERNEL"; }

FIXTURE_EXPORT void* qv_get_mod_attribute_value(const char*) { return nullptr; }

FIXTURE_EXPORT void* qv_get_function(const char* name) {
    struct Entry {
        const char* name;
        void* function;
    };
    static const Entry entries[] = {
        {"log_trace", reinterpret_cast<void*>(&log_trace)},
        {"log_information", reinterpret_cast<void*>(&log_information)},
        {"log_error", reinterpret_cast<void*>(&log_error)},
        {"get_logger", reinterpret_cast<void*>(&get_logger)},
        {"free_logger", reinterpret_cast<void*>(&free_logger)},
    };
    for (const Entry& entry : entries) {
        // The null test comes before strcmp, so a null name falls through to the null result, as
        // an unknown one does.
        if (name && std::strcmp(entry.name, name) == 0) {
            return entry.function;
        }
    }
    return nullptr;
}

// Returns a copy, so the caller can iterate without the lock while logging goes on.
std::vector<Kernel_log_record> fixture_kernel_records() {
    std::lock_guard<std::mutex> lock(records_mutex);
    return records;
}

// Leaves both balances alone; they carry on across a clear.
void fixture_kernel_clear() {
    std::lock_guard<std::mutex> lock(records_mutex);
    records.clear();
}

int fixture_kernel_open_loggers() {
    std::lock_guard<std::mutex> lock(records_mutex);
    return open_loggers;
}

int fixture_kernel_open_initializations() {
    std::lock_guard<std::mutex> lock(records_mutex);
    return open_initializations;
}
