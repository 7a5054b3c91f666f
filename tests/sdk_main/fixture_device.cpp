// A "DEVICE" module for the SDK main library's tests, built on the module
// framework like the real device modules. Compile definitions:
//   FIXTURE_NAME        the module name
//   FIXTURE_INIT_FAILS  module_specific_init answers 3
//   FIXTURE_PARTIAL     the function table lacks create and get_device_ids
#include "fixture_device.h"

#include <device_module_functions.h>
#include <dll.h>
#include <kernel_obj.h>
#include <module_hooks.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Single record of this library, shared by its functions and handed out by qv_test_fixture_state.
// Its own mutex guards it, so a function that also calls record must let that call finish before
// it takes the lock.
fixture_device_state state;

// Cleared when this library's static objects are destroyed: a call that
// arrives afterwards reaches a module whose state is gone, which is the fault
// the SDK main library must never commit at process exit.
bool static_state_alive = false;
// Declared after state, so it is destroyed before state: the flag is already false by the time the
// mutex, strings and call list go away.
struct Static_state_guard {
    Static_state_guard() { static_state_alive = true; }
    ~Static_state_guard() { static_state_alive = false; }
} guard;

// Ends the process rather than returning an error, so that a late call cannot pass unnoticed. It
// uses plain write because stream objects may be gone at exit too; sizeof message - 1 leaves out
// the closing NUL.
void require_static_state() {
    if (!static_state_alive) {
        static const char message[] = FIXTURE_NAME ": called after its static state was destroyed\n";
        (void)!write(2, message, sizeof message - 1);
        std::abort();
    }
}

// Copies the hook under the lock but calls it after the lock is released. A hook that sleeps would
// otherwise hold up get_data and set_data, which need the same lock to record their calls.
void during_create_or_destroy() {
    void (*hook)();
    {
        std::lock_guard<std::mutex> lock(state.lock);
        hook = state.during_create_or_destroy;
    }
    if (hook != nullptr) {
        hook();
    }
}

// Keeps the raw pointer for identity checks and a copy of the text, because the caller's buffer
// may be gone when a test reads the record. Non-null text must be NUL-terminated.
void record(fixture_call call) {
    std::lock_guard<std::mutex> lock(state.lock);
    if (call.text != nullptr) {
        call.text_copy = static_cast<const char*>(call.text);
    }
    state.calls.push_back(std::move(call));
}

#ifndef FIXTURE_PARTIAL
int get_device_ids(char* device_ids, int str_size) {
    require_static_state();
    fixture_call call;
    call.function = "get_device_ids";
    call.out = device_ids;
    call.size = str_size;
    // Must come before the lock below: record takes the same mutex, and std::mutex cannot be
    // locked twice by one thread.
    record(call);
    std::lock_guard<std::mutex> lock(state.lock);
    // A failing answer leaves the caller's buffer untouched.
    if (state.get_device_ids_result != 0) {
        return state.get_device_ids_result;
    }
    // Cut without notice when it does not fit, as the camera module does.
    const std::string& text = state.device_ids;
    // Expects a positive str_size. With 256, a text of 255 characters fits together with its NUL,
    // while one of 256 takes the other branch and loses its last character.
    size_t size = static_cast<size_t>(str_size);
    if (text.size() < size) {
        std::memcpy(device_ids, text.c_str(), text.size() + 1);
    } else {
        std::memcpy(device_ids, text.data(), size - 1);
        device_ids[size - 1] = '\0';
    }
    return 0;
}

int create(char* device_id, void** device_handle) {
    require_static_state();
    fixture_call call;
    call.function = "create";
    call.text = device_id;
    call.out = device_handle;
    record(call);
    during_create_or_destroy();
    std::lock_guard<std::mutex> lock(state.lock);
    // The handle is stored only on success, so after a failing create the caller sees whatever it
    // had put there itself.
    if (state.create_result == 0) {
        *device_handle = state.created_device;
    }
    return state.create_result;
}
#endif

// The call is recorded even when destroy_result is a failure, so a test can check both the device
// received and how the SDK treats the answer.
int destroy(void* device_handle) {
    require_static_state();
    fixture_call call;
    call.function = "destroy";
    call.device = device_handle;
    record(call);
    during_create_or_destroy();
    std::lock_guard<std::mutex> lock(state.lock);
    return state.destroy_result;
}

