// Initializes one processing library and ends, with or without its
// terminate. Built twice: linked against every processing library, and
// linked against none (the library is opened with dlopen).
//
//   exit_helper <library file> <initialize name> <terminate name> exit|terminate
//
// "exit" returns from main with the module still initialized; "terminate"
// calls the terminate first (and, when the library was opened here, closes
// it). The exit status is 0 unless a step fails (2 to 4).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s library initialize terminate exit|terminate\n", argv[0]);
        return 2;
    }
    const bool terminate_first = std::strcmp(argv[4], "terminate") == 0;
#ifdef EXIT_HELPER_LINKED
    void* library = RTLD_DEFAULT;
#else
    void* library = dlopen(argv[1], RTLD_NOW);
    if (!library) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], dlerror());
        return 3;
    }
#endif
    auto initialize = reinterpret_cast<int (*)()>(dlsym(library, argv[2]));
    auto terminate = reinterpret_cast<int (*)()>(dlsym(library, argv[3]));
    if (!initialize || !terminate) {
        std::fprintf(stderr, "%s lacks %s or %s\n", argv[1], argv[2], argv[3]);
        return 4;
    }
    std::fprintf(stderr, "%s returned %d\n", argv[2], initialize());
    if (terminate_first) {
        std::fprintf(stderr, "%s returned %d\n", argv[3], terminate());
#ifndef EXIT_HELPER_LINKED
        dlclose(library);
#endif
    }
    std::fprintf(stderr, "leaving main\n");
    return 0;
}
