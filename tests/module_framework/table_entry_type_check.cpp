// Compiled by the tests, not linked: a function table entry builds only when
// the function's definition has exactly the type the entry is published
// with. TABLE_ENTRY_MISMATCH defines it with another parameter type, as a
// definition that drifted from its published type would be.
#include "common_module_functions.h"

typedef int (*get_value_t)(void* handle, const char* name, void* value);

#ifdef TABLE_ENTRY_MISMATCH
int get_value(void*, const char*, int*) { return 0; }
#else
int get_value(void*, const char*, void*) { return 0; }
#endif

void fill_table(dll_containers& table) {
    table.add_function<get_value_t>("get_value", "int get_value (void* handle, const char* name, void* value);",
                                    "Reads a value.", &get_value);
}
