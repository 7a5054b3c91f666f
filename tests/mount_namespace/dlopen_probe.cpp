// Says whether the loader opens a library by its bare name and by its full
// name: "bare name: loaded|missing, full name: loaded|missing".
#include <dlfcn.h>

#include <cstdio>

namespace {

const char* opens(const char* name) {
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return "missing";
    }
    dlclose(library);
    return "loaded";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qv_dlopen_probe <bare name> <full name>\n");
        return 2;
    }
    std::printf("bare name: %s, full name: %s\n", opens(argv[1]), opens(argv[2]));
    return 0;
}
