// A noisy peer: before each true reply it sends random datagrams (random
// types, commands and lengths, oversized ones included), and random
// datagrams and exception codes around the reply. Whatever it sends, a read
// never writes past its buffer, never takes noise for the reply, and never
// leaves bytes behind for the next request.
#include "harness.h"

#include <cstdio>
#include <cstring>
#include <random>

namespace {

struct Noise {
    std::mt19937 random{20261219};

    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

    Bytes junk(size_t n) {
        Bytes b(n);
        for (uint8_t& byte : b) {
            byte = static_cast<uint8_t>(uniform(0, 255));
        }
        return b;
    }

    // A datagram that is never the reply to cmd: any type but RESPONSE, or a
    // RESPONSE of another command or without a command byte.
    Bytes unrelated(int cmd) {
        const int kind = uniform(0, 3);
        const size_t length = static_cast<size_t>(uniform(0, 1) ? uniform(0, 12) : uniform(0, 300));
        Bytes body = junk(length);
        if (kind == 0) {
            return datagram(1, {});
        }
        if (kind == 1 && !body.empty()) {
            body[0] = static_cast<uint8_t>(cmd + uniform(1, 200));
            return datagram(1, body);
        }
        uint8_t type = static_cast<uint8_t>(uniform(0, 255));
        if (type == 1) {
            type = 3;
        }
        return datagram(type, body);
    }

    Bytes answer(const Sim_request& request, const Bytes& payload) {
        Bytes out;
        for (int n = uniform(0, 3); n > 0; --n) {
            out = out + unrelated(request.cmd);
        }
        out = out + reply(request.cmd, payload);
        if (uniform(0, 4) == 0) {
            out = out + datagram(static_cast<uint8_t>(uniform(3, 4)), junk(static_cast<size_t>(uniform(0, 20))));
        }
        const int codes[] = {0, 0, 0, 0, 17, 19, 20, 22, 99};
        if (uniform(0, 9) == 0) {
            // A following datagram too long, or too short to hold a code.
            return out + (uniform(0, 1) ? datagram(2, junk(300)) : datagram(2, junk(2)));
        }
        return out + following(codes[uniform(0, 8)]);
    }
};

}  // namespace

TEST_F(Protocol_test, NoisyPeerNeverCorruptsAReadOrTheNextRequest) {
    Sim_camera camera;
    SyncTable* t = fresh_table(camera);
    camera.empty_returns_at_once = true;
    Noise noise;
    camera.script = [&](const Sim_request& request, Bytes& out) {
        const Sim_camera::Register& r = camera.registers[request.index];
        out = noise.answer(request, r.bytes.empty() ? le32(r.value) : r.bytes);
        return true;
    };

    int successes = 0;
    for (int i = 0; i < 150; ++i) {
        SCOPED_TRACE(i);
        if (i % 2 == 0) {
            int value = -1;
            if (t->Get(EXPOSURE_TIME, &value)) {
                ++successes;
                EXPECT_EQ(value, camera.registers[EXPOSURE_TIME].value);
            }
        } else {
            uint8_t buffer[40];
            std::memset(buffer, 0xEE, sizeof buffer);
            if (t->Get(CAMERA_NAME, reinterpret_cast<int*>(buffer))) {
                ++successes;
                EXPECT_STREQ(reinterpret_cast<char*>(buffer), "text-5");
            }
            for (int g = 32; g < 40; ++g) {
                ASSERT_EQ(buffer[g], 0xEE) << g;
            }
        }
        ASSERT_EQ(camera.overlapping_requests, 0);
    }
    // Most reads get through their noise within four attempts; the noise
    // really was skipped over and really failed some attempts.
    std::printf("noise: %d of 150 reads succeeded, %d datagrams discarded, %d retries\n", successes,
                count_lines_containing(kTrace, "discarded a datagram"), count_lines_containing(kTrace, "retry attempt"));
    EXPECT_GT(successes, 100);
    EXPECT_GT(count_lines_containing(kTrace, "discarded a datagram"), 100);
    EXPECT_GT(count_lines_containing(kTrace, "retry attempt"), 5);
    EXPECT_GT(count_lines_containing(kError, "len is too big"), 5);
    EXPECT_EQ(camera.malformed_requests, 0);
}
