// The kernel's hooks, its accessors (four of which differ from the
// framework's) and its own logger.
#include "kernel_functions.h"
#include "kernel_internal.h"

#include <kernel_services.h>
#include <module_hooks.h>

namespace {

// The addresses of these two arrays, not their texts, form the kernel's key in the logger
// registry. Logger() and release_kernel_logger() must both pass these same arrays; an equal text
// stored elsewhere would be a different key, and the erase would miss the entry.
const char kernel_module_name[] = "QUORVANE_UNIFIED_SDK_KERNEL";
const char empty_group_id[] = "";

// Points into the registry, which owns the object. Null before the first message and again after
// release_kernel_logger().
Jvk_log_object* logger = nullptr;

}  // namespace

// Looks the entry up once and then answers from the cached pointer. get_logger() writes no kernel
// message itself, so calling it from inside KERNEL_TRACE does not recurse.
Jvk_log_object* Logger() {
    if (!logger) {
        logger = static_cast<Jvk_log_object*>(get_logger(kernel_module_name, empty_group_id));
    }
    return logger;
}

// Erasing the entry destroys the object the cached pointer refers to, so the pointer is cleared as
// well. A later kernel message would then create a new entry instead of writing through a dangling
// pointer.
void release_kernel_logger() {
    free_logger(kernel_module_name, empty_group_id);
    logger = nullptr;
}

// The device manager keeps only libraries whose type text is "DEVICE", so this text keeps the
// kernel out of its device list.
const char* get_module_type() { return "CORE"; }
const char* get_module_name() { return kernel_module_name; }
const char* get_module_version() { return "BUILD_VERSION"; }

// The containers must exist before the two table functions run, because the function table is
// filled through an unchecked dereference. Always reports success.
int module_specific_init() {
    replace_containers();
    initialize_module_function_table();
    initialize_module_attribute_table();
    KERNEL_TRACE("Successfully initialized the kernel module!");
    return 0;
}

// The logger goes last: any KERNEL_TRACE after its release would put a fresh entry into the
// registry, which is deleted at unload only when it is empty.
int module_specific_uninit() {
    KERNEL_TRACE("Uninitializing the kernel module!");
    containers.reset();
    release_kernel_logger();
    return 0;
}

// Publishes each function under the name clients look up. The template argument ties the pointer
// to its exact type at compile time, while the prototype and description are plain text that must
// be kept in step by hand.
void initialize_module_function_table() {
    dll_containers& c = *containers;
    c.add_function<load_module_t>("load_module", "void* load_module (const char* name);",
                                  "This function will load the specified module.", &load_module);
    c.add_function<unload_module_t>("unload_module", "int unload_module (void* module);",
                                    "This function will unload the specified module.", &unload_module);
    c.add_function<get_module_function_t>(
        "get_module_function", "void* get_module_function (void* handle, const char* name);",
        "This function will get a pointer to the specified internal module function.", &get_module_function);
    c.add_function<get_logger_t>("get_logger", "void* get_logger (const char* module_id, const char* group_id);",
                                 "This function will return a logger handle identified using the supplied arguments.",
                                 &get_logger);
    c.add_function<free_logger_t>(
        "free_logger", "void* free_logger (const char* module_id, const char* group_id);",
        "This function will release the logger resources for the logger identified by the supplied "
        "arguments.",
        &free_logger);
    c.add_function<log_trace_t>(
        "log_trace",
        "void log_trace (void* logger, const char* file_name, int line, const char* function_name, "
        "const char* msg);",
        "This function will log the supplied string to the logger at the TRACE logging level.", &log_trace);
    c.add_function<log_information_t>(
        "log_information",
        "void log_information (void* logger, const char* file_name, int line, const char* "
        "function_name, const char* msg);",
        "This function will log the supplied string to the logger at the INFORMATION logging level.", &log_information);
    c.add_function<log_error_t>(
        "log_error",
        "void log_error (void* logger, const char* file_name, int line, const char* function_name, "
        "const char* msg);",
        "This function will log the supplied string to the logger at the ERROR logging level.", &log_error);
    // The prototype shows f only as void*; get_module_list casts it to void (*)(void* context,
    // char* file_name), so a callback needs exactly that signature.
    c.add_function<get_module_list_t>(
        "get_module_list", "void get_module_list (const char* directory, void* f, void* context);",
        "This function will execute the supplied function for every module that is found.", &get_module_list);
    c.add_function<get_shared_library_path_t>(
        "get_shared_library_path",
        "bool get_shared_library_path (void* library_handle, char* shared_library_path, int "
        "path_length);",
        "This function will return the full path to where the specified shared library resides on the "
        "file system.",
        &get_shared_library_path);
}

// The kernel publishes no attributes of its own, but module_specific_init() still calls this hook.
void initialize_module_attribute_table() {}

// Accessors. The index queries answer "" and the counts 0 while no table set
// exists.

unsigned int get_num_mod_attr() {
    return containers ? static_cast<unsigned int>(containers->attributes.size()) : 0;
}

const char* get_mod_attr_type(unsigned int index) {
    const DLL_ATTRIBUTES* entry = containers ? containers->attribute_at(index) : nullptr;
    return entry ? entry->type : "";
}

const char* get_mod_attr_name(unsigned int index) {
    const DLL_ATTRIBUTES* entry = containers ? containers->attribute_at(index) : nullptr;
    return entry ? entry->name : "";
}

const char* get_mod_attr_desc(unsigned int index) {
    const DLL_ATTRIBUTES* entry = containers ? containers->attribute_at(index) : nullptr;
    return entry ? entry->description : "";
}

// The name is formatted into the trace before the lookup, so it must be a valid text even when no
// table set exists.
void* get_mod_attr_value(const char* name) {
    KERNEL_TRACE("Getting attribute value for %s", name);
    return containers ? containers->find_attribute(name) : nullptr;
}

unsigned int get_num_mod_functions() {
    return containers ? static_cast<unsigned int>(containers->functions.size()) : 0;
}

// The kernel hands out no function names.
const char* get_mod_func_name(unsigned int) { return ""; }

const char* get_mod_func_prototype(unsigned int index) {
    const DLL_FUNCTIONS* entry = containers ? containers->function_at(index) : nullptr;
    return entry ? entry->prototype : "";
}

const char* get_mod_func_desc(unsigned int index) {
    const DLL_FUNCTIONS* entry = containers ? containers->function_at(index) : nullptr;
    return entry ? entry->description : "";
}

// The pointer comes back untyped: the caller must cast it to the type the function was added with.
void* get_mod_func(const char* name) {
    KERNEL_TRACE("Getting module function: %s", name);
    return containers ? containers->find_function(name) : nullptr;
}

int get_mod_func_list_from_top(unsigned int count, void** functions) {
    // Without a table set, a request for nothing still succeeds, while any other count fails:
    // count 0 gives 0, count 3 gives 2 and leaves the functions array untouched.
    const int result = containers ? containers->copy_from_top(count, functions) : (count > 0 ? 2 : 0);
    if (result == 0) {
        KERNEL_TRACE("Successively returned the function table!");
    }
    return result;
}
