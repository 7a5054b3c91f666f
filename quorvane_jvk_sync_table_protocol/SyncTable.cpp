// The cached sync table and its three exchanges (GET, SET, GET_ATTRIBUTES),
// with the datagram primitives underneath.
//
// Everything the camera sends is outside input: every length it reports is
// checked against the receive buffer and against the bytes actually received
// before anything is copied or decoded.
#include "sync_table_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace {

constexpr int kReceiveTimeoutMs = 500;  // handed to every ReceiveData call
// Checked only after a ReceiveData call returns, so a phase can run past this by the length of its
// last call.
constexpr long long kPhaseBudgetMs = 5000;
// One type byte followed by the body length as two big-endian bytes.
constexpr int kHeaderSize = 3;
// The length field could state up to 65535; CommandRecv refuses anything above this before reading
// the body, because its buffer holds no more.
constexpr int kMaxBody = 255;
constexpr int kReceiveBufferSize = kHeaderSize + kMaxBody;
// Counts sends in total, not repeats: four attempts with three pauses between them.
constexpr int kAttemptsOfGet = 4;
constexpr auto kRetryPause = std::chrono::milliseconds(100);
// Unrelated datagrams skipped while one reply is awaited; a peer that keeps
// sending them cannot hold an exchange forever.
constexpr int kMaxDiscardedDatagrams = 32;

// Steady, so a change of the system time can neither stretch nor cut a phase budget.
typedef std::chrono::steady_clock Clock;

