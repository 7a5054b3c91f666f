#include "jvk_kaveric_dunomic_image_acquisition_data.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

namespace {

constexpr unsigned char tag_jvk[4] = {'J', 'V', 'K', 0};

// Compares four bytes and ignores the literal's terminator; the caller makes sure that four bytes
// are readable at p.
bool is_tag(const unsigned char* p, const char* tag) {
    return std::memcmp(p, tag, 4) == 0;
}

}  // namespace

// ---------------------------------------------------------------- Slot_queue

void Slot_queue::append(Record* record) {
    // A record has a single link, so it can be on one list at a time. A stale link would drag old
    // records in behind it.
    record->next = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (tail) {
            tail->next = record;
        } else {
            head = record;
        }
        tail = record;
    }
    condition.notify_one();
}

// The caller holds the mutex. After a wait, null means stopped, closed or timed out; the take
// functions do not tell these apart.
Slot_queue::Record* Slot_queue::pop_locked() {
    if (stopped || closed || !head) {
        return nullptr;
    }
    Record* record = head;
    head = record->next;
    // Taking the last record must reset tail too, or the next append would link behind a record
    // already handed out and head would stay null.
    if (!head) {
        tail = nullptr;
    }
    record->next = nullptr;
    return record;
}

Slot_queue::Record* Slot_queue::try_take() {
    std::lock_guard<std::mutex> lock(mutex);
    return pop_locked();
}

Slot_queue::Record* Slot_queue::take_within(int timeout_ms) {
    // Fixed before locking, so time spent on the mutex or on spurious wake-ups counts against the
    // time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait_until(lock, deadline, [this] { return head != nullptr || stopped || closed; });
    return pop_locked();
}

Slot_queue::Record* Slot_queue::take_blocking() {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return head != nullptr || stopped || closed; });
    return pop_locked();
}

void Slot_queue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so a waiter that has just found its condition false cannot miss the
        // wake-up.
        stopped = true;
    }
    condition.notify_all();
}

void Slot_queue::close() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    condition.notify_all();
}

void Slot_queue::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    head = nullptr;
    tail = nullptr;
    stopped = false;
}

// ------------------------------------------------------------------ helpers

int frame_bytes_from_camera_dimensions(long long width, long long height, long long pixel_size) {
    if (width <= 0 || height <= 0 || pixel_size <= 0) {
        return 0;
    }
    constexpr long long limit = INT_MAX - image_acquisition_data::metadata_slot_bytes;
    long long bytes = 0;
    // The second product runs only if the first fitted. 1920 x 1080 x 2 gives 4147200; 40000 x
    // 30000 x 2 gives 2400000000, above the limit, hence 0.
    if (__builtin_mul_overflow(width, height, &bytes) || __builtin_mul_overflow(bytes, pixel_size, &bytes) ||
        bytes > limit) {
        return 0;
    }
    return static_cast<int>(bytes);
}

// ---------------------------------------------------- image_acquisition_data

image_acquisition_data::image_acquisition_data(Acquisition_log* log)
    : log(log), unpack_path(&unpack_12_bit_selected_path()) {}

void image_acquisition_data::Set_image_buffer(unsigned char* image_buffer) {
    std::lock_guard<std::mutex> lock(chunk_mutex);
    buffer = image_buffer;
}

void image_acquisition_data::Set_image_buffer_size(int size) {
    std::lock_guard<std::mutex> lock(chunk_mutex);
    buffer_size = size;
}

long long image_acquisition_data::Slot_size(int bytes) const {
    // A frame size that is not positive (a failed camera query) makes no
    // slots even when the metadata region alone would fit.
    const long long size = static_cast<long long>(bytes) + (metadata_enabled ? metadata_slot_bytes : 0);
    // The two tests are joined before the ?: applies. With metadata, 1000000 frame bytes give a
    // slot of 1016384.
    return bytes <= 0 || size > INT_MAX ? 0 : size;
}

// Only clears the pointer; the record itself belongs to slot_records and is not freed here.
void image_acquisition_data::Delete_temporary_buffer(Record*& holder) {
    holder = nullptr;
}

bool image_acquisition_data::Reset(bool /*reset_slots*/, int bytes) {
    return Restart([this, bytes] { return Reset_locked(bytes); });
}

