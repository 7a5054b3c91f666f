// What the recording variant of the logger stand-in lets a test read back.
// A test links the recording variant directly (target qv_logger_recording);
// the libraries under test then reach the same copy when they open
// "libquorvane_jvk_logger.so" by name.
#pragma once

#include <string>
#include <vector>

struct jvk_test_record {
    std::string module_id;
    std::string group_id;
    int priority;
    std::string file;
    int line;
    std::string function;
    std::string text;
};

struct jvk_test_event {
    enum Kind { OPEN, FREE } kind;
    std::string module_id;
    std::string group_id;
    bool has_config_file_name;
    std::string config_file_name;
};

extern "C" {
std::vector<jvk_test_record> jvk_test_records();   // every record since the last clear
std::vector<jvk_test_event> jvk_test_events();     // every jvk_get_log / jvk_free_log
int jvk_test_open_logs(const char* module_id, const char* group_id);  // opens not yet freed
void jvk_test_clear();
// Called with the text of every record on the thread that logs it, after the
// record is kept and outside the logger's lock (null: none). A test can slow
// one line down to widen a window between two steps of its caller.
void jvk_test_set_record_hook(void (*hook)(const char* text));
}
