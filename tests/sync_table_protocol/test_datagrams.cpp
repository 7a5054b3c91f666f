// Request bytes on the wire, and how replies from the camera are received:
// split, malformed, short, oversized, unsolicited and stale datagrams.
#include "harness.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// The scripted answer is used for the first request of cmd only; later
// requests get the camera's normal answer.
void answer_first(Sim_camera& camera, int cmd, Bytes bytes) {
    // The flag sits behind a shared pointer because the lambda is not mutable and std::function
    // may copy it: all copies then share one "used" state. The command and bytes are captured by
    // value, since the script runs after this function has returned. Each call installs a new
    // script with a fresh flag, so a loop can arm it once per case.
    auto used = std::make_shared<bool>(false);
    camera.script = [=](const Sim_request& request, Bytes& out) {
        if (*used || request.cmd != cmd) {
            return false;
        }
        *used = true;
        out = bytes;
        return true;
    };
}

// Parentheses pick the count constructor: repeat(0x41, 3) gives three bytes of 0x41. Braces would
// pick the initializer list instead.
Bytes repeat(uint8_t byte, size_t n) { return Bytes(n, byte); }

}  // namespace

TEST_F(Protocol_test, RequestsCarryTheGoldenBytes) {
    Sim_camera camera;
    void* handle = create(camera);
    ASSERT_NE(handle, nullptr);
    // Building the name map starts with the attributes of FW_VERSION.
    ASSERT_FALSE(camera.requests.empty());
    // A request is a three-byte header, type 0 and the body length with its high byte first, then
    // a body of command, two-byte payload length (high byte first) and four-byte index (low byte
    // first). Here the body is 1 + 2 + 4 = 7 bytes, the command is 0x51 and the index is 1.
    EXPECT_EQ(camera.requests[0].raw, (Bytes{0x00, 0x00, 0x07, 0x51, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00}));

    SyncTable* t = table(handle);
    // Creation has already filled the log, so it is emptied to let positions 0 to 2 stand for the
    // three calls below.
    camera.clear_requests();
    int value = 0;
    ASSERT_TRUE(t->Get(CALC_STATE, &value));
    ASSERT_TRUE(t->Set(CAMERA_STATE, 2));
    // Exactly the three bytes given: nothing past them is read.
    std::unique_ptr<uint8_t[]> text(new uint8_t[3]{0x61, 0x62, 0x00});
    ASSERT_TRUE(t->Set(CAMERA_NAME, text.get(), 3));

    ASSERT_EQ(camera.requests.size(), 3u);
    EXPECT_EQ(camera.requests[0].raw, (Bytes{0x00, 0x00, 0x07, 0x4D, 0x00, 0x04, 0x25, 0x00, 0x00, 0x00}));
    // An integer SET puts the value after the index, low byte first: the payload is 4 + 4 = 8 and
    // the body 1 + 2 + 8 = 0x0B.
    EXPECT_EQ(camera.requests[1].raw,
              (Bytes{0x00, 0x00, 0x0B, 0x4E, 0x00, 0x08, 0x06, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}));
    // The byte form carries the data as given, with no padding and no terminator added: the last
    // 0x00 is the caller's third byte. The payload is 4 + 3 = 7 and the body 10.
    EXPECT_EQ(camera.requests[2].raw,
              (Bytes{0x00, 0x00, 0x0A, 0x4E, 0x00, 0x07, 0x05, 0x00, 0x00, 0x00, 0x61, 0x62, 0x00}));
    EXPECT_EQ(camera.malformed_requests, 0);
}

// Header, command, payload length and index take 3 + 1 + 2 + 4 = 10 bytes, so 246 data bytes make
// exactly 256. A length of 247 or a negative one is refused before anything is sent, which is why
// the request count stays at one.
TEST_F(Protocol_test, ByteSetOfTheLargestDataFillsOneDatagram) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    Bytes data = repeat(0x41, 246);
    ASSERT_TRUE(t->Set(CAMERA_NAME, data.data(), 246));
    ASSERT_EQ(camera.requests.size(), 1u);
    EXPECT_EQ(camera.requests[0].raw.size(), 256u);
    EXPECT_EQ(camera.requests[0].data, data);

    Bytes too_long = repeat(0x42, 247);
    EXPECT_FALSE(t->Set(CAMERA_NAME, too_long.data(), 247));
    EXPECT_FALSE(t->Set(CAMERA_NAME, too_long.data(), -1));
    EXPECT_EQ(camera.requests.size(), 1u);
    EXPECT_EQ(camera.malformed_requests, 0);
}