bool image_acquisition_data::Set_image_buffer_properties(unsigned char* image_buffer, int size, int bytes) {
    return Restart([this, image_buffer, size, bytes] {
        buffer = image_buffer;
        buffer_size = size;
        return Reset_locked(bytes);
    });
}

template <typename Step>
bool image_acquisition_data::Restart(Step step) {
    // Every poll and per-frame wait returns on stopped lists; the records
    // they may hold go away only after they have left.
    stopped = true;
    ready_frames.stop();
    free_slots.stop();
    std::lock_guard<std::mutex> poll_lock(poll_mutex);
    std::lock_guard<std::mutex> wait_lock(wait_mutex);
    std::lock_guard<std::mutex> chunk_lock(chunk_mutex);
    return step();
}

bool image_acquisition_data::Reset_locked(int bytes) {
    waiting_for_first_packet = true;
    write_position = 0;
    stopped = false;
    frame_bytes = bytes;
    packed = false;
    carry_count = 0;
    last_packet_index = 0;

    free_slots.clear();
    ready_frames.clear();
    Delete_temporary_buffer(wait_slot);
    Delete_temporary_buffer(filling_slot);
    Delete_temporary_buffer(poll_slot);
    slot_records.clear();
    slot_size = 0;

    const long long size = Slot_size(bytes);
    if (size == 0 || !buffer || buffer_size % size != 0) {
        return false;
    }
    const long long count = buffer_size / size;
    for (long long i = 0; i < count; ++i) {
        slot_records.push_back(std::make_unique<Record>());
        slot_records.back()->data = buffer + i * size;
        free_slots.append(slot_records.back().get());
    }
    slot_size = size;
    return true;
}

void image_acquisition_data::Data_acquisition_callback(USB_data_callback_data* data) {
    if (!data) {
        return;
    }
    std::lock_guard<std::mutex> lock(chunk_mutex);
    // Reset and Release_waiters set the flag without holding chunk_mutex, so one reading serves
    // both the handling of the chunk and the resubmit answer.
    const bool stopped_now = stopped;
    const bool disconnected_now = disconnected;
    if (!Handle_non_end_of_frame_returns(*data, stopped_now)) {
        Handle_chunk(*data);
    }
    if (data->resubmit) {
        *data->resubmit = !stopped_now && !disconnected_now;
    }
}

// True when the chunk is not looked at any further.
bool image_acquisition_data::Handle_non_end_of_frame_returns(const USB_data_callback_data& data,
                                                             bool stopped_now) {
    // With no buffer to fill, each chunk raises the image-wait event instead, so
    // Wait_acquisition_complete does not hang.
    if (!buffer || buffer_size == 0) {
        Signal_image_wait_events();
        return true;
    }
    // A chunk without its whole header carries nothing to read.
    return data.actual_length < chunk_header_bytes || stopped_now || !data.buffer;
}

void image_acquisition_data::Handle_chunk(const USB_data_callback_data& data) {
    const unsigned char* chunk = data.buffer;
    if (chunk[0] != 0x90 || chunk[1] != 0x90) {
        return;
    }
    const unsigned char* payload = chunk + chunk_header_bytes;
    // Anything from a full chunk upwards counts as 16380 payload bytes; 1028 received bytes give
    // 1024. The caller has already turned away fewer than 4, so the subtraction cannot go
    // negative.
    std::size_t length = data.actual_length >= chunk_bytes ? max_payload_bytes
                                                           : static_cast<std::size_t>(data.actual_length - chunk_header_bytes);
    // Low byte first: 0x02, 0x01 is packet 258.
    const int index = chunk[2] | (chunk[3] << 8);

    // Only the direct successor continues a frame. A repeated or skipped index takes the other
    // branch, and a packet 0 there starts a new frame at once.
    if (!waiting_for_first_packet && index == last_packet_index + 1) {
        last_packet_index = index;
    } else {
        // A gap drops the frame in progress; its slot stays held for the
        // next packet 0.
        waiting_for_first_packet = true;
        if (index != 0 || !Start_frame(payload, length)) {
            return;
        }
    }
    Copy_memory(payload, length);
    Check_for_full_frame_received(index);
}

