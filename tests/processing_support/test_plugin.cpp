// Fixture plug-in for the library-loading tests. Variants (compile-time):
//   TEST_PLUGIN_MISSING_B     no entry_b (and so no usable binding)
//   TEST_PLUGIN_INIT_FAILS    initialize returns 1
//   TEST_PLUGIN_INIT_THROWS   initialize throws
#include <qv_export.h>

#include <stdexcept>

namespace {
int initialize_calls = 0;
int terminate_calls = 0;
}  // namespace

extern "C" {
QV_EXPORT int test_plugin_initialize() {
    ++initialize_calls;
#if defined(TEST_PLUGIN_INIT_FAILS)
    return 1;
#elif defined(TEST_PLUGIN_INIT_THROWS)
    throw std::runtime_error("the plug-in cannot start");
#else
    return 0;
#endif
}
QV_EXPORT int test_plugin_terminate() {
    ++terminate_calls;
    return 0;
}
QV_EXPORT int entry_a(int x) { return x + 1; }
#ifndef TEST_PLUGIN_MISSING_B
QV_EXPORT int entry_b(int x) { return x * 2; }
#endif
QV_EXPORT void test_plugin_counts(int* initialize, int* terminate) {
    *initialize = initialize_calls;
    *terminate = terminate_calls;
}
}
