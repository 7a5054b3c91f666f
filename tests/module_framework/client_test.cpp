// module_obj over the fixture module, a library without the protocol and a
// file that does not exist; and the default stubs.
#include "fixture_access.h"

#include <degenerate_function_generator.h>
#include <module_obj.h>

#include <cstring>
#include <memory>

namespace {

// Builds module_obj on different library paths and compares its public function pointers with the
// addresses of the default stubs, while a separate handle on the same fixture library reads the
// hook counters. Both handles refer to one loaded image, so calls made by a client show up in
// those counters. The counters only grow, so a test takes their values first and checks
// differences. The init result is shared state in that image too, which is why TearDown puts it
// back to 0.
class ClientTest : public ::testing::Test {
protected:
    static Fixture_module fixture;
    static void SetUpTestSuite() { fixture.open(); }
    static void TearDownTestSuite() { fixture.close(); }
    void TearDown() override { fixture.set_init_result(0); }
};

Fixture_module ClientTest::fixture;

// The address of the stub for signature F. Comparing addresses shows that a field was left on its
// default, which a null or 0 result alone could not show.
template <typename F>
F stub() {
    return &degenerate_function_generator<F>::m_sf;
}

TEST_F(ClientTest, MissingFileGivesFailureAndOnlyStubs) {
    auto client = std::make_unique<module_obj>("libqv_no_such_module_anywhere.so");
    EXPECT_TRUE(client->failed);
    EXPECT_EQ(client->module_library, nullptr);
    // Filled although the module did not load, so one handle says nothing about the other.
    EXPECT_NE(client->thread_library, nullptr);
    // Real protocol names and a made-up one must answer alike, through the client's own lookup and
    // through the two stub pointers.
    for (const char* name : {"qv_module_initialize", "qv_get_function", "qv_module_get_name", "anything"}) {
        EXPECT_EQ(client->map_module_function(name), nullptr) << name;
        EXPECT_EQ(client->get_function(name), nullptr) << name;
        EXPECT_EQ(client->get_attribute_value(name), nullptr) << name;
    }
    EXPECT_EQ(client->initialize, stub<int (*)()>());
    EXPECT_EQ(client->uninitialize, stub<int (*)()>());
    EXPECT_EQ(client->get_function, stub<void* (*)(const char*)>());
    EXPECT_EQ(client->get_attribute_value, stub<void* (*)(const char*)>());
    EXPECT_EQ(client->get_name, stub<const char* (*)()>());
    EXPECT_EQ(client->get_name(), nullptr);
    client.reset();  // touches no module
}

TEST_F(ClientTest, BindsTheModuleAndReachesItsTable) {
    module_obj client(FIXTURE_MODULE);
    ASSERT_FALSE(client.failed);
    EXPECT_STREQ(client.get_name(), "FIXTURE_MODULE");
    void* second = client.get_function("second");
    ASSERT_NE(second, nullptr);
    // The table hands out untyped addresses, so the caller has to know the signature before it
    // casts and calls.
    EXPECT_EQ(reinterpret_cast<int (*)()>(second)(), 2);
    EXPECT_EQ(client.get_function("no_such_function"), nullptr);
    EXPECT_EQ(client.get_attribute_value("second"), nullptr);
    // map_module_function looks for exported symbols, while get_function searches the module's
    // table. The match shows that the field holds the module's export.
    EXPECT_EQ(client.map_module_function("qv_get_function"), reinterpret_cast<void*>(client.get_function));
    EXPECT_EQ(client.map_module_function("no_such_symbol"), nullptr);
}

// The hook's result 3 marks the client as failed, yet the module's count has already gone from 0
// to 1. Without the destructor's uninitialize it would stay at 1, and the next client would get 0
// without the hook running.
TEST_F(ClientTest, FailedFirstInitIsBalancedByTheDestructor) {
    const int init0 = fixture.init_calls(), uninit0 = fixture.uninit_calls();
    fixture.set_init_result(3);
    {
        module_obj client(FIXTURE_MODULE);
        EXPECT_TRUE(client.failed);
        EXPECT_EQ(client.map_module_function("qv_get_function"), nullptr) << "a failed client maps nothing";
        EXPECT_EQ(fixture.init_calls(), init0 + 1);
    }
    EXPECT_EQ(fixture.uninit_calls(), uninit0 + 1) << "the destructor brought the count back to 0";

    // Count 0 again: a new client runs the initialization hook afresh.
    fixture.set_init_result(0);
    module_obj again(FIXTURE_MODULE);
    EXPECT_FALSE(again.failed);
    EXPECT_EQ(fixture.init_calls(), init0 + 2);
}

// The count goes 1, 2 as the clients are built and 1, 0 as they are reset, so the hooks run at the
// first and the last step only. The unique_ptrs let the test choose when each client ends.
TEST_F(ClientTest, TwoClientsShareOneInitialization) {
    const int init0 = fixture.init_calls(), uninit0 = fixture.uninit_calls();
    auto a = std::make_unique<module_obj>(FIXTURE_MODULE);
    auto b = std::make_unique<module_obj>(FIXTURE_MODULE);
    EXPECT_FALSE(a->failed);
    EXPECT_FALSE(b->failed);
    EXPECT_EQ(fixture.init_calls(), init0 + 1);
    EXPECT_EQ(a->get_function("first"), b->get_function("first"));
    a.reset();
    EXPECT_EQ(fixture.uninit_calls(), uninit0);
    EXPECT_NE(b->get_function("first"), nullptr) << "the remaining client keeps the tables";
    b.reset();
    EXPECT_EQ(fixture.uninit_calls(), uninit0 + 1);
}

TEST_F(ClientTest, LibraryWithoutInitializeCountsAsUsable) {
    module_obj client(FIXTURE_PLAIN);
    EXPECT_FALSE(client.failed);
    // The stub returns 0, the same value as a successful initialization.
    EXPECT_EQ(client.initialize, stub<int (*)()>());
    EXPECT_EQ(client.get_function, stub<void* (*)(const char*)>());
    EXPECT_EQ(client.get_function("plain_answer"), nullptr);
    EXPECT_STREQ(client.get_name(), "PLAIN");
    // plain_answer is in no table, so only the symbol lookup reaches it.
    void* answer = client.map_module_function("plain_answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(answer)(), 42);
}

TEST(DefaultStubs, AnswerZeroOrNullAndTouchNothing) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(stub<int (*)(void*, char*, int)>()(nullptr, buffer, 8), 0);
    EXPECT_EQ(stub<int (*)(char*, int)>()(buffer, 8), 0);
    // Points at a known address, so a write through the void** argument would show in the next
    // comparison.
    void* handle = &buffer;
    EXPECT_EQ(stub<int (*)(char*, void**)>()(buffer, &handle), 0);
    EXPECT_EQ(handle, static_cast<void*>(&buffer));
    EXPECT_EQ(stub<void* (*)(void*, const char*)>()(buffer, "x"), nullptr);
    EXPECT_EQ(stub<void* (*)(size_t, size_t)>()(16, 64), nullptr);
    // The void stubs return nothing to compare; the check that the buffer still holds only 'x'
    // covers them.
    stub<void (*)(void*, const char*, int, const char*, const char*)>()(buffer, "f", 1, "g", "text");
    stub<void (*)(const char*, void*, void*)>()("/", buffer, buffer);
    EXPECT_EQ(stub<int (*)(void*, const char*, size_t, void*, size_t, char*, size_t)>()(
                  buffer, "cmd", 3, buffer, 8, buffer, 8),
              0);
    for (char c : buffer) {
        EXPECT_EQ(c, 'x');
    }
}

}  // namespace
