/*
 * Simulates a camera in memory: SendData parses a request datagram, lets the test's script or else
 * answer build the response, and appends it to a byte queue that ReceiveData drains. A normal
 * answer is two datagrams, the reply and a following one that carries the exception code.
 * Registers, queue, counters and fault switches are shared state; the methods here take the mutex
 * around them, except answer, which relies on SendData already holding it.
 */
#include "sim_camera.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Indexes whose value is a byte string; the rest hold a 32-bit integer. Note the gap at 78, which
// is an integer register.
bool byte_data(int index) {
    return (index >= 1 && index <= 5) || (index >= 67 && index <= 77) || (index >= 79 && index <= 88);
}

int be16(const uint8_t* at) { return (at[0] << 8) | at[1]; }

// Widens to unsigned before shifting, so a top byte of 0x80 or more doesn't shift into the sign
// bit of an int.
int32_t get_le32(const uint8_t* at) {
    return static_cast<int32_t>(static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
                                (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24));
}

}  // namespace

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes le32(int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Header of three bytes: the type, then the body length in big-endian order, header excluded.
Bytes datagram(uint8_t type, const Bytes& body) {
    Bytes d{type, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size() & 0xFF)};
    return d + body;
}

// Wraps the payload in a command byte and its own big-endian length. A 4-byte payload gives a body
// of 7 and 10 bytes in all: 1, 0, 7, cmd, 0, 4, then the payload.
Bytes reply(int cmd, const Bytes& payload) {
    Bytes body{static_cast<uint8_t>(cmd), static_cast<uint8_t>(payload.size() >> 8),
               static_cast<uint8_t>(payload.size() & 0xFF)};
    return datagram(1, body + payload);
}

// Success is an empty body, bytes 2, 0, 0. Code 20 gives 2, 0, 3, 0, 0, 20.
Bytes following(int exception_code) {
    if (exception_code == 0) {
        return datagram(2, {});
    }
    return datagram(2, {0, 0, static_cast<uint8_t>(exception_code)});
}

// Derives each register's contents from its index, so a mixed-up index shows in the result.
// Register 3 gets name REG_3, range 3 to 1003, default 103, value 13 and the bytes "text-3" with a
// closing zero.
Sim_camera::Sim_camera() {
    for (int i = 0; i < SYNC_TABLE_SELECT_MAX; ++i) {
        Register& r = registers[i];
        std::memset(&r.attributes, 0, sizeof r.attributes);
        std::snprintf(r.attributes.name, sizeof r.attributes.name, "REG_%d", i);
        r.attributes.prefix[0] = static_cast<uint8_t>(i);
        r.attributes.data_type = byte_data(i) ? SYNC_TABLE_DATA_TYPE_STRING : 1;
        r.attributes.min_value = i;
        r.attributes.max_value = 1000 + i;
        r.attributes.default_value = 100 + i;
        r.value = 10 + i;
        if (byte_data(i)) {
            const std::string text = "text-" + std::to_string(i);
            r.bytes.assign(text.begin(), text.end());
            r.bytes.push_back(0);
        }
    }
}

// Adds raw bytes to the receive queue without any request, for instance from another thread while
// Receive is polling.
void Sim_camera::queue(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A negative index matches requests for any register.
int Sim_camera::count(int cmd, int index) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const Sim_request& r : requests) {
        if (r.cmd == cmd && (index < 0 || r.index == index)) {
            ++n;
        }
    }
    return n;
}

// Resets the request list and receive statistics. Bytes still queued, register values and the
// malformed and overlapping counts stay.
void Sim_camera::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex);
    requests.clear();
    receive_calls = 0;
    bytes_delivered = 0;
    receive_log.clear();
}

int Sim_camera::SendData(int len, void* buffer) {
    Sim_request request;
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    request.raw.assign(p, p + len);
    std::lock_guard<std::mutex> lock(mutex);
    // Bytes of an earlier answer are still unread, so this request overlaps it.
    if (!out.empty()) {
        ++overlapping_requests;
    }
    // The length test comes first, so a short buffer is not read past its end. The outer length
    // excludes 3 header bytes, the inner one 6: a 14-byte request must carry 11 and 8. A mismatch
    // is recorded with its raw bytes and gets no answer, though the send itself reports success.
    if (len < 10 || p[0] != 0 || be16(p + 1) != len - 3 || be16(p + 4) != len - 6) {
        ++malformed_requests;
        requests.push_back(request);
        return len;
    }
    request.cmd = p[3];
    request.index = get_le32(p + 6);
    if (request.cmd == SYNC_TABLE_CMD_SET) {
        if (byte_data(request.index)) {
            // Byte data is whatever follows the index, so its length is free; an integer set must
            // be exactly 14 bytes.
            request.data.assign(p + 10, p + len);
        } else if (len == 14) {
            request.value = get_le32(p + 10);
        } else {
            ++malformed_requests;
        }
    } else if (len != 10) {
        ++malformed_requests;
    }
    requests.push_back(request);
    Bytes answer_bytes;
    // The script runs with the mutex held, so it must not call queue, count or clear_requests.
    // Returning true with no bytes leaves the request unanswered; returning false discards what it
    // wrote and uses the standard answer.
    if (!(script && script(request, answer_bytes))) {
        answer_bytes = answer(request);
    }
    out.insert(out.end(), answer_bytes.begin(), answer_bytes.end());
    return len;
}

