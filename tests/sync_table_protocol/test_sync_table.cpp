// SyncTable as its user holds it: flags, local answers, cache, retries and
// attribute fetching.
#include "harness.h"

#include <chrono>
#include <cstring>
#include <memory>

namespace {

// The plain integer slot most tests here work on. Traces print it as index 9.
constexpr int kIndex = EXPOSURE_TIME;

// Builds a complete, matching reply with value 0, followed by exception code 20. The request
// therefore fails because of the code after the reply, not because the reply is missing or
// mistaken for another command's.
Bytes fail_with_bad_index(const Sim_request& request) { return reply(request.cmd, le32(0)) + following(20); }

}  // namespace

// Everything asked here is answered from the table itself. The two checks at the end rely on no
// call in between reaching the camera or writing a kernel record.
TEST_F(Protocol_test, FreshTableStateAndIndexRange) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    for (int i = 0; i < SYNC_TABLE_SELECT_MAX; ++i) {
        EXPECT_EQ(t->GetFlags(i), 2) << i;
        int target = -1;
        EXPECT_TRUE(t->GetTargetValue(i, &target));
        // H_BIN is the one slot whose target starts at 1; the others start at 0.
        EXPECT_EQ(target, i == H_BIN ? 1 : 0) << i;
        EXPECT_EQ(t->GetIndexName(i), nullptr);
    }
    EXPECT_TRUE(t->GetTargetValue(kIndex, nullptr));
    EXPECT_TRUE(t->SetRaw(kIndex, 5));
    EXPECT_TRUE(t->SetRaw(500, 5));

    // One past the last slot, a negative index, and 1 << 30, which multiplied by even a four-byte
    // element size no longer fits in 32 bits.
    for (int bad : {static_cast<int>(SYNC_TABLE_SELECT_MAX), -1, 1 << 30}) {
        SCOPED_TRACE(bad);
        int value = 0;
        SYNC_TABLE_ENTRY entry{};
        char data[4] = {1, 2, 3, 4};
        EXPECT_FALSE(t->Get(bad, &value));
        EXPECT_FALSE(t->Set(bad, 1));
        EXPECT_FALSE(t->Set(bad, data, 4));
        EXPECT_FALSE(t->GetAttribute(bad, &entry));
        EXPECT_FALSE(t->GetTargetValue(bad, &value));
        EXPECT_FALSE(t->OverloadAttr(bad, &entry));
        EXPECT_FALSE(t->SetFlags(bad, 0));
        // GetFlags has no separate failure result: 0 for a bad index looks the same as a valid
        // slot with no flags set.
        EXPECT_EQ(t->GetFlags(bad), 0);
    }
    EXPECT_TRUE(camera.requests.empty());
    EXPECT_TRUE(fixture_kernel_records().empty());
}

