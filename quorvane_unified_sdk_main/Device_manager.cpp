#include "Device_manager.h"

#include "degenerate_function_generator.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <utility>
#include <vector>

namespace {

// Module library handles and records appear in traces as in every other
// module of the device half: their low 32 bits, in hex.
unsigned hex(const void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }

// Each device function starts as its default stub and is replaced only by
// what the module's qv_get_function finds.
template <typename F>
void bind(const module_obj& module, F& field, const char* name) {
    bind_or_stub(field, module.get_function(name));
}

// A module writes its device list into the buffer it is given and cuts it
// when it does not fit, without saying so. A list that fills the buffer up to
// its last byte may have been cut, so it is asked for again with a larger one.
constexpr int kFirstDeviceIdsSize = 256;
constexpr int kMaxDeviceIdsSize = 1 << 20;

enum class Ids_result { ok, failed, too_long };

Ids_result gather_device_ids(Device_module& record, std::string& out) {
    std::vector<char> ids;
    for (int size = kFirstDeviceIdsSize;; size *= 2) {
        // Cleared first: a module lacking the function answers 0 and writes nothing.
        ids.assign(static_cast<size_t>(size), '\0');
        if (record.get_device_ids(ids.data(), size) != 0) {
            return Ids_result::failed;
        }
        size_t length = strnlen(ids.data(), ids.size());
        if (length + 1 < ids.size()) {
            out.assign(ids.data(), length);
            return Ids_result::ok;
        }
        if (size >= kMaxDeviceIdsSize) {
            return Ids_result::too_long;
        }
    }
}

// Bounded copy of a text into a caller's buffer of length bytes: the whole
// text and the rest NUL-filled when it fits, else its first length - 1
// characters and a NUL; nothing for a length of 0 or less. True when it fit.
bool copy_out(const std::string& text, char* buffer, int length) {
    if (length <= 0) {
        return false;
    }
    size_t room = static_cast<size_t>(length);
    if (text.size() < room) {
        std::memcpy(buffer, text.data(), text.size());
        std::memset(buffer + text.size(), 0, room - text.size());
        return true;
    }
    std::memcpy(buffer, text.data(), room - 1);
    buffer[room - 1] = '\0';
    return false;
}

// What a request needs of an open handle, copied out under the table's lock:
// after a close took the handle out, nothing of the table is read again.
struct Handle_use {
    void* device;
    destroy_t destroy;
    get_data_t get_data;
    set_data_t set_data;
};

// Every handle given out and not yet closed. A handle is a serial number,
// handed out once in the life of the process, never an address: one kept
// after its close, or after the SDK that opened it was closed, is in no
// table, even when a later open got the same memory.
//
// A handle being closed stays in the table, refused to every caller, until
// the requests that found it open have returned: a close returns only after
// them, so none of them reaches a device opened after it.
class Open_handles {
public:
    void* add(const Opened_device& opened, const Device_module_manager* owner, const char* device_id) {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::uintptr_t key = m_last_key + 1;
        m_open.emplace(key, Entry{opened, owner, device_id != nullptr ? device_id : ""});
        m_last_key = key;
        return reinterpret_cast<void*>(key);
    }

    // A request begins: counted until end_request.
    bool begin_request(void* handle, Handle_use& use) {
        std::lock_guard<std::mutex> guard(m_mutex);
        Entry* entry = open_entry(handle);
        if (entry == nullptr) {
            return false;
        }
        ++entry->requests;
        use = use_of(entry->opened);
        return true;
    }

    void end_request(void* handle) {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto found = m_open.find(key_of(handle));
        if (--found->second.requests == 0 && found->second.closing) {
            m_requests_left.notify_all();
        }
    }

    // Marks the handle closing, so that of two closes one finds it and no
    // request begins from now on.
    bool take(void* handle, Handle_use& use) {
        std::lock_guard<std::mutex> guard(m_mutex);
        Entry* entry = open_entry(handle);
        if (entry == nullptr) {
            return false;
        }
        entry->closing = true;
        use = use_of(entry->opened);
        return true;
    }

