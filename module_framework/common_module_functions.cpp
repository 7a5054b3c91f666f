// The framework's accessors over `containers`, and the module-wide kernel
// client of every module but the kernel.
#include "common_module_functions.h"

#include "kernel_obj.h"
#include "module_hooks.h"

// Null until replace_kernel_client first runs, so nothing may log through it before then.
std::unique_ptr<kernel_obj> kernel;

// If the constructor throws, reset is never reached and the previous client stays in place.
// get_module_name() must therefore return non-null text, since a null id makes kernel_obj throw.
void replace_kernel_client() {
    // The new client exists before the old one goes, so the kernel library
    // and its registry stay loaded across the replacement.
    kernel.reset(new kernel_obj(get_module_name(), ""));
}

namespace {

// Folds two cases into one null, no table set and an index past the end, so the callers below need
// a single test. The pointer leads into the vector: an append or a containers.reset() can leave it
// dangling.
const DLL_ATTRIBUTES* attribute_at(unsigned int index) {
    return containers ? containers->attribute_at(index) : nullptr;
}

const DLL_FUNCTIONS* function_at(unsigned int index) {
    return containers ? containers->function_at(index) : nullptr;
}

}  // namespace

unsigned int get_num_mod_attr() {
    return containers ? static_cast<unsigned int>(containers->attributes.size()) : 0;
}

const char* get_mod_attr_type(unsigned int index) {
    const DLL_ATTRIBUTES* entry = attribute_at(index);
    return entry ? entry->type : "";
}

const char* get_mod_attr_name(unsigned int index) {
    const DLL_ATTRIBUTES* entry = attribute_at(index);
    return entry ? entry->name : "";
}

const char* get_mod_attr_desc(unsigned int index) {
    const DLL_ATTRIBUTES* entry = attribute_at(index);
    return entry ? entry->description : "";
}

// Null can mean no table set, a null or unknown name, or an entry whose stored value is itself
// null.
void* get_mod_attr_value(const char* name) { return containers ? containers->find_attribute(name) : nullptr; }

unsigned int get_num_mod_functions() {
    return containers ? static_cast<unsigned int>(containers->functions.size()) : 0;
}

const char* get_mod_func_name(unsigned int index) {
    const DLL_FUNCTIONS* entry = function_at(index);
    return entry ? entry->name : "";
}

const char* get_mod_func_prototype(unsigned int index) {
    const DLL_FUNCTIONS* entry = function_at(index);
    return entry ? entry->prototype : "";
}

const char* get_mod_func_desc(unsigned int index) {
    const DLL_FUNCTIONS* entry = function_at(index);
    return entry ? entry->description : "";
}

void* get_mod_func(const char* name) { return containers ? containers->find_function(name) : nullptr; }

int get_mod_func_list_from_top(unsigned int count, void** functions) {
    if (!containers) {
        // Answers as an empty table would: count 3 gives 2, count 0 gives 0, and functions is left
        // untouched.
        return count > 0 ? 2 : 0;
    }
    // With 5 entries and count 8, slots 0 to 4 are written, slots 5 to 7 keep their old contents,
    // and the result is 2.
    return containers->copy_from_top(count, functions);
}
