// The real 5-second budgets: each of these tests costs seconds.
#include "harness.h"

#include <chrono>

namespace {
typedef std::chrono::steady_clock Clock;
}

TEST_F(Protocol_test, SilentCameraTimesOutTheHeaderPhase) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    camera.script = [](const Sim_request&, Bytes& out) {
        out.clear();
        return true;
    };
    const auto start = Clock::now();
    SYNC_TABLE_ENTRY entry{};
    EXPECT_FALSE(t->GetAttribute(EXPOSURE_TIME, &entry));
    const auto elapsed = Clock::now() - start;
    EXPECT_GT(elapsed, std::chrono::milliseconds(5000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(7000));
    EXPECT_GE(camera.receive_calls, 10);
    EXPECT_LE(camera.receive_calls, 12);
    EXPECT_EQ(count_lines(kError, "timout", "CommandRecv"), 1);
    EXPECT_EQ(t->GetFlags(EXPOSURE_TIME), 2);
}

TEST_F(Protocol_test, ReplyCompletedByTheCallThatCrossesTheDeadlineCounts) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    // The first call returns the whole header only after the budget is spent.
    camera.delay_next_receive_ms = 5200;
    int value = 0;
    EXPECT_TRUE(t->Get(EXPOSURE_TIME, &value));
    EXPECT_EQ(value, camera.registers[EXPOSURE_TIME].value);
    EXPECT_EQ(camera.requests.size(), 1u);
    EXPECT_EQ(count_lines(kError, "timout"), 0);
}

TEST_F(Protocol_test, CalcFailsWhenDoneOnlyAtTheFiftiethRead) {
    Sim_camera camera;
    void* handle = create(camera);
    ASSERT_NE(handle, nullptr);
    camera.clear_requests();
    // The 50th state is read but not looked at.
    camera.calc_done_at_read = 50;
    EXPECT_EQ(module.do_calc(handle), 7);
    EXPECT_EQ(camera.count(SYNC_TABLE_CMD_GET, CALC_STATE), 50);
    EXPECT_EQ(count_lines(kError, "Calc failed!", "do_calc"), 1);

    // At the 49th it still succeeds.
    camera.clear_requests();
    camera.calc_done_at_read = 49;
    EXPECT_EQ(module.do_calc(handle), 0);
    EXPECT_EQ(camera.count(SYNC_TABLE_CMD_GET, CALC_STATE), 49);
}
