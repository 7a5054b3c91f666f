// The module as its user sees it: identity, function table, name tables and
// the functions reached through the table.
#include "harness.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The 36 names offered to users, in the parameter table's order.
const char kFullList[] =
    "ver hw_ver model sernum name exp exp_actual readout_frequency hbin vbin nframes current_frame "
    "hardware_trigger_mode gain blklvl cooling_mode NIR_boost taps turbo_mode physical_pixel_size_um "
    "pixel_bit_depth pixel_size calculated_frame_rate frametime sensor_readout_time camera_reset "
    "software_trigger x_ro_pixels y_ro_lines set_amp_filter set_averaging_mode set_strobe_delay "
    "ir_filter_type color color_filter_phase output_color_space ";

// The address is copied bit by bit because dlsym returns an object pointer, which is not portably
// convertible to a function pointer. T must therefore be a pointer type of the same size as void*.
// A symbol that is not found is recorded as a failure and comes back as null.
template <typename T>
T symbol(void* library, const char* name) {
    void* address = dlsym(library, name);
    EXPECT_NE(address, nullptr) << name;
    T result;
    std::memcpy(&result, &address, sizeof result);
    return result;
}

// Mirrors the handle text in the module's trace lines: the pointer is cut to an unsigned int and
// printed without leading zeros. On a 64-bit platform only the low 32 bits remain, so 0x7f12345678
// becomes "12345678". Changing one side alone breaks the trace checks.
std::string hex_handle(const void* handle) {
    char text[32];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned int>(reinterpret_cast<uintptr_t>(handle)));
    return text;
}

// One message serves all the functions that take a handle, so tests tell the callers apart by
// function name or by the number of lines.
const char* const kNull = "Specified a NULL sync table object handle!";

}  // namespace

TEST_F(Protocol_test, IdentityAndFunctionTable) {
    EXPECT_STREQ(symbol<const char* (*)()>(module.library, "qv_module_get_type")(), "PROTOCOL");
    EXPECT_STREQ(symbol<const char* (*)()>(module.library, "qv_module_get_name")(), "SYNC_TABLE_PROTOCOL");
    EXPECT_STREQ(symbol<const char* (*)()>(module.library, "qv_module_get_version")(), "BUILD_VERSION");
    EXPECT_EQ(symbol<unsigned int (*)()>(module.library, "qv_get_num_mod_attributes")(), 0u);

    struct Entry {
        const char* name;
        const char* prototype;
        const char* description;
    };
    const Entry expected[] = {
        {"get_sync_table_object", "void* get_sync_table_object (void*);",
         "This function will create and return a sync table object."},
        {"destroy_sync_table_object", "int destroy_sync_table_object (void* obj_handle);",
         "This function will remove and destroy a sync table object."},
        {"get_parameter", "int get_parameter (void* handle, const char* param, void* value);",
         "This function will get a sync table parameter."},
        {"set_parameter", "int set_parameter (void* handle, const char* param, void* value);",
         "This function will set a sync table parameter."},
        {"do_calc", "int do_calc (void* handle);",
         "This function will perform a calc operation on the specified sync table object."},
        {"parameter_data_type", "int parameter_data_type (void* handle, char* param, int* data_type);",
         "This function will return the protected state of a parameter."},
        {"is_parameter_protected", "int is_parameter_protected (void* handle, char* param, int* protected_state);",
         "This function will return the protected state of a parameter."},
        {"get_parameter_list", "int get_parameter_list (void* handle, char* parameter_list, int size);",
         "This function will return the list of supported sync table commands (space delimited)."},
    };
    auto count = symbol<unsigned int (*)()>(module.library, "qv_get_mod_functions");
    auto name = symbol<const char* (*)(unsigned int)>(module.library, "qv_get_function_name");
    auto prototype = symbol<const char* (*)(unsigned int)>(module.library, "qv_get_function_prototype");
    auto description = symbol<const char* (*)(unsigned int)>(module.library, "qv_get_function_description");
    auto table_copy = symbol<int (*)(unsigned int, void**)>(module.library, "qv_get_function_table");
    // This must stop the test on a mismatch, since the array and the loop below are fixed at eight
    // entries.
    ASSERT_EQ(count(), 8u);
    void* functions[8] = {};
    EXPECT_EQ(table_copy(8, functions), 0);
    // The four exported accessors share one index: name, prototype, description and address at
    // position i must belong to the same function, and the address must equal what a lookup by
    // name returns. Reordering the module's table therefore means reordering the expected list
    // too.
    for (unsigned int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(name(i), expected[i].name);
        EXPECT_STREQ(prototype(i), expected[i].prototype);
        EXPECT_STREQ(description(i), expected[i].description);
        EXPECT_EQ(functions[i], module.get_function(expected[i].name));
    }
    // The lookup is case-sensitive, so a capital first letter finds nothing.
    EXPECT_EQ(module.get_function("Get_parameter"), nullptr);
}