// Which flags answer locally, and with which of the two stored values.
TEST_F(Protocol_test, GetFlagPaths) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    int value = 0;
    struct Case {
        uint32_t flags;
        bool armed;
        int expected;
        bool exchange;
    };
    // The rows fix the precedence. TARGET_ON_GET wins over LOCKED (111, not 222), LOCKED answers
    // from the cache whether armed or not, and CACHE_WHILE_ARMED does so only when armed. The last
    // row shows that the stale flag and the bits 0x01, 0x04 and 0x40 do not keep a read from the
    // camera.
    const Case cases[] = {
        {SYNC_TABLE_FLAG_TARGET_ON_GET, false, 111, false},
        {SYNC_TABLE_FLAG_LOCAL_ONLY, false, 111, false},
        {SYNC_TABLE_FLAG_TARGET_ON_GET | SYNC_TABLE_FLAG_LOCKED, false, 111, false},
        {SYNC_TABLE_FLAG_LOCKED, false, 222, false},
        {SYNC_TABLE_FLAG_LOCKED | SYNC_TABLE_FLAG_CACHE_WHILE_ARMED, true, 222, false},
        {SYNC_TABLE_FLAG_CACHE_WHILE_ARMED, true, 222, false},
        {SYNC_TABLE_FLAG_CACHE_WHILE_ARMED, false, 333, true},
        {0, true, 333, true},
        {SYNC_TABLE_FLAG_ATTRIBUTES_STALE | 0x01 | 0x04 | 0x40, false, 333, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // target_value 111, cached_value 222, camera 333; armed through the
        // camera's echo of CAMERA_STATE.
        ASSERT_TRUE(t->SetFlags(kIndex, 0));
        // Disarms what an earlier case may have armed, since all cases share one table.
        ASSERT_TRUE(t->Set(CAMERA_STATE, 0));
        ASSERT_TRUE(t->Set(kIndex, 111));
        // The register changes without the table knowing, so the following Get moves only the
        // cached value to 222 and leaves the target at 111.
        camera.registers[kIndex].value = 222;
        ASSERT_TRUE(t->Get(kIndex, &value));
        // Changed after the last set-up read, so 333 can only come from a new exchange.
        camera.registers[kIndex].value = 333;
        if (c.armed) {
            ASSERT_TRUE(t->Set(CAMERA_STATE, 2));
        }
        // The set-up sent a GET of its own, which would otherwise be counted below.
        camera.clear_requests();

        ASSERT_TRUE(t->SetFlags(kIndex, static_cast<int>(c.flags)));
        EXPECT_EQ(t->GetFlags(kIndex), static_cast<int>(c.flags));
        value = -1;
        EXPECT_TRUE(t->Get(kIndex, &value));
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(camera.count(SYNC_TABLE_CMD_GET), c.exchange ? 1 : 0);
        if (!c.exchange) {
            // The local paths accept a null value.
            EXPECT_TRUE(t->Get(kIndex, nullptr));
        }
    }
}

// Two slots treat the lock specially: a locked V_BIN does not answer with its cached value, and a
// locked CALC_STATE still reacts to some writes, all without the camera.
TEST_F(Protocol_test, LockedVBinAndCalcState) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    camera.registers[V_BIN].value = 4;
    int value = 0;
    ASSERT_TRUE(t->Get(V_BIN, &value));
    ASSERT_EQ(value, 4);
    ASSERT_TRUE(t->SetFlags(V_BIN, static_cast<int>(SYNC_TABLE_FLAG_LOCKED)));
    ASSERT_TRUE(t->Get(V_BIN, &value));
    // The unlocked read above cached 4, so an ordinary locked slot would answer 4 here; V_BIN
    // answers 1.
    EXPECT_EQ(value, 1);

    ASSERT_TRUE(t->SetFlags(CALC_STATE, static_cast<int>(SYNC_TABLE_FLAG_LOCKED)));
    camera.clear_requests();
    struct Step {
        int written;
        int read_back;
    };
    // 1 (start) completes at once as 2; 0 clears; other values leave it.
    const Step steps[] = {{1, 2}, {7, 2}, {0, 0}, {-3, 0}, {1, 2}};
    // The steps share one state, so order matters: 7 is read back as 2 only because the 1 before
    // it left 2, and -3 as 0 only because of the 0 before it.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.written);
        EXPECT_TRUE(t->Set(CALC_STATE, s.written));
        EXPECT_TRUE(t->Get(CALC_STATE, &value));
        EXPECT_EQ(value, s.read_back);
    }
    EXPECT_TRUE(camera.requests.empty());
    // Two lines, because the value 1 is written twice, in the first and the last step.
    EXPECT_EQ(count_lines(kTrace, "SyncTable::Set(index:37 (CALC_STATE), value:1) - PARAMETER IS LOCKED\n"), 2);

    // A locked integer Set answers without exchange and leaves target_value.
    ASSERT_TRUE(t->SetFlags(kIndex, static_cast<int>(SYNC_TABLE_FLAG_LOCKED)));
    EXPECT_TRUE(t->Set(kIndex, 55));
    int target = -1;
    EXPECT_TRUE(t->GetTargetValue(kIndex, &target));
    EXPECT_EQ(target, 0);
    EXPECT_TRUE(camera.requests.empty());
}

