// Module hooks and the function table of the sync table protocol module.
#include "sync_table_object.h"
#include "sync_table_protocol.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

// Handles are traced with "%x": their low 32 bits.
unsigned int handle_text(const void* handle) {
    // Narrowing to unsigned int matches what "%x" expects; a pointer passed through the variable
    // arguments would not. On a 64-bit host 0x7f0012345678 is logged as 12345678.
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(handle));
}

// An unchecked cast: the handle must be a pointer that get_sync_table_object returned and that has
// not been destroyed yet.
SYNC_TABLE_OBJECT* object_of(void* handle) { return static_cast<SYNC_TABLE_OBJECT*>(handle); }

// The void* is cast straight to I_serial_interface*, with no adjustment. A caller whose channel
// class has several bases must convert to I_serial_interface* before passing it.
void* get_sync_table_object(void* data_io) {
    if (!data_io) {
        STP_ERROR("The specified data IO interface was NULL!");
        return nullptr;
    }
    // The object stores the raw kernel pointer of this moment and does not own it, so it has to be
    // destroyed before the module gives up its kernel client.
    SYNC_TABLE_OBJECT* object = new SYNC_TABLE_OBJECT(static_cast<I_serial_interface*>(data_io), kernel.get());
    object->initialize_parameter_conversion_table();
    STP_TRACE("Creating a sync table object! Handle = %x", handle_text(object));
    return object;
}

// Frees the object with its map and table. The trace comes first, while the handle still names a
// live object.
int destroy_sync_table_object(void* obj_handle) {
    if (!obj_handle) {
        STP_ERROR("Specified a NULL sync table object handle!");
        return 5;
    }
    STP_TRACE("Destroying a sync table object! Handle = %x", handle_text(obj_handle));
    delete object_of(obj_handle);
    return 0;
}

// A null handle is logged, while other bad arguments and unknown names return 6 silently. The
// parameter is resolved before the property is examined, so "nosuch.min" fails instead of giving
// 0.
int get_parameter(void* handle, const char* param, void* value) {
    if (!handle) {
        STP_ERROR("Specified a NULL sync table object handle!");
        return 6;
    }
    if (!param || !value) {
        return 6;
    }
    SYNC_TABLE_OBJECT* object = object_of(handle);
    const SYNC_TABLE_PARAMETER* parameter = object->find(param);
    if (!parameter) {
        return 6;
    }
    const char* dot = std::strchr(param, '.');
    // Only text after the dot selects a property. "exp.min" is answered from the stored record,
    // while "exp." with nothing behind the dot reads the live value just as "exp" does.
    if (dot && dot[1] != '\0') {
        const int32_t metadata = parameter->get_metadata(dot + 1);
        // Copied bytewise, so a property read needs four writable bytes but no particular
        // alignment.
        std::memcpy(value, &metadata, sizeof metadata);
        return 0;
    }
    // For a byte-data index this call can fill 32 bytes through the int pointer, so the buffer has
    // to be sized by parameter_data_type and not by the pointer's type.
    return object->table.Get(parameter->index, static_cast<int*>(value)) ? 0 : 6;
}

int set_parameter(void* handle, const char* param, void* value) {
    if (!handle) {
        STP_ERROR("Specified a NULL sync table object handle!");
        return 7;
    }
    // Dotted names are refused up front because find ignores everything from the dot on: "exp.min"
    // would otherwise overwrite the exposure itself.
    if (!param || !value || std::strchr(param, '.')) {
        return 7;
    }
    SYNC_TABLE_OBJECT* object = object_of(handle);
    const SYNC_TABLE_PARAMETER* parameter = object->find(param);
    if (!parameter) {
        return 7;
    }
    // Tests the flags fetched at creation, so a refusal costs no exchange. Either bit is enough:
    // 0x02 and 0x12 are refused, 0x08 passes.
    if (parameter->attributes.flags & (0x02u | 0x10u)) {
        return 7;
    }
    // Text or integer follows the index, not the type the camera reported:
    // a camera's record must not make an int32 be read as a text.
    if (is_byte_data_index(parameter->index)) {
        const char* text = static_cast<const char*>(value);
        // Looks at 33 bytes at most, so a text without a terminator is not scanned further. A
        // length of 32 is accepted; 33 means no NUL was found within the limit, and the text is
        // refused rather than cut.
        const size_t length = strnlen(text, SYNC_TABLE_BYTE_DATA_SIZE + 1);
        if (length > static_cast<size_t>(SYNC_TABLE_BYTE_DATA_SIZE)) {
            return 7;
        }
        // The terminating NUL is sent along: "CAM" goes out as 4 bytes, a 32-character text as 33,
        // well below the 246 a SET can carry.
        return object->table.Set(parameter->index, value, static_cast<int>(length) + 1) ? 0 : 7;
    }
    int32_t number;
    std::memcpy(&number, value, sizeof number);
    return object->table.Set(parameter->index, number) ? 0 : 7;
}

// Holds the caller for the whole calculation. A refused request and a calculation that never
// finishes both give 7; only the log tells them apart.
int do_calc(void* handle) {
    if (!handle) {
        STP_ERROR("Specified a NULL sync table object handle!");
        return 7;
    }
    return object_of(handle)->do_calc() ? 0 : 7;
}

