// The library directory and its scan for module files.
#include "kernel_functions.h"
#include "kernel_internal.h"

#include <dirent.h>

#include <cstring>
#include <memory>

int get_shared_library_path(void*, char* shared_library_path, int path_length) {
    return get_shared_library_path_lin(shared_library_path, path_length) ? 1 : 0;
}

bool is_shared_library(const char* file_name) {
    // The text after the first '.'; a name without one is compared whole.
    const char* dot = std::strchr(file_name, '.');
    return is_shared_library_lin(dot ? dot + 1 : file_name);
}

void get_module_list(const char* directory, void* f, void* context) {
    typedef void (*callback_t)(void* context, char* file_name);
    DIR* opened = directory ? opendir(directory) : nullptr;
    if (!opened) {
        KERNEL_ERROR("Failed to open the current directory!");
        return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opened, &closedir);
    const callback_t callback = reinterpret_cast<callback_t>(f);
    while (const dirent* entry = readdir(dir.get())) {
        // Only regular files themselves: links, folders, devices and entries
        // of unreported type are no module files.
        if (entry->d_type != DT_REG) {
            continue;
        }
        KERNEL_TRACE("Found file %s", entry->d_name);
        if (!is_shared_library(entry->d_name)) {
            continue;
        }
        const size_t length = std::strlen(entry->d_name);
        std::unique_ptr<char[]> copy(new char[length + 1]);
        std::memcpy(copy.get(), entry->d_name, length + 1);
        callback(context, copy.get());
    }
}