// Follows target and cached value separately through a local, a sent and a failed write. Locking
// the slot before a Get is how the test sees the cached value without an exchange replacing it.
TEST_F(Protocol_test, IntegerSetPaths) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    int value = 0;

    // Local only: both values take it, nothing is sent.
    ASSERT_TRUE(t->SetFlags(kIndex, static_cast<int>(SYNC_TABLE_FLAG_LOCAL_ONLY)));
    EXPECT_TRUE(t->Set(kIndex, 42));
    ASSERT_TRUE(t->SetFlags(kIndex, static_cast<int>(SYNC_TABLE_FLAG_LOCKED)));
    ASSERT_TRUE(t->Get(kIndex, &value));
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(t->GetTargetValue(kIndex, &value));
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(camera.requests.empty());

    // Sent: the cache keeps the value sent, not the camera's echo.
    ASSERT_TRUE(t->SetFlags(kIndex, 0));
    // The camera now answers 77 to any value written, which tells the echo from the value sent:
    // the success trace shows 77 while the cache holds 64.
    camera.echo_override[kIndex] = 77;
    EXPECT_TRUE(t->Set(kIndex, 64));
    ASSERT_EQ(camera.requests.size(), 1u);
    EXPECT_EQ(camera.requests[0].value, 64);
    ASSERT_TRUE(t->SetFlags(kIndex, static_cast<int>(SYNC_TABLE_FLAG_LOCKED)));
    ASSERT_TRUE(t->Get(kIndex, &value));
    EXPECT_EQ(value, 64);
    EXPECT_EQ(count_lines_containing(kTrace, "(index:9 (EXPOSURE_TIME), value:77) - exit success. took "), 1);

    // A failed write is not retried, is traced (not an error) and keeps the
    // new target value.
    ASSERT_TRUE(t->SetFlags(kIndex, 0));
    camera.clear_requests();
    // Drops the records of the successful writes, so the counts below cover the failing one alone.
    fixture_kernel_clear();
    camera.script = [](const Sim_request& r, Bytes& out) {
        out = fail_with_bad_index(r);
        return true;
    };
    EXPECT_FALSE(t->Set(kIndex, 90));
    EXPECT_EQ(camera.requests.size(), 1u);
    EXPECT_TRUE(t->GetTargetValue(kIndex, &value));
    EXPECT_EQ(value, 90);
    // The trace prints 0, the value in the failing reply, and not the 90 that was written.
    EXPECT_EQ(count_lines(kTrace, "SyncTable::Set(index:EXPOSURE_TIME, value:0) CommandRecv() failed\n"), 1);
    EXPECT_EQ(count_lines_containing(kError, "Set"), 0) << error_lines();
}

TEST_F(Protocol_test, CameraStateEchoArmsAndDisarms) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    ASSERT_TRUE(t->SetFlags(kIndex, static_cast<int>(SYNC_TABLE_FLAG_CACHE_WHILE_ARMED)));
    int value = 0;
    // Makes the armed state visible: with CACHE_WHILE_ARMED set, a Get stays local while armed, so
    // true means disarmed. Clearing first also drops the CAMERA_STATE write from the log.
    auto reads_from_camera = [&] {
        camera.clear_requests();
        EXPECT_TRUE(t->Get(kIndex, &value));
        return camera.count(SYNC_TABLE_CMD_GET) == 1;
    };
    struct Step {
        int written;
        int echo;
        bool armed_after;
    };
    // The echo decides, not the value written; an echo of 1 leaves the state.
    const Step steps[] = {{2, 2, true}, {5, 1, true}, {2, 0, false}, {5, 1, false}, {0, 2, true}, {2, 0, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.written * 10 + s.echo);
        camera.echo_override[CAMERA_STATE] = s.echo;
        ASSERT_TRUE(t->Set(CAMERA_STATE, s.written));
        EXPECT_EQ(reads_from_camera(), !s.armed_after);
    }
}