TEST_F(Protocol_test, ExportedNameTables) {
    // These symbols are arrays, so dlsym yields the address of the first element and the result is
    // used directly as a pointer to the strings, without another dereference.
    auto index_names = static_cast<const char* const*>(dlsym(module.library, "_sync_table_index_str"));
    auto attr_names = static_cast<const char* const*>(dlsym(module.library, "_sync_table_attr_str"));
    ASSERT_NE(index_names, nullptr);
    ASSERT_NE(attr_names, nullptr);
    const std::pair<int, const char*> spots[] = {
        {0, "HOST_PORT_PROTOCOL"}, {6, "CAMERA_STATE"}, {15, "H_BIN"},   {16, "V_BIN"},
        {21, "FRAME_COUNT"},       {37, "CALC_STATE"},  {49, "SW_TRIG"}, {60, "RESERVED_NEW_A"},
        {78, "CFA_PHASE"},         {88, "DWB_3_3"},     {89, "SYNC_TABLE_SELECT_MAX"},
    };
    for (const auto& spot : spots) {
        EXPECT_STREQ(index_names[spot.first], spot.second);
    }
    // There are 90 strings for 89 entries: the last, at position 89, is the name of the limit
    // itself. A null in between would break a caller that prints names by index.
    for (int i = 0; i < 90; ++i) {
        ASSERT_NE(index_names[i], nullptr) << i;
    }
    EXPECT_STREQ(attr_names[0], "PARAM_ATTR_CMD_DATA_TYPE");
    EXPECT_STREQ(attr_names[8], "PARAM_ATTR_NAME");
    EXPECT_STREQ(attr_names[11], "PARAM_ATTR_MAX");
}

TEST_F(Protocol_test, KernelClientIsReleasedAtTheLastUninitialize) {
    // The fixture has already loaded and initialized the module once, so the count starts at one.
    EXPECT_EQ(fixture_kernel_open_loggers(), 1);
    EXPECT_EQ(fixture_kernel_open_initializations(), 1);
    // A second initialization only counts.
    ASSERT_EQ(module.initialize(), 0);
    EXPECT_EQ(fixture_kernel_open_loggers(), 1);
    // This undoes the extra initialization only. The logger must survive it, because the first
    // initialization is still open until the module is unloaded.
    EXPECT_EQ(module.uninitialize(), 0);
    EXPECT_EQ(fixture_kernel_open_loggers(), 1);
    module.unload();
    EXPECT_EQ(fixture_kernel_open_loggers(), 0);
    EXPECT_EQ(fixture_kernel_open_initializations(), 0);
    // Loading after a complete release must open a new logger, which shows that the count went
    // back to its starting state.
    module.load();
    EXPECT_EQ(fixture_kernel_open_loggers(), 1);
}