// Drops fractions of a millisecond, so a budget test with > first trips at 5001 whole
// milliseconds.
long long elapsed_ms(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The casts fold both bounds into one comparison: -1 becomes 4294967295 and fails like any index
// that is too large.
bool index_in_range(int index) {
    return static_cast<unsigned int>(index) < static_cast<unsigned int>(SYNC_TABLE_SELECT_MAX);
}

// Lengths travel big-endian, unlike the index and value fields: 11 is stored as 00 0B.
void put_be16(uint8_t* at, int value) {
    at[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
    at[1] = static_cast<uint8_t>(value & 0xFF);
}

// The inverse of put_be16: bytes 01 2C give 300. The result is 0 to 65535, never negative.
int get_be16(const uint8_t* at) { return (at[0] << 8) | at[1]; }

// Going through uint32_t keeps the shifts free of sign bits: -2 is stored as FE FF FF FF.
void put_le32(uint8_t* at, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    at[0] = static_cast<uint8_t>(v & 0xFF);
    at[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    at[2] = static_cast<uint8_t>((v >> 16) & 0xFF);
    at[3] = static_cast<uint8_t>((v >> 24) & 0xFF);
}

int32_t get_le32(const uint8_t* at) {
    // Each byte is widened before its shift; a top byte of 0x80 or more, shifted by 24 as a plain
    // int, would run into the sign bit.
    const uint32_t v = static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
                       (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
    return static_cast<int32_t>(v);
}

// Returns either a constant string or the caller's buffer, so the result must not be used after
// that buffer is gone. The names are looked up by type number, so their order has to follow the
// packet type constants from 0 up to SYNC_TABLE_PACKET_TEXT_RESPONSE.
const char* packet_type_text(uint8_t type, char* buffer, size_t size) {
    static const char* const names[] = {
        " COMMAND ", " RESPONSE ", " EXCEPTION ", " UNSOLICITED_STATUS ", " UNSOLICITED_STATUS_ACQ ",
        " SEQUENCE ", " SEQUENCE_STATUS ", " FW_UPDATE ", " FW_UPDATE_RESPONSE ", " TEXT_COMMAND ",
        " TEXT_RESPONSE ",
    };
    if (type <= SYNC_TABLE_PACKET_TEXT_RESPONSE) {
        return names[type];
    }
    std::snprintf(buffer, size, " UNKNOWN %d (0x%02x)", type, type);
    return buffer;
}

// As with packet_type_text, a code outside the list is written into the caller's buffer, which
// must outlive the use of the result.
const char* exception_text(int code, char* buffer, size_t size) {
    switch (code) {
    case SYNC_TABLE_EXCEPTION_CHANGE: return "CHANGE EXCEPTION";
    case SYNC_TABLE_EXCEPTION_INCOMPLETE_DATA: return "INCOMPLETE DATA EXCEPTION";
    case SYNC_TABLE_EXCEPTION_WRITE_TO_CONST: return "WRITE TO CONST EXCEPTION";
    case SYNC_TABLE_EXCEPTION_BAD_INDEX: return "BAD INDEX EXCEPTION";
    case SYNC_TABLE_EXCEPTION_WRITE_TO_READ_ONLY: return "WRITE TO READ ONLY EXCEPTION";
    case SYNC_TABLE_EXCEPTION_REQUIRES_CALC: return "REQUIRES CALC EXCEPTION";
    default:
        std::snprintf(buffer, size, "UNKNOWN EXCEPTION %d (0x%02x)", code, code);
        return buffer;
    }
}

// Used while waiting for the exception datagram, where CommandRecv skips these two types and takes
// whatever else arrives.
bool is_unsolicited(uint8_t type) {
    return type == SYNC_TABLE_PACKET_UNSOLICITED_STATUS || type == SYNC_TABLE_PACKET_UNSOLICITED_STATUS_ACQ;
}

}  // namespace

// Closing lines of a failed read or attribute fetch; macros so that the lines
// carry the failing operation's own function name.
#define STP_GET_EXIT_LINES()                                                   \
    do {                                                                       \
        STP_ERROR("---------------------------------------------------");     \
        STP_ERROR("-----------------------EXIT------------------------\n\n\n\n"); \
    } while (0)
// The do/while (0) wrapper makes the lines a single statement, so the macro can be followed by a
// semicolon wherever a call could stand.
#define STP_ATTRIBUTE_EXIT_LINES()                                             \
    do {                                                                       \
        STP_ERROR("---------------------EXIT--------------------------");     \
        STP_ERROR("---------------------------------------------------");     \
        STP_ERROR("\n\n\n\n");                                                 \
    } while (0)

// Tells Get which replies to copy as raw bytes instead of decoding as one integer. The three
// ranges include both ends and lean on the order of the index constants: a constant inserted
// inside a range silently changes how it is read.
bool is_byte_data_index(int index) {
    return (index >= FW_VERSION && index <= CAMERA_NAME) || (index >= CCM_1_1 && index <= CFA_TYPE) ||
           (index >= CCM_OUTPUT_COLOR_SPACE && index <= DWB_3_3);
}

// Answers "?" for an index out of range, so trace lines can pass any index without a check of
// their own.
const char* sync_table_index_name(int index) {
    return index_in_range(index) ? _sync_table_index_str[index] : "?";
}

// The text for an unknown command stays valid only until the next unknown command is named on the
// same thread.
const char* get_sync_table_cmd_str(int cmd) {
    switch (cmd) {
    case SYNC_TABLE_CMD_GET: return "SYNC_TABLE_CMD_GET";
    case SYNC_TABLE_CMD_SET: return "SYNC_TABLE_CMD_SET";
    case SYNC_TABLE_CMD_UNREAD_COUNT: return "SYNC_TABLE_CMD_UNREAD_COUNT";
    case SYNC_TABLE_CMD_UNREAD_INDICES: return "SYNC_TABLE_CMD_UNREAD_INDICES";
    case SYNC_TABLE_CMD_GET_ATTRIBUTES: return "SYNC_TABLE_CMD_GET_ATTRIBUTES";
    case SYNC_TABLE_CMD_GET_DATAFLAGS: return "SYNC_TABLE_CMD_GET_DATAFLAGS";
    default: {
        // One buffer per thread: tables on different threads trace at once.
        thread_local char buffer[256];
        std::snprintf(buffer, sizeof buffer, "UNKNOWN SYNC TABLE CMD:%d", cmd);
        return buffer;
    }
    }
}

// Every slot starts zeroed and marked stale, so the first GetAttribute of an index without an
// overload asks the camera. The constructor itself sends nothing; data_io is used by the later
// exchanges and has to stay valid for them.
SyncTable::SyncTable(I_serial_interface* data_io) : m_table{}, m_data_io(data_io) {
    for (SYNC_TABLE_SLOT& slot : m_table) {
        slot.flags = SYNC_TABLE_FLAG_ATTRIBUTES_STALE;
    }
    // Both values start at 1, so a read answered from the table before any exchange gives 1
    // instead of the zero the other slots hold.
    m_table[H_BIN].target_value = 1;
    m_table[H_BIN].cached_value = 1;
}

// The slots own the records that OverloadAttr allocates; nothing else in the table is freed here.
SyncTable::~SyncTable() {
    for (SYNC_TABLE_SLOT& slot : m_table) {
        delete slot.overload;
        slot.overload = nullptr;
    }
}

// Tries the answers that need no camera first, in a fixed order: target value, locked value, value
// cached while armed. Only then does it run an exchange, repeating it when the reply fails. A null
// value is accepted by the local answers but refused before an exchange.
bool SyncTable::Get(int index, int* value) {
    if (!index_in_range(index)) {
        return false;
    }
    SYNC_TABLE_SLOT& slot = m_table[index];
    const char* name = sync_table_index_name(index);

    // Tested before the lock flag, so a slot carrying both answers with its target value and not
    // with its cached one.
    if (slot.flags & (SYNC_TABLE_FLAG_TARGET_ON_GET | SYNC_TABLE_FLAG_LOCAL_ONLY)) {
        if (value) {
            *value = slot.target_value;
        }
        STP_TRACE("SyncTable::Get() - SYNC_TABLE_FLAG_USE_TARGET_VALUE\n");
        return true;
    }
    // A locked slot is never read from the camera. V_BIN reports 1 here whatever its cache holds.
    if (slot.flags & SYNC_TABLE_FLAG_LOCKED) {
        STP_TRACE("SyncTable::Get(index:%s) is LOCKED. min:%d max:%d value:%d\n", name,
                  slot.attributes.min_value, slot.attributes.max_value, slot.cached_value);
        if (value) {
            *value = index == V_BIN ? 1 : slot.cached_value;
        }
        return true;
    }
    STP_TRACE("SyncTable::Get(index:%s) is not LOCKED. min:%d max:%d value:%d\n", name,
              slot.attributes.min_value, slot.attributes.max_value, slot.cached_value);
    // m_armed follows the CAMERA_STATE writes made through Set; while it is 1, slots with this
    // flag are not read from the camera.
    if ((slot.flags & SYNC_TABLE_FLAG_CACHE_WHILE_ARMED) && m_armed == 1) {
        if (value) {
            *value = slot.cached_value;
        }
        return true;
    }
    // The exchange hands the reply back through value.
    if (!value) {
        return false;
    }

    // All indices share one channel, the m_last_ fields and the drain flag, so an exchange must
    // finish both of its datagrams before another one starts.
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool bytes = is_byte_data_index(index);
    const int byte_size = SYNC_TABLE_BYTE_DATA_SIZE;
    int attempts = 0;
    for (;;) {
        m_last_cmd = SYNC_TABLE_CMD_GET;
        m_last_index = index;
        m_last_value = 0;
        // Has to come before the send, since draining afterwards would throw away the reply
        // itself. It sits inside the loop because a failed attempt may have left bytes behind,
        // which the next attempt must not read as its own reply.
        DrainIfNeeded();
        // A failed send ends the read at once; only a failed receive is retried.
        if (!CommandSend(SYNC_TABLE_CMD_GET, index, 0)) {
            STP_ERROR("SyncTable::Get(index:%s) CommandSend(SYNC_TABLE_CMD_GET) failed\n", name);
            STP_GET_EXIT_LINES();
            return false;
        }
        // Cleared for each attempt, so that a bad index reported by an earlier exchange is not
        // mistaken for the outcome of this one.
        m_last_exception = 0;
        // For a byte index the reply goes straight into the memory behind value, up to
        // SYNC_TABLE_BYTE_DATA_SIZE bytes, so the caller must supply a buffer of that size and not
        // a single int. Other indices write one int.
        const bool received = bytes ? CommandRecv(nullptr, value, &byte_size) : CommandRecv(value, nullptr, nullptr);
        if (received) {
            break;
        }
        // The camera does not know the index, so asking again would bring the same answer.
        if (m_last_exception == SYNC_TABLE_EXCEPTION_BAD_INDEX) {
            STP_ERROR("BAD INDEX EXCEPTION");
            STP_ERROR("-----------------------EXIT------------------------\n\n\n\n");
            return false;
        }
        ++attempts;
        // Failures one to three lead to another attempt; the fourth gives up and leaves
        // cached_value as it was.
        if (attempts == kAttemptsOfGet) {
            STP_ERROR("SyncTable::Get(index:%s) CommandRecv() failed - no retry, exiting with failure\n", name);
            STP_GET_EXIT_LINES();
            return false;
        }
        STP_TRACE("SyncTable::Get(index:%s) CommandRecv() failed - retry attempt:%d\n", name, attempts);
        // Held across the pause on purpose: the retries of one read stay one
        // exchange for every other user of the table.
        std::this_thread::sleep_for(kRetryPause);
    }
    int32_t first;
    // The cache holds one 32-bit value per slot, so for a byte index it keeps just the first four
    // bytes of the data.
    std::memcpy(&first, value, sizeof first);
    slot.cached_value = first;
    STP_TRACE("SyncTable::Get(index:%s) value:%d\n", name, first);
    STP_TRACE(" Exiting returning true\n");
    return true;
}

// Writes one integer and waits for the camera's echo. Unlike Get it makes a single attempt, so a
// caller that needs a retry has to call again.
bool SyncTable::Set(int index, int value) {
    if (!index_in_range(index)) {
        return false;
    }
    SYNC_TABLE_SLOT& slot = m_table[index];
    const char* name = sync_table_index_name(index);
    STP_TRACE("SyncTable::Set(index:%d (%s), value:%d) - enter\n", index, name, value);

    // Such a slot lives in the table alone: both values change together and nothing is sent.
    if (slot.flags & SYNC_TABLE_FLAG_LOCAL_ONLY) {
        slot.cached_value = value;
        slot.target_value = value;
        return true;
    }
    // Writing to a locked slot reports success without sending anything, and leaves the slot
    // unchanged except for CALC_STATE.
    if (slot.flags & SYNC_TABLE_FLAG_LOCKED) {
        if (index == CALC_STATE) {
            // A locked calculation completes at once: 1 (start) reads back as 2 (done).
            if (value == 0) {
                slot.cached_value = 0;
            } else if (value == 1) {
                slot.cached_value = 2;
            }
        }
        STP_TRACE("SyncTable::Set(index:%d (%s), value:%d) - PARAMETER IS LOCKED\n", index, name, value);
        return true;
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    const Clock::time_point start = Clock::now();
    // Recorded before the send, so after a failed write GetTargetValue reports the new value while
    // cached_value still holds the old one.
    slot.target_value = value;
    m_last_cmd = SYNC_TABLE_CMD_SET;
    m_last_index = index;
    m_last_value = value;
    DrainIfNeeded();
    if (!CommandSend(SYNC_TABLE_CMD_SET, index, value)) {
        STP_TRACE("SyncTable::Set(index:%s, value:%d) CommandSend() failed\n", name, value);
        return false;
    }
    // The camera echoes the value it took.
    if (!CommandRecv(&value, nullptr, nullptr)) {
        STP_TRACE("SyncTable::Set(index:%s, value:%d) CommandRecv() failed\n", name, value);
        return false;
    }
    slot.cached_value = slot.target_value;

    // CommandRecv has replaced value with the echo, so m_armed follows the state the camera
    // reported, not the one requested. An echo other than 0 or 2 leaves it unchanged.
    if (index == CAMERA_STATE) {
        if (value == 2) {
            m_armed = 1;
        } else if (value == 0) {
            m_armed = 0;
        }
    } else if (index == SW_TRIG) {
        STP_TRACE("----------------------SW_TRIG value:%d", value);
    } else if (index == FRAME_COUNT) {
        STP_TRACE("----------------------FRAME_COUNT value:%d", value);
    }
    STP_TRACE("(index:%d (%s), value:%d) - exit success. took %d ms\n", index, name, value,
              static_cast<int>(elapsed_ms(start)));
    STP_TRACE(" Exiting returning true\n");
    return true;
}

// Writes a block of bytes. The table keeps only the first four of them, as an integer, for its
// target value and its traces; the camera receives them all.
bool SyncTable::Set(int index, void* data, int num_bytes) {
    if (!index_in_range(index)) {
        return false;
    }
    SYNC_TABLE_SLOT& slot = m_table[index];
    const char* name = sync_table_index_name(index);
    // Zero bytes are allowed, and data may then be null. The upper limit matches the datagram
    // buffer in CommandSend.
    if (num_bytes < 0 || num_bytes > SYNC_TABLE_MAX_SET_BYTES || (num_bytes > 0 && !data)) {
        STP_ERROR("SyncTable::Set(index:%s, num_bytes:%d) - refused, 0 to %d bytes fit a datagram\n", name,
                  num_bytes, SYNC_TABLE_MAX_SET_BYTES);
        return false;
    }
    // Only the bytes given are read; shorter data counts as zero-padded.
    int32_t first = 0;
    if (num_bytes > 0) {
        // On a little-endian host the two bytes 01 02 give 513, the missing upper bytes counting
        // as zero.
        std::memcpy(&first, data, static_cast<size_t>(std::min<int>(num_bytes, sizeof first)));
    }
    if (slot.target_value == first) {
        return true;
    }
    // Only the leading 32-bit value is stored for a local slot; the remaining bytes are not kept.
    if (slot.flags & SYNC_TABLE_FLAG_LOCAL_ONLY) {
        slot.cached_value = first;
        slot.target_value = first;
        return true;
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    STP_TRACE("SyncTable::Set(index:%3d (%s), num_bytes:%5d) value:%d - enter\n", index, name, num_bytes, first);
    m_last_cmd = SYNC_TABLE_CMD_SET;
    m_last_index = index;
    m_last_value = first;
    DrainIfNeeded();
    if (!CommandSend(SYNC_TABLE_CMD_SET, index, data, num_bytes)) {
        STP_ERROR("SyncTable::Set(index:%s, num_bytes:%d) - CommandSend() failed\n", name, num_bytes);
        return false;
    }
    // The echo of a byte write carries nothing the table keeps.
    if (!CommandRecv(nullptr, nullptr, nullptr)) {
        STP_ERROR("SyncTable::Set(index:%s) CommandRecv() failed. line:%d\n", name, __LINE__);
        return false;
    }
    // Recorded only now, so that a write that failed is sent again next time.
    slot.target_value = first;
    STP_TRACE(" Exiting returning true\n");
    return true;
}

bool SyncTable::SetRaw(int, int) { return true; }

// Reads the table without an exchange. With a null value it only tells whether the index is in
// range.
bool SyncTable::GetTargetValue(int index, int* value) {
    if (!index_in_range(index)) {
        return false;
    }
    if (value) {
        *value = m_table[index].target_value;
    }
    return true;
}

// Picks the attributes from the first source that has them: the overload, then the stored copy,
// then the camera. The result is copied out, so the caller's entry does not change when the table
// does later.
bool SyncTable::GetAttribute(int index, SYNC_TABLE_ENTRY* entry) {
    if (!index_in_range(index)) {
        return false;
    }
    SYNC_TABLE_SLOT& slot = m_table[index];
    const char* name = sync_table_index_name(index);
    STP_TRACE("SyncTable::GetAttribute(%d %s) enter", index, name);
    if (!entry) {
        return false;
    }

    // Held for the local answers as well, because the overload, the stored attributes and the
    // stale flag are all looked at below.
    std::lock_guard<std::mutex> lock(m_mutex);
    const Clock::time_point start = Clock::now();
    if (slot.overload) {
        STP_TRACE("SyncTable::GetAttribute(%s) - min:%d max:%d PARAMETER ATTRIB are OVERLOADED\n", name,
                  slot.overload->min_value, slot.overload->max_value);
        *entry = *slot.overload;
    } else {
        STP_TRACE("SyncTable::GetAttribute(%s) - PARAMETER ATTRIB are NOT OVERLOADED\n", name);
        // The flag is cleared only after a successful fetch, so a failed one leaves the slot stale
        // and the next call asks the camera again.
        if (slot.flags & SYNC_TABLE_FLAG_ATTRIBUTES_STALE) {
            DrainIfNeeded();
            if (!CommandSend(SYNC_TABLE_CMD_GET_ATTRIBUTES, index, 0)) {
                STP_ERROR("CommandSend(SYNC_TABLE_CMD_GET_ATTRIBUTES) %d %s failed", index, name);
                STP_ATTRIBUTE_EXIT_LINES();
                return false;
            }
            // A record shorter than 56 bytes keeps zeros where nothing arrived.
            SYNC_TABLE_ENTRY fetched{};
            // Caps what CommandRecv may copy, whatever length the reply states.
            const int size = sizeof fetched;
            if (!CommandRecv(nullptr, &fetched, &size)) {
                STP_ERROR("CommandRecv(SYNC_TABLE_CMD_GET_ATTRIBUTES) %d %s failed", index, name);
                STP_ATTRIBUTE_EXIT_LINES();
                return false;
            }
            slot.attributes = fetched;
            // From here on the stored copy answers until SetFlags raises the flag again.
            slot.flags &= ~SYNC_TABLE_FLAG_ATTRIBUTES_STALE;
            *entry = fetched;
        } else {
            *entry = slot.attributes;
        }
    }
    // The name field need not hold a NUL: bounded to its 32 bytes.
    STP_TRACE(" name:%15.32s flags:0x%08x min:%5d max:%5d def:%5d\n", entry->name, entry->flags,
              entry->min_value, entry->max_value, entry->default_value);
    STP_TRACE("SyncTable::GetAttribute(%s) - exit, took %d ms\n", name, static_cast<int>(elapsed_ms(start)));
    STP_TRACE(" Exiting returning true\n");
    return true;
}

const char* SyncTable::GetIndexName(int) { return nullptr; }

// Replaces the attributes of an index with a copy of the caller's record, so entry need not
// outlive the call. From then on GetAttribute answers with that copy and does not ask the camera.
bool SyncTable::OverloadAttr(int index, SYNC_TABLE_ENTRY* entry) {
    if (!index_in_range(index)) {
        return false;
    }
    SYNC_TABLE_SLOT& slot = m_table[index];
    STP_TRACE("SyncTable::OverloadAttr(index:%s)\n", sync_table_index_name(index));
    if (!entry) {
        return false;
    }
    // A second overload of the same index reuses the record already allocated. If the first
    // allocation fails, the slot is left untouched.
    if (!slot.overload) {
        slot.overload = new (std::nothrow) SYNC_TABLE_ENTRY{};
        if (!slot.overload) {
            return false;
        }
    }
    *slot.overload = *entry;
    slot.attributes = *entry;
    // A read answered from the cache, of a locked slot for instance, now returns the new default
    // until something else updates it.
    slot.cached_value = entry->default_value;
    return true;
}

// An index out of range gives 0, which looks the same as a slot with no flags set.
int SyncTable::GetFlags(int index) {
    if (!index_in_range(index)) {
        return 0;
    }
    return static_cast<int>(m_table[index].flags);
}

// Replaces the whole flag word. To change one flag, start from GetFlags; otherwise others are
// lost, among them the stale mark that makes GetAttribute fetch.
bool SyncTable::SetFlags(int index, int flags) {
    if (!index_in_range(index)) {
        return false;
    }
    m_table[index].flags = static_cast<uint32_t>(flags);
    return true;
}

// Sends a command with a fixed layout: type, body length, command byte, payload length, index and,
// for SET only, the value. Leaves the reply unread, so CommandRecv must follow before the next
// send.
bool SyncTable::CommandSend(int cmd, int index, int value) const {
    const char* cmd_name = get_sync_table_cmd_str(cmd);
    const char* name = sync_table_index_name(index);
    STP_TRACE("command:%s index:%s value:%d) - entry", cmd_name, name, value);

    const bool set = cmd == SYNC_TABLE_CMD_SET;
    uint8_t datagram[14];
    const int len = set ? 14 : 10;
    datagram[0] = SYNC_TABLE_PACKET_COMMAND;
    // The body is everything after the header: 14 - 3 = 11 for SET and 10 - 3 = 7 for the others.
    put_be16(datagram + 1, len - kHeaderSize);
    datagram[3] = static_cast<uint8_t>(cmd);
    // The payload length leaves out the command byte and the length field itself: index plus value
    // is 8, index alone is 4.
    put_be16(datagram + 4, set ? 8 : 4);
    put_le32(datagram + 6, index);
    if (set) {
        put_le32(datagram + 10, value);
    }
    // CommandRecv compares each reply with this command to tell the answer from unrelated
    // datagrams.
    m_sent_cmd = cmd;

    STP_TRACE("calling m_data_io->SendData(len:%d)", len);
    // A partial send counts as a failure; the rest is not sent later.
    if (m_data_io->SendData(len, datagram) == len) {
        STP_TRACE("command:%s index:%s value:%d - exit success", cmd_name, name, value);
        return true;
    }
    STP_ERROR("***ERROR***:command:%s index:%s value:%d) - m_data_io->SendData(len:%d) failed", cmd_name, name,
              value, len);
    return false;
}

// Same layout as the integer form, with a data block of any permitted size in place of the value.
// Four bytes give the same lengths as an integer SET: 14 in all, 11 in the body, 8 in the payload.
bool SyncTable::CommandSend(int cmd, int index, void* data, int num_bytes) {
    const char* cmd_name = get_sync_table_cmd_str(cmd);
    const char* name = sync_table_index_name(index);
    STP_TRACE("command:%s index:%s num_bytes:%d - entry", cmd_name, name, num_bytes);
    if (num_bytes < 0 || num_bytes > SYNC_TABLE_MAX_SET_BYTES || (num_bytes > 0 && !data)) {
        return false;
    }

    uint8_t datagram[10 + SYNC_TABLE_MAX_SET_BYTES];
    const int len = num_bytes + 10;
    datagram[0] = SYNC_TABLE_PACKET_COMMAND;
    put_be16(datagram + 1, num_bytes + 7);
    datagram[3] = static_cast<uint8_t>(cmd);
    put_be16(datagram + 4, num_bytes + 4);
    put_le32(datagram + 6, index);
    // With no bytes to send, data may be null and must not reach memcpy.
    if (num_bytes > 0) {
        std::memcpy(datagram + 10, data, static_cast<size_t>(num_bytes));
    }
    m_sent_cmd = cmd;

    STP_TRACE("calling m_data_io->SendData(len:%d)", len);
    if (m_data_io->SendData(len, datagram) != len) {
        return false;
    }
    STP_TRACE("command:%s index:%s num_bytes:%d - exit success", cmd_name, name, num_bytes);
    return true;
}

// Fills buffer[0..count) from the channel within one phase budget. A call that
// completes the phase counts even when it returns after the deadline.
SyncTable::PhaseResult SyncTable::ReceivePhase(uint8_t* buffer, int count, bool trace_calls) {
    const Clock::time_point start = Clock::now();
    int received = 0;
    // A count of 0 succeeds at once without touching the channel.
    while (received < count) {
        const int remaining = count - received;
        if (trace_calls) {
            STP_TRACE("calling m_data_io->ReceiveData(bytes_to_recv:%d)", remaining);
        }
        // Asks for no more than this phase still needs, so the bytes of the next datagram stay in
        // the channel.
        const int got = m_data_io->ReceiveData(remaining, buffer + received, kReceiveTimeoutMs);
        // A negative count is a channel error, and one above the request would push the write
        // position past the end of the buffer. Zero is neither: the loop goes on until the budget
        // is spent.
        if (got < 0 || got > remaining) {
            STP_ERROR("***ERROR***: m_data_io->ReceiveData(bytes_to_recv:%d) returned %d\n", remaining, got);
            return PHASE_CHANNEL_FAULT;
        }
        received += got;
        if (received < count && elapsed_ms(start) > kPhaseBudgetMs) {
            return PHASE_TIMEOUT;
        }
    }
    return PHASE_OK;
}

// After a failed exchange the channel may still hold part of a datagram, and its bytes would be
// taken for the header of the next reply. This reads and drops them until a call delivers nothing,
// reports an error or the budget runs out.
void SyncTable::DrainIfNeeded() {
    if (!m_drain_pending) {
        return;
    }
    // Cleared before reading, so each failure causes one drain at most, even if that drain stops
    // early.
    m_drain_pending = false;
    uint8_t scratch[kReceiveBufferSize];
    const Clock::time_point start = Clock::now();
    long long drained = 0;
    for (;;) {
        const int got = m_data_io->ReceiveData(kReceiveBufferSize, scratch, kReceiveTimeoutMs);
        if (got <= 0 || got > kReceiveBufferSize) {
            break;
        }
        drained += got;
        if (elapsed_ms(start) > kPhaseBudgetMs) {
            break;
        }
    }
    STP_TRACE("SyncTable - discarded %lld bytes left by a failed exchange\n", drained);
}

// Reads the two datagrams that close an exchange: the reply, then the one with the exception code.
// Results go to value, to data or nowhere, depending on which pointers are given. Failures that
// lose the position in the stream set m_drain_pending; a missing value or a bad index does not, as
// both datagrams were then read whole.
bool SyncTable::CommandRecv(int* value, void* data, const int* size) {
    uint8_t buffer[kReceiveBufferSize];
    char text[64];

    // The reply: datagrams that do not answer the request just sent (other
    // type or command: unsolicited status, replies left from an earlier
    // exchange) are read whole and discarded.
    int body = 0;
    for (int discarded = 0;; ++discarded) {
        // The header comes first because only it tells how many body bytes to ask for.
        PhaseResult phase = ReceivePhase(buffer, kHeaderSize, true);
        if (phase != PHASE_OK) {
            if (phase == PHASE_TIMEOUT) {
                STP_ERROR("timout");
            }
            m_drain_pending = true;
            return false;
        }
        STP_TRACE("CommandRecv(cmd:%d index:%s value:%d (0x%08x)) ", m_last_cmd, sync_table_index_name(m_last_index),
                  m_last_value, static_cast<unsigned int>(m_last_value));
        STP_TRACE("%s", packet_type_text(buffer[0], text, sizeof text));
        body = get_be16(buffer + 1);
        STP_TRACE("CommandRecv() datagram size :%d\n", body);
        // A stated length of 300 is refused here, before the read that would overrun the buffer.
        // Its body is still in the channel, hence the drain.
        if (body > kMaxBody) {
            STP_ERROR("***ERROR***: len is too big:%d \n", body);
            m_drain_pending = true;
            return false;
        }
        if (body > 0) {
            phase = ReceivePhase(buffer + kHeaderSize, body, true);
            if (phase != PHASE_OK) {
                if (phase == PHASE_TIMEOUT) {
                    STP_ERROR("timeout");
                }
                m_drain_pending = true;
                return false;
            }
        }
        // The body test comes before buffer[3], which would otherwise be a leftover of an earlier
        // datagram. The cast matches the single byte in which the command was sent.
        if (buffer[0] == SYNC_TABLE_PACKET_RESPONSE && body >= 1 && buffer[3] == static_cast<uint8_t>(m_sent_cmd)) {
            break;
        }
        STP_TRACE("CommandRecv() discarded a datagram of type %d, command %d: not the reply to command %d\n",
                  buffer[0], body >= 1 ? buffer[3] : -1, m_sent_cmd);
        // Gives up on the 32nd datagram that does not match, when discarded is 31.
        if (discarded + 1 >= kMaxDiscardedDatagrams) {
            STP_ERROR("***ERROR***: no reply to command %d among %d datagrams\n", m_sent_cmd, discarded + 1);
            m_drain_pending = true;
            return false;
        }
    }

    // Only bytes that arrived are decoded: the payload is what the body holds
    // after its command byte and payload length.
    const int payload_length = body >= 3 ? get_be16(buffer + 4) : 0;
    // Command byte and payload length take three bytes of the body, so a body of 7 carries 4. A
    // body shorter than 3 counts as no payload.
    const int payload_received = std::max(0, body - 3);
    STP_TRACE("len:%d", payload_length);
    if (data && size) {
        // The smallest of the three limits wins: room for 56 bytes, a stated length of 60 and a
        // body of 43 give 40. The outer max keeps a negative size from turning into a huge count.
        const int n = std::max(0, std::min({*size, payload_length, payload_received}));
        std::memcpy(data, buffer + 6, static_cast<size_t>(n));
    }
    // Remembered instead of returned at once: the exception datagram is still to come and has to
    // be read, or the next exchange would meet it first.
    bool value_missing = false;
    if (value) {
        // Tests the bytes that arrived, not the stated length. The value starts at offset 6, after
        // the header, command byte and payload length.
        if (payload_received >= 4) {
            *value = get_le32(buffer + 6);
            STP_TRACE("CommandRecv() value :%d\n", *value);
        } else {
            STP_ERROR("***ERROR***: reply of %d bytes carries no value\n", body);
            value_missing = true;
        }
    }

    // The datagram that follows every reply, with the exception code.
    int body2 = 0;
    // This wait reuses the buffer, so the reply must have been copied out by now. It accepts the
    // first datagram that is not unsolicited, without checking its type or command further.
    for (int discarded = 0;; ++discarded) {
        PhaseResult phase = ReceivePhase(buffer, kHeaderSize, true);
        if (phase != PHASE_OK) {
            if (phase == PHASE_TIMEOUT) {
                STP_ERROR("timeout in exception");
            }
            m_drain_pending = true;
            return false;
        }
        body2 = get_be16(buffer + 1);
        STP_TRACE("CommandRecv() datagram exception size :%d", body2);
        if (body2 > kMaxBody) {
            STP_ERROR("***ERROR***: len is too big:%d \n", body2);
            m_drain_pending = true;
            return false;
        }
        // Leaves the per-call trace off; a timeout and a channel fault are handled alike here.
        if (body2 > 0 && ReceivePhase(buffer + kHeaderSize, body2, false) != PHASE_OK) {
            m_drain_pending = true;
            return false;
        }
        if (!is_unsolicited(buffer[0])) {
            break;
        }
        STP_TRACE("CommandRecv() discarded a datagram of type %d before the exception datagram\n", buffer[0]);
        if (discarded + 1 >= kMaxDiscardedDatagrams) {
            STP_ERROR("***ERROR***: no exception datagram among %d datagrams\n", discarded + 1);
            m_drain_pending = true;
            return false;
        }
    }
    // A body too short to hold the code carries no exception.
    if (body2 < 3) {
        return !value_missing;
    }
    // The code is the third body byte, which is why at least three are required above.
    const int code = buffer[5];
    STP_TRACE("%s", exception_text(code, text, sizeof text));
    // The only code that fails the exchange; others are traced and the reply stands. Recording it
    // lets Get stop instead of retrying.
    if (code == SYNC_TABLE_EXCEPTION_BAD_INDEX) {
        m_last_exception = SYNC_TABLE_EXCEPTION_BAD_INDEX;
        return false;
    }
    return !value_missing;
}
