// Internals shared by the units of the sync table protocol module.
#pragma once

#include "SyncTable.h"

#include <kernel_obj.h>
#include <module_hooks.h>

// Log through a kernel client that may be absent (a table used after the
// module's last uninitialization logs nothing instead of crashing).
#define STP_LOG_VIA(client, level, ...)                                     \
    do {                                                                    \
        kernel_obj* stp_client_ = (client);                                 \
        if (stp_client_) {                                                  \
            stp_client_->level(__FILE_NAME__, __LINE__, __func__, __VA_ARGS__); \
        }                                                                   \
    } while (0)

// The SyncTable's lines go through the module's kernel client.
#define STP_TRACE(...) STP_LOG_VIA(::kernel.get(), log_trace, __VA_ARGS__)
#define STP_ERROR(...) STP_LOG_VIA(::kernel.get(), log_error, __VA_ARGS__)

// Datagram type, byte 0 of every datagram.
enum SYNC_TABLE_PACKET_TYPE {
    SYNC_TABLE_PACKET_COMMAND = 0,
    SYNC_TABLE_PACKET_RESPONSE = 1,
    SYNC_TABLE_PACKET_EXCEPTION = 2,
    SYNC_TABLE_PACKET_UNSOLICITED_STATUS = 3,
    SYNC_TABLE_PACKET_UNSOLICITED_STATUS_ACQ = 4,
    SYNC_TABLE_PACKET_SEQUENCE = 5,
    SYNC_TABLE_PACKET_SEQUENCE_STATUS = 6,
    SYNC_TABLE_PACKET_FW_UPDATE = 7,
    SYNC_TABLE_PACKET_FW_UPDATE_RESPONSE = 8,
    SYNC_TABLE_PACKET_TEXT_COMMAND = 9,
    SYNC_TABLE_PACKET_TEXT_RESPONSE = 10,
};

// Exception code, byte 5 of the datagram that follows every reply.
enum SYNC_TABLE_EXCEPTION {
    SYNC_TABLE_EXCEPTION_CHANGE = 17,
    SYNC_TABLE_EXCEPTION_INCOMPLETE_DATA = 18,
    SYNC_TABLE_EXCEPTION_WRITE_TO_CONST = 19,
    SYNC_TABLE_EXCEPTION_BAD_INDEX = 20,
    SYNC_TABLE_EXCEPTION_WRITE_TO_READ_ONLY = 21,
    SYNC_TABLE_EXCEPTION_REQUIRES_CALC = 22,
};

// Bytes a GET reply hands back for a byte-data index.
constexpr int SYNC_TABLE_BYTE_DATA_SIZE = 32;
// Largest data of a byte-form SET: the datagram then fills 256 bytes.
constexpr int SYNC_TABLE_MAX_SET_BYTES = 246;

// True for the indexes whose value is a byte string (1-5, 67-77, 79-88).
bool is_byte_data_index(int index);

// Name text of a command byte. Known commands give constant texts; any other
// value is formatted into a buffer of the calling thread, valid until that
// thread's next call.
const char* get_sync_table_cmd_str(int cmd);

// _sync_table_index_str[index] for 0..88, "?" for anything else.
const char* sync_table_index_name(int index);
