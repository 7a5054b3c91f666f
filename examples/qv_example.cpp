// The SDK's example program: opens the SDK, lists the device modules and the
// devices they find, and takes a few frames from the first camera: one line
// of statistics per frame, the rate they came at, and the first frame
// converted to 24-bit color by the mono-to-color library (loaded by file
// name, as applications do) and written as a PPM image file.
#include <quorvane_unified_sdk_main.h>
#include <qv_mono_to_color_processing.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Sends a command text and gives the reply text ("" when the request failed).
std::string ask(void* camera, const char* command) {
    char reply[256] = "";
    if (qv_get_data(camera, command, std::strlen(command) + 1, nullptr, 0, reply, sizeof reply, 0) != 0) {
        return "";
    }
    return reply;
}

int set_text(void* camera, const char* command, std::string value, char* reply, size_t reply_size) {
    return qv_set_data(camera, command, std::strlen(command) + 1, value.data(), value.size() + 1, reply, reply_size);
}

// The first "<module>:<id>,..." entry with a device in the device list.
bool first_camera(const std::string& list, std::string& module, std::string& id) {
    for (size_t start = 0; start < list.size();) {
        size_t colon = list.find(':', start);
        size_t end = list.find('.', colon);
        if (colon == std::string::npos || end == std::string::npos) {
            return false;
        }
        size_t comma = list.find(',', colon);
        if (comma < end && comma > colon + 1) {
            module = list.substr(start, colon - start);
            id = list.substr(colon + 1, comma - colon - 1);
            return true;
        }
        start = end + 1;
    }
    return false;
}