TEST_F(Protocol_test, TriggerAndFrameCountWritesAreTraced) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    // With 1 written and 3 echoed, the traced 3 proves that the echo is printed. FRAME_COUNT has
    // no override, so its line cannot show that difference.
    camera.echo_override[SW_TRIG] = 3;
    ASSERT_TRUE(t->Set(SW_TRIG, 1));
    ASSERT_TRUE(t->Set(FRAME_COUNT, 12));
    EXPECT_EQ(count_lines(kTrace, "----------------------SW_TRIG value:3"), 1);
    EXPECT_EQ(count_lines(kTrace, "----------------------FRAME_COUNT value:12"), 1);
}

// The SET counts are running totals over the whole test, so a step added in the middle shifts
// every later number.
TEST_F(Protocol_test, ByteSetSendsOnlyChangedDataAndRetriesAfterFailure) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    char first[] = "abcdX";
    char same_start[] = "abcdY";
    char other[] = "wxyz";
    ASSERT_TRUE(t->Set(CAMERA_NAME, first, 6));
    ASSERT_TRUE(t->Set(CAMERA_NAME, first, 6));
    // Only the first four bytes are compared.
    ASSERT_TRUE(t->Set(CAMERA_NAME, same_start, 6));
    // Three calls but one SET: the second repeats the data, and the third differs only in its
    // fifth byte. The camera therefore keeps the X, not the Y.
    EXPECT_EQ(camera.count(SYNC_TABLE_CMD_SET), 1);
    EXPECT_EQ(camera.registers[CAMERA_NAME].bytes, (Bytes{'a', 'b', 'c', 'd', 'X', 0}));

    // A write that failed is sent again on the next call.
    camera.script = [](const Sim_request& r, Bytes& out) {
        out = fail_with_bad_index(r);
        return true;
    };
    EXPECT_FALSE(t->Set(CAMERA_NAME, other, 5));
    camera.script = nullptr;
    EXPECT_TRUE(t->Set(CAMERA_NAME, other, 5));
    EXPECT_TRUE(t->Set(CAMERA_NAME, other, 5));
    // One SET from before, the failed one and its resend; the last call repeats data already
    // accepted and sends nothing.
    EXPECT_EQ(camera.count(SYNC_TABLE_CMD_SET), 3);
    EXPECT_EQ(camera.registers[CAMERA_NAME].bytes, (Bytes{'w', 'x', 'y', 'z', 0}));
    // A failed byte write is logged as an error, whereas a failed integer write is only traced.
    EXPECT_EQ(count_lines_containing(kError, "SyncTable::Set(index:CAMERA_NAME) CommandRecv() failed. line:"), 1);

    // The byte form ignores the lock; local only stores the first four bytes.
    ASSERT_TRUE(t->SetFlags(CAMERA_NAME, static_cast<int>(SYNC_TABLE_FLAG_LOCKED)));
    // The data must differ from the stored "wxyz" in its first four bytes; otherwise the
    // comparison would skip the write and the lock would not be tested.
    EXPECT_TRUE(t->Set(CAMERA_NAME, first, 6));
    EXPECT_EQ(camera.count(SYNC_TABLE_CMD_SET), 4);
    ASSERT_TRUE(t->SetFlags(CAMERA_NAME, static_cast<int>(SYNC_TABLE_FLAG_LOCAL_ONLY)));
    // Again different from the stored "abcd", so the unchanged count is due to LOCAL_ONLY and not
    // to the comparison.
    EXPECT_TRUE(t->Set(CAMERA_NAME, other, 5));
    EXPECT_EQ(camera.count(SYNC_TABLE_CMD_SET), 4);
    int target = 0;
    ASSERT_TRUE(t->GetTargetValue(CAMERA_NAME, &target));
    EXPECT_EQ(std::memcmp(&target, "wxyz", 4), 0);
}

