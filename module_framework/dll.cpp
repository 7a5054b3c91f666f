// The protocol exports. Each forwards to a hook or an accessor of the module
// it is compiled into.
#include "dll.h"

#include "module_hooks.h"

#include <atomic>

std::unique_ptr<dll_containers> containers;

// Entry pointers taken from the previous set dangle afterwards. The texts and function addresses
// copied out of it stay usable, because they belong to the library and not to the table.
void replace_containers() { containers.reset(new dll_containers()); }

namespace {
// Initializations not yet matched by an uninitialization.
std::atomic<int> reference_count{0};
}  // namespace

QV_EXTERN_C const char* qv_module_get_type() { return get_module_type(); }

QV_EXTERN_C const char* qv_module_get_name() { return get_module_name(); }

QV_EXTERN_C const char* qv_module_get_version() { return get_module_version(); }

QV_EXTERN_C int qv_module_initialize() {
    // The count is still 0 while module_specific_init runs, so the hook must not call back into
    // this function. Three calls in a row take the count to 1, 2 and 3, and only the first reaches
    // the hook.
    if (reference_count.load() != 0) {
        ++reference_count;
        return 0;
    }
    const int result = module_specific_init();
    // A failed first initialization counts too: the client pairs every call
    // with one uninitialize.
    ++reference_count;
    return result;
}

QV_EXTERN_C int qv_module_uninitialize() {
    // Needs an earlier qv_module_initialize to match: the hook runs on reaching exactly 0, so
    // after three initializations it is the third call here that tears down.
    --reference_count;
    if (reference_count.load() != 0) {
        return 0;
    }
    return module_specific_uninit();
}

QV_EXTERN_C unsigned int qv_get_num_mod_attributes() { return get_num_mod_attr(); }

// The bound is tested here as well as in the accessor, so "" comes back for a bad index whichever
// accessor set is linked in. The function queries further down leave that test to their accessor.
QV_EXTERN_C const char* qv_get_mod_attribute_type(unsigned int index) {
    return index < get_num_mod_attr() ? get_mod_attr_type(index) : "";
}

QV_EXTERN_C const char* qv_get_mod_attribute_name(unsigned int index) {
    return index < get_num_mod_attr() ? get_mod_attr_name(index) : "";
}

QV_EXTERN_C const char* qv_get_mod_attribute_desc(unsigned int index) {
    return index < get_num_mod_attr() ? get_mod_attr_desc(index) : "";
}

QV_EXTERN_C void* qv_get_mod_attribute_value(const char* name) { return get_mod_attr_value(name); }

QV_EXTERN_C unsigned int qv_get_mod_functions() { return get_num_mod_functions(); }

QV_EXTERN_C const char* qv_get_function_name(unsigned int index) { return get_mod_func_name(index); }

QV_EXTERN_C const char* qv_get_function_prototype(unsigned int index) { return get_mod_func_prototype(index); }

QV_EXTERN_C const char* qv_get_function_description(unsigned int index) { return get_mod_func_desc(index); }

// The table is filled during initialization, so a client must initialize the module before it
// looks up names.
QV_EXTERN_C void* qv_get_function(const char* name) { return get_mod_func(name); }

QV_EXTERN_C int qv_set_function() { return 0; }

QV_EXTERN_C int qv_get_function_table(unsigned int count, void** functions) {
    return get_mod_func_list_from_top(count, functions);
}
