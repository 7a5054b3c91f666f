// Stand-in for the outside logger library. Writes one line per record to
// stderr (or to the file named by JVK_LOG_FILE) for records whose priority is
// at most JVK_LOG_LEVEL (default 5: errors and information, no trace).
//
// Variants, chosen at compile time, for the failure branches of its users:
//   JVK_LOGGER_RECORDING  also keeps every record and open/free in memory,
//                         readable through jvk_logger_test.h
//   JVK_LOGGER_NULL_LOG   jvk_get_log returns null
//   JVK_LOGGER_NO_LOG     no jvk_log export
#include "jvk_logger_test.h"

#include <qv_export.h>

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace {

struct Log {
    std::string module_id;
    std::string group_id;
    bool open = true;
};

struct State {
    std::mutex lock;
    // Handles stay valid until the library unloads, so a log freed under the
    // same ids as another still-open log cannot leave a dangling handle.
    std::list<Log> logs;
    int open_logs = 0;
    // The library's static teardown has run (process exit, or unload).
    bool torn_down = false;
    FILE* out = nullptr;
    int level = 5;
    bool configured = false;
#ifdef JVK_LOGGER_RECORDING
    std::vector<jvk_test_record> records;
    std::vector<jvk_test_event> events;
#endif
};

#ifdef JVK_LOGGER_RECORDING
std::atomic<void (*)(const char*)> record_hook{nullptr};
#endif

// The state lives on the heap, not in a static whose destructor would run at
// exit: libraries that still hold a log then free it from their own exit
// paths, possibly after this library's teardown. The teardown frees the
// state only when no log is open; otherwise the last jvk_free_log does.
State* the_state = nullptr;
std::once_flag state_created;

State& state() {
    std::call_once(state_created, [] { the_state = new State; });
    return *the_state;
}

struct Teardown {
    ~Teardown() {
        if (!the_state) {
            return;
        }
        bool last;
        {
            std::lock_guard<std::mutex> guard(the_state->lock);
            the_state->torn_down = true;
            last = the_state->open_logs == 0;
        }
        if (last) {
            delete the_state;
            the_state = nullptr;
        }
    }
} teardown;

void configure(State& s) {
    if (s.configured) {
        return;
    }
    s.configured = true;
    s.out = stderr;
    if (const char* level = std::getenv("JVK_LOG_LEVEL")) {
        s.level = std::atoi(level);
    }
    if (const char* file = std::getenv("JVK_LOG_FILE")) {
        if (FILE* f = std::fopen(file, "a")) {
            s.out = f;
        }
    }
}

const char* str(const char* s) { return s ? s : ""; }

}  // namespace

extern "C" {

QV_EXPORT void* jvk_get_log(const char* module_id, const char* group_id, const char* config_file_name) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    configure(s);
#ifdef JVK_LOGGER_RECORDING
    s.events.push_back({jvk_test_event::OPEN, str(module_id), str(group_id), config_file_name != nullptr,
                        str(config_file_name)});
#else
    (void)config_file_name;
#endif
#ifdef JVK_LOGGER_NULL_LOG
    (void)module_id;
    (void)group_id;
    return nullptr;
#else
    s.logs.push_back(Log{str(module_id), str(group_id), true});
    ++s.open_logs;
    return &s.logs.back();
#endif
}

#ifndef JVK_LOGGER_NO_LOG
QV_EXPORT int jvk_log(void* handle, int priority, const char* file, int line, const char* function,
                      const char* text) {
    if (!handle) {
        return 1;
    }
    const Log* log = static_cast<const Log*>(handle);
#ifdef JVK_LOGGER_RECORDING
    // Outside the lock: a hook that pauses holds up only this thread.
    struct Hook_call {
        const char* text;
        ~Hook_call() {
            if (auto hook = record_hook.load()) {
                hook(text);
            }
        }
    } hook_call{str(text)};
#endif
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
#ifdef JVK_LOGGER_RECORDING
    s.records.push_back({log->module_id, log->group_id, priority, str(file), line, str(function), str(text)});
#endif
    if (priority > s.level || !s.out) {
        return 0;
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm parts{};
    localtime_r(&tv.tv_sec, &parts);
    char when[32];
    std::strftime(when, sizeof when, "%H:%M:%S", &parts);
    std::fprintf(s.out, "%s.%06ld %d [%s] %s:%d %s: ", when, static_cast<long>(tv.tv_usec), priority,
                 log->module_id.c_str(), str(file), line, str(function));
    std::fputs(str(text), s.out);
    std::fputc('\n', s.out);
    std::fflush(s.out);
    return 0;
}
#endif

QV_EXPORT void jvk_free_log(const char* module_id, const char* group_id) {
    if (!the_state) {
        return;  // nothing was ever opened, or everything is gone
    }
    State& s = *the_state;
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(s.lock);
#ifdef JVK_LOGGER_RECORDING
        s.events.push_back({jvk_test_event::FREE, str(module_id), str(group_id), false, ""});
#endif
        for (Log& log : s.logs) {
            if (log.open && log.module_id == str(module_id) && log.group_id == str(group_id)) {
                log.open = false;
                --s.open_logs;
                break;
            }
        }
        last = s.torn_down && s.open_logs == 0;
    }
    if (last) {
        delete the_state;
        the_state = nullptr;
    }
}

#ifdef JVK_LOGGER_RECORDING
QV_EXPORT std::vector<jvk_test_record> jvk_test_records() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.records;
}

QV_EXPORT std::vector<jvk_test_event> jvk_test_events() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.events;
}

QV_EXPORT int jvk_test_open_logs(const char* module_id, const char* group_id) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    int n = 0;
    for (const Log& log : s.logs) {
        n += log.open && log.module_id == str(module_id) && log.group_id == str(group_id);
    }
    return n;
}

QV_EXPORT void jvk_test_set_record_hook(void (*hook)(const char* text)) {
    record_hook = hook;
}

QV_EXPORT void jvk_test_clear() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.records.clear();
    s.events.clear();
}
#endif

}  // extern "C"
