// Loads the protocol module by file name, as its user does, binds the
// function table by name and reads the lines it logged through the fixture
// kernel.
#pragma once

#include "fixture_kernel.h"
#include "sim_camera.h"
#include "sync_table_protocol.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

struct Protocol_module {
    void* library = nullptr;
    int (*initialize)() = nullptr;
    int (*uninitialize)() = nullptr;
    void* (*get_function)(const char*) = nullptr;

    get_sync_table_object_t get_sync_table_object = nullptr;
    destroy_sync_table_object_t destroy_sync_table_object = nullptr;
    get_parameter_t get_parameter = nullptr;
    set_parameter_t set_parameter = nullptr;
    do_calc_t do_calc = nullptr;
    parameter_data_type_t parameter_data_type = nullptr;
    is_parameter_protected_t is_parameter_protected = nullptr;
    get_parameter_list_t get_parameter_list = nullptr;

    template <typename F>
    void bind(F& field, const char* name) {
        field = reinterpret_cast<F>(get_function(name));
        ASSERT_NE(field, nullptr) << name;
    }

    void load() {
        library = dlopen("libquorvane_jvk_sync_table_protocol.so", RTLD_NOW);
        ASSERT_NE(library, nullptr) << dlerror();
        *reinterpret_cast<void**>(&initialize) = dlsym(library, "qv_module_initialize");
        *reinterpret_cast<void**>(&uninitialize) = dlsym(library, "qv_module_uninitialize");
        *reinterpret_cast<void**>(&get_function) = dlsym(library, "qv_get_function");
        ASSERT_NE(initialize, nullptr);
        ASSERT_NE(uninitialize, nullptr);
        ASSERT_NE(get_function, nullptr);
        ASSERT_EQ(initialize(), 0);
        bind(get_sync_table_object, "get_sync_table_object");
        bind(destroy_sync_table_object, "destroy_sync_table_object");
        bind(get_parameter, "get_parameter");
        bind(set_parameter, "set_parameter");
        bind(do_calc, "do_calc");
        bind(parameter_data_type, "parameter_data_type");
        bind(is_parameter_protected, "is_parameter_protected");
        bind(get_parameter_list, "get_parameter_list");
    }

    void unload() {
        if (library) {
            EXPECT_EQ(uninitialize(), 0);
            dlclose(library);
            library = nullptr;
        }
    }
};

// Lines logged at a priority (7 trace, 5 information, 2 error) whose text
// equals text; function, when given, must match too.
inline int count_lines(int priority, const std::string& text, const char* function = nullptr) {
    int n = 0;
    for (const Kernel_log_record& r : fixture_kernel_records()) {
        if (r.priority == priority && r.text == text && (!function || r.function == function)) {
            ++n;
        }
    }
    return n;
}

inline int count_lines_containing(int priority, const std::string& part) {
    int n = 0;
    for (const Kernel_log_record& r : fixture_kernel_records()) {
        if (r.priority == priority && r.text.find(part) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

inline std::string error_lines() {
    std::string all;
    for (const Kernel_log_record& r : fixture_kernel_records()) {
        if (r.priority == 2) {
            all += r.function + ": " + r.text + "\n";
        }
    }
    return all;
}

constexpr int kTrace = 7;
constexpr int kInformation = 5;
constexpr int kError = 2;

// Each test gets a freshly initialized module and an empty log.
class Protocol_test : public ::testing::Test {
protected:
    void SetUp() override {
        module.load();
        fixture_kernel_clear();
    }
    void TearDown() override {
        for (void* handle : handles) {
            EXPECT_EQ(module.destroy_sync_table_object(handle), 0);
        }
        module.unload();
    }

    // An object over camera; destroyed at the end of the test.
    void* create(Sim_camera& camera) {
        void* handle = module.get_sync_table_object(&camera);
        if (handle) {
            handles.push_back(handle);
        }
        return handle;
    }
    // The handle as the SyncTable that its user may also hold it as.
    static SyncTable* table(void* handle) { return static_cast<SyncTable*>(handle); }

    // A table whose attribute fetches all failed: every slot as constructed.
    SyncTable* fresh_table(Sim_camera& camera) {
        camera.refuse_all_attributes = true;
        void* handle = create(camera);
        camera.refuse_all_attributes = false;
        camera.clear_requests();
        fixture_kernel_clear();
        return table(handle);
    }

    Protocol_module module;
    std::vector<void*> handles;
};
