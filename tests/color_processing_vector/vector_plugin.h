// A color plug-in as the tests reach it: opened by its file name (the
// dynamic loader's search decides which file), its four entry points and its
// `logger` bound by name, the way the color processing core binds them.
#pragma once

#include "vector_color_model.h"

#include <color_processing_plugin.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <string>

struct Vector_plugin {
    Vector_rules rules;
    Color_plugin_names names;
    void* library = nullptr;
    color_plugin_initialize_fn initialize = nullptr;
    color_plugin_terminate_fn terminate = nullptr;
    color_plugin_transform_8_bit_fn transform_8_bit = nullptr;
    color_plugin_transform_16_bit_fn transform_16_bit = nullptr;

    int transform(const Transform_arguments<uint8_t>& a) const { return transform_8_bit(&a); }
    int transform(const Transform_arguments<uint16_t>& a) const { return transform_16_bit(&a); }
};

// Whether this processor runs the plug-in's kernels (the core's choice).
inline bool processor_runs(Vector_rules rules) {
    __builtin_cpu_init();
    if (rules == Vector_rules::SSE) {
        return __builtin_cpu_supports("sse") && __builtin_cpu_supports("sse2") && __builtin_cpu_supports("sse4.1");
    }
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Opens the plug-in (kept open for the whole test program). `file` overrides
// the bare file name (a path opens exactly that file).
inline Vector_plugin open_vector_plugin(Vector_rules rules, const char* file = nullptr) {
    Vector_plugin p;
    p.rules = rules;
    p.names = rules == Vector_rules::SSE ? COLOR_PLUGIN_SSE : COLOR_PLUGIN_AVX2;
    const std::string name = file ? std::string(file) : "lib" + std::string(p.names.base_name) + ".so";
    p.library = dlopen(name.c_str(), RTLD_NOW);
    if (!p.library) {
        ADD_FAILURE() << "cannot open " << name << ": " << dlerror();
        return p;
    }
    p.initialize = reinterpret_cast<color_plugin_initialize_fn>(dlsym(p.library, p.names.initialize));
    p.terminate = reinterpret_cast<color_plugin_terminate_fn>(dlsym(p.library, p.names.terminate));
    p.transform_8_bit = reinterpret_cast<color_plugin_transform_8_bit_fn>(dlsym(p.library, p.names.transform_8_bit));
    p.transform_16_bit =
        reinterpret_cast<color_plugin_transform_16_bit_fn>(dlsym(p.library, p.names.transform_16_bit));
    EXPECT_TRUE(p.initialize && p.terminate && p.transform_8_bit && p.transform_16_bit);
    return p;
}

// Skips the calling test when the processor lacks the plug-in's instructions,
// and says which path the test runs.
#define QV_REQUIRE_PATH(rules)                                                                            \
    do {                                                                                                  \
        if (!processor_runs(rules)) {                                                                     \
            GTEST_SKIP() << "this processor lacks the instructions of the " << rules_name(rules)       \
                         << " plug-in";                                                                   \
        }                                                                                                 \
        std::printf("[ path     ] %s plug-in kernels\n", rules_name(rules));                            \
    } while (0)