// Needs only the map built at creation, so it neither talks to the camera nor waits for a running
// exchange.
int parameter_data_type(void* handle, char* param, int* data_type) {
    if (!handle) {
        STP_ERROR("Specified a NULL sync table object handle!");
        return 6;
    }
    if (!param || !data_type) {
        return 6;
    }
    const SYNC_TABLE_PARAMETER* parameter = object_of(handle)->find(param);
    if (!parameter) {
        return 6;
    }
    // get_parameter writes up to 32 bytes for a byte-data index whatever the
    // camera's record says: a caller sizing its buffer by this answer must
    // learn that.
    *data_type = is_byte_data_index(parameter->index) ? SYNC_TABLE_DATA_TYPE_STRING : parameter->attributes.data_type;
    return 0;
}

// Reports the mark from the parameter table, not a flag of the camera's record; a refusal by
// set_parameter depends on the latter alone.
int is_parameter_protected(void* handle, char* param, int* protected_state) {
    if (!handle) {
        STP_ERROR("Specified a NULL sync table object handle!");
        return 6;
    }
    if (!param || !protected_state) {
        return 6;
    }
    const SYNC_TABLE_PARAMETER* parameter = object_of(handle)->find(param);
    if (!parameter) {
        return 6;
    }
    *protected_state = parameter->is_protected ? 1 : 0;
    return 0;
}

// The handle is tested first, then the buffer, then the size, so a null buffer gives 16 even when
// size is 0.
int get_parameter_list(void* handle, char* parameter_list, int size) {
    if (!handle) {
        STP_ERROR("Specified a NULL sync table object handle!");
        return 6;
    }
    const std::string text = object_of(handle)->listed_names();
    if (!parameter_list) {
        return 16;
    }
    if (size < 1) {
        return 15;
    }
    const size_t room = static_cast<size_t>(size);
    // Strictly smaller, to leave a byte for the NUL. A text of 10 characters fits from size 11 on;
    // with size 16, 11 bytes are copied and the remaining 5 zeroed.
    if (text.size() < room) {
        std::memcpy(parameter_list, text.c_str(), text.size() + 1);
        std::memset(parameter_list + text.size() + 1, 0, room - text.size() - 1);
        return 0;
    }
    // With the same 10 characters and size 10, 9 are copied and a NUL follows. The cut can fall
    // inside a name, so after a 15 the last name must not be relied on.
    std::memcpy(parameter_list, text.data(), room - 1);
    parameter_list[room - 1] = '\0';
    return 15;
}

}  // namespace

const char* get_module_type() { return "PROTOCOL"; }

const char* get_module_name() { return "SYNC_TABLE_PROTOCOL"; }

const char* get_module_version() { return "BUILD_VERSION"; }

// The replace calls come first because the function table is filled through containers, which is
// dereferenced there without a test.
int module_specific_init() {
    replace_kernel_client();
    replace_containers();
    initialize_module_function_table();
    initialize_module_attribute_table();
    return 0;
}

// Once kernel is reset, lines logged through STP_TRACE and STP_ERROR are dropped. Objects keep
// their own kernel pointer and cannot notice the reset, so all of them must be gone by now.
int module_specific_uninit() {
    containers.reset();
    kernel.reset();
    return 0;
}

// Each typedef from the public header is the template argument, tying the registered function to
// the type users cast to. The first string is the lookup key and the second a hand-written
// signature; a changed function needs its typedef and that text changed with it.
void initialize_module_function_table() {
    containers->add_function<get_sync_table_object_t>("get_sync_table_object", "void* get_sync_table_object (void*);",
                                                      "This function will create and return a sync table object.",
                                                      &get_sync_table_object);
    containers->add_function<destroy_sync_table_object_t>(
        "destroy_sync_table_object", "int destroy_sync_table_object (void* obj_handle);",
        "This function will remove and destroy a sync table object.", &destroy_sync_table_object);
    containers->add_function<get_parameter_t>("get_parameter",
                                              "int get_parameter (void* handle, const char* param, void* value);",
                                              "This function will get a sync table parameter.", &get_parameter);
    containers->add_function<set_parameter_t>("set_parameter",
                                              "int set_parameter (void* handle, const char* param, void* value);",
                                              "This function will set a sync table parameter.", &set_parameter);
    containers->add_function<do_calc_t>(
        "do_calc", "int do_calc (void* handle);",
        "This function will perform a calc operation on the specified sync table object.", &do_calc);
    containers->add_function<parameter_data_type_t>(
        "parameter_data_type", "int parameter_data_type (void* handle, char* param, int* data_type);",
        "This function will return the protected state of a parameter.", &parameter_data_type);
    containers->add_function<is_parameter_protected_t>(
        "is_parameter_protected", "int is_parameter_protected (void* handle, char* param, int* protected_state);",
        "This function will return the protected state of a parameter.", &is_parameter_protected);
    containers->add_function<get_parameter_list_t>(
        "get_parameter_list", "int get_parameter_list (void* handle, char* parameter_list, int size);",
        "This function will return the list of supported sync table commands (space delimited).", &get_parameter_list);
}

// Called by module_specific_init; this module registers no attributes.
void initialize_module_attribute_table() {}