// Packet 0: reads the tag region, chooses the slot and moves payload/length
// past the region. False drops the chunk.
bool image_acquisition_data::Start_frame(const unsigned char*& payload, std::size_t& length) {
    // Sixteen bytes cover the two leading pairs, each a 4-byte tag followed by a 4-byte value.
    if (length < 16 || std::memcmp(payload, tag_jvk, 4) != 0 || !is_tag(payload + 8, "FCNT")) {
        return false;
    }
    // Only whole pairs inside the received payload are looked at; the format
    // is taken over only from a region that ends.
    const std::size_t pairs = std::min<std::size_t>(max_tag_pairs, length / 8);
    // A region without a format tag keeps the format of the frame before.
    bool frame_packed = packed;
    std::size_t region = 0;
    for (std::size_t p = 0; p < pairs; ++p) {
        const unsigned char* pair = payload + 8 * p;
        if (is_tag(pair, "IFMT")) {
            frame_packed = (pair[4] & 1) != 0;
        } else if (is_tag(pair, "ENDT")) {
            // The region includes the end pair itself: found at p = 5, it gives 48 bytes.
            region = 8 * (p + 1);
            break;
        }
    }
    if (region == 0) {
        log_error(__LINE__, "Data_acquisition_callback", "Could not find image tag region!");
        return false;
    }
    packed = frame_packed;

    // This setting and the frame size can change from other threads, so each is read once and the
    // size check and the copy agree.
    const bool with_metadata = metadata_enabled;
    const long long pixel_bytes = frame_bytes;
    slot_fill_bytes = pixel_bytes + (with_metadata ? static_cast<long long>(region) : 0);
    // The region is always on the wire, even when it is not stored. Packed pixels take three
    // quarters of their unpacked size: 2000000 pixel bytes and a 48-byte region make 1500048
    // bytes, or 92 packets after rounding up.
    const long long wire_bytes = static_cast<long long>(region) + (packed ? (3 * pixel_bytes) / 4 : pixel_bytes);
    packets_per_frame = (wire_bytes + max_payload_bytes - 1) / max_payload_bytes;

    // A frame that does not fit the slots cut at "arm" (metadata switched on
    // or the frame size raised since) is dropped rather than written past
    // its slot.
    if (pixel_bytes <= 0 || slot_fill_bytes > slot_size) {
        return false;
    }
    // Claimed only after the checks above, so a malformed packet 0 never costs a reader a finished
    // frame.
    if (!Handle_incomplete_frame()) {
        return false;
    }
    // Resets the write position, so it has to run before the metadata copy advances it.
    Prepare_internal_state_for_frame_acquisition();
    if (with_metadata) {
        std::memcpy(filling_slot->data, payload, region);
        write_position = static_cast<long long>(region);
    }
    payload += region;
    length -= region;
    waiting_for_first_packet = false;
    return true;
}

// A slot still held from a frame that was not delivered is written again;
// otherwise a new one is taken. False when there is none.
bool image_acquisition_data::Handle_incomplete_frame() {
    if (!filling_slot) {
        filling_slot = Set_acquisition_loop_image();
    }
    return filling_slot != nullptr;
}

image_acquisition_data::Record* image_acquisition_data::Set_acquisition_loop_image() {
    // Free slots go first, to keep undelivered frames as long as possible. Neither attempt waits,
    // since this runs in the USB callback with chunk_mutex held.
    if (Record* free_slot = free_slots.try_take()) {
        return free_slot;
    }
    // No free slot: the oldest complete frame that nobody has taken yet.
    return ready_frames.try_take();
}

void image_acquisition_data::Prepare_internal_state_for_frame_acquisition() {
    write_position = 0;
    // Words left over from an abandoned frame would shift every pixel of the new one.
    carry_count = 0;
    last_packet_index = 0;
}

void image_acquisition_data::Copy_memory(const unsigned char* payload, std::size_t length) {
    if (!filling_slot || length == 0) {
        return;
    }
    Copy_memory_impl(payload, length);
}

