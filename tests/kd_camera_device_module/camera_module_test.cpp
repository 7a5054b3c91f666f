// The camera device module's identity, table, device listing, unique
// identifiers, open and close, and the command channel as the pass-through
// shows it.
#include "camera_module_fixture.h"

#include <atomic>
#include <future>
#include <set>

namespace kd_camera_test {
namespace {

TEST_F(Camera_module_test, IdentityTableAndModuleData)
{
    load();
    auto text = [&](const char* name) {
        auto f = reinterpret_cast<const char* (*)()>(module->map_module_function(name));
        return std::string(f ? f() : "<missing>");
    };
    EXPECT_EQ(text("qv_module_get_type"), "DEVICE");
    EXPECT_EQ(text("qv_module_get_name"), "QUORVANE_JVK_KD_CAMERA_DEVICE");
    EXPECT_EQ(text("qv_module_get_version"), "BUILD_VERSION");

    auto count = reinterpret_cast<unsigned (*)()>(module->map_module_function("qv_get_mod_functions"));
    auto name = reinterpret_cast<const char* (*)(unsigned)>(module->map_module_function("qv_get_function_name"));
    auto prototype =
        reinterpret_cast<const char* (*)(unsigned)>(module->map_module_function("qv_get_function_prototype"));
    auto attributes = reinterpret_cast<unsigned (*)()>(module->map_module_function("qv_get_num_mod_attributes"));
    ASSERT_TRUE(count && name && prototype && attributes);
    const char* names[] = {"get_device_ids", "create", "destroy", "get_data", "set_data", "get_module_data",
                           "set_module_data"};
    ASSERT_EQ(count(), 7u);
    for (unsigned i = 0; i < 7; ++i)
        EXPECT_STREQ(name(i), names[i]);
    EXPECT_STREQ(prototype(0), "void get_device_ids (char* device_ids, int str_size);");
    EXPECT_STREQ(prototype(3),
                 "int get_parameter (void* handle, const char* command, const size_t "
                 "command_size_bytes_including_null_terminator, void* data_or_null, const size_t data_size_bytes, "
                 "char* response, const size_t const size_t response_size_bytes);");
    EXPECT_EQ(attributes(), 0u);

    struct Case {
        const char* param;
        int size;
        bool null_value;
        int result;
        const char* text;
    } cases[] = {
        {"version", 64, false, 0, "BUILD_VERSION"},
        {"version", 14, false, 0, "BUILD_VERSION"},
        {"version", 13, false, 15, "BUILD_VERSIO"},
        {"version", 1, false, 15, ""},
        {"version", 0, false, 15, "untouched"},
        {"version", 64, true, 16, "untouched"},
        {"Version", 64, false, 6, "untouched"},
        {"versionx", 64, false, 6, "untouched"},
    };
    for (const auto& c : cases) {
        char value[64] = "untouched";
        EXPECT_EQ(table.get_module_data(c.param, c.null_value ? nullptr : value, c.size), c.result)
            << c.param << " " << c.size;
        EXPECT_STREQ(value, c.text) << c.param << " " << c.size;
    }
    EXPECT_EQ(table.get_module_data(nullptr, nullptr, 0), 6);
    EXPECT_EQ(table.set_module_data("version", nullptr, 0), 7);
    EXPECT_EQ(table.set_module_data(nullptr, nullptr, 0), 7);
}

TEST_F(Camera_module_test, ListsEveryCameraWithATrailingComma)
{
    load();
    int result = -1;
    EXPECT_EQ(device_ids(4096, &result), "") << "no camera";
    EXPECT_EQ(result, 0);

    bus->plug(camera_at(2, "KD-0001"));
    bus->plug(camera_at(3, "KD-0002"));
    Camera_options other = camera_at(4, "OTHER");
    other.vendor_id = 0x1234;
    bus->plug(other);
    std::string all = device_ids(4096, &result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(all == "KD-0001,KD-0002," || all == "KD-0002,KD-0001,") << all;

    // Cut to str_size - 1 characters: the last comma gives way to the NUL.
    EXPECT_EQ(device_ids(int(all.size()), &result), all.substr(0, all.size() - 1));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(device_ids(1), "");
    EXPECT_EQ(table.get_device_ids(nullptr, 0), 0);
    char untouched[4] = "abc";
    EXPECT_EQ(table.get_device_ids(untouched, 0), 0);
    EXPECT_STREQ(untouched, "abc") << "no room, nothing written";

    // A listed camera is kept in the cache: listing it again finds its record.
    jvk_test_clear();
    EXPECT_EQ(device_ids(), all);
    EXPECT_TRUE(logged(information, "The device is already in the cache!"));
}

TEST_F(Camera_module_test, IdentifierIsReadAgainAfterErrorReplies)
{
    auto& camera = bus->plug(camera_at(2, "KD-0001"));
    camera.set_reply("id", "error: not ready");
    load();
    std::atomic<bool> done{false};
    std::thread recover([&] {
        Emulated_camera::wait_until([&] { return commands_named(camera, "id") >= 3 || done; }, 10s);
        camera.set_reply("id", "KD-LATE");
    });
    auto start = std::chrono::steady_clock::now();
    std::string ids = device_ids();
    auto elapsed = std::chrono::steady_clock::now() - start;
    done = true;
    recover.join();
    EXPECT_EQ(ids, "KD-LATE,");
    EXPECT_GE(commands_named(camera, "id"), 4u);
    EXPECT_GE(elapsed, 300ms) << "a 100 ms pause after each error reply";
    EXPECT_TRUE(logged(trace, "id = error: not ready"));
}

TEST_F(Camera_module_test, CameraWithoutIdentifierIsNotListed)
{
    auto& silent = bus->plug(camera_at(2, "KD-0001"));
    silent.set_reply("id", "");
    bus->plug(camera_at(3, "KD-0002"));
    load();
    EXPECT_EQ(device_ids(), "KD-0002,");
    EXPECT_TRUE(logged(error, "Failed to receive the unique_id!"));
    EXPECT_EQ(commands_named(silent, "id"), 1u) << "an empty reply ends the loop at once";
    std::string id = "KD-0001";
    void* handle = nullptr;
    EXPECT_EQ(table.create(id.data(), &handle), 9);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(Camera_module_test, OpenIsCountedAndTheLastCloseFreesTheCamera)
{
    auto& camera = bus->plug(camera_at(2, "KD-0001"));
    load();
    ASSERT_EQ(device_ids(), "KD-0001,");
    std::string unknown = "KD-9999";
    void* none = nullptr;
    EXPECT_EQ(table.create(unknown.data(), &none), 9);
    EXPECT_EQ(none, nullptr);

    // Listing claimed the interface once for reading the identifier.
    const int claims = camera.counters().claims;
    const int releases = camera.counters().releases;
    void* first = open("KD-0001");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(camera.counters().claims, claims + 1);
    void* second = open("KD-0001");
    EXPECT_EQ(second, first);
    EXPECT_EQ(camera.counters().claims, claims + 1) << "the second open shares the interface";
    EXPECT_TRUE(logged(trace, "The device is already open so don't open it again! reference count = 2, handle = " +
                                  hex32(first)));
    // An open camera is listed from its record (its interface is claimed).
    EXPECT_EQ(device_ids(), "KD-0001,");

    jvk_test_clear();
    EXPECT_EQ(table.destroy(first), 0);
    EXPECT_TRUE(logged(trace, "Reference count is 1 so don't cleanup the device! Device handle = " + hex32(first)));
    EXPECT_EQ(get(first, "image_width").text, "64") << "still open";
    EXPECT_EQ(table.destroy(first), 0);
    opened.clear();
    auto lines = module_log();
    const Log_line* destroyed = find_line(lines, "Destroy device " + hex32(first));
    ASSERT_NE(destroyed, nullptr);
    EXPECT_EQ(destroyed->function, "Destroy_device");
    EXPECT_EQ(destroyed->file, "usb_device_module_helper.h");
    EXPECT_EQ(camera.counters().releases, releases + 1);

    // A further close of the closed record is refused and changes nothing;
    // a later open makes a new camera object.
    EXPECT_EQ(table.destroy(first), 5);
    EXPECT_TRUE(logged(information, "The device has already been destroyed!"));
    EXPECT_EQ(get(first, "image_width").result, 6) << "a closed record reaches no camera";
    EXPECT_EQ(set(first, "image_width").result, 7);
    void* again = open("KD-0001");
    EXPECT_EQ(again, first);
    EXPECT_EQ(camera.counters().claims, claims + 2);
    EXPECT_EQ(get(again, "image_width").text, "64");

    jvk_test_clear();
    EXPECT_EQ(table.destroy(nullptr), 5);
    EXPECT_TRUE(logged(error, "Invalid device handle!"));
    int not_a_record = 0;
    EXPECT_EQ(table.destroy(&not_a_record), 5);
}

TEST_F(Camera_module_test, OpenFailsWhenTheInterfaceCannotBeClaimed)
{
    auto& camera = bus->plug(camera_at(2, "KD-0001"));
    load();
    ASSERT_EQ(device_ids(), "KD-0001,");
    camera.set_claim_busy(true);
    std::string id = "KD-0001";
    void* handle = nullptr;
    EXPECT_EQ(table.create(id.data(), &handle), 9);
    EXPECT_EQ(handle, nullptr);
    camera.set_claim_busy(false);
    void* h = open("KD-0001");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(get(h, "image_height").text, "8") << "the failed open left the record closed";
}

class Pass_through_test : public Camera_module_test {
protected:
    void SetUp() override
    {
        Camera_module_test::SetUp();
        camera = &bus->plug(camera_at(2, "KD-0001"));
        load();
        ASSERT_EQ(device_ids(), "KD-0001,");
        handle = open("KD-0001");
        ASSERT_NE(handle, nullptr);
    }
    Emulated_camera* camera = nullptr;
    void* handle = nullptr;
};

TEST_F(Pass_through_test, ReplyTextFollowsTheTextAnswerRule)
{
    camera->set_reply("gain 5", "gain=5");
    struct Case {
        bool use_set;
        const char* command;
        std::size_t response_size;
        int result;
        const char* text;
    } cases[] = {
        {false, "image_width", 1024, 0, "64"},
        {false, "image_width", 3, 0, "64"},
        {false, "image_width", 2, 15, "6"},
        {false, "image_width", 1, 15, ""},
        {true, "gain 5", 64, 0, "gain=5"},
        {true, "gain 5", 4, 15, "gai"},
        {true, "nonsense", 64, 0, "error: unknown command"},
    };
    for (const auto& c : cases) {
        Answer a = c.use_set ? set(handle, c.command, nullptr, 0, c.response_size) : get(handle, c.command, c.response_size);
        EXPECT_EQ(a.result, c.result) << c.command << " " << c.response_size;
        EXPECT_EQ(a.text, c.text) << c.command << " " << c.response_size;
        EXPECT_EQ(camera->commands().back(), c.command);
    }
    EXPECT_EQ(table.get_data(handle, "image_width", 12, nullptr, 0, nullptr, 0), 16);
    EXPECT_EQ(table.set_data(handle, "image_width", 12, nullptr, 0, nullptr, 0), 16);
    EXPECT_TRUE(logged(trace, "get_data command = image_width"));
    EXPECT_TRUE(logged(trace, "set_data response = gain=5"));
}

TEST_F(Pass_through_test, LongRepliesAndCommandsStayInsideTheBuffers)
{
    // A reply of 1024 bytes without a NUL reads as 1023 characters.
    camera->set_reply("long", std::string(1024, 'x'));
    Answer a = get(handle, "long", 4096);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.text, std::string(1023, 'x'));
    camera->set_reply("longer", std::string(5000, 'y'));
    EXPECT_EQ(get(handle, "longer", 4096).text, std::string(1023, 'y'));

    // A command bigger than the transmit buffer is refused, nothing is sent.
    std::size_t before = camera->commands().size();
    std::string huge(2000, 'c');
    char response[64] = "untouched";
    EXPECT_EQ(table.set_data(handle, huge.c_str(), huge.size() + 1, nullptr, 0, response, sizeof response), 1);
    EXPECT_STREQ(response, "untouched");
    EXPECT_EQ(camera->commands().size(), before);
    EXPECT_TRUE(logged(error, "set_data Unable to send serial command = "));

    // The biggest command that fits goes out whole: 1023 letters and the NUL.
    std::string fits(1023, 'f');
    table.set_data(handle, fits.c_str(), 1024, nullptr, 0, response, sizeof response);
    ASSERT_EQ(camera->commands().size(), before + 1);
    EXPECT_EQ(camera->commands().back(), fits);
    EXPECT_EQ(camera->command_buffers().back().size(), 1024u);

    // A command without its NUL inside the stated size is sent as stated.
    const char unterminated[8] = {'i', 'm', 'a', 'g', 'e', '_', 'h', 'e'};
    table.set_data(handle, unterminated, 3, nullptr, 0, response, sizeof response);
    EXPECT_EQ(camera->commands().back(), "ima");
}

TEST_F(Pass_through_test, KeywordNeedsABlankOrTheEndAfterIt)
{
    struct Case {
        const char* command;
        std::size_t size;  // as stated by the caller
        const char* camera_sees;  // the last command the camera got
        std::size_t camera_commands;  // how many the request sent
    } cases[] = {
        {"stop", 5, "stop", 1},
        {"stop now please", 16, "stop", 1},
        {"stopx", 6, "stopx", 1},
        {"arm", 3, "arm", 1},   // no room for the keyword and its NUL: passed through
        {"abc", 4, "abc", 1},
        {"pjvk image_height", 18, "image_height", 1},
        {"pjvkx", 6, "pjvkx", 1},
    };
    for (const auto& c : cases) {
        std::size_t before = camera->commands().size();
        char response[64] = {};
        if (std::strncmp(c.command, "pjvk", 4) == 0)
            table.get_data(handle, c.command, c.size, nullptr, 0, response, sizeof response);
        else
            table.set_data(handle, c.command, c.size, nullptr, 0, response, sizeof response);
        auto commands = camera->commands();
        EXPECT_EQ(commands.size() - before, c.camera_commands) << c.command;
        EXPECT_EQ(commands.back(), c.camera_sees) << c.command;
    }
    // pjvk's reply lands in the response by the command channel's rule.
    Answer a = get(handle, "pjvk image_height", 1024);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.text, "8");
    a = get(handle, "pjvk image_height", 1);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.text, "");
    // "pjvk" alone sends a command of size 0: the transfer is all zero bytes.
    get(handle, "pjvk");
    auto raw = camera->command_buffers().back();
    EXPECT_EQ(raw.size(), 1024u);
    EXPECT_EQ(std::count(raw.begin(), raw.end(), 0), 1024);
}

TEST_F(Pass_through_test, FailedExchangesGiveTheirCodes)
{
    camera->set_command_fault(Fault::stall);
    jvk_test_clear();
    EXPECT_EQ(get(handle, "image_width").result, 1);
    EXPECT_TRUE(logged(error, "send_data_to_UART FAILED!"));
    EXPECT_TRUE(logged(error, "get_data Unable to send serial command = "));
    Answer a = get(handle, "pjvk image_width");
    EXPECT_EQ(a.result, 6);
    EXPECT_TRUE(logged(error, "PJVK command failed"));
    EXPECT_EQ(get(handle, "acquisition_bytes_per_frame").result, 6);
    EXPECT_EQ(set(handle, "stop").result, 1) << "the camera did not confirm";
    EXPECT_TRUE(logged(error, "Failed to set camera parameter stop"));

    // No answer: the receive wait ends after its 5000 ms.
    camera->set_command_fault(Fault::no_answer);
    jvk_test_clear();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get(handle, "image_width").result, 1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 4900ms);
    EXPECT_LT(elapsed, 2 * 5000ms) << "one wait of 5000 ms, not a second one after it";
    // The wait and libusb's own 5000 ms transfer time-out end together; on a
    // loaded machine either may come first, and only the wait's end is traced,
    // so the trace is not asserted here.

