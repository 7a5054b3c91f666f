// Runs a program against one emulated kd camera: a color sensor of 1920 x
// 1080 Bayer pixels, 12-bit packed on the wire, showing color bars at 5
// frames per second, on a umockdev test bed that only this process and its
// children see. The program itself is started unchanged and finds the
// camera through the SDK and the real libusb as it would find a real one.
//
//   qv_run_with_emulated_camera <program> [arguments...]
//
// The exit status is the program's. Nothing is installed or left behind:
// the test bed is a temporary folder that goes with this process.
#include "emulated_camera.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

using namespace qv_emulated;

const char* const kPreload = "libumockdev-preload.so.0";

// umockdev's preload library works only when the loader maps it at start.
[[noreturn]] void restart_with_preload(char** argv) {
    std::string preload = kPreload;
    if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0') {
        preload += std::string(":") + old;
    }
    setenv("LD_PRELOAD", preload.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "qv_run_with_emulated_camera: cannot restart itself: %s\n", std::strerror(errno));
    std::exit(2);
}

int run(char** program) {
    pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "qv_run_with_emulated_camera: fork failed: %s\n", std::strerror(errno));
        return 2;
    }
    if (child == 0) {
        execvp(program[0], program);
        std::fprintf(stderr, "qv_run_with_emulated_camera: cannot run %s: %s\n", program[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return 2;
        }
    }
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "qv_run_with_emulated_camera: %s ended by signal %d\n", program[0], WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qv_run_with_emulated_camera <program> [arguments...]\n");
        return 2;
    }
    if (!Emulated_usb_bus::preload_active()) {
        restart_with_preload(argv);
    }
    try {
        // The bus before the program starts: libusb reads the test bed when it starts.
        Emulated_usb_bus bus;
        Camera_options options;
        options.id = "KD-EMULATED";
        options.width = 1920;
        options.height = 1080;
        options.pixel_size = 2;
        options.packed = true;
        options.pattern = Image_pattern::bayer_color_bars;
        Emulated_camera& camera = bus.plug(options);
        // 3.1 MB per frame on the wire, every chunk through umockdev's socket:
        // about twice this rate is what the emulation reaches on a busy machine.
        const auto interval = std::chrono::milliseconds(200);
        camera.set_free_running(true, interval);
        std::printf("emulated camera %s: %dx%d Bayer color sensor (red first), 12-bit packed, color bars, "
                    "%lld frames/s, on a umockdev test bed (no hardware)\n",
                    options.id.c_str(), options.width, options.height, 1000LL / interval.count());
        std::fflush(stdout);
        // The program, and with it its libusb, has ended before the bus goes.
        int result = run(argv + 1);
        camera.set_free_running(false);
        std::printf("emulated camera %s: %u frames sent\n", options.id.c_str(), camera.frames_emitted());
        return result;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv_run_with_emulated_camera: %s\n", e.what());
        return 2;
    }
}