void image_acquisition_data::Copy_memory_impl(const unsigned char* payload, std::size_t length) {
    const std::size_t room = static_cast<std::size_t>(slot_fill_bytes - write_position);
    if (!packed) {
        // Surplus bytes after the end of the frame are ignored.
        const std::size_t n = std::min(length, room);
        std::memcpy(filling_slot->data + write_position, payload, n);
        write_position += static_cast<long long>(n);
        return;
    }
    // Three packed bytes become four. 16380 bytes would unpack to 21840; with room for only 8000,
    // the input is cut to 6000. Carried words are not counted here, so Unpack_and_copy_data also
    // limits itself by groups.
    if (write_position + static_cast<long long>(4 * length / 3) > slot_fill_bytes) {
        length = (room * 3) / 4;
    }
    write_position += static_cast<long long>(Unpack_and_copy_data(payload, length));
}

// Unpacks the carried words and then the payload's words, group by group,
// at the write position; never writes past the frame's end in its slot.
// Returns the bytes written.
std::size_t image_acquisition_data::Unpack_and_copy_data(const unsigned char* payload, std::size_t length) {
    std::size_t words = length / 2;
    const unsigned char* in = payload;
    unsigned char* out = filling_slot->data + write_position;
    // A group is three 16-bit words in and four 16-bit pixels, 8 bytes, out.
    std::size_t groups_left = static_cast<std::size_t>(slot_fill_bytes - write_position) / 8;
    std::size_t written = 0;

    if (carry_count > 0) {
        const std::size_t needed = static_cast<std::size_t>(3 - carry_count);
        // Too few words to complete the group: they join the carried ones and nothing is written
        // yet.
        if (words < needed) {
            for (std::size_t i = 0; i < words; ++i) {
                carry_words[carry_count++] = static_cast<unsigned short>(in[2 * i] | (in[2 * i + 1] << 8));
            }
            return 0;
        }
        unsigned short w[3];
        for (int i = 0; i < carry_count; ++i) {
            w[i] = carry_words[i];
        }
        for (std::size_t i = 0; i < needed; ++i) {
            w[carry_count + i] = static_cast<unsigned short>(in[2 * i] | (in[2 * i + 1] << 8));
        }
        in += 2 * needed;
        words -= needed;
        carry_count = 0;
        if (groups_left > 0) {
            unsigned short pixels[4];
            // Unpacked into a local array and copied, so the output address need not be aligned
            // for 16-bit values.
            unpack_12_bit_data(pixels, 0, w[0], w[1], w[2]);
            std::memcpy(out, pixels, sizeof pixels);
            written += 8;
            --groups_left;
        }
    }

    // After a 40-byte region, packet 0 has 16340 bytes, or 8170 words: 2723 groups and one word to
    // carry. The next full packet spends two words completing that group, leaving 2729 groups and
    // again one word.
    const std::size_t groups = words / 3;
    const std::size_t run = std::min(groups, groups_left);
    unpack_path->kernel(in, run, out + written);
    written += 8 * run;

    // Counted from the groups received, not those written, so it is at most 2 and fits carry_words
    // even when room ran out.
    const std::size_t rest = words - 3 * groups;
    for (std::size_t i = 0; i < rest; ++i) {
        const unsigned char* p = in + 6 * groups + 2 * i;
        carry_words[i] = static_cast<unsigned short>(p[0] | (p[1] << 8));
    }
    carry_count = static_cast<int>(rest);
    return written;
}

void image_acquisition_data::Check_for_full_frame_received(int index) {
    // Indexes start at 0, so a frame of 92 packets ends at index 91.
    if (index < packets_per_frame - 1) {
        return;
    }
    waiting_for_first_packet = true;
    // Only an exactly full slot is a frame; any other stays held and is
    // written again by the next frame.
    if (write_position == slot_fill_bytes) {
        Update_available_buffer();
    }
}

void image_acquisition_data::Update_available_buffer() {
    ready_frames.append(filling_slot);
    // Without this, the next packet 0 would write over a frame already queued for readers.
    filling_slot = nullptr;
}

unsigned char* image_acquisition_data::Poll_for_available_image() {
    std::lock_guard<std::mutex> lock(poll_mutex);
    // Given back before waiting, so the address from the last poll is no longer the caller's even
    // if this poll returns null. With a single slot, keeping it would leave nothing to fill.
    if (poll_slot) {
        free_slots.append(poll_slot);
        poll_slot = nullptr;
    }
    const int timeout = poll_timeout_ms;
    // Zero, and negative values other than -1, look once without waiting.
    Record* record = timeout == -1 ? ready_frames.take_blocking()
                     : timeout > 0 ? ready_frames.take_within(timeout)
                                   : ready_frames.try_take();
    if (!record) {
        return nullptr;
    }
    poll_slot = record;
    return record->data;
}