TEST_F(Protocol_test, CreationAndDestruction) {
    EXPECT_EQ(module.get_sync_table_object(nullptr), nullptr);
    EXPECT_EQ(count_lines(kError, "The specified data IO interface was NULL!", "get_sync_table_object"), 1);

    Sim_camera camera;
    void* handle = module.get_sync_table_object(&camera);
    ASSERT_NE(handle, nullptr);
    // One attribute exchange per name, and every name known.
    EXPECT_EQ(camera.requests.size(), 72u);
    // Both counts are 72, so creation sends nothing but attribute requests and reads no values.
    EXPECT_EQ(camera.count(SYNC_TABLE_CMD_GET_ATTRIBUTES), 72);
    EXPECT_EQ(count_lines(kTrace, "Creating a sync table object! Handle = " + hex_handle(handle)), 1);
    int type = 0;
    EXPECT_EQ(module.parameter_data_type(handle, const_cast<char*>("dwb[2][2]"), &type), 0);
    EXPECT_EQ(module.parameter_data_type(handle, const_cast<char*>("ver"), &type), 0);

    camera.clear_requests();
    EXPECT_EQ(module.destroy_sync_table_object(handle), 0);
    EXPECT_EQ(count_lines(kTrace, "Destroying a sync table object! Handle = " + hex_handle(handle)), 1);
    // Destroying the object is a purely local step: the camera gets no closing request.
    EXPECT_TRUE(camera.requests.empty());
    EXPECT_EQ(module.destroy_sync_table_object(nullptr), 5);
    EXPECT_EQ(count_lines(kError, kNull, "destroy_sync_table_object"), 1);
}

TEST_F(Protocol_test, NamesWhoseAttributesFailTwiceAreLeftOut) {
    struct Case {
        int refusals;
        bool present;
    };
    // Creation tries each name at most twice. One refusal is made good by the second try, while
    // two use up both tries and the name is dropped without failing the creation.
    for (const Case& c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(c.refusals);
        // Both cases produce the same "Trying again!" line, so the log is emptied to let each
        // count its own.
        fixture_kernel_clear();
        Sim_camera camera;
        camera.attribute_refusals[EXPOSURE_TIME] = c.refusals;
        void* handle = create(camera);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(camera.count(SYNC_TABLE_CMD_GET_ATTRIBUTES, EXPOSURE_TIME), 2);
        // The other 71 names need one request each and this one needs two, in both cases: 71 + 2 =
        // 73.
        EXPECT_EQ(camera.count(SYNC_TABLE_CMD_GET_ATTRIBUTES), 73);
        EXPECT_EQ(count_lines(kInformation, "Trying again!", "SYNC_TABLE_PARAMETER"), 1);
        int value = 0;
        EXPECT_EQ(module.get_parameter(handle, "exp", &value), c.present ? 0 : 6);
        EXPECT_EQ(module.set_parameter(handle, "exp", &value), c.present ? 0 : 7);
        int type = 0;
        EXPECT_EQ(module.parameter_data_type(handle, const_cast<char*>("exp"), &type), c.present ? 0 : 6);
        // The neighbour must still be there: losing one name does not disturb the others.
        EXPECT_EQ(module.get_parameter(handle, "exp_actual", &value), 0);
        std::vector<char> list(1024);
        ASSERT_EQ(module.get_parameter_list(handle, list.data(), 1024), 0);
        // The surrounding spaces keep "exp_actual" from matching. The names before it, "ver hw_ver
        // model sernum name", take 28 characters, so the space in front of "exp" is at position
        // 28.
        EXPECT_EQ(std::string(list.data()).find(" exp "), c.present ? 28u : std::string::npos);
    }
}

