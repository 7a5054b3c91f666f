// The reference-counted holder, generic and as a processing library's logger.
#include <processing_logger.h>

#include <jvk_logger_test.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

// Tests a holder that builds its object at the first acquire, counts further ones and destroys the
// object when the count returns to zero. Counted keeps its tallies in statics, so they can be read
// after the object is gone, and HolderTest resets them before each test. The logger tests share
// one global holder instead, so their fixture clears the recorded events first and gives back
// leftover references afterwards.
QV_DEFINE_LOGGER;

namespace {

struct Counted {
    static int constructed;
    static int destroyed;
    static bool fail;
    std::string name;
    explicit Counted(const char* n) : name(n) {
        // Throws before the count goes up, and C++ runs no destructor for an object whose
        // constructor threw, so a failed build changes neither tally.
        if (fail) {
            throw std::runtime_error("construction failed");
        }
        ++constructed;
    }
    ~Counted() { ++destroyed; }
};
int Counted::constructed = 0;
int Counted::destroyed = 0;
bool Counted::fail = false;

class HolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        Counted::constructed = Counted::destroyed = 0;
        Counted::fail = false;
    }
};

TEST_F(HolderTest, FirstAcquireCreatesLastReleaseDestroys) {
    unique_ptr_reference_counted<Counted> holder;
    EXPECT_EQ(holder.get(), nullptr);
    holder.acquire("first");
    holder.acquire("second");  // counted, not built again
    ASSERT_NE(holder.get(), nullptr);
    EXPECT_EQ(holder.get()->name, "first");
    EXPECT_EQ(Counted::constructed, 1);
    EXPECT_EQ(holder.use_count(), 2);

    holder.release();
    EXPECT_NE(holder.get(), nullptr);
    EXPECT_EQ(Counted::destroyed, 0);
    holder.release();
    EXPECT_EQ(holder.get(), nullptr);
    EXPECT_EQ(Counted::destroyed, 1);

    holder.release();  // one too many: nothing happens
    EXPECT_EQ(holder.use_count(), 0);
    EXPECT_EQ(Counted::destroyed, 1);

    holder.acquire("again");  // a new held period builds a new object
    EXPECT_EQ(holder.get()->name, "again");
    // Two objects over the whole test, "first" and "again"; "second" was never built.
    EXPECT_EQ(Counted::constructed, 2);
    holder.release();
}

TEST_F(HolderTest, FailedConstructionLeavesHolderEmptyAndUnlocked) {
    unique_ptr_reference_counted<Counted> holder;
    Counted::fail = true;
    EXPECT_THROW(holder.acquire("x"), std::runtime_error);
    EXPECT_EQ(holder.get(), nullptr);
    EXPECT_EQ(holder.use_count(), 0);  // would deadlock if the mutex stayed locked
    Counted::fail = false;
    holder.acquire("y");
    // One and not two: the acquire that threw was not counted.
    EXPECT_EQ(holder.use_count(), 1);
    holder.release();
    // Just "y" was ever complete, so one destruction is all there can be.
    EXPECT_EQ(Counted::destroyed, 1);
}

TEST_F(HolderTest, DestructorLeavesAStillHeldObjectAlone) {
    // At unload or exit a held object's destructor could call into libraries
    // already torn down: it is left to the operating system.
    Counted* left = nullptr;
    {
        unique_ptr_reference_counted<Counted> holder;
        holder.acquire("a");
        // A second reference, so the holder goes away with a count of two.
        holder.acquire("a");
        // The raw pointer outlives the holder; without it the test could not free the object
        // below.
        left = holder.get();
    }
    EXPECT_EQ(Counted::constructed, 1);
    EXPECT_EQ(Counted::destroyed, 0);
    delete left;
    // Released before the end, nothing is left.
    {
        unique_ptr_reference_counted<Counted> holder;
        holder.acquire("b");
        holder.release();
    }
    // One from the explicit delete of "a", one from the release of "b".
    EXPECT_EQ(Counted::destroyed, 2);
}