void print_statistics(int n, const unsigned char* frame, int width, int height, int pixel_size) {
    unsigned low = 0xFFFF, high = 0;
    double sum = 0;
    const size_t pixels = size_t(width) * size_t(height);
    for (size_t i = 0; i < pixels; ++i) {
        unsigned value = frame[i * pixel_size];
        if (pixel_size == 2) {
            uint16_t v;
            std::memcpy(&v, frame + 2 * i, 2);
            value = v;
        }
        low = std::min(low, value);
        high = std::max(high, value);
        sum += value;
    }
    std::printf("frame %d: %dx%d, min %u, max %u, mean %.1f\n", n, width, height, low, high, sum / pixels);
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The file's full name, for the line that tells where it went.
std::string full_name(const char* name) {
    char directory[PATH_MAX];
    if (name[0] == '/' || getcwd(directory, sizeof directory) == nullptr) {
        return name;
    }
    return std::string(directory) + "/" + name;
}

// Binary PPM (P6): a text header, then red, green, blue bytes row by row.
bool write_ppm(const char* name, const std::vector<uint8_t>& rgb, int width, int height) {
    FILE* file = std::fopen(name, "wb");
    if (file == nullptr) {
        return false;
    }
    bool written = std::fprintf(file, "P6\n%d %d\n255\n", width, height) > 0 &&
                   std::fwrite(rgb.data(), 1, rgb.size(), file) == rgb.size();
    return std::fclose(file) == 0 && written;
}

// Converts one 16-bit raw frame (Bayer, red first, `bit_depth` significant
// bits) to 24-bit RGB, says how long that took and writes the result as a
// PPM file in the current folder.
void convert_to_color(std::vector<uint16_t> raw, int width, int height, int bit_depth) {
    void* library = dlopen("libquorvane_jvk_mono_to_color_processing.so", RTLD_NOW);
    if (library == nullptr) {
        std::printf("no color conversion: %s\n", dlerror());
        return;
    }
#define BIND(name) auto name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name))
    BIND(qv_mono_to_color_processing_module_initialize);
    BIND(qv_mono_to_color_processing_module_terminate);
    BIND(qv_mono_to_color_create_mono_to_color_processor);
    BIND(qv_mono_to_color_transform_to_24);
    BIND(qv_mono_to_color_destroy_mono_to_color_processor);
    BIND(qv_mono_to_color_get_last_error);
#undef BIND
    if (qv_mono_to_color_processing_module_initialize() == 0) {
        const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        void* processor = nullptr;
        std::vector<uint8_t> rgb(3 * raw.size());  // red, green, blue per pixel
        int created = qv_mono_to_color_create_mono_to_color_processor(
            QV_CAMERA_SENSOR_TYPE_BAYER, QV_COLOR_FILTER_ARRAY_PHASE_RED, identity, identity, bit_depth, &processor);
        const Clock::time_point start = Clock::now();
        if (created == 0 && qv_mono_to_color_transform_to_24(processor, raw.data(), width, height, rgb.data()) == 0) {
            const Clock::time_point end = Clock::now();
            double mean[3] = {0, 0, 0};
            for (size_t i = 0; i < rgb.size(); ++i) {
                mean[i % 3] += rgb[i];
            }
            std::printf("frame 0 in 24-bit color: mean red %.1f, green %.1f, blue %.1f\n", mean[0] / raw.size(),
                        mean[1] / raw.size(), mean[2] / raw.size());
            std::printf("conversion of %dx%d %d-bit Bayer pixels to 24-bit RGB: %.1f ms\n", width, height,
                        bit_depth, 1000 * seconds(end - start));
            const char* name = "qv_example_frame0.ppm";
            if (write_ppm(name, rgb, width, height)) {
                std::printf("frame 0 as PPM image: %s\n", full_name(name).c_str());
            } else {
                std::printf("could not write %s\n", full_name(name).c_str());
            }
        } else {
            std::printf("color conversion failed: %s\n", qv_mono_to_color_get_last_error());
        }
        if (processor != nullptr) {
            qv_mono_to_color_destroy_mono_to_color_processor(processor);
        }
    } else {
        std::printf("color library not ready: %s\n", qv_mono_to_color_get_last_error());
    }
    qv_mono_to_color_processing_module_terminate();
    dlclose(library);
}

// Arms the camera, takes a few frames with "image_poll", stops it, and
// converts the first one to color.
void take_frames(void* camera) {
    const int width = std::atoi(ask(camera, "image_width").c_str());
    const int height = std::atoi(ask(camera, "image_height").c_str());
    const int pixel_size = std::atoi(ask(camera, "pixel_size").c_str());
    if (width < 2 || height < 2 || pixel_size < 1 || pixel_size > 2) {
        std::printf("unexpected image size %dx%d with %d bytes per pixel\n", width, height, pixel_size);
        return;
    }
    // Significant bits per pixel when the camera tells, else all 16.
    int bit_depth = std::atoi(ask(camera, "bit_depth").c_str());
    if (bit_depth < 1 || bit_depth > 16) {
        bit_depth = 16;
    }
    const size_t frame_bytes = size_t(width) * size_t(height) * size_t(pixel_size);
    std::vector<unsigned char> slots(4 * frame_bytes);  // the camera writes frames into these in turn

    char reply[256] = "";
    set_text(camera, "image_poll_timeout_ms", "1000", nullptr, 0);
    int result = qv_set_data(camera, "arm", 4, slots.data(), slots.size(), reply, sizeof reply);
    if (result != 0) {
        std::printf("arm failed with %d (%s)\n", result, reply);
        return;
    }
    const Clock::time_point armed = Clock::now();
    Clock::time_point last = armed;
    int received = 0;
    std::vector<uint16_t> first;  // a copy: its slot is filled again after the next poll
    for (int n = 0; n < 5; ++n) {
        unsigned char* frame = nullptr;
        result = qv_get_data(camera, "image_poll", 11, &frame, sizeof frame, nullptr, 0, 0);
        if (result != 0) {
            std::printf("image_poll failed with %d\n", result);
            break;
        }
        if (frame == nullptr) {
            std::printf("no frame within 1000 ms\n");
            continue;
        }
        last = Clock::now();
        ++received;
        print_statistics(n, frame, width, height, pixel_size);
        if (first.empty() && pixel_size == 2) {
            first.resize(size_t(width) * size_t(height));
            std::memcpy(first.data(), frame, frame_bytes);
        }
    }
    qv_set_data(camera, "stop", 5, nullptr, 0, reply, sizeof reply);
    std::printf("stop: %s\n", reply);
    const double elapsed = seconds(last - armed);
    std::printf("%d frames received in %.3f s after arm: %.1f frames/s, %.1f MB/s\n", received, elapsed,
                elapsed > 0 ? received / elapsed : 0.0, elapsed > 0 ? received * (frame_bytes / 1e6) / elapsed : 0.0);
    if (!first.empty()) {
        convert_to_color(std::move(first), width, height, bit_depth);
    }
}

}  // namespace

int main() {
    // Line by line also into a pipe, so that the lines keep their order with
    // the log lines on stderr.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("quorvane SDK example, SDK main library %s\n", qv_module_get_version());
    int result = qv_open_sdk();
    if (result != 0) {
        std::fprintf(stderr, "qv_example: qv_open_sdk failed with %d (is libquorvane_unified_sdk_kernel.so installed?)\n",
                     result);
        return 1;
    }

    char modules[1024];
    result = qv_get_device_module_ids(modules, sizeof modules);
    std::printf("device modules: %s%s\n", result == 0 ? modules : "", result == 0 ? "" : "(list too long)");

    // Per module "<name>:<id>,<id>,." one after another.
    std::vector<char> devices(1 << 16);
    result = qv_get_device_ids(devices.data(), static_cast<int>(devices.size()));
    std::printf("devices: %s%s\n", result == 0 ? devices.data() : "", result == 0 ? "" : "(list too long)");

    std::string module, id;
    if (result != 0 || !first_camera(devices.data(), module, id)) {
        std::printf("no camera found\n");
    } else {
        std::printf("opening %s of %s\n", id.c_str(), module.c_str());
        void* camera = nullptr;
        result = qv_open_device(module.data(), id.data(), &camera);
        if (result != 0) {
            std::printf("qv_open_device failed with %d\n", result);
        } else {
            take_frames(camera);
            qv_close_device(camera);
        }
    }
    qv_close_sdk();
    return 0;
}