TEST_F(Protocol_test, GetParameterByNameAndProperty) {
    Sim_camera camera;
    void* handle = create(camera);
    ASSERT_NE(handle, nullptr);
    camera.clear_requests();
    struct Case {
        const char* param;
        int result;
        int value;
        bool exchange;
    };
    // Register 9 holds 19, with minimum 9, maximum 1009 and default 109. The parameter is split at
    // the first dot, so "exp.max.x" asks for the property "max.x". Properties come from the stored
    // record without an exchange, and an unknown one still returns 0 but writes 0 to the value.
    const Case cases[] = {
        {"exp", 0, 19, true},
        {"exp.", 0, 19, true},  // empty property: the value
        {"exp.min", 0, 9, false},
        {"exp.max", 0, 1009, false},
        {"exp.default", 0, 109, false},
        {"exp.max.x", 0, 0, false},  // unknown property: 0 with value 0
        {"exp.MIN", 0, 0, false},
        {"EXP", 6, -1, false},
        {"nosuch", 6, -1, false},
        {"", 6, -1, false},
        {".min", 6, -1, false},
        {"gain", 0, 36, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param);
        camera.clear_requests();
        // Starting from -1 separates two outcomes: an unknown name leaves the caller's value
        // alone, whereas an unknown property overwrites it with 0.
        int value = -1;
        EXPECT_EQ(module.get_parameter(handle, c.param, &value), c.result);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(camera.requests.size(), c.exchange ? 1u : 0u);
    }
    EXPECT_EQ(count_lines(kError, "Unknown parameter property max.x specified", "get_metadata"), 1);
    EXPECT_EQ(count_lines(kError, "Unknown parameter property MIN specified", "get_metadata"), 1);

    // The properties are those fetched at creation.
    camera.registers[EXPOSURE_TIME].attributes.min_value = -70;
    SYNC_TABLE_ENTRY fresh = camera.registers[EXPOSURE_TIME].attributes;
    ASSERT_TRUE(table(handle)->OverloadAttr(EXPOSURE_TIME, &fresh));
    int value = 0;
    EXPECT_EQ(module.get_parameter(handle, "exp.min", &value), 0);
    EXPECT_EQ(value, 9);

    // A text parameter hands back its bytes.
    char text[32];
    std::memset(text, 0, sizeof text);
    EXPECT_EQ(module.get_parameter(handle, "name", text), 0);
    EXPECT_STREQ(text, "text-5");

    // A failing read gives 6.
    camera.script = [](const Sim_request& r, Bytes& out) {
        out = reply(r.cmd, le32(0)) + following(20);
        return true;
    };
    EXPECT_EQ(module.get_parameter(handle, "exp", &value), 6);
}

