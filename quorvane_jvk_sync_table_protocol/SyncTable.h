// Host image of a camera's sync table and the byte channel it talks over.
//
// Public: a device module that owns the camera's byte channel implements
// I_serial_interface, creates a sync table object through the protocol
// module's function table (sync_table_protocol.h) and may also drive the
// handle as a SyncTable through the virtual operations below. The virtual
// order of both classes is part of the binary interface between the module
// and its user: never reorder, insert or remove a virtual function.
#pragma once

#include <cstdint>
#include <mutex>

// Indexes of the camera's sync table (0 to 88). SYNC_TABLE_SELECT_MAX is the
// count and names no entry.
enum _SYNC_TABLE_INDEX {
    HOST_PORT_PROTOCOL = 0, FW_VERSION, HW_VERSION, HW_MODEL, SERIAL_NUMBER, CAMERA_NAME,
    CAMERA_STATE, EXPOSURE_STATE, TRIGGER_STATE, EXPOSURE_TIME, EXPOSURE_ACTUAL,
    CLOCK_SPEED_IDX, CLOCK_SPEED_VAL, H_SIZE, V_SIZE, H_BIN, V_BIN, H_ROI_ORIGIN, H_ROI_PIXELS,
    V_ROI_ORIGIN, V_ROI_PIXELS, FRAME_COUNT, CURRENT_FRAME, OP_MODE, CDS_GAIN_IDX, CDS_GAIN_VAL,
    VGA_GAIN, OB_LEVEL, COOLING_MODE, SENSOR_TEMP, MZ_OPTION_MODE, RESERVED_1, RESERVED_2,
    RESERVED_3, RESERVED_4, SENSOR_TAPS_IDX, SENSOR_TAPS_VAL, CALC_STATE, TURBO_MODE, PIXEL_SIZE,
    BITS_PER_PIXEL, BYTES_PER_PIXEL, FRAME_RATE, FRAME_TIME, READOUT_TIME, CAMERA_RESET,
    SVN_REVISION, HW_TRIG_SOURCE, HW_TRIG_POLARITY, SW_TRIG, FPGA_INHIBIT, H_RO_PIXELS,
    IMAGE_METADATA, RESERVED_5, RESERVED_6, V_RO_LINES, RESERVED_7, HW_SKU, FEATURESVALID,
    FEATURELIST, RESERVED_NEW_A, RESERVED_NEW_B, RESERVED_NEW_C, SET_AMP_FILTER, SET_AVG_MODE,
    SET_STROBE_DELAY, RESERVED_8, CCM_1_1, CCM_1_2, CCM_1_3, CCM_2_1, CCM_2_2, CCM_2_3, CCM_3_1,
    CCM_3_2, CCM_3_3, IR_FILTER, CFA_TYPE, CFA_PHASE, CCM_OUTPUT_COLOR_SPACE, DWB_1_1, DWB_1_2,
    DWB_1_3, DWB_2_1, DWB_2_2, DWB_2_3, DWB_3_1, DWB_3_2, DWB_3_3,
    SYNC_TABLE_SELECT_MAX
};

// Command byte of a request (byte 3).
enum SYNC_TABLE_CMD {
    SYNC_TABLE_CMD_GET = 77,
    SYNC_TABLE_CMD_SET = 78,
    SYNC_TABLE_CMD_UNREAD_COUNT = 79,
    SYNC_TABLE_CMD_UNREAD_INDICES = 80,
    SYNC_TABLE_CMD_GET_ATTRIBUTES = 81,
    SYNC_TABLE_CMD_GET_DATAFLAGS = 82,
};

// data_type of a text entry; every other value marks an integer entry.
constexpr int32_t SYNC_TABLE_DATA_TYPE_STRING = 7;

// Slot flags of SyncTable (GetFlags / SetFlags). Other bits have no effect.
constexpr uint32_t SYNC_TABLE_FLAG_ATTRIBUTES_STALE = 0x02;    // next GetAttribute fetches
constexpr uint32_t SYNC_TABLE_FLAG_TARGET_ON_GET = 0x08;       // Get answers target_value
constexpr uint32_t SYNC_TABLE_FLAG_CACHE_WHILE_ARMED = 0x10;   // Get answers cached_value while armed
constexpr uint32_t SYNC_TABLE_FLAG_LOCAL_ONLY = 0x20;          // no exchange at all
constexpr uint32_t SYNC_TABLE_FLAG_LOCKED = 0x10000000;        // Get cached, integer Set local

// Attribute record of one index: the 56-byte payload of a GET_ATTRIBUTES
// reply, kept byte for byte (integers little-endian). name is NUL-padded but
// a camera may fill all 32 bytes: never read it as a C string unbounded.
struct SYNC_TABLE_ENTRY {
    uint8_t prefix[4];
    char name[32];
    int32_t data_type;
    uint32_t flags;        // 0x02 or 0x10: set_parameter refuses the entry
    int32_t min_value;
    int32_t max_value;
    int32_t default_value;
};
static_assert(sizeof(SYNC_TABLE_ENTRY) == 56, "SYNC_TABLE_ENTRY is a wire record of 56 bytes");

