// The event sink that the fake libraries look up in the test program.
#include "m2c_test_support.h"

std::vector<std::string>& m2c_test::events() {
    // Never destroyed: a fake library may report its unload at process exit.
    static auto* list = new std::vector<std::string>;
    return *list;
}

extern "C" __attribute__((visibility("default"))) void m2c_test_event(const char* source, const char* event) {
    m2c_test::events().push_back(std::string(source) + ":" + event);
}