TEST_F(Protocol_test, SetParameterWritesIntegersAndTexts) {
    Sim_camera camera;
    // The camera's reported types are swapped on purpose: the index decides.
    camera.registers[EXPOSURE_TIME].attributes.data_type = SYNC_TABLE_DATA_TYPE_STRING;
    camera.registers[CAMERA_NAME].attributes.data_type = 1;
    camera.registers[VGA_GAIN].attributes.flags = 0x02;
    camera.registers[OB_LEVEL].attributes.flags = 0x10;
    // These three flag bits together must not block a write, in contrast to 0x02 and 0x10 above.
    camera.registers[COOLING_MODE].attributes.flags = 0x01 | 0x04 | 0x08;
    void* handle = create(camera);
    ASSERT_NE(handle, nullptr);

    struct Case {
        const char* param;
        int result;
        bool exchange;
    };
    int number = 500;
    const Case integer_cases[] = {
        {"exp", 0, true},
        {"cooling_mode", 0, true},
        {"camera_state", 0, true},  // protected, but writable
        {"gain", 7, false},         // camera flag 0x02
        {"blklvl", 7, false},       // camera flag 0x10
        {"exp.min", 7, false},
        {"exp.", 7, false},
        {"nosuch", 7, false},
        {"EXP", 7, false},
    };
    // Refusals happen before the channel is used, so they are recognised by an empty request log
    // as well as by the result 7. Properties cannot be written, and even the empty property in
    // "exp." is refused, although reading it works.
    for (const Case& c : integer_cases) {
        SCOPED_TRACE(c.param);
        camera.clear_requests();
        EXPECT_EQ(module.set_parameter(handle, c.param, &number), c.result);
        ASSERT_EQ(camera.requests.size(), c.exchange ? 1u : 0u);
        if (c.exchange) {
            // Fourteen bytes are the integer form, 10 bytes up to the index and 4 for the value.
            // It is used for "exp" even though the camera reported a text type for it.
            EXPECT_EQ(camera.requests[0].raw.size(), 14u);
            EXPECT_EQ(camera.requests[0].value, 500);
        }
    }

    // Texts go with their NUL, up to 32 characters.
    const std::string longest(32, 'k');
    camera.clear_requests();
    EXPECT_EQ(module.set_parameter(handle, "name", const_cast<char*>(longest.c_str())), 0);
    ASSERT_EQ(camera.requests.size(), 1u);
    // The text takes 32 characters and its NUL, 33 bytes, after the 10 bytes up to the index: 43
    // in all.
    EXPECT_EQ(camera.requests[0].raw.size(), 43u);
    EXPECT_EQ(camera.registers[CAMERA_NAME].bytes.size(), 33u);
    EXPECT_EQ(camera.registers[CAMERA_NAME].bytes.back(), 0);

    const std::string too_long(33, 'k');
    camera.clear_requests();
    // With 33 characters the text is refused as a whole. It is not cut to fit, and nothing reaches
    // the camera.
    EXPECT_EQ(module.set_parameter(handle, "name", const_cast<char*>(too_long.c_str())), 7);
    EXPECT_TRUE(camera.requests.empty());

    // A short text in a buffer of its exact size is read no further.
    std::unique_ptr<char[]> short_text(new char[3]{'h', 'i', 0});
    EXPECT_EQ(module.set_parameter(handle, "model", short_text.get()), 0);
    // The refused text left the log empty, so the single request here belongs to the short one.
    ASSERT_EQ(camera.requests.size(), 1u);
    EXPECT_EQ(camera.requests[0].data, (Bytes{'h', 'i', 0}));

    // A failed write gives 7.
    camera.script = [](const Sim_request& r, Bytes& out) {
        out = reply(r.cmd, le32(0)) + following(20);
        return true;
    };
    number = 501;
    EXPECT_EQ(module.set_parameter(handle, "exp", &number), 7);
}

TEST_F(Protocol_test, DataTypeAndProtectedAnswers) {
    Sim_camera camera;
    void* handle = create(camera);
    ASSERT_NE(handle, nullptr);
    camera.clear_requests();
    struct Case {
        const char* param;
        int type_result;
        int type;
        int protected_result;
        int is_protected;
    };
    // Both questions look at the name up to the first dot and ignore what follows, even if it is
    // no known property. With an unknown name the result is 6 and the caller's -1 stays in place.
    const Case cases[] = {
        {"exp", 0, 1, 0, 0},
        {"name", 0, 7, 0, 0},
        {"camera_state", 0, 1, 0, 1},
        {"camera_state.min", 0, 1, 0, 1},
        {"ccm[1][2].anything.else", 0, 7, 0, 1},
        {"exp.", 0, 1, 0, 0},
        {"Camera_state", 6, -1, 6, -1},
        {"nosuch", 6, -1, 6, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param);
        int type = -1;
        int is_protected = -1;
        EXPECT_EQ(module.parameter_data_type(handle, const_cast<char*>(c.param), &type), c.type_result);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(module.is_parameter_protected(handle, const_cast<char*>(c.param), &is_protected),
                  c.protected_result);
        EXPECT_EQ(is_protected, c.is_protected);
    }
    // Type and protection are known since creation, so asking for them costs no exchange.
    EXPECT_TRUE(camera.requests.empty());
}

