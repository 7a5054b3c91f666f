// A simulated camera behind the byte channel: a register table of the 89
// entries with attribute records, answering GET, SET and GET_ATTRIBUTES with
// a reply and the datagram that follows it, and faults on demand.
#pragma once

#include "SyncTable.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

typedef std::vector<uint8_t> Bytes;

// One request as it arrived, decoded.
struct Sim_request {
    Bytes raw;
    int cmd = -1;
    int index = -1;
    int32_t value = 0;  // SET, integer form
    Bytes data;         // SET, byte form
};

// Datagram builders for scripted answers.
Bytes datagram(uint8_t type, const Bytes& body);
Bytes reply(int cmd, const Bytes& payload);  // RESPONSE: cmd, payload length, payload
Bytes following(int exception_code);           // 0: empty body; otherwise the code at byte 5
Bytes le32(int32_t value);
Bytes operator+(Bytes a, const Bytes& b);

class Sim_camera final : public I_serial_interface {
public:
    Sim_camera();

    int SendData(int len, void* buffer) override;
    int ReceiveData(int bytes_to_recv, void* buffer, int timeout_ms) override;

    struct Register {
        SYNC_TABLE_ENTRY attributes;
        int32_t value = 0;
        Bytes bytes;  // byte-data indexes
    };

    // Everything below is set up before the channel is used, or under mutex.
    std::mutex mutex;
    Register registers[SYNC_TABLE_SELECT_MAX];
    std::vector<Sim_request> requests;
    int malformed_requests = 0;     // requests whose lengths disagree
    int overlapping_requests = 0;   // a request sent while a reply was unread
    int receive_calls = 0;
    size_t bytes_delivered = 0;
    // Every ReceiveData call: what it asked for and when it ran.
    struct Receive_call {
        int bytes_to_recv;
        int timeout_ms;
        std::chrono::steady_clock::time_point called;
        std::chrono::steady_clock::time_point returned;
    };
    std::vector<Receive_call> receive_log;

    // Faults.
    bool split = false;                     // one byte per ReceiveData
    bool empty_returns_at_once = false;     // no wait when nothing is queued
    bool refuse_all_attributes = false;     // GET_ATTRIBUTES answered with exception 20
    std::map<int, int> attribute_refusals;  // index -> GET_ATTRIBUTES still to refuse
    std::map<int, int32_t> echo_override;   // index -> value echoed by SET
    int calc_done_at_read = 3;              // CALC_STATE reads 2 from this read on
    int calc_reads = 0;
    // Results forced on the next ReceiveData calls (nothing delivered), e.g.
    // -1 or more than asked.
    std::deque<int> forced_results;
    // Delay before the next ReceiveData delivers (ms).
    int delay_next_receive_ms = 0;
    // When set and it returns true, its bytes are the whole answer to the
    // request (the default answer is not sent).
    std::function<bool(const Sim_request&, Bytes&)> script;

    size_t pending() {
        std::lock_guard<std::mutex> lock(mutex);
        return out.size();
    }
    void queue(const Bytes& bytes);
    int count(int cmd, int index = -1);
    // Forgets the requests, the receive counters and the receive log.
    void clear_requests();

private:
    Bytes answer(const Sim_request& request);
    int Receive(int bytes_to_recv, void* buffer, int timeout_ms);
    std::deque<uint8_t> out;
};
