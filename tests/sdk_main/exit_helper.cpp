// Opens the SDK over the mounted fixture folder, opens a device, and ends the
// process without qv_close_sdk. Modes:
//   linked   the SDK main library is linked in (SDK_MAIN_LINKED build)
//   loaded   the library is loaded with dlopen and never closed
//   unloaded the library is loaded with dlopen and closed before exit
// Exit code 0 when every step before the exit went as expected; what the
// process does at exit is the caller's to judge.
#include "fixture_device.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#ifdef SDK_MAIN_LINKED
#include <quorvane_unified_sdk_main.h>
#endif

namespace {

// Where the handle of the device left open is kept, reachable to the end.
void* left_open = nullptr;

int fail(const char* what) {
    std::fprintf(stderr, "exit_helper: %s\n", what);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return fail("usage: exit_helper linked|loaded|unloaded");
    }
    const char* mode = argv[1];
    int (*open_sdk)() = nullptr;
    int (*open_device)(char*, char*, void**) = nullptr;
#ifdef SDK_MAIN_LINKED
    if (std::strcmp(mode, "linked") != 0) {
        return fail("this build only runs linked");
    }
    open_sdk = qv_open_sdk;
    open_device = qv_open_device;
#else
    void* library = dlopen("libquorvane_unified_sdk_main.so", RTLD_LAZY);
    if (library == nullptr) {
        return fail(dlerror());
    }
    open_sdk = reinterpret_cast<int (*)()>(dlsym(library, "qv_open_sdk"));
    open_device = reinterpret_cast<int (*)(char*, char*, void**)>(dlsym(library, "qv_open_device"));
    if (open_sdk == nullptr || open_device == nullptr) {
        return fail("exports missing");
    }
#endif
    if (open_sdk() != 0) {
        return fail("qv_open_sdk failed");
    }
    void* fixture = dlopen("libqv_test_device_a.so", RTLD_LAZY | RTLD_NOLOAD);
    if (fixture == nullptr) {
        return fail("fixture device A was not loaded by the SDK");
    }
    auto state = reinterpret_cast<fixture_state_fn>(dlsym(fixture, "qv_test_fixture_state"));
    if (state == nullptr) {
        return fail("fixture state missing");
    }
    state()->announce_uninit = true;
    dlclose(fixture);  // the SDK keeps its own references

    char module[] = "TEST_DEVICE_A";
    char id[] = "id1";
    if (open_device(module, id, &left_open) != 0) {
        return fail("qv_open_device failed");
    }
    // Left open, like the SDK itself.
#ifndef SDK_MAIN_LINKED
    if (std::strcmp(mode, "unloaded") == 0) {
        dlclose(library);
        std::fputs("unloaded the SDK main library\n", stderr);
    } else if (std::strcmp(mode, "loaded") != 0) {
        return fail("unknown mode");
    }
#endif
    std::fputs("exiting without qv_close_sdk\n", stderr);
    return 0;
}