// Whatever type the camera reports, a buffer sized by parameter_data_type
// (32 bytes for a text, an int32 otherwise) holds what get_parameter writes.
TEST_F(Protocol_test, DataTypeSizesTheBufferOfAGet) {
    struct Case {
        const char* param;
        int index;
        bool text;         // the camera holds a text for the entry
        int32_t reported;  // the camera's data type in its attribute record
        int answered;
    };
    // For the text entries the camera's wrong type is corrected to the text type, since a caller
    // who trusted it would provide four bytes for a 32-byte text. A wrong type on "exp" is passed
    // on: it merely leads to a larger buffer than the four bytes written.
    const Case cases[] = {
        {"ver", FW_VERSION, true, 1, SYNC_TABLE_DATA_TYPE_STRING},
        {"ver", FW_VERSION, true, 0, SYNC_TABLE_DATA_TYPE_STRING},
        {"ver", FW_VERSION, true, SYNC_TABLE_DATA_TYPE_STRING, SYNC_TABLE_DATA_TYPE_STRING},
        {"name", CAMERA_NAME, true, 3, SYNC_TABLE_DATA_TYPE_STRING},
        // Integer entries keep the camera's type; a get writes four bytes.
        {"exp", EXPOSURE_TIME, false, 1, 1},
        {"exp", EXPOSURE_TIME, false, SYNC_TABLE_DATA_TYPE_STRING, SYNC_TABLE_DATA_TYPE_STRING},
    };
    // A text of exactly 32 bytes comes without a NUL: the whole buffer.
    const std::string full(32, 'v');
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.param) + " reported as " + std::to_string(c.reported));
        fixture_kernel_clear();
        Sim_camera camera;
        camera.registers[c.index].attributes.data_type = c.reported;
        if (c.text) {
            // The text is stored without a terminator, so the reply fills all 32 bytes and any NUL
            // added by the module would land behind the buffer.
            camera.registers[c.index].bytes.assign(full.begin(), full.end());
        }
        void* handle = create(camera);
        ASSERT_NE(handle, nullptr);

        int type = -1;
        ASSERT_EQ(module.parameter_data_type(handle, const_cast<char*>(c.param), &type), 0);
        EXPECT_EQ(type, c.answered);
        // This is the sizing rule a caller of the module follows, and the rest of the test checks
        // that it is sufficient.
        const size_t size = type == SYNC_TABLE_DATA_TYPE_STRING ? 32 : sizeof(int32_t);

        // Exactly the size on the heap (the sanitizer build sees any byte
        // past it), then again with guard bytes behind it.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
        EXPECT_EQ(module.get_parameter(handle, c.param, exact.get()), 0);
        const size_t kGuard = 16;
        std::vector<uint8_t> guarded(size + kGuard, 0xEE);
        ASSERT_EQ(module.get_parameter(handle, c.param, guarded.data()), 0);
        for (size_t g = size; g < guarded.size(); ++g) {
            ASSERT_EQ(guarded[g], 0xEE) << "byte " << g << " past a buffer of " << size;
        }
        if (c.text) {
            // The length is passed explicitly because the 32 bytes contain no NUL.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(guarded.data()), 32), full);
        } else {
            int32_t value;
            // Copied because the buffer is a plain byte array and must not be read through an
            // integer pointer.
            std::memcpy(&value, guarded.data(), sizeof value);
            EXPECT_EQ(value, camera.registers[c.index].value);
        }
    }
}

// A short text read into a 32-byte buffer comes with its NUL.
TEST_F(Protocol_test, TextReportedAsIntegerIsReadAsText) {
    Sim_camera camera;
    camera.registers[FW_VERSION].attributes.data_type = 1;
    const std::string version = "fw 4.2.1";
    camera.registers[FW_VERSION].bytes.assign(version.begin(), version.end() + 1);
    void* handle = create(camera);
    ASSERT_NE(handle, nullptr);
    char text[32];
    // The filler shows how far the module writes. The text takes 8 characters and its NUL,
    // positions 0 to 8, so position 9 must still hold '#'.
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(module.get_parameter(handle, "ver", text), 0);
    EXPECT_STREQ(text, "fw 4.2.1");
    EXPECT_EQ(text[version.size() + 1], '#') << "only the reply's bytes are written";
}