TEST_F(Protocol_test, RepliesInOneBytePiecesComplete) {
    Sim_camera camera;
    camera.split = true;
    void* handle = create(camera);
    ASSERT_NE(handle, nullptr);
    SyncTable* t = table(handle);
    SYNC_TABLE_ENTRY entry{};
    // This is answered from the record fetched at creation and adds no request, as the total of 72
    // + 2 below shows.
    ASSERT_TRUE(t->GetAttribute(EXPOSURE_TIME, &entry));
    EXPECT_EQ(std::memcmp(&entry, &camera.registers[EXPOSURE_TIME].attributes, sizeof entry), 0);

    int value = 0;
    ASSERT_TRUE(t->Get(EXPOSURE_TIME, &value));
    EXPECT_EQ(value, camera.registers[EXPOSURE_TIME].value);
    char text[32] = {};
    ASSERT_TRUE(t->Get(CAMERA_NAME, reinterpret_cast<int*>(text)));
    EXPECT_STREQ(text, "text-5");
    // 72 fetches at creation and the two reads, each with no retry.
    EXPECT_EQ(camera.requests.size(), 74u);
    // A loose lower bound: taking each header and body in one piece would need only a handful of
    // calls per exchange, so an average above 20 shows that the pieces really were gathered byte
    // by byte.
    EXPECT_GT(camera.receive_calls, 74 * 20);
}

// Exception codes: only 20 fails the exchange, the rest are traced.
TEST_F(Protocol_test, ExceptionCodesOtherThanTwentySucceed) {
    struct Case {
        int code;
        const char* text;
        bool succeeds;
    };
    const Case cases[] = {
        {17, "CHANGE EXCEPTION", true},          {18, "INCOMPLETE DATA EXCEPTION", true},
        {19, "WRITE TO CONST EXCEPTION", true},  {20, "BAD INDEX EXCEPTION", false},
        {21, "WRITE TO READ ONLY EXCEPTION", true}, {22, "REQUIRES CALC EXCEPTION", true},
        {99, "UNKNOWN EXCEPTION 99 (0x63)", true},
    };
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        camera.clear_requests();
        // The log lines are counted per case, so those of the previous code must go first.
        fixture_kernel_clear();
        answer_first(camera, SYNC_TABLE_CMD_GET, reply(SYNC_TABLE_CMD_GET, le32(4321)) + following(c.code));
        int value = 0;
        EXPECT_EQ(t->Get(EXPOSURE_TIME, &value), c.succeeds);
        // The reply's value is kept even when the exception then fails the read.
        EXPECT_EQ(value, 4321);
        // A bad index is not retried.
        EXPECT_EQ(camera.requests.size(), 1u);
        EXPECT_EQ(count_lines(kTrace, c.text), 1);
        EXPECT_EQ(count_lines(kError, "BAD INDEX EXCEPTION", "Get"), c.succeeds ? 0 : 1);
        EXPECT_EQ(camera.pending(), 0u);
    }
}

TEST_F(Protocol_test, BadIndexEndsGetAfterOneRequest) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    camera.script = [](const Sim_request& request, Bytes& out) {
        // Unlike a script from answer_first, this one refuses each request, so a wrong retry could
        // not succeed unnoticed: it would appear as a second request.
        out = reply(request.cmd, le32(1)) + following(20);
        return true;
    };
    int value = 0;
    EXPECT_FALSE(t->Get(EXPOSURE_TIME, &value));
    EXPECT_EQ(camera.requests.size(), 1u);
    EXPECT_EQ(count_lines(kError, "BAD INDEX EXCEPTION", "Get"), 1);
}

