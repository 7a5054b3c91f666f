/*
 * Connects a module to the kernel library and turns printf-style calls into finished log texts.
 * The constructor opens the kernel through module_obj, binds each service by name, copies the ids
 * and only then asks for a logger. The three log methods differ just in the bound function they
 * hand to log_impl, which formats the text and passes it on with that logger. The destructor gives
 * the logger back while the kernel is still open.
 */
#include "kernel_obj.h"

#include "degenerate_function_generator.h"

#include <cstdio>
#include <stdexcept>

kernel_obj::kernel_obj(const char* module_id_, const char* group_id_)
    : kernel_module("libquorvane_unified_sdk_kernel.so") {
    // Bound whatever the client's failure flag says: a kernel that failed to
    // load leaves get_function at its stub, and so every service at its own.
    bind_or_stub(load_module, kernel_module.get_function("load_module"));
    bind_or_stub(unload_module, kernel_module.get_function("unload_module"));
    bind_or_stub(get_module_function, kernel_module.get_function("get_module_function"));
    bind_or_stub(get_logger, kernel_module.get_function("get_logger"));
    bind_or_stub(free_logger, kernel_module.get_function("free_logger"));
    // With these names absent, mem_alloc and aligned_mem_alloc return null and the two free
    // functions return 0 without freeing.
    bind_or_stub(mem_alloc, kernel_module.get_function("mem_alloc"));
    bind_or_stub(mem_free, kernel_module.get_function("mem_free"));
    bind_or_stub(aligned_mem_alloc, kernel_module.get_function("aligned_mem_alloc"));
    bind_or_stub(aligned_mem_free, kernel_module.get_function("aligned_mem_free"));
    bind_or_stub(get_module_list, kernel_module.get_function("get_module_list"));
    bind_or_stub(get_shared_library_path, kernel_module.get_function("get_shared_library_path"));
    logger = nullptr;
    // A throwing constructor never gets its own destructor run, only those of its finished
    // members, so this test comes before a logger is obtained that would need freeing.
    if (!module_id_ || !group_id_) {
        // kernel_module is destroyed on the way out: the kernel is
        // uninitialized and closed before the exception leaves.
        throw std::invalid_argument("kernel_obj: null module id or group id");
    }
    // Copied before get_logger because the addresses of these buffers are the key. Neither string
    // may be changed later, or the destructor would pass free_logger a different address.
    module_id = module_id_;
    group_id = group_id_;
    bind_or_stub(log_trace_function, kernel_module.get_function("log_trace"));
    bind_or_stub(log_information_function, kernel_module.get_function("log_information"));
    bind_or_stub(log_error_function, kernel_module.get_function("log_error"));
    // Keyed by the addresses of this object's own copies: unique to it.
    logger = get_logger(module_id.c_str(), group_id.c_str());
}

// kernel_module is a member, so it is destroyed after this body and free_logger still points into
// a loaded library.
kernel_obj::~kernel_obj() {
    if (logger) {
        free_logger(module_id.c_str(), group_id.c_str());
        logger = nullptr;
    }
}

void kernel_obj::log_impl(const char* file, int line, const char* function, const char* format, va_list args,
                          log_function_t log_function) {
    // The measuring pass uses up the list it is given, so it works on a copy and leaves args fresh
    // for the second pass.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        return;
    }
    // n leaves out the terminator: "%d items" with 42 gives n = 8, and the second pass is told 9
    // so that its NUL falls on the string's own terminator.
    std::string text(static_cast<size_t>(n), '\0');
    std::vsnprintf(&text[0], text.size() + 1, format, args);
    // The text dies when this method returns, so the pointer holds only during the call. An empty
    // message is passed on too.
    log_function(logger, file, line, function, text.c_str());
}

// After log_impl has read args, the list is only fit for va_end, which must be called here in the
// function that started it.
void kernel_obj::log_trace(const char* file, int line, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_impl(file, line, function, format, args, log_trace_function);
    va_end(args);
}

// The text is formatted in full even when the bound function is a stub, so the arguments must
// always match the format.
void kernel_obj::log_information(const char* file, int line, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_impl(file, line, function, format, args, log_information_function);
    va_end(args);
}

void kernel_obj::log_error(const char* file, int line, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_impl(file, line, function, format, args, log_error_function);
    va_end(args);
}