// Shared by get_data and set_data. The pointers are stored exactly as received and are not
// followed here, so tests can compare addresses and sizes.
fixture_call request(const char* function, void* device, const char* command, size_t command_size, void* data,
                     size_t data_size, char* response, size_t response_size) {
    fixture_call call;
    call.function = function;
    call.device = device;
    call.text = command;
    call.command_size = command_size;
    call.data = data;
    call.data_size = data_size;
    call.response = response;
    call.response_size = response_size;
    return call;
}

int get_data(void* device, const char* command, size_t command_size, void* data, size_t data_size, char* response,
             size_t response_size) {
    require_static_state();
    record(request("get_data", device, command, command_size, data, data_size, response, response_size));
    void (*hook)();
    {
        std::lock_guard<std::mutex> lock(state.lock);
        hook = state.during_get_data;
    }
    if (hook != nullptr) {
        hook();
    }
    std::lock_guard<std::mutex> lock(state.lock);
    return state.get_data_result;
}

int set_data(void* device, const char* command, size_t command_size, void* data, size_t data_size, char* response,
             size_t response_size) {
    require_static_state();
    record(request("set_data", device, command, command_size, data, data_size, response, response_size));
    std::lock_guard<std::mutex> lock(state.lock);
    return state.set_data_result;
}

// Counterpart of request for the two module data functions. The int size is widened to long, which
// keeps a negative value such as -4 as it is.
fixture_call module_data(const char* function, const char* parameter, void* value, int size) {
    fixture_call call;
    call.function = function;
    call.text = parameter;
    call.out = value;
    call.size = size;
    return call;
}

int get_module_data(const char* parameter, void* value, int size) {
    require_static_state();
    record(module_data("get_module_data", parameter, value, size));
    std::lock_guard<std::mutex> lock(state.lock);
    return state.get_module_data_result;
}

int set_module_data(const char* parameter, void* value, int size) {
    require_static_state();
    record(module_data("set_module_data", parameter, value, size));
    std::lock_guard<std::mutex> lock(state.lock);
    return state.set_module_data_result;
}

}  // namespace

// Exported with C linkage so that fixture_state_of can find it with dlsym under its plain name.
QV_EXTERN_C fixture_device_state* qv_test_fixture_state() { return &state; }

const char* get_module_type() { return "DEVICE"; }
const char* get_module_name() { return FIXTURE_NAME; }
const char* get_module_version() { return "BUILD_VERSION"; }

// Counts the run before anything else, so a build that answers 3 is counted too. The containers
// are replaced before the tables are filled, because add_function is called through them.
int module_specific_init() {
    require_static_state();
    {
        std::lock_guard<std::mutex> lock(state.lock);
        ++state.init_runs;
    }
    replace_kernel_client();
    replace_containers();
    initialize_module_function_table();
    initialize_module_attribute_table();
#ifdef FIXTURE_INIT_FAILS
    // Answered after the setup above is complete, so module_specific_uninit has the same objects
    // to release as in a successful build.
    return 3;
#else
    return 0;
#endif
}

// Reads the announce flag under the lock and writes the message outside it. The containers are
// released before the kernel client, the reverse of the order in which module_specific_init
// replaced them.
int module_specific_uninit() {
    require_static_state();
    bool announce;
    {
        std::lock_guard<std::mutex> lock(state.lock);
        ++state.uninit_runs;
        announce = state.announce_uninit;
    }
    if (announce) {
        static const char message[] = "uninitialized " FIXTURE_NAME "\n";
        (void)!write(2, message, sizeof message - 1);
    }
    containers.reset();
    kernel.reset();
    return 0;
}

void initialize_module_function_table() {
#ifndef FIXTURE_PARTIAL
    // The template argument fixes the signature and the string is the name the function is
    // registered under. The partial build skips this entry and the next, so a caller has to cope
    // with their absence.
    containers->add_function<get_device_ids_t>("get_device_ids", "", "", &get_device_ids);
    containers->add_function<create_t>("create", "", "", &create);
#endif
    containers->add_function<destroy_t>("destroy", "", "", &destroy);
    containers->add_function<get_data_t>("get_data", "", "", &get_data);
    containers->add_function<set_data_t>("set_data", "", "", &set_data);
    containers->add_function<get_module_data_t>("get_module_data", "", "", &get_module_data);
    containers->add_function<set_module_data_t>("set_module_data", "", "", &set_module_data);
}

void initialize_module_attribute_table() {}
