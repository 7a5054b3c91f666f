// Shared by the kernel tests: the kernel opened as a module, its table
// functions bound by name, and the recording logger's records.
#pragma once

#include <gtest/gtest.h>
#include <jvk_logger_test.h>
#include <module_obj.h>

#include <memory>
#include <string>
#include <vector>

namespace kernel_test {

// Gives the kernel tests a typed view of the kernel's function table and filters over what the
// recording logger captured. A test opens the library as a module_obj, passes it to bind_all,
// calls through the resulting pointers, and then selects records by module id or by exact text.
// The pointers are borrowed from the library and end with its last client.
constexpr const char* KERNEL_FILE = "libquorvane_unified_sdk_kernel.so";
constexpr const char* KERNEL_ID = "QUORVANE_UNIFIED_SDK_KERNEL";

// The table functions with the types they are bound through.
struct Kernel_table {
    void* (*load_module)(const char*);
    int (*unload_module)(void*);
    void* (*get_module_function)(void*, const char*);
    void* (*get_logger)(const char*, const char*);
    void* (*free_logger)(const char*, const char*);
    void (*log_trace)(void*, const char*, int, const char*, const char*);
    void (*log_information)(void*, const char*, int, const char*, const char*);
    void (*log_error)(void*, const char*, int, const char*, const char*);
    void (*get_module_list)(const char*, void*, void*);
    int (*get_shared_library_path)(void*, char*, int);

    // A missing name fails the assertion and returns from this function alone: the target keeps
    // its old value and bind_all goes on with the next entry. The cast trusts the member's
    // declared type.
    template <typename F>
    static void bind(module_obj& kernel, F& target, const char* name) {
        void* address = kernel.get_function(name);
        ASSERT_NE(address, nullptr) << name;
        target = reinterpret_cast<F>(address);
    }

    void bind_all(module_obj& kernel) {
        bind(kernel, load_module, "load_module");
        bind(kernel, unload_module, "unload_module");
        bind(kernel, get_module_function, "get_module_function");
        bind(kernel, get_logger, "get_logger");
        bind(kernel, free_logger, "free_logger");
        bind(kernel, log_trace, "log_trace");
        bind(kernel, log_information, "log_information");
        bind(kernel, log_error, "log_error");
        bind(kernel, get_module_list, "get_module_list");
        bind(kernel, get_shared_library_path, "get_shared_library_path");
    }
};

// Returns copies in recorded order, so they stay usable after the recorder is cleared.
inline std::vector<jvk_test_record> records_of(const std::string& module_id) {
    std::vector<jvk_test_record> out;
    for (const jvk_test_record& r : jvk_test_records()) {
        if (r.module_id == module_id) {
            out.push_back(r);
        }
    }
    return out;
}

// Compares the whole text, not a part, and only for the kernel's own id, so messages from clients
// never count.
inline std::vector<jvk_test_record> kernel_records_with_text(const std::string& text) {
    std::vector<jvk_test_record> out;
    for (const jvk_test_record& r : records_of(KERNEL_ID)) {
        if (r.text == text) {
            out.push_back(r);
        }
    }
    return out;
}

}  // namespace kernel_test