    // The camera answers again; its late reply to the lost request must not
    // break the channel for good.
    camera->set_command_fault(Fault::none);
    bool recovered = false;
    for (int i = 0; i < 3 && !recovered; ++i)
        recovered = get(handle, "image_height").text == "8";
    EXPECT_TRUE(recovered);
}

// Listings running in a loop while another thread opens and closes the
// camera: every listing has it and every open succeeds, because a camera
// being opened, open or being closed is listed from its record and the
// open waits for an identification already under way.
TEST_F(Camera_module_test, ListingsAndOpensSideBySideAllSucceed)
{
    auto& camera = bus->plug(camera_at(2, "KD-0001"));
    load();
    ASSERT_EQ(device_ids(), "KD-0001,");
    std::atomic<bool> done{false};
    std::atomic<int> listings{0};
    std::atomic<int> lacking{0};
    auto lister = std::async(std::launch::async, [&] {
        while (!done) {
            if (device_ids() != "KD-0001,")
                ++lacking;
            ++listings;
        }
    });
    struct Done_on_exit {
        std::atomic<bool>& done;
        ~Done_on_exit() { done = true; }
    } done_on_exit{done};
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        void* handle = nullptr;
        std::string id = "KD-0001";
        ASSERT_EQ(table.create(id.data(), &handle), 0);
        Answer a = get(handle, "image_width");
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.text, std::to_string(camera.options().width));
        EXPECT_EQ(table.destroy(handle), 0);
    }
    done = true;
    ASSERT_EQ(lister.wait_for(20s), std::future_status::ready);
    EXPECT_GT(listings.load(), 0);
    EXPECT_EQ(lacking.load(), 0) << "of " << listings.load() << " listings";
    EXPECT_EQ(camera.counters().claims, camera.counters().releases);
}

// A reply that comes only after the command's wait has ended: that command
// fails, and neither the next command nor a later one is answered with it.
TEST_F(Pass_through_test, ALateReplyNeverAnswersALaterCommand)
{
    // libusb cancels the receive at its own time-out, which is the wait's;
    // the cancelled request comes back a while after that.
    camera->delay_cancellations(300ms);
    camera->delay_next_reply(5500ms);
    jvk_test_clear();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get(handle, "image_width").result, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
    EXPECT_EQ(camera->late_replies_due(), 0) << "the next command goes out before the late reply";

    Answer a = get(handle, "image_height");
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.text, "8") << "its own reply";
    EXPECT_FALSE(logged(error, "Failed to send request to receive data!"));

    ASSERT_TRUE(Emulated_camera::wait_until([&] { return camera->late_replies_due() == 1; }, 10s));
    a = get(handle, "pixel_size");
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.text, "2");
    a = get(handle, "image_width");
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.text, "64");
}

}  // namespace
}  // namespace kd_camera_test
