// The tables of one module library and the accessors behind the protocol's
// exports. Compiled into every module library; the kernel supplies its own
// accessors with the same names and contracts.
#pragma once

#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

// One entry of a module's function table. All texts are static texts of the
// module: they stay valid while the library is loaded and belong to it.
struct DLL_FUNCTIONS {
    const char* name;         // compared byte for byte, case-sensitive
    const char* prototype;    // the declaration as text, descriptive only
    const char* description;  // one sentence
    void* function;           // the function's address
};

// One entry of a module's attribute table (no module fills its table).
struct DLL_ATTRIBUTES {
    const char* name;
    const char* type;
    const char* description;
    void* value;
};

// The two tables of one module. Entries keep the order of appending; that
// order is the table order of the index queries and of the table copy.
struct dll_containers {
    std::vector<DLL_FUNCTIONS> functions;
    std::vector<DLL_ATTRIBUTES> attributes;

    // Published is the pointer type clients bind the name through; it must
    // be named, and the function's own type must be exactly that: a caller
    // through the table then calls the function through its own type.
    template <typename Published, typename F>
    void add_function(const char* name, const char* prototype, const char* description, F function) {
        static_assert(std::is_pointer_v<Published> && std::is_function_v<std::remove_pointer_t<Published>>,
                      "a table entry is published as a pointer to function");
        static_assert(std::is_same_v<F, Published>,
                      "table entry: the function is not defined with the type it is published with");
        functions.push_back({name, prototype, description, reinterpret_cast<void*>(function)});
    }

    // Entry index, or null when index is not below the entry count.
    const DLL_FUNCTIONS* function_at(unsigned int index) const {
        return index < functions.size() ? &functions[index] : nullptr;
    }
    const DLL_ATTRIBUTES* attribute_at(unsigned int index) const {
        return index < attributes.size() ? &attributes[index] : nullptr;
    }

    // First entry whose name equals name exactly, or null.
    void* find_function(const char* name) const {
        if (!name) {
            return nullptr;
        }
        for (const DLL_FUNCTIONS& entry : functions) {
            if (std::strcmp(entry.name, name) == 0) {
                return entry.function;
            }
        }
        return nullptr;
    }

    void* find_attribute(const char* name) const {
        if (!name) {
            return nullptr;
        }
        for (const DLL_ATTRIBUTES& entry : attributes) {
            if (std::strcmp(entry.name, name) == 0) {
                return entry.value;
            }
        }
        return nullptr;
    }

    // Writes the first min(count, entries) function pointers in table order
    // into out; 2 when count exceeds the number of entries, else 0.
    int copy_from_top(unsigned int count, void** out) const {
        if (count == 0) {
            return 0;
        }
        const size_t n = count < functions.size() ? count : functions.size();
        for (size_t i = 0; i < n; ++i) {
            out[i] = functions[i].function;
        }
        return count > functions.size() ? 2 : 0;
    }
};

// The module's tables: created by the first initialization (the module's
// module_specific_init), destroyed by the last uninitialization, and by the
// library's static clean-up if still present at unload. Defined by the
// protocol unit `dll`.
extern std::unique_ptr<dll_containers> containers;

// Accessors behind the exports (see dll.h for the contracts). Every query
// answers safely while no table set exists: counts 0, empty texts, null.
unsigned int get_num_mod_attr();
const char* get_mod_attr_type(unsigned int index);
const char* get_mod_attr_name(unsigned int index);
const char* get_mod_attr_desc(unsigned int index);
void* get_mod_attr_value(const char* name);
unsigned int get_num_mod_functions();
const char* get_mod_func_name(unsigned int index);
const char* get_mod_func_prototype(unsigned int index);
const char* get_mod_func_desc(unsigned int index);
void* get_mod_func(const char* name);
int get_mod_func_list_from_top(unsigned int count, void** functions);
