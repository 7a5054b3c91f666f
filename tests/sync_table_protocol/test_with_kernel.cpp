// The module with the real kernel: its lines reach the logger library under
// the module's name, and its logger is freed at the last uninitialize.
#include "harness.h"

#include "jvk_logger_test.h"

#include <set>
#include <string>

namespace {

int records_with(int priority, const std::string& function, const std::string& text) {
    int n = 0;
    for (const jvk_test_record& r : jvk_test_records()) {
        if (r.module_id == "SYNC_TABLE_PROTOCOL" && r.priority == priority && r.function == function && r.text == text) {
            ++n;
        }
    }
    return n;
}

}  // namespace

TEST(Sync_table_with_kernel, LinesReachTheLoggerUnderTheModuleName) {
    jvk_test_clear();
    Protocol_module module;
    ASSERT_NO_FATAL_FAILURE(module.load());
    EXPECT_EQ(jvk_test_open_logs("SYNC_TABLE_PROTOCOL", ""), 1);

    EXPECT_EQ(module.get_sync_table_object(nullptr), nullptr);
    EXPECT_EQ(records_with(2, "get_sync_table_object", "The specified data IO interface was NULL!"), 1);

    Sim_camera camera;
    void* handle = module.get_sync_table_object(&camera);
    ASSERT_NE(handle, nullptr);
    int value = 0;
    EXPECT_EQ(module.get_parameter(handle, "exp.maximum", &value), 0);
    EXPECT_EQ(records_with(2, "get_metadata", "Unknown parameter property maximum specified"), 1);
    EXPECT_EQ(module.get_parameter(handle, "exp", &value), 0);
    EXPECT_EQ(value, camera.registers[EXPOSURE_TIME].value);
    EXPECT_EQ(records_with(7, "Get", " Exiting returning true\n"), 1);
    EXPECT_EQ(module.destroy_sync_table_object(handle), 0);

    // Every line names its unit by the bare source file name, as every other
    // module of the device half does, never by a build path.
    const std::set<std::string> units = {"sync_table_protocol.cpp", "sync_table_object.cpp", "SyncTable.cpp"};
    int lines = 0;
    for (const jvk_test_record& r : jvk_test_records()) {
        if (r.module_id == "SYNC_TABLE_PROTOCOL") {
            ++lines;
            EXPECT_EQ(units.count(r.file), 1u) << r.file << " (" << r.function << ": " << r.text << ")";
        }
    }
    EXPECT_GT(lines, 0);

    module.unload();
    EXPECT_EQ(jvk_test_open_logs("SYNC_TABLE_PROTOCOL", ""), 0);
}
