// What the fixture device modules record and how a test steers them. A test
// reaches a loaded fixture's state through its extra export
// qv_test_fixture_state (see fixture_state_of in sdk_main_support.h).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

struct fixture_call {
    std::string function;          // "get_device_ids", "create", "destroy", "get_data", ...
    const void* text = nullptr;    // device_id, command or parameter pointer as received
    std::string text_copy;         // its text (when non-null and NUL-terminated)
    void* device = nullptr;        // device pointer received by destroy / get_data / set_data
    size_t command_size = 0;
    void* data = nullptr;
    size_t data_size = 0;
    char* response = nullptr;
    size_t response_size = 0;
    void* out = nullptr;           // device_ids buffer, device_handle pointer or value pointer
    long size = 0;                 // str_size or the int size of module data
};

struct fixture_device_state {
    std::mutex lock;

    // Answers.
    int get_device_ids_result = 0;
    std::string device_ids;        // written by get_device_ids, cut to the buffer like the camera module does
    int create_result = 0;
    void* created_device = nullptr;  // stored through device_handle when create answers 0
    int destroy_result = 0;
    int get_data_result = 0;
    int set_data_result = 0;
    int get_module_data_result = 0;
    int set_module_data_result = 0;
    bool announce_uninit = false;  // write "uninitialized <name>" to stderr in module_specific_uninit
    void (*during_create_or_destroy)() = nullptr;  // called inside create and destroy, without the lock
    void (*during_get_data)() = nullptr;           // called inside get_data once recorded, without the lock

    // Records.
    int init_runs = 0;             // module_specific_init
    int uninit_runs = 0;           // module_specific_uninit
    std::vector<fixture_call> calls;

    void reset_answers_and_calls() {
        std::lock_guard<std::mutex> guard(lock);
        get_device_ids_result = 0;
        device_ids.clear();
        create_result = 0;
        created_device = nullptr;
        destroy_result = get_data_result = set_data_result = 0;
        get_module_data_result = set_module_data_result = 0;
        announce_uninit = false;
        during_create_or_destroy = nullptr;
        during_get_data = nullptr;
        calls.clear();
    }
    std::vector<fixture_call> recorded() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

using fixture_state_fn = fixture_device_state* (*)();
