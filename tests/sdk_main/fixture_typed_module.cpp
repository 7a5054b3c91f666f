// A module of another type than "DEVICE" (FIXTURE_TYPE, FIXTURE_NAME): the
// SDK main library must read its type and unload it again.
#include <dll.h>
#include <module_hooks.h>

const char* get_module_type() { return FIXTURE_TYPE; }
const char* get_module_name() { return FIXTURE_NAME; }
const char* get_module_version() { return "BUILD_VERSION"; }

int module_specific_init() {
    replace_containers();
    initialize_module_function_table();
    initialize_module_attribute_table();
    return 0;
}

int module_specific_uninit() {
    containers.reset();
    return 0;
}

void initialize_module_function_table() {}
void initialize_module_attribute_table() {}