bool image_acquisition_data::Wait_acquisition_per_frame_complete(void* frame) {
    unsigned char** result = static_cast<unsigned char**>(frame);
    std::lock_guard<std::mutex> lock(wait_mutex);
    if (wait_slot) {
        free_slots.append(wait_slot);
        wait_slot = nullptr;
    }
    // Waits without limit; the poll time-out does not apply here.
    Record* record = ready_frames.take_blocking();
    unsigned char* address = nullptr;
    if (record) {
        wait_slot = record;
        // A stop can arrive after the record was taken. The caller then gets null, while wait_slot
        // keeps the record for the next call or Reset.
        address = stopped ? nullptr : record->data;
    }
    if (result) {
        *result = address;
    }
    return true;
}

void image_acquisition_data::Wait_acquisition_complete() {
    std::unique_lock<std::mutex> lock(image_wait_mutex);
    const unsigned round = image_wait_round;
    image_wait_condition.wait(
        lock, [this, round] { return image_wait_pending || image_wait_round != round || image_wait_released; });
    image_wait_pending = false;
}

void image_acquisition_data::Signal_image_wait_events() {
    {
        std::lock_guard<std::mutex> lock(image_wait_mutex);
        image_wait_pending = true;
    }
    image_wait_condition.notify_one();
}

void image_acquisition_data::Release_image_waiters() {
    {
        std::lock_guard<std::mutex> lock(image_wait_mutex);
        image_wait_pending = true;
        ++image_wait_round;
    }
    image_wait_condition.notify_all();
}

void image_acquisition_data::Acquisition_stop() {
    {
        // Set while no chunk is in hand: every later one sees it.
        std::lock_guard<std::mutex> lock(chunk_mutex);
        // Without a buffer nothing is stopped, and the lists stay as they are.
        if (!buffer) {
            return;
        }
        stopped = true;
    }
    ready_frames.stop();
    free_slots.stop();
}

void image_acquisition_data::notify_device_disconnected() {
    // Only ends resubmission; chunks already under way are still handled.
    disconnected = true;
}

void image_acquisition_data::notify_device_connected() {
    disconnected = false;
}

void image_acquisition_data::Release_waiters() {
    stopped = true;
    // Closed rather than stopped, because a later Reset clears a stop and would let waiters block
    // again.
    ready_frames.close();
    free_slots.close();
    {
        std::lock_guard<std::mutex> lock(image_wait_mutex);
        image_wait_released = true;
    }
    image_wait_condition.notify_all();
}

void image_acquisition_data::Set_image_poll_timeout_ms(int timeout_ms) {
    poll_timeout_ms = timeout_ms;
}

int image_acquisition_data::Get_image_poll_timeout_ms() const {
    return poll_timeout_ms;
}

void image_acquisition_data::Set_metadata_enabled(bool enabled) {
    // Takes effect at the next packet 0, but the slots keep the size cut by the last Reset.
    metadata_enabled = enabled;
}

bool image_acquisition_data::Is_metadata_enabled() const {
    return metadata_enabled;
}

void image_acquisition_data::Debug_set_frame_size_in_bytes(int bytes) {
    // Changes the size expected of the next frame, not the slots; a larger frame than they hold is
    // dropped, and Reset overwrites the value.
    frame_bytes = bytes;
}

int image_acquisition_data::Get_frame_size_in_bytes() const {
    return frame_bytes;
}

const Unpack_12_bit_path& image_acquisition_data::Get_unpack_path() const {
    return *unpack_path;
}

void image_acquisition_data::Set_unpack_path(const Unpack_12_bit_path& path) {
    if (unpack_12_bit_path_supported(path)) {
        // Keeps the address, so the path must outlive this object. An unsupported path leaves the
        // current one in use.
        unpack_path = &path;
    }
}

void image_acquisition_data::log_error(int line, const char* function, const char* text) {
    if (log) {
        log->log_error(__FILE_NAME__, line, function, text);
    }
}