// Expects the caller to hold the mutex, since it changes registers and counters.
Bytes Sim_camera::answer(const Sim_request& request) {
    if (request.index < 0 || request.index >= SYNC_TABLE_SELECT_MAX) {
        return reply(request.cmd, le32(0)) + following(20);
    }
    Register& r = registers[request.index];
    switch (request.cmd) {
    case SYNC_TABLE_CMD_GET:
        if (request.index == CALC_STATE) {
            ++calc_reads;
            // Reads 1 until the configured read, then 2: with calc_done_at_read at 3, successive
            // reads give 1, 1, 2. A set of this register restarts the count.
            r.value = calc_reads >= calc_done_at_read ? 2 : 1;
        }
        if (byte_data(request.index)) {
            return reply(request.cmd, r.bytes) + following(0);
        }
        return reply(request.cmd, le32(r.value)) + following(0);
    case SYNC_TABLE_CMD_SET: {
        int32_t echo;
        if (byte_data(request.index)) {
            r.bytes = request.data;
            Bytes first = request.data;
            // Pads or cuts a copy to four bytes, so the stored value keeps its length. The bytes
            // "ab" echo as 0x6261, or 25185.
            first.resize(4, 0);
            echo = get_le32(first.data());
        } else {
            r.value = request.value;
            echo = request.value;
            if (request.index == CALC_STATE) {
                calc_reads = 0;
            }
        }
        // Changes the echo alone; the register has already taken the requested value.
        const auto override_echo = echo_override.find(request.index);
        if (override_echo != echo_override.end()) {
            echo = override_echo->second;
        }
        return reply(request.cmd, le32(echo)) + following(0);
    }
    case SYNC_TABLE_CMD_GET_ATTRIBUTES: {
        Bytes record(sizeof(SYNC_TABLE_ENTRY));
        std::memcpy(record.data(), &r.attributes, record.size());
        int code = 0;
        auto refusal = attribute_refusals.find(request.index);
        if (refuse_all_attributes) {
            code = 20;
        } else if (refusal != attribute_refusals.end() && refusal->second > 0) {
            // Each refusal uses up one of the count, so a count of 2 fails two fetches and lets
            // the third succeed. While refuse_all_attributes is set, the counts are not touched.
            --refusal->second;
            code = 20;
        }
        // A refused fetch still delivers the full record; the refusal shows in the following
        // datagram.
        return reply(request.cmd, record) + following(code);
    }
    default:
        return reply(request.cmd, le32(0)) + following(20);
    }
}

int Sim_camera::ReceiveData(int bytes_to_recv, void* buffer, int timeout_ms) {
    const auto called = std::chrono::steady_clock::now();
    const int result = Receive(bytes_to_recv, buffer, timeout_ms);
    // Locked after Receive returns, because Receive takes the same mutex itself.
    std::lock_guard<std::mutex> lock(mutex);
    receive_log.push_back({bytes_to_recv, timeout_ms, called, std::chrono::steady_clock::now()});
    return result;
}

int Sim_camera::Receive(int bytes_to_recv, void* buffer, int timeout_ms) {
    int delay = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++receive_calls;
        // A forced result leaves the buffer, the queued bytes and any pending delay untouched.
        if (!forced_results.empty()) {
            const int result = forced_results.front();
            forced_results.pop_front();
            return result;
        }
        delay = delay_next_receive_ms;
        // Cleared on use, so the delay affects one call. It is slept without the lock and is not
        // counted against the timeout.
        delay_next_receive_ms = 0;
    }
    if (delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    // Looks at the queue before checking the time, so a timeout of 0 still picks up waiting bytes.
    // With 25 ms it looks at 0, 10, 20 and 30, then returns 0. The lock is released before each
    // sleep so another thread can queue bytes.
    for (int waited = 0;; waited += 10) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!out.empty()) {
                int n = std::min<int>(bytes_to_recv, static_cast<int>(out.size()));
                // Hands out one byte per call, which makes the reader reassemble datagrams from
                // fragments.
                if (split) {
                    n = std::min(n, 1);
                }
                uint8_t* to = static_cast<uint8_t*>(buffer);
                for (int i = 0; i < n; ++i) {
                    to[i] = out.front();
                    out.pop_front();
                }
                bytes_delivered += static_cast<size_t>(n);
                return n;
            }
        }
        if (waited >= timeout_ms || empty_returns_at_once) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