// Datagrams that are not the reply to the request just sent are read whole
// and thrown away; the reply behind them is taken.
TEST_F(Protocol_test, UnsolicitedAndStaleDatagramsAreDiscarded) {
    struct Case {
        const char* name;
        Bytes answer;
    };
    const Bytes good = reply(SYNC_TABLE_CMD_GET, le32(777));
    // In each case the value 777 is the one to keep. The stale reply carries 999 and must be
    // dropped together with its own following datagram, and the left-over code 20 must not fail
    // this read. The echoed command has 77 in its body like the real reply, so it can only be told
    // apart by its type byte.
    const Case cases[] = {
        {"unsolicited status", datagram(3, {1, 2, 3, 4, 5}) + good + following(0)},
        {"unsolicited acquisition status", datagram(4, {}) + datagram(4, repeat(9, 40)) + good + following(0)},
        {"stale reply of another command", reply(SYNC_TABLE_CMD_SET, le32(999)) + following(0) + good + following(0)},
        {"left-over exception datagram", following(20) + good + following(0)},
        {"command echoed back", datagram(0, {77, 0, 4, 9, 0, 0, 0}) + good + following(0)},
        {"unsolicited before the exception datagram", good + datagram(3, {7, 7, 7}) + following(0)},
        {"reply of no command byte", datagram(1, {}) + good + following(0)},
    };
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera.clear_requests();
        answer_first(camera, SYNC_TABLE_CMD_GET, c.answer);
        int value = 0;
        EXPECT_TRUE(t->Get(EXPOSURE_TIME, &value));
        EXPECT_EQ(value, 777);
        // Discarding happens inside the running attempt. A second request would mean that the
        // stray datagram had cost a retry.
        EXPECT_EQ(camera.requests.size(), 1u);
        EXPECT_EQ(camera.pending(), 0u);
    }
}

// Faults that fail the first attempt of a read fast. The read is retried
// and the retry gets the camera's true value: nothing left over from the
// failed attempt is taken for the later reply.
TEST_F(Protocol_test, MalformedRepliesFailAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        Bytes answer;
        const char* error;  // error line of the failed attempt
    };
    // The limit on a body is 255 bytes. The first reply has 3 + 4 + 249 = 256, just over it. The
    // reply without a value has 3 + 2 = 5 bytes, too few for a four-byte integer. The value 555
    // marks data of the failed attempt, so it must not be what the caller ends up with.
    const Case cases[] = {
        {"reply body above 255", datagram(1, Bytes{77, 0, 4} + le32(555) + repeat(0, 249)) + following(0),
         "***ERROR***: len is too big:256 \n"},
        {"following body above 255", reply(SYNC_TABLE_CMD_GET, le32(555)) + datagram(2, repeat(20, 300)),
         "***ERROR***: len is too big:300 \n"},
        {"reply without a value", reply(SYNC_TABLE_CMD_GET, {1, 2}) + following(0),
         "***ERROR***: reply of 5 bytes carries no value\n"},
        {"reply of the command byte alone", datagram(1, {77}) + following(0),
         "***ERROR***: reply of 1 bytes carries no value\n"},
        {"endless unsolicited status", [] {
             Bytes b;
             // Forty status datagrams exceed the 32 that one attempt looks through, so the valid
             // reply in place 41 is not reached and the attempt fails instead of reading on
             // without end.
             for (int i = 0; i < 40; ++i) b = b + datagram(3, {1});
             return b + reply(SYNC_TABLE_CMD_GET, le32(555)) + following(0);
         }(),
         "***ERROR***: no reply to command 77 among 32 datagrams\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim_camera camera;
        SyncTable* t = fresh_table(camera);
        answer_first(camera, SYNC_TABLE_CMD_GET, c.answer);
        int value = 0;
        EXPECT_TRUE(t->Get(EXPOSURE_TIME, &value));
        EXPECT_EQ(value, camera.registers[EXPOSURE_TIME].value);
        // One failed attempt and one good retry. With nothing overlapping and nothing pending, the
        // rest of the bad answer was drained before the second request went out.
        EXPECT_EQ(camera.requests.size(), 2u);
        EXPECT_EQ(count_lines(kError, c.error), 1) << error_lines();
        EXPECT_EQ(count_lines_containing(kTrace, "retry attempt:1"), 1);
        EXPECT_EQ(camera.overlapping_requests, 0);
        EXPECT_EQ(camera.pending(), 0u);
    }
}