    // take for every handle of a manager that lets go of its modules.
    std::vector<std::pair<void*, Handle_use>> take_all(const Device_module_manager* owner) {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<std::pair<void*, Handle_use>> taken;
        for (auto& [key, entry] : m_open) {
            if (entry.owner == owner && !entry.closing) {
                entry.closing = true;
                taken.emplace_back(reinterpret_cast<void*>(key), use_of(entry.opened));
            }
        }
        return taken;
    }

    // Called under device_lock once the module's destroy has returned:
    // from now on an open of the same device waits for finish.
    void destroyed(void* handle) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_open.find(key_of(handle))->second.destroyed = true;
    }

    // Waits until every request of a taken handle has returned, then
    // removes it.
    void finish(void* handle) {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto found = m_open.find(key_of(handle));
        m_requests_left.wait(lock, [&] { return found->second.requests == 0; });
        m_open.erase(found);
    }

    // Under device_lock: whether a handle of this device was destroyed and
    // still has requests on their way out.
    bool closing(const Device_module* module, const char* device_id) {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto& [key, entry] : m_open) {
            if (entry.destroyed && entry.opened.module == module && device_id != nullptr &&
                entry.device_id == device_id) {
                return true;
            }
        }
        return false;
    }

private:
    struct Entry {
        Opened_device opened;
        const Device_module_manager* owner;
        std::string device_id;  // as the open named it
        int requests = 0;       // begun and not yet returned
        bool closing = false;   // refused from now on
        bool destroyed = false; // its module's destroy has returned
    };

    static std::uintptr_t key_of(void* handle) { return reinterpret_cast<std::uintptr_t>(handle); }

    Entry* open_entry(void* handle) {
        auto found = m_open.find(key_of(handle));
        return found == m_open.end() || found->second.closing ? nullptr : &found->second;
    }

    // The record lives while its manager's entries are in the table.
    static Handle_use use_of(const Opened_device& opened) {
        const Device_module& record = *opened.module;
        return Handle_use{opened.device, record.destroy, record.get_data, record.set_data};
    }

    std::mutex m_mutex;
    std::condition_variable m_requests_left;
    std::uintptr_t m_last_key = 0;
    std::map<std::uintptr_t, Entry> m_open;
};

// Made at load, so that at exit and at unload it goes only after the
// teardown of an SDK left open, which closes its handles here.
Open_handles open_handle_table;

Open_handles& open_handles() { return open_handle_table; }

// Tells opens waiting under device_lock that a closed handle has left the
// table.
std::condition_variable close_finished;

// The module's destroy of a taken handle, under device_lock as every create
// and destroy; its answer does not reach the caller.
void destroy_taken(void* handle, const Handle_use& use) {
    std::lock_guard<std::mutex> guard(device_lock);
    use.destroy(use.device);
    open_handles().destroyed(handle);
}

// The last step of a close: once the handle's requests have returned it
// leaves the table, and opens of its device may go on.
void finish_taken(void* handle) {
    open_handles().finish(handle);
    std::lock_guard<std::mutex> guard(device_lock);
    close_finished.notify_all();
}

// The error line of a handle that is not open; no kernel client, no line.
int not_open(kernel_obj* kernel, const char* function, void* handle) {
    if (kernel != nullptr) {
        kernel->log_error(__FILE_NAME__, __LINE__, function, "Device handle %x is not open!", hex(handle));
    }
    return kInvalidHandle;
}

// A get or set request of an open handle, handed to its module unchanged;
// a null handle gives 6, a handle without a device `no_device`. No lock is
// held while the module works: the request is counted instead.
int forward_request(kernel_obj* kernel, const char* function, get_data_t Handle_use::*request, int no_device,
                    void* handle, const char* command, size_t command_size, void* data, size_t data_size,
                    char* response, size_t response_size) {
    if (handle == nullptr) {
        return 6;
    }
    Handle_use use;
    if (!open_handles().begin_request(handle, use)) {
        return not_open(kernel, function, handle);
    }
    struct Ended {
        void* handle;
        ~Ended() { open_handles().end_request(handle); }
    } ended{handle};
    if (use.device == nullptr) {
        return no_device;
    }
    return (use.*request)(use.device, command, command_size, data, data_size, response, response_size);
}

}  // namespace