TEST_F(Protocol_test, NullHandlesAndPointers) {
    char list[16];
    int value = 0;
    // The result tells which kind of call failed: 6 for reading and asking, 7 for writing and the
    // calc, 5 for destroying. The same codes come back further down for null names and null value
    // pointers.
    EXPECT_EQ(module.get_parameter(nullptr, "exp", &value), 6);
    EXPECT_EQ(module.set_parameter(nullptr, "exp", &value), 7);
    EXPECT_EQ(module.do_calc(nullptr), 7);
    EXPECT_EQ(module.parameter_data_type(nullptr, const_cast<char*>("exp"), &value), 6);
    EXPECT_EQ(module.is_parameter_protected(nullptr, const_cast<char*>("exp"), &value), 6);
    EXPECT_EQ(module.get_parameter_list(nullptr, list, sizeof list), 6);
    EXPECT_EQ(module.destroy_sync_table_object(nullptr), 5);
    // Seven calls with a null handle, each logging the message exactly once.
    EXPECT_EQ(count_lines(kError, kNull), 7) << error_lines();

    Sim_camera camera;
    void* handle = create(camera);
    ASSERT_NE(handle, nullptr);
    camera.clear_requests();
    EXPECT_EQ(module.get_parameter(handle, "exp", nullptr), 6);
    EXPECT_EQ(module.get_parameter(handle, "exp.min", nullptr), 6);
    EXPECT_EQ(module.get_parameter(handle, nullptr, &value), 6);
    EXPECT_EQ(module.set_parameter(handle, "exp", nullptr), 7);
    EXPECT_EQ(module.set_parameter(handle, nullptr, &value), 7);
    EXPECT_EQ(module.parameter_data_type(handle, const_cast<char*>("exp"), nullptr), 6);
    EXPECT_EQ(module.parameter_data_type(handle, nullptr, &value), 6);
    EXPECT_EQ(module.is_parameter_protected(handle, const_cast<char*>("exp"), nullptr), 6);
    EXPECT_EQ(module.is_parameter_protected(handle, nullptr, &value), 6);
    // The pointers are checked before any exchange, so a null value pointer does not cost a read
    // or write on the camera.
    EXPECT_TRUE(camera.requests.empty());
}

TEST_F(Protocol_test, ParameterListAndItsBuffer) {
    Sim_camera camera;
    void* handle = create(camera);
    ASSERT_NE(handle, nullptr);
    const std::string full = kFullList;
    // The length includes the space after the last name but not the NUL, so a buffer that holds
    // the whole list needs one byte more.
    const int length = static_cast<int>(full.size());

    struct Case {
        const char* name;
        int size;
        int result;
        std::string text;  // what the buffer holds up to its NUL
    };
    // If the list does not fit, the result is 15 but the buffer still gets as much as possible
    // with a NUL at its end. With a size equal to the length, the text loses just its final space.
    // With one byte, only the NUL fits.
    const Case cases[] = {
        {"room to spare", length + 10, 0, full},
        {"exact", length + 1, 0, full},
        {"one short", length, 15, full.substr(0, full.size() - 1)},
        {"one byte", 1, 15, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Guard bytes after the size given must stay untouched.
        std::vector<char> buffer(static_cast<size_t>(c.size) + 8, '#');
        EXPECT_EQ(module.get_parameter_list(handle, buffer.data(), c.size), c.result);
        EXPECT_EQ(std::string(buffer.data()), c.text);
        // The unused rest of the buffer is filled with zeros up to the size given, so the whole
        // buffer is written even for a short text.
        for (int i = static_cast<int>(c.text.size()) + 1; i < c.size; ++i) {
            EXPECT_EQ(buffer[static_cast<size_t>(i)], '\0') << i;
        }
        for (size_t i = static_cast<size_t>(c.size); i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], '#') << i;
        }
    }
    int words = 0;
    for (char ch : full) {
        // Each name is followed by one space, so counting spaces counts names. The 36 are half of
        // the 72 known ones: "camera_state", for example, is missing from the list but can still
        // be written.
        words += ch == ' ';
    }
    EXPECT_EQ(words, 36);

    // Without room for even a NUL nothing may be written, so the result is 15 and the buffer stays
    // as it was. A null buffer has its own result, 16.
    for (int size : {0, -1}) {
        char untouched[4] = {'#', '#', '#', '#'};
        EXPECT_EQ(module.get_parameter_list(handle, untouched, size), 15);
        EXPECT_EQ(std::string(untouched, 4), "####");
    }
    EXPECT_EQ(module.get_parameter_list(handle, nullptr, 100), 16);
}