TEST_F(Protocol_test, ByteSetReadsOnlyTheBytesGiven) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    // Heap buffers of exact size: a read past them is caught by the sanitizer.
    std::unique_ptr<uint8_t[]> two(new uint8_t[2]{0x10, 0x20});
    ASSERT_TRUE(t->Set(CAMERA_NAME, two.get(), 2));
    ASSERT_EQ(camera.requests.size(), 1u);
    // Two bytes of data plus ten of framing: the request is not padded to a full integer.
    EXPECT_EQ(camera.requests[0].raw.size(), 12u);
    int target = 0;
    ASSERT_TRUE(t->GetTargetValue(CAMERA_NAME, &target));
    // The bytes fill the integer from its low end, 0x10 + (0x20 << 8) = 0x2010, and the two bytes
    // not given count as zero.
    EXPECT_EQ(target, 0x2010);
    // No data at all: first value 0 equals the fresh target, nothing is sent.
    EXPECT_TRUE(t->Set(HW_MODEL, nullptr, 0));
    EXPECT_EQ(camera.requests.size(), 1u);
}

TEST_F(Protocol_test, GetRetriesFourRequestsWithPauses) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    // Every reply announces a body too long to hold: each attempt fails fast.
    camera.script = [](const Sim_request&, Bytes& out) {
        out = Bytes{1, 1, 0};
        return true;
    };
    const auto start = std::chrono::steady_clock::now();
    int value = 0;
    EXPECT_FALSE(t->Get(kIndex, &value));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(camera.requests.size(), 4u);
    // Four requests have three pauses between them, at least 300 ms together. Only a lower bound
    // is checked, because a busy machine can take longer.
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    // Only the first three failures announce a retry; the fourth ends the call and is logged as an
    // error instead.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(count_lines(kTrace, "SyncTable::Get(index:EXPOSURE_TIME) CommandRecv() failed - retry attempt:" +
                                          std::to_string(attempt) + "\n"),
                  1);
    }
    EXPECT_EQ(count_lines(kError,
                          "SyncTable::Get(index:EXPOSURE_TIME) CommandRecv() failed - no retry, exiting with failure\n",
                          "Get"),
              1);
    EXPECT_EQ(camera.overlapping_requests, 0);

    // The read after a failing run gets the camera's value.
    camera.script = nullptr;
    EXPECT_TRUE(t->Get(kIndex, &value));
    EXPECT_EQ(value, camera.registers[kIndex].value);
}

TEST_F(Protocol_test, GetOfAByteIndexHandsBackBytesAndCachesTheFirstFour) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    // Despite the int pointer, a byte index writes its whole text to the caller's memory, so the
    // buffer must be larger than an int.
    char text[32] = {};
    ASSERT_TRUE(t->Get(SERIAL_NUMBER, reinterpret_cast<int*>(text)));
    EXPECT_STREQ(text, "text-4");
    ASSERT_TRUE(t->SetFlags(SERIAL_NUMBER, static_cast<int>(SYNC_TABLE_FLAG_LOCKED)));
    // A plain int is enough here, since the locked read hands back just the four cached bytes.
    int cached = 0;
    ASSERT_TRUE(t->Get(SERIAL_NUMBER, &cached));
    EXPECT_EQ(std::memcmp(&cached, "text", 4), 0);
}

TEST_F(Protocol_test, GetWithoutValueDoesNotExchange) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    // An exchange needs somewhere to put the value, so null fails before anything is sent, unlike
    // on the local paths, which accept it.
    EXPECT_FALSE(t->Get(kIndex, nullptr));
    EXPECT_TRUE(camera.requests.empty());
}

