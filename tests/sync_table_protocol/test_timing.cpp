// The real 5-second budgets: each of these tests costs seconds.
#include "harness.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace {
typedef std::chrono::steady_clock Clock;
// The receive phase's budget and the time-out it hands each ReceiveData.
constexpr std::chrono::milliseconds kPhaseBudget{5000};
constexpr std::chrono::milliseconds kReceiveTimeout{500};
}  // namespace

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
    const auto end = Clock::now();
    EXPECT_EQ(count_lines(kError, "timout", "CommandRecv"), 1);
    EXPECT_EQ(t->GetFlags(EXPOSURE_TIME), 2);

    // How many receives fit the budget depends on how long each took here,
    // so the calls are checked against the time that really passed. The
    // phase measures whole milliseconds from before the first call.
    const std::vector<Sim_camera::Receive_call> calls = camera.receive_log;
    ASSERT_FALSE(calls.empty());
    std::printf("header phase: %zu receives in %lld ms\n", calls.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count()));
    for (const Sim_camera::Receive_call& call : calls) {
        EXPECT_EQ(call.bytes_to_recv, 3) << "all in the header phase, nothing received";
        EXPECT_EQ(call.timeout_ms, kReceiveTimeout.count());
    }
    // Gave up only once the budget was spent...
    EXPECT_GT(end - start, kPhaseBudget);
    // ...and not later: the phase went on after a call only while that call
    // had returned within the budget.
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
        EXPECT_LT(calls[i].returned - calls.front().called, kPhaseBudget + std::chrono::milliseconds(1))
            << "call " << i + 1 << " of " << calls.size() << " returned after the budget, yet another followed";
    }
    // A silent channel holds each call for its whole time-out, which bounds
    // the count on any machine.
    EXPECT_LE(calls.size(), static_cast<size_t>(kPhaseBudget / kReceiveTimeout) + 1);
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