TEST_F(Protocol_test, EmptyParameterList) {
    Sim_camera camera;
    camera.refuse_all_attributes = true;
    void* handle = create(camera);
    ASSERT_NE(handle, nullptr);
    // All 72 names are tried twice, 144 requests, and creation still returns an object, though one
    // that knows no names.
    EXPECT_EQ(camera.requests.size(), 144u);
    char buffer[4] = {'#', '#', '#', '#'};
    // An empty list is a success, not an error: it needs a single byte for the NUL, and the byte
    // after it stays untouched.
    EXPECT_EQ(module.get_parameter_list(handle, buffer, 1), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');
    int value = 0;
    EXPECT_EQ(module.get_parameter(handle, "exp", &value), 6);
}

TEST_F(Protocol_test, CalcSucceedsAtTheThirdRead) {
    Sim_camera camera;
    void* handle = create(camera);
    ASSERT_NE(handle, nullptr);
    camera.clear_requests();
    // The simulated camera reports state 2, which ends the wait, from its third read on.
    camera.calc_done_at_read = 3;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(module.do_calc(handle), 0);
    // Three reads taking at least 300 ms in all mean that do_calc pauses about 100 ms per read and
    // does not poll the camera without a break.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // One SET of CALC_STATE to 1 starts the calc and three GETs follow it. The polling stops at
    // the first read that gives 2.
    ASSERT_EQ(camera.requests.size(), 4u);
    EXPECT_EQ(camera.requests[0].cmd, SYNC_TABLE_CMD_SET);
    EXPECT_EQ(camera.requests[0].index, CALC_STATE);
    EXPECT_EQ(camera.requests[0].value, 1);
    EXPECT_EQ(camera.count(SYNC_TABLE_CMD_GET, CALC_STATE), 3);
}

TEST_F(Protocol_test, CalcFailsWhenTheRequestFails) {
    Sim_camera camera;
    void* handle = create(camera);
    ASSERT_NE(handle, nullptr);
    camera.clear_requests();
    camera.script = [](const Sim_request& r, Bytes& out) {
        out = reply(r.cmd, le32(0)) + following(20);
        return true;
    };
    EXPECT_EQ(module.do_calc(handle), 7);
    // The refused SET ends the call: it is not repeated, and no read of CALC_STATE follows, since
    // no calc was started.
    EXPECT_EQ(camera.requests.size(), 1u);
    EXPECT_EQ(count_lines(kError, "Failed to set the calc parameter!", "do_calc"), 1);
}

TEST_F(Protocol_test, LockedCalcCompletesWithoutExchange) {
    Sim_camera camera;
    void* handle = create(camera);
    ASSERT_NE(handle, nullptr);
    camera.clear_requests();
    // The flag is set in the table and not in the camera. With it, neither the SET nor the reads
    // of CALC_STATE go out, yet do_calc returns 0, so a result of 0 does not by itself mean that
    // the camera was asked to calculate.
    ASSERT_TRUE(table(handle)->SetFlags(CALC_STATE, static_cast<int>(SYNC_TABLE_FLAG_LOCKED)));
    EXPECT_EQ(module.do_calc(handle), 0);
    EXPECT_TRUE(camera.requests.empty());
}
