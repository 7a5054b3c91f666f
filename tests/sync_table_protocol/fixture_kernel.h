// A stand-in kernel library for the sync table protocol tests: it answers
// the kernel client's lookups with recording log functions, so the tests can
// read every line the module logs (priority, function name, text).
#pragma once

#include <string>
#include <vector>

struct Kernel_log_record {
    int priority;  // 7 trace, 5 information, 2 error
    std::string file;
    int line;
    std::string function;
    std::string text;
};

__attribute__((visibility("default"))) std::vector<Kernel_log_record> fixture_kernel_records();
__attribute__((visibility("default"))) void fixture_kernel_clear();
// Loggers handed out minus loggers freed; initializations minus uninitializations.
__attribute__((visibility("default"))) int fixture_kernel_open_loggers();
__attribute__((visibility("default"))) int fixture_kernel_open_initializations();
