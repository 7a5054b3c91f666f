// Client side of the module protocol: opens one module library by file name,
// binds the protocol's entry points by symbol name (default stubs for names
// the library lacks), initializes the module and, when destroyed,
// uninitializes it and closes the library.
//
// Construction and destruction run the module's initialize and uninitialize
// on the calling thread; holders create and destroy clients from one thread
// at a time. The object owns both library handles and can be neither copied
// nor moved (holders construct it in place).
#pragma once

class module_obj {
public:
    // file_name goes to the dynamic loader unchanged (a bare name is found
    // through the loader's search path). Never throws on a missing library:
    // failed is then set and every binding is its stub.
    explicit module_obj(const char* file_name);
    // Uninitializes the module exactly when this object initialized it (a
    // failed first initialization raised the module's count too, so it is
    // balanced here), then closes the thread library and the module library.
    ~module_obj();

    module_obj(const module_obj&) = delete;
    module_obj& operator=(const module_obj&) = delete;
    module_obj(module_obj&&) = delete;
    module_obj& operator=(module_obj&&) = delete;

    // Null when the module library is not open or failed is set; otherwise
    // the loader's address of the symbol name in the module (null if absent).
    void* map_module_function(const char* name) const;

    // Read directly by holders.
    bool failed;             // unusable: a library did not open or initialize returned non-zero
    void* thread_library;    // "libpthread.so.0", or null
    void* module_library;    // the module library, or null
    int (*initialize)();                           // qv_module_initialize (stub: 0)
    int (*uninitialize)();                         // qv_module_uninitialize (stub: 0)
    void* (*get_function)(const char* name);       // qv_get_function (stub: null)
    void* (*get_attribute_value)(const char* name);  // qv_get_mod_attribute_value (stub: null)
    const char* (*get_name)();                     // qv_module_get_name (stub: null)

private:
    // Set when the constructor called initialize: only then is there a
    // count of ours to give back.
    bool initialize_called;
};