// The logger holder against the recording logger stand-in.
class LoggerHolderTest : public ::testing::Test {
protected:
    void SetUp() override { jvk_test_clear(); }
    // A test that stops at a failed ASSERT may still hold several references. Releasing until the
    // pointer is null keeps them out of the next test.
    void TearDown() override {
        while (logger.get()) {
            logger.release();
        }
    }
};

TEST_F(LoggerHolderTest, OpensOnceUnderModuleNameAndFreesAtLastRelease) {
    logger.acquire("QV_TEST_MODULE");
    logger.acquire("QV_TEST_MODULE");
    ASSERT_NE(logger.get(), nullptr);
    EXPECT_TRUE(logger.get()->valid);
    EXPECT_EQ(jvk_test_open_logs("QV_TEST_MODULE", ""), 1);

    logger.release();
    EXPECT_TRUE(logger.get()->valid) << "one reference is still held";
    EXPECT_EQ(jvk_test_open_logs("QV_TEST_MODULE", ""), 1);
    logger.release();
    EXPECT_EQ(logger.get(), nullptr);

    const auto events = jvk_test_events();
    // Two acquires and two releases give just one OPEN and one FREE; the inner pair leaves no
    // event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, jvk_test_event::OPEN);
    EXPECT_EQ(events[0].module_id, "QV_TEST_MODULE");
    EXPECT_EQ(events[0].group_id, "");
    EXPECT_FALSE(events[0].has_config_file_name);
    EXPECT_EQ(events[1].kind, jvk_test_event::FREE);
    EXPECT_EQ(events[1].module_id, "QV_TEST_MODULE");
    EXPECT_EQ(events[1].group_id, "");
    EXPECT_EQ(jvk_test_open_logs("QV_TEST_MODULE", ""), 0);
}

TEST_F(LoggerHolderTest, EachHeldPeriodOpensANewLog) {
    logger.acquire("QV_TEST_MODULE");
    logger.release();
    logger.acquire("QV_TEST_MODULE");
    logger.release();
    int opens = 0;
    for (const auto& e : jvk_test_events()) {
        // The comparison adds 1 for an OPEN event and 0 for others.
        opens += e.kind == jvk_test_event::OPEN;
    }
    EXPECT_EQ(opens, 2);
}

TEST_F(LoggerHolderTest, LogMacrosFollowTheConventions) {
    QV_LOG_ERROR("dropped", "never %d", 1);  // empty holder: nothing logged
    logger.acquire("QV_TEST_MODULE");
    // Must stay directly above the QV_LOG_ERROR call, whose line number it predicts.
    const int line = __LINE__ + 1;
    QV_LOG_ERROR("some_function", "The value %d is bad!", 7);
    QV_LOG_ERROR_TEXT("other_function", "Plain failure text.");
    QV_LOG_INFO(__func__, "%s takes %f microseconds.", "call", 3.0);

    const auto records = jvk_test_records();
    // Four macro calls but three records, since the one made on the empty holder was dropped.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].priority, 0);
    // QV_LOG_ERROR puts "ERROR:  " before the formatted text; QV_LOG_ERROR_TEXT, checked below,
    // passes its text unchanged at the same priority.
    EXPECT_EQ(records[0].text, "ERROR:  The value 7 is bad!");
    EXPECT_EQ(records[0].function, "some_function");
    EXPECT_EQ(records[0].file, "holder_test.cpp");
    EXPECT_EQ(records[0].line, line);
    EXPECT_EQ(records[0].module_id, "QV_TEST_MODULE");
    EXPECT_EQ(records[1].priority, 0);
    EXPECT_EQ(records[1].text, "Plain failure text.");
    EXPECT_EQ(records[2].priority, 2);
    EXPECT_EQ(records[2].text, "call takes 3.000000 microseconds.");
    // __func__ inside a googletest body is the name of the generated method, TestBody.
    EXPECT_EQ(records[2].function, "TestBody");
}

}  // namespace