// The byte channel to one camera, implemented by the module's user. The
// module calls it only with the owning SyncTable's mutex held, one exchange
// at a time; it never creates or deletes the channel.
class I_serial_interface {
public:
    // Sends len bytes of buffer; returns how many bytes were accepted.
    virtual int SendData(int len, void* buffer) = 0;
    // Places up to bytes_to_recv bytes at buffer, waiting at most timeout_ms
    // milliseconds; returns the count placed (0 on timeout). A result below 0
    // or above bytes_to_recv is treated as a channel failure.
    virtual int ReceiveData(int bytes_to_recv, void* buffer, int timeout_ms) = 0;

protected:
    // The module never deletes a channel through this interface.
    ~I_serial_interface() = default;
};

struct SYNC_TABLE_SLOT {
    SYNC_TABLE_ENTRY attributes;   // all zero until fetched or overloaded
    SYNC_TABLE_ENTRY* overload;    // owned by the SyncTable, null until OverloadAttr
    uint32_t flags;
    int32_t target_value;          // value last asked for, or the local value
    int32_t cached_value;          // last value known from the camera, or the local value
};

// One camera's sync table: attributes, target and cached values and flags for
// each of the 89 indexes, read and written through GET, SET and
// GET_ATTRIBUTES exchanges on the byte channel.
//
// Thread use: exchanges of one object are serialised by m_mutex (held for a
// whole Get including its retry sleeps). Flag tests, local answers,
// GetTargetValue, GetFlags, SetFlags and OverloadAttr take no lock: a user
// that calls SetFlags or OverloadAttr while other threads use the object
// serialises those calls itself.
//
// Every operation taking an index except SetRaw and GetIndexName refuses an
// index outside 0..88 (false, or 0 from GetFlags) before doing anything.
class SyncTable {
public:
    // Made and destroyed by the module only (get_sync_table_object and
    // destroy_sync_table_object); a user holds a SyncTable* and never
    // constructs, copies or deletes one.
    explicit SyncTable(I_serial_interface* data_io);
    // Releases the overload records; the channel is not touched.
    ~SyncTable();
    SyncTable(const SyncTable&) = delete;
    SyncTable& operator=(const SyncTable&) = delete;

    // Reads one entry. For a byte-data index value points to 32 bytes, which
    // receive the reply's bytes; otherwise to one int32. A null value is
    // accepted on the local paths only.
    virtual bool Get(int index, int* value);
    // Writes one integer entry (never retried).
    virtual bool Set(int index, int value);
    // Writes num_bytes bytes (0 to 246) of data to one entry. Skipped when the
    // first four bytes equal the last value written successfully.
    virtual bool Set(int index, void* data, int num_bytes);
    // Does nothing; true.
    virtual bool SetRaw(int index, int value);
    // value = target_value; a null value writes nothing. true.
    virtual bool GetTargetValue(int index, int* value);
    // The entry's attribute record: the overload if installed, else fetched
    // once while the slot's attributes are stale, else the stored copy.
    virtual bool GetAttribute(int index, SYNC_TABLE_ENTRY* entry);
    // Null for every index: names come from _sync_table_index_str.
    virtual const char* GetIndexName(int index);
    // Installs caller-given attributes for good (copied); cached_value takes
    // their default. Takes no lock.
    virtual bool OverloadAttr(int index, SYNC_TABLE_ENTRY* entry);
    virtual int GetFlags(int index);
    // Replaces the slot's flags; true.
    virtual bool SetFlags(int index, int flags);

private:
    // Exchange primitives; the caller holds m_mutex. A request is followed by
    // exactly one CommandRecv unless its send failed.
    bool CommandSend(int cmd, int index, int value) const;
    bool CommandSend(int cmd, int index, void* data, int num_bytes);
    // Receives the reply to the request just sent and the datagram that
    // follows it. value (may be null) receives the reply's 32-bit value;
    // data and size (both given or both null) up to *size payload bytes.
    bool CommandRecv(int* value, void* data, const int* size);

    enum PhaseResult { PHASE_OK, PHASE_TIMEOUT, PHASE_CHANNEL_FAULT };
    PhaseResult ReceivePhase(uint8_t* buffer, int count, bool trace_calls);
    void DrainIfNeeded();

    std::mutex m_mutex;
    SYNC_TABLE_SLOT m_table[SYNC_TABLE_SELECT_MAX];
    int32_t m_armed = 0;
    int32_t m_last_exception = 0;
    int32_t m_last_cmd = 0;
    int32_t m_last_index = 0;
    int32_t m_last_value = 0;
    I_serial_interface* m_data_io;
    // A receive phase failed: what is left of that exchange may still arrive,
    // so the channel is emptied before the next request.
    bool m_drain_pending = false;
    // Command byte of the request on the wire: the only reply accepted.
    mutable int32_t m_sent_cmd = 0;
};

// Index names in index order, 0 to 89 (SYNC_TABLE_SELECT_MAX last).
extern "C" __attribute__((visibility("default"))) const char* const _sync_table_index_str[SYNC_TABLE_SELECT_MAX + 1];
// Attribute selector names 0 to 11; informational.
extern "C" __attribute__((visibility("default"))) const char* const _sync_table_attr_str[12];
