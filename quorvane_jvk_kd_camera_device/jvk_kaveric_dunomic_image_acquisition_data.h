// One camera's frame receiver: assembles the image-data stream, chunk by
// chunk, into frame slots cut from the application's buffer, unpacks 12-bit
// packed pixels on the way and hands complete frames to the threads that poll
// or wait for them.
//
// Threads:
// - `Data_acquisition_callback` runs only on the USB event thread; it alone
//   touches the filling state (filling slot, write position, packet index,
//   format, carried words), under `chunk_mutex` for the length of one chunk.
// - Polls, waits, "stop", the settings and the disconnect mark may come from
//   any thread.
// - `Reset` ("arm") may come while chunks arrive and threads wait: it stops
//   the lists first, so that every poll and per-frame wait returns, then
//   waits until they and the chunk in hand have left before it drops the
//   slot records. Once it has returned, nothing is written into the buffer
//   of the previous arm. `Acquisition_stop` likewise returns only after the
//   chunk in hand: no chunk is written after it.
// - A poll and a per-frame wait each keep the slot they handed out until
//   their next call; polls of several threads run one after another, and so
//   do per-frame waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "unpack_12_bit.h"
#include "usb_callback_records.h"

// One frame slot: its start in the application's buffer.
template <typename T>
struct Node {
    T* data = nullptr;
    Node* next = nullptr;
};

// First-in first-out list of slot records with its own lock and wake-up.
// A stopped list hands out nothing, even when records are queued.
class Slot_queue {
public:
    using Record = Node<unsigned char>;

    void append(Record* record);
    Record* try_take();
    Record* take_within(int timeout_ms);
    Record* take_blocking();
    // Sets `stopped` and wakes every waiter.
    void stop();
    // Like stop, but for good: `clear` does not undo it.
    void close();
    // Forgets every record (they are owned elsewhere) and clears `stopped`.
    void clear();

private:
    Record* pop_locked();

    Record* head = nullptr;
    Record* tail = nullptr;
    std::condition_variable condition;
    std::mutex mutex;
    bool stopped = false;
    bool closed = false;
};

// Where the acquisition's error lines go; the camera module hands in its
// kernel client through `Kernel_client_log`.
class Acquisition_log {
public:
    virtual ~Acquisition_log() = default;
    virtual void log_error(const char* file, int line, const char* function, const char* text) = 0;
};

// Adapter over a client with printf-style `log_error(file, line, function,
// format, ...)`, such as the module's kernel client.
template <typename Client>
class Kernel_client_log final : public Acquisition_log {
public:
    explicit Kernel_client_log(Client& client) : client(client) {}
    void log_error(const char* file, int line, const char* function, const char* text) override {
        client.log_error(file, line, function, "%s", text);
    }

private:
    Client& client;
};

// Frame bytes (width x height x pixel size) from the values a camera reports,
// without overflow: 0 (no slots at "arm") when a factor is not positive or
// the product, with room for the metadata region, does not fit an int.
int frame_bytes_from_camera_dimensions(long long width, long long height, long long pixel_size);

class image_acquisition_data {
public:
    static constexpr int chunk_bytes = 16384;          // the data request size
    static constexpr int chunk_header_bytes = 4;
    static constexpr int max_payload_bytes = chunk_bytes - chunk_header_bytes;
    static constexpr int metadata_slot_bytes = 16384;  // added per slot with metadata
    static constexpr int max_tag_pairs = 2048;

    // `log` may be null (no log lines); it must outlive the object.
    explicit image_acquisition_data(Acquisition_log* log = nullptr);
    image_acquisition_data(const image_acquisition_data&) = delete;
    image_acquisition_data& operator=(const image_acquisition_data&) = delete;

    // The application's buffer (not owned) for the next `Reset`; the slots
    // of the previous arm stay in use until then.
    void Set_image_buffer(unsigned char* image_buffer);
    void Set_image_buffer_size(int size);
    // "arm": the buffer, its size and the `Reset` in one step, so that no
    // other thread's buffer is ever cut with this size.
    bool Set_image_buffer_properties(unsigned char* image_buffer, int size, int frame_bytes);

    // Prepares a new acquisition: ends the waits of the previous one, clears
    // the frame state, drops every held slot and cuts the buffer into slots
    // of `Slot_size`(frame_bytes). False, and no slots, when the slot size is
    // not positive or does not divide the buffer size.
    bool Reset(bool reset_slots, int frame_bytes);
    // frame_bytes, plus 16384 with metadata; 0 when that is not a positive
    // int.
    long long Slot_size(int frame_bytes) const;