TEST_F(Protocol_test, OversizedReplyFailsAfterItsHeader) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    // The body is 3 + 253 = 256 bytes, one over the limit, although the payload length inside it
    // claims a plausible 56. The length in the header alone decides.
    const Bytes oversized = datagram(1, Bytes{81, 0, 56} + repeat(0x55, 253)) + following(0);
    answer_first(camera, SYNC_TABLE_CMD_GET_ATTRIBUTES, oversized);
    SYNC_TABLE_ENTRY entry{};
    EXPECT_FALSE(t->GetAttribute(EXPOSURE_TIME, &entry));
    // Neither the body nor the following datagram was read...
    EXPECT_EQ(camera.bytes_delivered, 3u);
    EXPECT_EQ(camera.pending(), oversized.size() - 3);
    EXPECT_EQ(count_lines(kError, "CommandRecv(SYNC_TABLE_CMD_GET_ATTRIBUTES) 9 EXPOSURE_TIME failed", "GetAttribute"), 1);
    // A failed fetch leaves the entry with flags 2, but this is not final: the next GetAttribute
    // asks the camera again and takes over its real record.
    EXPECT_EQ(t->GetFlags(EXPOSURE_TIME), 2);
    // ...and they are emptied out before the next request.
    ASSERT_TRUE(t->GetAttribute(EXPOSURE_TIME, &entry));
    EXPECT_EQ(std::memcmp(&entry, &camera.registers[EXPOSURE_TIME].attributes, sizeof entry), 0);
    EXPECT_EQ(camera.overlapping_requests, 0);
}

TEST_F(Protocol_test, ChannelResultsOutsideTheRequestFailThePhase) {
    // Two negative results and two above the 3 bytes asked for. A count that is too large must not
    // be taken as data, because the buffer was not filled that far.
    for (int forced : {-1, -100, 4, 1000}) {
        SCOPED_TRACE(forced);
        Sim_camera camera;
        SyncTable* t = fresh_table(camera);
        // The header phase asks for 3 bytes; the channel claims another count.
        camera.forced_results.push_back(forced);
        int value = 0;
        EXPECT_TRUE(t->Get(EXPOSURE_TIME, &value));
        EXPECT_EQ(value, camera.registers[EXPOSURE_TIME].value);
        EXPECT_EQ(camera.requests.size(), 2u);
        EXPECT_EQ(count_lines(kError, "***ERROR***: m_data_io->ReceiveData(bytes_to_recv:3) returned " +
                                          std::to_string(forced) + "\n"),
                  1)
            << error_lines();
        EXPECT_EQ(camera.pending(), 0u);
    }
}

TEST_F(Protocol_test, PayloadCopiesStayWithinTheBytesReceived) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    // The payload length claims 200 bytes; three arrive.
    answer_first(camera, SYNC_TABLE_CMD_GET, datagram(1, {77, 0, 200, 'a', 'b', 0}) + following(0));
    uint8_t buffer[32];
    // The fill value makes each written byte visible: after the three bytes that arrived, the
    // other 29 must still be 0xEE.
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_TRUE(t->Get(CAMERA_NAME, reinterpret_cast<int*>(buffer)));
    EXPECT_EQ(buffer[0], 'a');
    EXPECT_EQ(buffer[1], 'b');
    EXPECT_EQ(buffer[2], 0);
    for (int i = 3; i < 32; ++i) {
        EXPECT_EQ(buffer[i], 0xEE) << i;
    }

    // A payload longer than asked for is cut at 32 bytes.
    answer_first(camera, SYNC_TABLE_CMD_GET, reply(SYNC_TABLE_CMD_GET, repeat('z', 60)) + following(0));
    // Eight bytes more than the 32-byte limit, so that a copy running on into the 60-byte payload
    // would show in them.
    uint8_t big[40];
    std::memset(big, 0xEE, sizeof big);
    ASSERT_TRUE(t->Get(HW_MODEL, reinterpret_cast<int*>(big)));
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(big[i], 'z') << i;
    }
    for (int i = 32; i < 40; ++i) {
        EXPECT_EQ(big[i], 0xEE) << i;
    }
}

