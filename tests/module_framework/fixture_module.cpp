// A small module for the protocol and client tests: the seven hooks count
// their calls, the first initialization's result can be set beforehand, and
// the function table holds a duplicate name and names differing only in case.
#include <kernel_obj.h>
#include <module_hooks.h>
#include <qv_export.h>

namespace {
int init_result = 0;
int init_calls = 0;
int uninit_calls = 0;
int function_table_calls = 0;
int attribute_table_calls = 0;

int first() { return 1; }
int second() { return 2; }
int shadowed() { return 3; }
int upper() { return 4; }
}  // namespace

const char* get_module_type() { return "FIXTURE"; }
const char* get_module_name() { return "FIXTURE_MODULE"; }
const char* get_module_version() { return "BUILD_VERSION"; }

int module_specific_init() {
    ++init_calls;
    replace_kernel_client();
    replace_containers();
    initialize_module_function_table();
    initialize_module_attribute_table();
    return init_result;
}

int module_specific_uninit() {
    ++uninit_calls;
    containers.reset();
    kernel.reset();
    return 0;
}

void initialize_module_function_table() {
    ++function_table_calls;
    containers->add_function<int (*)()>("first", "int first ();", "Returns 1.", &first);
    containers->add_function<int (*)()>("second", "int second ();", "Returns 2.", &second);
    containers->add_function<int (*)()>("first", "int first ();", "Shadowed by the entry above.", &shadowed);
    containers->add_function<int (*)()>("Second", "int Second ();", "Differs from second in case only.", &upper);
}

void initialize_module_attribute_table() { ++attribute_table_calls; }

extern "C" {
QV_EXPORT void fixture_set_init_result(int result) { init_result = result; }
QV_EXPORT int fixture_init_calls() { return init_calls; }
QV_EXPORT int fixture_uninit_calls() { return uninit_calls; }
QV_EXPORT int fixture_function_table_calls() { return function_table_calls; }
QV_EXPORT int fixture_attribute_table_calls() { return attribute_table_calls; }
QV_EXPORT int fixture_has_kernel_client() { return kernel != nullptr; }
}