    // One completed data request; sets *data->resubmit unless acquisition was
    // stopped or the camera removed before the chunk was handled.
    void Data_acquisition_callback(USB_data_callback_data* data);

    // "image_poll": frees the slot of the last poll and returns the oldest
    // complete frame (waiting up to the poll time-out; -1 = no limit), or null.
    unsigned char* Poll_for_available_image();
    // "image_wait_per_frame": `frame` points to an unsigned char* that gets
    // the frame's slot address, or null after "stop". Always true.
    bool Wait_acquisition_per_frame_complete(void* frame);
    // "image_wait": waits for the image-wait event and consumes it.
    void Wait_acquisition_complete();
    // The image-wait event: wakes one waiter, or the next "image_wait".
    void Signal_image_wait_events();
    // "stop": every thread in "image_wait" now returns; with none waiting,
    // the event stays for the next one.
    void Release_image_waiters();
    // "stop": polls and per-frame waits return null until the next `Reset`.
    void Acquisition_stop();
    void notify_device_disconnected();
    // A removed camera is back: the next "arm" streams again.
    void notify_device_connected();
    // The camera is being closed: every poll and wait returns now, and any
    // later one at once, whatever "arm" does meanwhile.
    void Release_waiters();

    void Set_image_poll_timeout_ms(int timeout_ms);
    int Get_image_poll_timeout_ms() const;
    void Set_metadata_enabled(bool enabled);
    bool Is_metadata_enabled() const;
    void Debug_set_frame_size_in_bytes(int bytes);
    int Get_frame_size_in_bytes() const;

    // The unpack kernel in use: the processor's best one unless a test or
    // benchmark picks another (only a supported one may be picked).
    const Unpack_12_bit_path& Get_unpack_path() const;
    void Set_unpack_path(const Unpack_12_bit_path& path);

private:
    using Record = Node<unsigned char>;

    template <typename Step>
    bool Restart(Step step);
    bool Reset_locked(int frame_bytes);
    bool Handle_non_end_of_frame_returns(const USB_data_callback_data& data, bool stopped_now);
    void Handle_chunk(const USB_data_callback_data& data);
    bool Start_frame(const unsigned char*& payload, std::size_t& length);
    bool Handle_incomplete_frame();
    Record* Set_acquisition_loop_image();
    void Prepare_internal_state_for_frame_acquisition();
    void Copy_memory(const unsigned char* payload, std::size_t length);
    void Copy_memory_impl(const unsigned char* payload, std::size_t length);
    std::size_t Unpack_and_copy_data(const unsigned char* payload, std::size_t length);
    void Check_for_full_frame_received(int index);
    void Update_available_buffer();
    void Delete_temporary_buffer(Record*& holder);
    void log_error(int line, const char* function, const char* text);

    Acquisition_log* log;

    // Lock order: poll_mutex, wait_mutex, chunk_mutex, then a list's own.
    std::mutex poll_mutex;   // one poll at a time; `Reset` waits for it
    std::mutex wait_mutex;   // one per-frame wait at a time; likewise
    std::mutex chunk_mutex;  // the chunk in hand, the buffer and the slots

    unsigned char* buffer = nullptr;
    int buffer_size = 0;
    std::atomic<bool> metadata_enabled{false};
    Record* wait_slot = nullptr;
    Record* filling_slot = nullptr;
    long long write_position = 0;
    bool waiting_for_first_packet = true;
    std::mutex image_wait_mutex;
    std::condition_variable image_wait_condition;
    bool image_wait_pending = false;
    bool image_wait_released = false;  // guarded by image_wait_mutex
    unsigned image_wait_round = 0;     // guarded by image_wait_mutex; each "stop" ends a round
    std::atomic<bool> stopped{false};
    std::atomic<bool> disconnected{false};
    std::atomic<int> frame_bytes{0};
    long long slot_fill_bytes = 0;
    long long packets_per_frame = 0;
    int last_packet_index = 0;
    Slot_queue free_slots;
    Slot_queue ready_frames;
    bool packed = false;
    unsigned short carry_words[2] = {0, 0};
    int carry_count = 0;
    std::atomic<int> poll_timeout_ms{0};
    Record* poll_slot = nullptr;

    // Size of the slots cut by the last `Reset`; no frame is written past it.
    long long slot_size = 0;
    // Owner of every slot record; the lists and holders only point at them.
    std::vector<std::unique_ptr<Record>> slot_records;
    const Unpack_12_bit_path* unpack_path;
};