TEST_F(Protocol_test, ShortAttributeRecordKeepsZerosAndNameIsBounded) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    // 4 prefix bytes and a name that fills all 32 bytes without a NUL; the
    // rest of the record does not arrive.
    const Bytes record = Bytes{9, 0, 0, 0} + repeat('N', 32);
    answer_first(camera, SYNC_TABLE_CMD_GET_ATTRIBUTES, reply(SYNC_TABLE_CMD_GET_ATTRIBUTES, record) + following(0));
    SYNC_TABLE_ENTRY entry;
    // A non-zero fill proves that the zeros checked below were written by GetAttribute and were
    // not in the caller's record beforehand.
    std::memset(&entry, 0x7F, sizeof entry);
    ASSERT_TRUE(t->GetAttribute(EXPOSURE_TIME, &entry));
    // The length is given explicitly because the name has no NUL; reading it as a C string would
    // run on into the next field. The trace line below has to stop at 32 characters for the same
    // reason.
    EXPECT_EQ(std::string(entry.name, 32), std::string(32, 'N'));
    EXPECT_EQ(entry.data_type, 0);
    EXPECT_EQ(entry.flags, 0u);
    EXPECT_EQ(entry.default_value, 0);
    EXPECT_EQ(count_lines(kTrace, " name:" + std::string(32, 'N') + " flags:0x00000000 min:    0 max:    0 def:    0\n"),
              1);
}

TEST_F(Protocol_test, AttributeTraceShowsTheRecord) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    SYNC_TABLE_ENTRY entry{};
    ASSERT_TRUE(t->GetAttribute(EXPOSURE_TIME, &entry));
    // The simulated register 9 has minimum 9, maximum 1009 and default 109. The name and numbers
    // are padded on the left, so the spaces are part of the expected text.
    EXPECT_EQ(count_lines(kTrace, " name:          REG_9 flags:0x00000000 min:    9 max: 1009 def:  109\n"), 1);
}

TEST_F(Protocol_test, ExchangesOfOneTableDoNotInterleave) {
    Sim_camera camera;
    // One byte per call stretches each exchange over many receives, which gives the other threads
    // ample chance to break in.
    camera.split = true;
    SyncTable* t = fresh_table(camera);
    const int indexes[] = {EXPOSURE_TIME, VGA_GAIN, OB_LEVEL, FRAME_COUNT};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int index : indexes) {
        // The index is captured by value because the loop variable changes while the threads run.
        // Each register holds 10 plus its index, so a reply meant for another thread's read would
        // show as a wrong value.
        threads.emplace_back([&, index] {
            for (int i = 0; i < 20; ++i) {
                int value = 0;
                if (!t->Get(index, &value) || value != 10 + index) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Four threads with 20 reads each make 80, which leaves no room for a retry hidden by a
    // correct final value.
    EXPECT_EQ(camera.requests.size(), 80u);
    EXPECT_EQ(camera.overlapping_requests, 0);
}

TEST_F(Protocol_test, RetriesOfOneReadKeepOtherReadsWaiting) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    // Every read of EXPOSURE_TIME fails fast; the other index answers.
    camera.script = [](const Sim_request& request, Bytes& out) {
        if (request.index != EXPOSURE_TIME) {
            return false;
        }
        // The following datagram has 256 bytes, over the limit, so each attempt fails at once
        // without waiting for a timeout. This kind of failure is retried, unlike exception 20.
        out = reply(request.cmd, le32(0)) + datagram(2, repeat(1, 256));
        return true;
    };
    std::thread failing([&] {
        int value = 0;
        EXPECT_FALSE(t->Get(EXPOSURE_TIME, &value));
    });
    // The second read may start only when the first request is out; otherwise it could take the
    // channel first and the order checked below would not hold.
    while (camera.count(SYNC_TABLE_CMD_GET) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int value = 0;
    EXPECT_TRUE(t->Get(VGA_GAIN, &value));
    // Joining comes before the log is inspected, so no other thread is still adding to it.
    failing.join();
    // The four attempts and their pauses form one exchange for other users.
    ASSERT_EQ(camera.requests.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(camera.requests[static_cast<size_t>(i)].index, EXPOSURE_TIME) << i;
    }
    EXPECT_EQ(camera.requests[4].index, VGA_GAIN);
}
