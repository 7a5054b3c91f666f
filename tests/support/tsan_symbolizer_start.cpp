// Linked into every test program of a ThreadSanitizer build.
//
// GCC's ThreadSanitizer symbolizes with libbacktrace, which reads the list of
// loaded files on its first use only: from inside dl_iterate_phdr, which holds
// one of the loader's locks, it opens, lstats and reads the links of the
// files. Under umockdev those calls reach the preload library's wrappers,
// which look up libc's functions with dlopen and dlsym on their first call,
// and those take the loader's other lock. When that first use is a report
// (suppressed ones too) on a thread of the emulated bus or of libusb while
// another thread is inside dlopen, as qv_open_sdk often is, each thread holds
// the lock the other waits for, for ever. (And a dlsym inside the symbolizer
// frees the loader's last error text with the sanitizer's own allocator,
// which stops the program with a failed check.)
//
// So the wrappers find libc's functions first, outside the sanitizer, and
// the symbolizer starts here, before main, when no other thread exists. The
// price: frames in libraries loaded later (the kernel and the modules) are
// reported as library+offset, which
//   addr2line -f -C -i -e <build>/lib/<library> <offset>
// turns into functions and lines.
#include <sanitizer/common_interface_defs.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

__attribute__((constructor(101))) void start_symbolizer() {
    const char* const file = "/proc/self/exe";
    // Through pointers, so that no fortified variant stands in for the call.
    int (*open_file)(const char*, int, ...) = &open;
    int (*lstat_file)(const char*, struct stat*) = &lstat;
    ssize_t (*read_link)(const char*, char*, size_t) = &readlink;
    const int fd = open_file(file, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    }
    struct stat status;
    (void)lstat_file(file, &status);
    char target[64];
    (void)read_link(file, target, sizeof target);

    char text[256];
    __sanitizer_symbolize_pc(reinterpret_cast<void*>(&start_symbolizer), "%F %L", text, sizeof text);
}

}  // namespace