TEST_F(Protocol_test, AttributesAreFetchedOnceWhileStale) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    SYNC_TABLE_ENTRY entry{};
    ASSERT_TRUE(t->GetAttribute(kIndex, &entry));
    EXPECT_EQ(std::memcmp(&entry, &camera.registers[kIndex].attributes, sizeof entry), 0);
    // A fresh slot has flags 2; the successful fetch cleared that stale mark, which is what lets
    // the stored copy answer next time.
    EXPECT_EQ(t->GetFlags(kIndex), 0);

    // The camera's record changes; the stored copy answers.
    camera.registers[kIndex].attributes.max_value = 5555;
    SYNC_TABLE_ENTRY again{};
    ASSERT_TRUE(t->GetAttribute(kIndex, &again));
    EXPECT_EQ(again.max_value, 1009);
    EXPECT_EQ(camera.count(SYNC_TABLE_CMD_GET_ATTRIBUTES), 1);

    // Marking the slot stale fetches again.
    ASSERT_TRUE(t->SetFlags(kIndex, static_cast<int>(SYNC_TABLE_FLAG_ATTRIBUTES_STALE)));
    ASSERT_TRUE(t->GetAttribute(kIndex, &again));
    EXPECT_EQ(again.max_value, 5555);
    EXPECT_EQ(camera.count(SYNC_TABLE_CMD_GET_ATTRIBUTES), 2);

    // A failed fetch leaves the slot stale and the caller's record untouched.
    camera.script = [](const Sim_request& r, Bytes& out) {
        out = fail_with_bad_index(r);
        return true;
    };
    SYNC_TABLE_ENTRY untouched;
    // A recognisable fill, so that any write to the record by the failing call would show;
    // max_value then reads 0x3C3C3C3C.
    std::memset(&untouched, 0x3C, sizeof untouched);
    EXPECT_FALSE(t->GetAttribute(VGA_GAIN, &untouched));
    EXPECT_EQ(t->GetFlags(VGA_GAIN), 2);
    EXPECT_EQ(untouched.max_value, 0x3C3C3C3C);
    EXPECT_EQ(count_lines(kError, "CommandRecv(SYNC_TABLE_CMD_GET_ATTRIBUTES) 26 VGA_GAIN failed", "GetAttribute"), 1);
    camera.script = nullptr;
    EXPECT_TRUE(t->GetAttribute(VGA_GAIN, &untouched));
    // One failed and one successful fetch: unlike Get, GetAttribute does not retry within a call.
    EXPECT_EQ(camera.count(SYNC_TABLE_CMD_GET_ATTRIBUTES, VGA_GAIN), 2);
}

TEST_F(Protocol_test, OverloadedAttributesAreNeverFetched) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    SYNC_TABLE_ENTRY mine{};
    std::strcpy(mine.name, "mine");
    mine.min_value = -5;
    mine.max_value = 5;
    mine.default_value = 3;
    ASSERT_TRUE(t->OverloadAttr(kIndex, &mine));
    mine.max_value = 999;  // the table keeps its own copy
    // The slot is still marked stale, so the overload, not a cleared flag, is what keeps
    // GetAttribute from fetching.
    EXPECT_EQ(t->GetFlags(kIndex), 2);
    SYNC_TABLE_ENTRY entry{};
    ASSERT_TRUE(t->GetAttribute(kIndex, &entry));
    EXPECT_STREQ(entry.name, "mine");
    EXPECT_EQ(entry.max_value, 5);
    EXPECT_TRUE(camera.requests.empty());
    EXPECT_EQ(count_lines(kTrace, "SyncTable::GetAttribute(EXPOSURE_TIME) - min:-5 max:5 PARAMETER ATTRIB are OVERLOADED\n"),
              1);
    // The default became the cached value.
    ASSERT_TRUE(t->SetFlags(kIndex, static_cast<int>(SYNC_TABLE_FLAG_LOCKED)));
    int value = 0;
    ASSERT_TRUE(t->Get(kIndex, &value));
    EXPECT_EQ(value, 3);
    // A second overload replaces the first record in place.
    mine.default_value = 4;
    // The record still carries the 999 assigned earlier, so reading 999 back shows that the second
    // overload was copied in.
    ASSERT_TRUE(t->OverloadAttr(kIndex, &mine));
    ASSERT_TRUE(t->GetAttribute(kIndex, &entry));
    EXPECT_EQ(entry.max_value, 999);
    EXPECT_FALSE(t->OverloadAttr(kIndex, nullptr));
}