Device_module::Device_module(const char* file_name, kernel_obj* kernel_client, const char* module_name)
    : module(std::make_unique<module_obj>(file_name)), kernel(kernel_client), name(module_name) {
    bind(*module, get_device_ids, "get_device_ids");
    bind(*module, create, "create");
    bind(*module, destroy, "destroy");
    bind(*module, get_data, "get_data");
    bind(*module, set_data, "set_data");
    bind(*module, get_module_data, "get_module_data");
    bind(*module, set_module_data, "set_module_data");
}

Device_module_manager::Device_module_manager(kernel_obj* kernel) : m_kernel(kernel) {}

Device_module_manager::~Device_module_manager() { Let_go(); }

void Device_module_manager::Let_go() {
    // Closed as qv_close_device closes them, except that their requests are
    // waited for only after the modules' uninitialize, which ends what a
    // destroy left waiting.
    auto taken = open_handles().take_all(this);
    for (const auto& [handle, use] : taken) {
        m_kernel->log_trace(__FILE_NAME__, __LINE__, __func__, "Closing device for handle %x", hex(handle));
        destroy_taken(handle, use);
    }
    Close_modules();
    for (const auto& [handle, use] : taken) {
        finish_taken(handle);
    }
}

void Device_module_manager::Close_modules() {
    for (Device_module& record : m_modules) {
        record.module.reset();
    }
}

void Device_module_manager::Discover_device_modules() {
    char directory[1024];
    if (m_kernel->get_shared_library_path(main_unified_sdk_dll_inst, directory, sizeof directory) == 0) {
        m_kernel->log_error(__FILE_NAME__, __LINE__, __func__,
                            "Failed to get the full path to the main module DLL!");
        return;
    }
    // The kernel fills the whole buffer; a text without its NUL is no directory.
    directory[sizeof directory - 1] = '\0';
    m_kernel->get_module_list(directory, reinterpret_cast<void*>(&Device_module_manager::Process_module_callback),
                              this);
    if (!m_device_module_ids.empty()) {
        m_device_module_ids.pop_back();
    }
}

void Device_module_manager::Process_module_callback(void* context, char* file_name) {
    static_cast<Device_module_manager*>(context)->Process_module(file_name);
}

void Device_module_manager::Process_module(const char* file_name) {
    // A bare file name: the dynamic loader's search path decides which file opens.
    void* library = m_kernel->load_module(file_name);
    if (library == nullptr) {
        return;
    }
    using text_fn = const char* (*)();
    auto get_type = reinterpret_cast<text_fn>(m_kernel->get_module_function(library, "qv_module_get_type"));
    if (get_type == nullptr) {
        return;  // not a module; stays loaded
    }
    const char* type = get_type();
    if (type == nullptr || std::strcmp(type, "DEVICE") != 0) {
        m_kernel->unload_module(library);
        return;
    }
    auto get_name = reinterpret_cast<text_fn>(m_kernel->get_module_function(library, "qv_module_get_name"));
    const char* module_name = get_name != nullptr ? get_name() : nullptr;
    if (module_name == nullptr) {
        m_kernel->unload_module(library);  // a device module without a name cannot be addressed
        return;
    }
    m_kernel->log_trace(__FILE_NAME__, __LINE__, __func__, "module file name = %s, module_name = %s, handle = %x",
                        file_name, module_name, hex(library));
    // The library stays loaded through `library` as well, for the rest of the process.
    m_modules.emplace_back(file_name, m_kernel, module_name);
    Device_module& record = m_modules.back();
    if (record.module->failed) {
        m_kernel->log_error(__FILE_NAME__, __LINE__, __func__,
                            "Failed to initialize module %s (one thing to check is that the hotplug monitor is "
                            "included and the correct 32- or 64-bit architecture on windows)",
                            module_name);
        m_modules.pop_back();
        m_module_failed = true;
        return;
    }
    m_device_module_ids += record.name;
    m_device_module_ids += ',';
}

