// The fixture module as the tests see it: opened by path and kept open for
// the whole test binary, so its counters survive the clients' own closes.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

struct Fixture_module {
    void* library = nullptr;
    void (*set_init_result)(int) = nullptr;
    int (*init_calls)() = nullptr;
    int (*uninit_calls)() = nullptr;
    int (*function_table_calls)() = nullptr;
    int (*attribute_table_calls)() = nullptr;
    int (*has_kernel_client)() = nullptr;

    template <typename F>
    F bind(const char* name) {
        void* address = dlsym(library, name);
        EXPECT_NE(address, nullptr) << name;
        return reinterpret_cast<F>(address);
    }

    void open() {
        library = dlopen(FIXTURE_MODULE, RTLD_NOW);
        ASSERT_NE(library, nullptr) << dlerror();
        set_init_result = bind<void (*)(int)>("fixture_set_init_result");
        init_calls = bind<int (*)()>("fixture_init_calls");
        uninit_calls = bind<int (*)()>("fixture_uninit_calls");
        function_table_calls = bind<int (*)()>("fixture_function_table_calls");
        attribute_table_calls = bind<int (*)()>("fixture_attribute_table_calls");
        has_kernel_client = bind<int (*)()>("fixture_has_kernel_client");
    }

    void close() {
        if (library) {
            dlclose(library);
            library = nullptr;
        }
    }
};