int Device_module_manager::Get_device_ids_string(char* buffer, int length) {
    if (buffer == nullptr) {
        return 16;
    }
    std::string text;
    for (Device_module& record : m_modules) {
        text += record.name;
        text += ':';
        std::string ids;
        switch (gather_device_ids(record, ids)) {
        case Ids_result::ok:
            text += ids;
            text += '.';
            break;
        case Ids_result::failed:
            break;
        case Ids_result::too_long:
            copy_out(std::string(), buffer, length);
            return 8;
        }
    }
    return copy_out(text, buffer, length) ? 0 : 8;
}

int Device_module_manager::get_device_module_ids(char* buffer, int length) const {
    if (buffer == nullptr) {
        return 16;
    }
    return copy_out(m_device_module_ids, buffer, length) ? 0 : 15;
}

Device_module* Device_module_manager::Get_device_module_from_device_id(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (Device_module& record : m_modules) {
        if (record.name == name) {
            return &record;
        }
    }
    return nullptr;
}

void* Device_module_manager::open_device(char* module_name, char* device_id) {
    m_kernel->log_trace(__FILE_NAME__, __LINE__, __func__, "in Device_module_manager::open_device!");
    std::unique_lock<std::mutex> lock(device_lock);
    Device_module* record = Get_device_module_from_device_id(module_name);
    if (record == nullptr) {
        return nullptr;
    }
    // A request of a closed handle of this device may still be on its way
    // out; it must not reach the device opened now.
    close_finished.wait(lock, [&] { return !open_handles().closing(record, device_id); });
    m_kernel->log_trace(__FILE_NAME__, __LINE__, __func__, "returned module = %x", hex(record));
    void* device = nullptr;
    if (record->create(device_id, &device) != 0) {
        return nullptr;
    }
    try {
        return open_handles().add(Opened_device{device, record}, this, device_id);
    } catch (const std::bad_alloc&) {
        record->destroy(device);  // no handle to give out: undo the open
        return nullptr;
    }
}

int Device_module_manager::close_device(kernel_obj* kernel, void* handle) {
    if (handle == nullptr) {
        return 10;
    }
    // Taken before the module hears of it: a second close, or a request that
    // begins from now on, is refused. The destroy ends the requests waiting
    // inside the module; the close returns once every request has left.
    Handle_use use;
    if (!open_handles().take(handle, use)) {
        return not_open(kernel, __func__, handle);
    }
    destroy_taken(handle, use);
    finish_taken(handle);
    return 0;
}

int Device_module_manager::get_data(kernel_obj* kernel, void* handle, const char* command, size_t command_size,
                                    void* data, size_t data_size, char* response, size_t response_size) {
    return forward_request(kernel, __func__, &Handle_use::get_data, 6, handle, command, command_size, data,
                           data_size, response, response_size);
}

int Device_module_manager::set_data(kernel_obj* kernel, void* handle, const char* command, size_t command_size,
                                    void* data, size_t data_size, char* response, size_t response_size) {
    return forward_request(kernel, __func__, &Handle_use::set_data, 7, handle, command, command_size, data,
                           data_size, response, response_size);
}

int Device_module_manager::device_module_get_data(const char* module_name, const char* parameter, void* value,
                                                  int size) {
    Device_module* record = Get_device_module_from_device_id(module_name);
    if (record == nullptr) {
        return 6;
    }
    return record->get_module_data(parameter, value, size);
}

int Device_module_manager::device_module_set_data(const char* module_name, const char* parameter, void* value,
                                                  int size) {
    Device_module* record = Get_device_module_from_device_id(module_name);
    if (record == nullptr) {
        return 7;
    }
    return record->set_module_data(parameter, value, size);
}
