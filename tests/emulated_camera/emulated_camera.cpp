// Emulated kd camera: answers the usbfs ioctls of libusb for devices that
// umockdev's test bed presents in sysfs.
#include "emulated_camera.h"

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <umockdev.h>

namespace qv_emulated {

namespace {

using Clock = std::chrono::steady_clock;

// Packs four characters with the first in the lowest byte, so put_le32 sends them in reading
// order: "ENDT" becomes 0x54444E45 and goes out as 45 4E 44 54. The array type demands exactly
// five characters including the terminator, which is why a three-letter tag is written with an
// explicit \0.
constexpr std::uint32_t fourcc(const char (&t)[5])
{
    return std::uint32_t(std::uint8_t(t[0])) | std::uint32_t(std::uint8_t(t[1])) << 8 |
           std::uint32_t(std::uint8_t(t[2])) << 16 | std::uint32_t(std::uint8_t(t[3])) << 24;
}

// Appends the low 16 bits, low byte first: 0x1234 becomes 34 12. Higher bits are dropped, so a
// growing counter wraps at 65536.
void put_le16(std::vector<std::uint8_t>& v, unsigned x)
{
    v.push_back(std::uint8_t(x));
    v.push_back(std::uint8_t(x >> 8));
}

void put_le32(std::vector<std::uint8_t>& v, std::uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(std::uint8_t(x >> (8 * i)));
}

// Pads with zeros as the usbfs node names need, so 7 gives "007".
std::string three_digits(int n)
{
    char text[16];
    std::snprintf(text, sizeof text, "%03d", n);
    return text;
}

// One request as libusb submitted it. The two data records are umockdev's
// local copies of the URB and its buffer; they are written back to libusb's
// memory when the request is reaped.
struct Urb {
    // This record owns one reference to each data block. Copying an Urb between queues adds none,
    // so just one of the copies may be passed to release().
    UMockdevIoctlData* urb = nullptr;
    UMockdevIoctlData* buffer = nullptr;
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;
    int length = 0;
    // A cancelled request stays in the pending queue but no longer receives data.
    bool cancelled = false;  // discarded; its completion is still to come

    usbdevfs_urb* record() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
    // Null for a request of length zero, which has no buffer; check the length before copying.
    std::uint8_t* data() const { return buffer ? buffer->data : nullptr; }
};

// Drops both references and clears the pointers, so a second call on the same object does nothing.
void release(Urb& u)
{
    if (u.buffer)
        umockdev_ioctl_data_unref(u.buffer);
    if (u.urb)
        umockdev_ioctl_data_unref(u.urb);
    u.buffer = u.urb = nullptr;
}

}  // namespace

// The bus owns the cameras and one clock thread. Cameras call schedule() with their own mutex
// held, so the lock order is camera mutex first, clock_mutex second; run_clock() must never hold
// clock_mutex while an action takes a camera mutex.
struct Emulated_usb_bus::State {
    UMockdevTestbed* testbed = nullptr;
    std::string root;
    std::mutex cameras_mutex;
    std::vector<std::unique_ptr<Emulated_camera>> cameras;

    // Clock thread: runs timed actions (late answers, free-running frames).
    std::mutex clock_mutex;
    std::condition_variable clock_wake;
    // Sorted by due time, so begin() is the next action. A multimap because several actions may
    // fall due at the same instant.
    std::multimap<Clock::time_point, std::function<void()>> actions;
    bool clock_stop = false;
    std::thread clock;

    void schedule(Clock::time_point when, std::function<void()> action)
    {
        {
            std::lock_guard<std::mutex> lock(clock_mutex);
            actions.emplace(when, std::move(action));
        }
        // Wakes the clock even if it already sleeps towards a later action, since the new one may
        // be due sooner.
        clock_wake.notify_all();
    }

    // Loops until clock_stop is set, sleeping without limit when there is nothing to do. After
    // every wait it starts over and looks at the first action again, which covers spurious wakes,
    // earlier actions added meanwhile and the stop request.
    void run_clock()
    {
        std::unique_lock<std::mutex> lock(clock_mutex);
        while (!clock_stop) {
            if (actions.empty()) {
                clock_wake.wait(lock);
                continue;
            }
            auto first = actions.begin();
            if (Clock::now() < first->first) {
                clock_wake.wait_until(lock, first->first);
                continue;
            }
            // The action is moved out and its entry erased while the lock is held, because other
            // threads may insert as soon as it is released.
            auto action = std::move(first->second);
            actions.erase(first);
            // Actions take a camera mutex and may call schedule(), which locks clock_mutex.
            // Running them with it held would deadlock the clock thread on its own mutex.
            lock.unlock();
            action();
            lock.lock();
        }
    }
};

struct Emulated_camera::State {
    Emulated_usb_bus& bus;
    Camera_options options;
    std::string syspath;
    std::string devnode;
    std::string node_file;  // the device node's file inside the test bed
    UMockdevIoctlBase* handler = nullptr;

    mutable std::mutex mutex;
    bool plugged = true;
    bool open_fails = false;
    bool claim_busy = false;
    int claims_before_busy = -1;

    std::map<std::string, std::string> replies;
    Fault command_fault = Fault::none;
    std::map<std::string, Fault> command_faults;  // per command text, over command_fault
    std::chrono::milliseconds command_delay{0};
    std::vector<std::string> commands;
    std::vector<std::vector<std::uint8_t>> command_buffers;
    // Replies waiting for a read request. Each new command empties it.
    std::deque<std::string> reply_queue;
    std::chrono::milliseconds next_reply_delay{0};  // one-shot: the next command's reply
    std::uint64_t command_generation = 0;           // commands seen so far
    int late_replies_due = 0;                       // delayed replies whose time came
    std::chrono::milliseconds cancel_delay{0};      // a discarded request completes this much later

    bool streaming = false;
    bool free_running = false;
    std::chrono::milliseconds frame_interval{5};
    // Number of the newest free-running timer. A tick that carries an older number does nothing,
    // which is how a scheduled tick is cancelled.
    std::uint64_t free_running_generation = 0;
    // Chunks ready to send, headers included. They also wait here while streaming is off.
    std::deque<std::vector<std::uint8_t>> stream;
    std::uint32_t next_frame = 0;
    Fault data_fault = Fault::none;

    Fault vendor_fault = Fault::none;
    std::vector<std::uint8_t> vendor_in;
    // Upper limit for the byte count reported by a vendor request; negative means no limit.
    int vendor_actual = -1;
    std::vector<Vendor_request> vendor;

    Counters counters;
    std::map<int, int> last_length;
    std::deque<Urb> pending;    // submitted, in submission order
    std::deque<Urb> completed;  // waiting to be reaped

    // The node is a FIFO that this side keeps full (libusb's poll sees no
    // POLLOUT) except while a completed request waits to be reaped. A plain
    // file would always poll ready and make libusb's event loop spin.
    int fifo = -1;
    // True after a page was read out of the FIFO, so that poll reports it writable.
    bool fifo_ready = false;

    State(Emulated_usb_bus& b, const Camera_options& o) : bus(b), options(o) {}

    // --- helpers, called with `mutex` held -------------------------------

    void update_fifo()
    {
        // The FIFO changes only when the completed queue turns empty or non-empty. Reading a page
        // makes room and raises POLLOUT; writing one fills the pipe again. After a short or failed
        // transfer the flag keeps its old value, so the next call tries again.
        bool want = !completed.empty();
        if (fifo < 0 || want == fifo_ready)
            return;
        std::uint8_t page[4096] = {};
        ssize_t r = want ? read(fifo, page, sizeof page) : write(fifo, page, sizeof page);
        if (r == ssize_t(sizeof page))
            fifo_ready = want;
    }

    // Moves a request from pending to completed, where the reap ioctl picks it up in completion
    // order. Status is zero or a negative errno, as in usbfs. The erase invalidates the iterator,
    // so callers copy data into the buffer beforehand and do not use it afterwards.
    void complete(std::deque<Urb>::iterator it, int status, int actual)
    {
        Urb u = *it;
        pending.erase(it);
        u.record()->status = status;
        u.record()->actual_length = actual;
        completed.push_back(u);
        update_fifo();
    }

    // Finds the oldest bulk request that can still take data. Skipping cancelled ones keeps a
    // reply or chunk from vanishing into a request that will end with -ENOENT.
    std::deque<Urb>::iterator first_pending(std::uint8_t endpoint)
    {
        for (auto it = pending.begin(); it != pending.end(); ++it)
            if (it->endpoint == endpoint && it->type == USBDEVFS_URB_TYPE_BULK && !it->cancelled)
                return it;
        return pending.end();
    }

    // Pairs queued replies with waiting read requests until either runs out. It is called both
    // when a reply is queued and when a read is submitted, so the order in which the two arrive
    // does not matter.
    void deliver_replies()
    {
        while (!reply_queue.empty()) {
            auto it = first_pending(Emulated_camera::reply_endpoint);
            if (it == pending.end())
                return;
            const std::string& reply = reply_queue.front();
            // The terminating NUL is sent too: "ok" fills three bytes of a 64-byte request. A
            // shorter request gets a truncated reply, and the remainder is not kept for the next
            // one.
            int n = std::min<int>(int(reply.size()) + 1, it->length);
            if (n > 0)
                std::memcpy(it->data(), reply.c_str(), std::size_t(n));
            complete(it, 0, n);
            reply_queue.pop_front();
        }
    }

    // Gives one chunk to each waiting data request, in order. Chunks are never joined, and the
    // part that does not fit the request is lost. With streaming off nothing is sent, so chunks
    // queued early go out when streaming starts.
    void deliver_stream()
    {
        while (streaming && !stream.empty()) {
            auto it = first_pending(Emulated_camera::data_endpoint);
            if (it == pending.end())
                return;
            const auto& chunk = stream.front();
            int n = std::min<int>(int(chunk.size()), it->length);
            if (n > 0)
                std::memcpy(it->data(), chunk.data(), std::size_t(n));
            complete(it, 0, n);
            stream.pop_front();
        }
    }

    void queue_frame()
    {
        for (auto& c : chunks_of(next_frame))
            stream.push_back(std::move(c));
        ++next_frame;
    }

    // Computes the pixels from the frame number alone, so a test can rebuild the expected image
    // later. In frame 0, pixel 130 is 130 * 13 + 1 = 1691; each further frame adds 977 before
    // masking. The color bars are the same for all frames.
    std::vector<std::uint16_t> pixels_of(std::uint32_t frame) const
    {
        if (options.pattern == Image_pattern::bayer_color_bars)
            return color_bars();
        std::size_t count = std::size_t(options.width) * std::size_t(options.height);
        std::vector<std::uint16_t> p(count);
        // Packed frames keep 12 bits per pixel, and chunks_of() relies on the upper four being
        // clear.
        std::uint16_t mask = options.packed ? 0x0FFF : 0xFFFF;
        for (std::size_t i = 0; i < count; ++i)
            p[i] = std::uint16_t((frame * 977u + i * 13u + (i >> 7)) & mask);
        return p;
    }

    std::vector<std::uint16_t> color_bars() const
    {
        const int width = options.width, height = options.height;
        std::vector<std::uint16_t> p(std::size_t(width) * std::size_t(height));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Bars 0..7: green in the first four, red where bit 1 is
                // clear, blue where bit 0 is clear.
                int bar = int(std::int64_t(x) * 8 / width);
                // The position in the 2 x 2 cell picks the colour: even row and column is red, odd
                // row and column blue, the other two green. Bar 5 (binary 101) lights red, as bit
                // 1 is clear, but neither blue nor green.
                bool lit = (y % 2 == 0 && x % 2 == 0)   ? (bar & 2) == 0
                           : (y % 2 == 1 && x % 2 == 1) ? (bar & 1) == 0
                                                        : bar < 4;
                p[std::size_t(y) * std::size_t(width) + std::size_t(x)] = lit ? 4095 : 0;
            }
        }
        return p;
    }

    // Builds the byte stream of a frame, four tag and value pairs (32 bytes) followed by the
    // pixels, then cuts it into chunks. Like pixels_of() it changes no state, so it serves both
    // sending and the test's expectations.
    std::vector<std::vector<std::uint8_t>> chunks_of(std::uint32_t frame) const
    {
        std::vector<std::uint8_t> wire;
        put_le32(wire, fourcc("JVK\0"));
        put_le32(wire, 0);
        put_le32(wire, fourcc("FCNT"));
        put_le32(wire, frame);
        put_le32(wire, fourcc("IFMT"));
        put_le32(wire, options.packed ? 1 : 0);
        put_le32(wire, fourcc("ENDT"));
        put_le32(wire, 0);
        auto px = pixels_of(frame);
        if (options.packed) {
            // Four 12-bit pixels in three 16-bit words.
            for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
                // With pixels 0x123, 0x456, 0x789 and 0xABC the words are 0x6123, 0x8945 and
                // 0xABC7. Each pixel starts where the previous one ended, low bits first.
                unsigned p0 = px[i], p1 = px[i + 1], p2 = px[i + 2], p3 = px[i + 3];
                put_le16(wire, (p0 | (p1 << 12)) & 0xFFFF);
                put_le16(wire, ((p1 >> 4) | (p2 << 8)) & 0xFFFF);
                put_le16(wire, ((p2 >> 8) | (p3 << 4)) & 0xFFFF);
            }
        } else {
            for (auto v : px)
                put_le16(wire, v);
        }
        std::vector<std::vector<std::uint8_t>> chunks;
        std::size_t offset = 0;
        unsigned index = 0;
        do {
            std::size_t n = std::min<std::size_t>(Emulated_camera::chunk_payload, wire.size() - offset);
            std::vector<std::uint8_t> c{0x90, 0x90};
            // The chunk index restarts at 0 for every frame. The four header bytes come on top of
            // chunk_payload, so a full chunk is four bytes longer than that.
            put_le16(c, index++);
            c.insert(c.end(), wire.begin() + std::ptrdiff_t(offset), wire.begin() + std::ptrdiff_t(offset + n));
            chunks.push_back(std::move(c));
            offset += n;
        } while (offset < wire.size());
        return chunks;
    }

    std::string reply_to(const std::string& command)
    {
        // A reply set by the test wins over the built-in answer. It changes the text alone:
        // command() still starts or stops streaming on "arm" and "stop", whatever the reply says.
        auto it = replies.find(command);
        if (it != replies.end())
            return it->second;
        if (command == "id")
            return options.id;
        if (command == "image_width")
            return std::to_string(options.width);
        if (command == "image_height")
            return std::to_string(options.height);
        if (command == "pixel_size")
            return std::to_string(options.pixel_size);
        if (command == "arm" || command == "stop")
            return "ok";
        // Known only with the color bars, whose lit pixels are 4095, the largest 12-bit value.
        // Otherwise the command gets the error reply unless the test sets one.
        if (command == "bit_depth" && options.pattern == Image_pattern::bayer_color_bars)
            return "12";
        return "error: unknown command";
    }

    // Sends chunks that were queued before streaming began, then starts the frame timer if the
    // camera is free-running.
    void start_streaming_locked()
    {
        streaming = true;
        deliver_stream();
        if (free_running)
            schedule_free_running();
    }

    void schedule_free_running()
    {
        // Taking a new number disables a tick that is still scheduled. Without it, stopping and
        // restarting within one interval would leave two timers running and double the frame rate.
        std::uint64_t generation = ++free_running_generation;
        bus.state->schedule(Clock::now() + frame_interval, [this, generation] { free_running_tick(generation); });
    }

    // Runs on the clock thread, so it takes the mutex itself. A tick that finds streaming stopped
    // or the device unplugged does not schedule a successor; the chain then rests until
    // start_streaming_locked() or set_free_running() starts it again.
    void free_running_tick(std::uint64_t generation)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (generation != free_running_generation || !free_running || !streaming || !plugged)
            return;
        // Keep at most two frames queued: a slow reader loses frames, as
        // it would with a real camera, instead of growing the queue.
        if (stream.size() < 2 * chunks_of_count())
            queue_frame();
        deliver_stream();
        std::uint64_t next = ++free_running_generation;
        bus.state->schedule(Clock::now() + frame_interval, [this, next] { free_running_tick(next); });
    }

    // Works out the chunks per frame without building one. Packed pixels take 12 bits instead of
    // 16, hence three quarters of the bytes: 640 x 480 gives 614400 bytes unpacked and 460800
    // packed. The last division rounds up for a partly filled final chunk.
    std::size_t chunks_of_count() const
    {
        std::size_t frame_bytes = std::size_t(options.width) * std::size_t(options.height) * 2;
        std::size_t wire = Emulated_camera::tag_region_bytes + (options.packed ? frame_bytes * 3 / 4 : frame_bytes);
        return (wire + Emulated_camera::chunk_payload - 1) / Emulated_camera::chunk_payload;
    }

    // --- usbfs ------------------------------------------------------------

    gboolean handle(UMockdevIoctlClient* client)
    {
        unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::lock_guard<std::mutex> lock(mutex);
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
            std::uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                 USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
            std::memcpy(d->data, &caps, sizeof caps);
            umockdev_ioctl_data_unref(d);
            ++counters.opens;
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
            if (!plugged)
                umockdev_ioctl_client_complete(client, -1, ENODEV);
            else if (claim_busy || (claims_before_busy >= 0 && counters.claims >= claims_before_busy))
                umockdev_ioctl_client_complete(client, -1, EBUSY);
            else {
                ++counters.claims;
                umockdev_ioctl_client_complete(client, 0, 0);
            }
            return TRUE;
        case USBDEVFS_RELEASEINTERFACE:
            if (!plugged) {
                umockdev_ioctl_client_complete(client, -1, ENODEV);
            } else {
                ++counters.releases;
                umockdev_ioctl_client_complete(client, 0, 0);
            }
            return TRUE;
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESET:
        case USBDEVFS_RESETEP:
            umockdev_ioctl_client_complete(client, plugged ? 0 : -1, plugged ? 0 : ENODEV);
            return TRUE;
        case USBDEVFS_SUBMITURB:
            return submit(client, arg);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            if (completed.empty()) {
                umockdev_ioctl_client_complete(client, -1, plugged ? EAGAIN : ENODEV);
                return TRUE;
            }
            Urb u = completed.front();
            completed.pop_front();
            UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
            umockdev_ioctl_data_set_ptr(ptr, 0, u.urb);
            umockdev_ioctl_data_unref(ptr);
            umockdev_ioctl_client_complete(client, 0, 0);
            release(u);
            update_fifo();
            return TRUE;
        }
        case USBDEVFS_DISCARDURB: {
            unsigned long address = 0;
            std::memcpy(&address, arg->data, sizeof address);
            for (auto it = pending.begin(); it != pending.end(); ++it) {
                if (it->urb->client_addr == address && !it->cancelled) {
                    ++counters.discards;
                    if (cancel_delay.count() > 0) {
                        it->cancelled = true;
                        bus.state->schedule(Clock::now() + cancel_delay, [this, address] {
                            std::lock_guard<std::mutex> lock(mutex);
                            for (auto p = pending.begin(); p != pending.end(); ++p)
                                if (p->urb->client_addr == address && p->cancelled) {
                                    complete(p, -ENOENT, 0);
                                    return;
                                }
                        });
                    } else {
                        complete(it, -ENOENT, 0);
                    }
                    umockdev_ioctl_client_complete(client, 0, 0);
                    return TRUE;
                }
            }
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
        }
        default:
            return FALSE;
        }
    }

    // Takes over a request, acknowledges the ioctl and then routes it by type and endpoint. The
    // result travels separately through the completed queue. The mutex is held throughout, so no
    // reap can come between acknowledging and routing.
    gboolean submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
    {
        Urb u;
        u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        usbdevfs_urb* r = u.record();
        u.type = r->type;
        u.endpoint = r->endpoint;
        u.length = r->buffer_length;
        if (u.length > 0)
            u.buffer = umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer), std::size_t(u.length), nullptr);
        // The blocks were already resolved, so they have to be released here. A refused request
        // appears neither in the counters nor in last_length.
        if (!plugged) {
            release(u);
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        ++counters.submits;
        ++counters.submits_per_endpoint[u.endpoint];
        last_length[u.endpoint] = u.length;
        pending.push_back(u);
        umockdev_ioctl_client_complete(client, 0, 0);
        // Valid only until the queue next changes; each branch below uses it for one request and
        // lets complete() consume it.
        auto it = std::prev(pending.end());

        if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
            control(it);
        } else if (u.type != USBDEVFS_URB_TYPE_BULK) {
            complete(it, -EPIPE, 0);
        } else if (u.endpoint == Emulated_camera::command_endpoint) {
            command(it);
        } else if (u.endpoint == Emulated_camera::reply_endpoint) {
            deliver_replies();
        } else if (u.endpoint == Emulated_camera::data_endpoint) {
            // The fault is applied when a request is submitted. Requests that were already waiting
            // when the test set it are not touched.
            if (data_fault == Fault::stall)
                complete(it, -EPIPE, 0);
            else if (data_fault == Fault::io_error)
                complete(it, -EPROTO, 0);
            else
                deliver_stream();
        } else {
            complete(it, -EPIPE, 0);
        }
        return TRUE;
    }

    void command(std::deque<Urb>::iterator it)
    {
        std::vector<std::uint8_t> raw(it->data(), it->data() + it->length);
        std::string text(reinterpret_cast<const char*>(raw.data()), strnlen(reinterpret_cast<const char*>(raw.data()), raw.size()));
        commands.push_back(text);
        command_buffers.push_back(std::move(raw));
        ++counters.commands;
        // The camera answers its latest command only: a reply not read yet,
        // or one still being prepared, is dropped.
        ++command_generation;
        reply_queue.clear();
        auto own = command_faults.find(text);
        const Fault fault = own != command_faults.end() ? own->second : command_fault;
        switch (fault) {
        case Fault::stall:
            complete(it, -EPIPE, 0);
            return;
        case Fault::io_error:
            complete(it, -EPROTO, 0);
            return;
        default:
            break;
        }
        complete(it, 0, it->length);
        if (text == "arm")
            start_streaming_locked();
        else if (text == "stop")
            streaming = false;
        std::string reply = reply_to(text);
        if (fault == Fault::no_answer)
            return;
        if (next_reply_delay.count() > 0) {
            std::uint64_t generation = command_generation;
            bus.state->schedule(Clock::now() + next_reply_delay, [this, reply, generation] {
                std::lock_guard<std::mutex> lock(mutex);
                if (plugged && generation == command_generation) {
                    reply_queue.push_back(reply);
                    deliver_replies();
                }
                ++late_replies_due;
            });
            next_reply_delay = std::chrono::milliseconds(0);
            return;
        }
        if (fault == Fault::late_answer) {
            std::uint64_t generation = command_generation;
            bus.state->schedule(Clock::now() + command_delay, [this, reply, generation] {
                std::lock_guard<std::mutex> lock(mutex);
                if (!plugged || generation != command_generation)
                    return;
                reply_queue.push_back(reply);
                deliver_replies();
            });
            return;
        }
        reply_queue.push_back(reply);
        deliver_replies();
    }

    // Handles a control transfer, whose buffer starts with the 8-byte setup packet followed by the
    // data. Anything shorter is stalled before its fields are read.
    void control(std::deque<Urb>::iterator it)
    {
        std::uint8_t* d = it->data();
        if (!d || it->length < 8) {
            complete(it, -EPIPE, 0);
            return;
        }
        Vendor_request v;
        v.request_type = d[0];
        v.request = d[1];
        // Setup fields are little-endian: bytes 34 12 give 0x1234.
        v.value = std::uint16_t(d[2] | d[3] << 8);
        v.index = std::uint16_t(d[4] | d[5] << 8);
        v.length = std::uint16_t(d[6] | d[7] << 8);
        // The data stage is limited by both the length in the setup packet and the space really
        // present behind it, so a wrong length field cannot cause access beyond the buffer.
        int room = std::min<int>(v.length, it->length - 8);
        // Bit 7 of the request type set means device to host. Only the other direction carries
        // data worth recording.
        bool in = (v.request_type & 0x80) != 0;
        if (!in)
            v.data.assign(d + 8, d + 8 + room);
        vendor.push_back(v);
        ++counters.vendor_requests;
        switch (vendor_fault) {
        case Fault::stall:
            complete(it, -EPIPE, 0);
            return;
        case Fault::io_error:
            complete(it, -EPROTO, 0);
            return;
        case Fault::no_answer:
            // The request stays pending until libusb discards it or the device is unplugged.
            return;
        default:
            break;
        }
        int n = room;
        if (in) {
            n = std::min<int>(room, int(vendor_in.size()));
            if (n > 0)
                std::memcpy(d + 8, vendor_in.data(), std::size_t(n));
        }
        // Shortens the reported count without touching the copied bytes. If 16 bytes are requested
        // and 4 are prepared, 4 is reported; with a limit of 2, the report says 2. The setup
        // packet is not counted.
        if (vendor_actual >= 0)
            n = std::min(n, vendor_actual);
        complete(it, 0, n);
    }

    // Ends every pending request with -ESHUTDOWN, including cancelled ones still waiting for their
    // delay. They remain to be reaped, so libusb can finish its transfers after the device is
    // gone.
    void unplug_locked()
    {
        plugged = false;
        streaming = false;
        while (!pending.empty())
            complete(pending.begin(), -ESHUTDOWN, 0);
    }
};

namespace {

// The user pointer is the State that plug() passed when connecting. The camera's destructor
// disconnects by that same pointer.
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    return static_cast<Emulated_camera::State*>(user)->handle(client);
}

std::string hex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace

// sysfs gives the speed as text in Mbit/s. The last return covers a value outside the enumeration.
const char* sysfs_speed_text(Usb_speed speed)
{
    switch (speed) {
    case Usb_speed::low: return "1.5";
    case Usb_speed::full: return "12";
    case Usb_speed::high: return "480";
    case Usb_speed::super: return "5000";
    case Usb_speed::super_plus: return "10000";
    }
    return "480";
}

// Builds the device descriptor followed by the one configuration, in the raw form of the sysfs
// descriptors file. Length and count bytes are written by hand, so a change to the endpoints must
// also change them.
std::vector<std::uint8_t> camera_descriptors(const Camera_options& o)
{
    bool super = o.speed == Usb_speed::super || o.speed == Usb_speed::super_plus;
    bool slow = o.speed == Usb_speed::low || o.speed == Usb_speed::full;
    // Bulk packet size follows the speed: 1024 for super speed, 512 for high, 64 below that.
    unsigned packet = super ? 1024 : slow ? 64 : 512;
    std::vector<std::uint8_t> d = {18, 1};
    put_le16(d, super ? 0x0300 : 0x0200);
    // For super speed the control endpoint's packet size is given as an exponent, so 9 means 512
    // bytes; otherwise the byte is the size itself.
    d.insert(d.end(), {0, 0, 0, std::uint8_t(super ? 9 : 64)});
    put_le16(d, o.vendor_id);
    put_le16(d, o.product_id);
    put_le16(d, 0x0100);
    d.insert(d.end(), {0, 0, 0, 1});
    // Configuration 1: interface 0 with three bulk endpoints.
    d.insert(d.end(), {9, 2});
    // Total length of the configuration: 9 for its header, 9 for the interface and 7 for each of
    // three endpoints, 39 bytes.
    put_le16(d, 9 + 9 + 3 * 7);
    d.insert(d.end(), {1, 1, 0, 0x80, 50});
    d.insert(d.end(), {9, 4, 0, 0, 3, 0xFF, 0, 0, 0});
    for (std::uint8_t ep : {Emulated_camera::command_endpoint, Emulated_camera::reply_endpoint, Emulated_camera::data_endpoint}) {
        d.insert(d.end(), {7, 5, ep, 2});
        put_le16(d, packet);
        d.push_back(0);
    }
    return d;
}

// --- Emulated_camera ------------------------------------------------------

Emulated_camera::Emulated_camera(Emulated_usb_bus& bus, const Camera_options& options)
    : state(std::make_unique<State>(bus, options))
{
}

// The handler is disconnected first so that no ioctl reaches a State being torn down. Timed
// actions hold a plain pointer to it as well, so the clock thread must have ended before; the bus
// destructor sees to that.
Emulated_camera::~Emulated_camera()
{
    if (state->handler) {
        g_signal_handlers_disconnect_by_data(state->handler, state.get());
        g_object_unref(state->handler);
    }
    for (auto& u : state->pending)
        release(u);
    for (auto& u : state->completed)
        release(u);
    if (state->fifo >= 0)
        close(state->fifo);
}

const Camera_options& Emulated_camera::options() const { return state->options; }
std::string Emulated_camera::sysfs_path() const { return state->syspath; }
std::string Emulated_camera::devnode() const { return state->devnode; }

bool Emulated_camera::plugged() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->plugged;
}

void Emulated_camera::set_open_fails(bool fails)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    // Repeating the current setting must do nothing: the renames below work only when the node and
    // its hidden copy are where the last change left them.
    if (fails == state->open_fails)
        return;
    // A directory in the node's place: open fails with EISDIR, an I/O error
    // to libusb. A missing node (ENOENT) would make libusb drop the device.
    std::string hidden = state->node_file + ".hidden";
    if (fails) {
        std::rename(state->node_file.c_str(), hidden.c_str());
        mkdir(state->node_file.c_str(), 0755);
    } else {
        rmdir(state->node_file.c_str());
        std::rename(hidden.c_str(), state->node_file.c_str());
    }
    state->open_fails = fails;
}

void Emulated_camera::set_claim_busy(bool busy)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->claim_busy = busy;
}

void Emulated_camera::set_claims_before_busy(int claims)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->claims_before_busy = claims;
}

void Emulated_camera::set_reply(const std::string& command, const std::string& reply)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->replies[command] = reply;
}

// The delay matters only for Fault::late_answer. A reply already scheduled keeps the delay it was
// given.
void Emulated_camera::set_command_fault(Fault fault, std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->command_fault = fault;
    state->command_delay = delay;
}

void Emulated_camera::set_command_fault_for(const std::string& command, Fault fault)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    if (fault == Fault::none)
        state->command_faults.erase(command);
    else
        state->command_faults[command] = fault;
}

void Emulated_camera::delay_next_reply(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->next_reply_delay = delay;
}

// Zero completes discarded requests at once. A longer delay leaves them pending, and so counted as
// in flight, after the discard ioctl has returned.
void Emulated_camera::delay_cancellations(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->cancel_delay = delay;
}

int Emulated_camera::late_replies_due() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->late_replies_due;
}

std::vector<std::string> Emulated_camera::commands() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->commands;
}

std::vector<std::vector<std::uint8_t>> Emulated_camera::command_buffers() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->command_buffers;
}

// Starts the stream without an "arm" command, for example to continue after stop_streaming().
void Emulated_camera::start_streaming()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->plugged)
        state->start_streaming_locked();
}

// Queued chunks are kept and go out on the next start. A free-running timer ends by itself at its
// next tick.
void Emulated_camera::stop_streaming()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->streaming = false;
}

bool Emulated_camera::streaming() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->streaming;
}

// Queues the frames first and delivers afterwards. Frame numbers advance even when streaming is
// off, because the frames are already built and waiting.
void Emulated_camera::emit_frames(int count)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    for (int i = 0; i < count; ++i)
        state->queue_frame();
    state->deliver_stream();
}

// Queues the bytes exactly as given, without adding a header, so a test can send damaged or
// out-of-order chunks.
void Emulated_camera::emit_chunk(std::vector<std::uint8_t> chunk)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->stream.push_back(std::move(chunk));
    state->deliver_stream();
}

void Emulated_camera::set_free_running(bool on, std::chrono::milliseconds interval)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->free_running = on;
    state->frame_interval = interval;
    // If streaming is off, the timer starts with the stream instead. In the other branch the
    // raised number cancels a tick that is still scheduled.
    if (on && state->streaming)
        state->schedule_free_running();
    else
        ++state->free_running_generation;
}

void Emulated_camera::set_data_fault(Fault fault)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->data_fault = fault;
}

std::uint32_t Emulated_camera::frames_emitted() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->next_frame;
}

int Emulated_camera::chunks_queued() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return int(state->stream.size());
}

// Needs no lock, since pixels_of() reads only the options given at construction. The same holds
// for frame_chunks().
std::vector<std::uint16_t> Emulated_camera::frame_pixels(std::uint32_t frame_number) const
{
    return state->pixels_of(frame_number);
}

std::vector<std::vector<std::uint8_t>> Emulated_camera::frame_chunks(std::uint32_t frame_number) const
{
    return state->chunks_of(frame_number);
}

void Emulated_camera::set_vendor_answer(Fault fault, std::vector<std::uint8_t> in_data, int actual_length)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->vendor_fault = fault;
    state->vendor_in = std::move(in_data);
    state->vendor_actual = actual_length;
}

std::vector<Vendor_request> Emulated_camera::vendor_requests() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->vendor;
}

Counters Emulated_camera::counters() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->counters;
}

// Includes discarded requests whose completion is delayed, but not completed ones waiting to be
// reaped.
int Emulated_camera::pending_requests(std::uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    int n = 0;
    for (const auto& u : state->pending)
        n += u.endpoint == endpoint;
    return n;
}

// A request counts from submission until libusb reaps it, so zero means that nothing is left on
// this side.
int Emulated_camera::requests_in_flight() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return int(state->pending.size() + state->completed.size());
}

int Emulated_camera::last_request_length(std::uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    auto it = state->last_length.find(endpoint);
    return it == state->last_length.end() ? -1 : it->second;
}

// Polls about once a millisecond. The condition runs without any camera mutex held, so it may call
// the accessors. It is tested once more at the deadline, in case it came true during the last
// sleep.
bool Emulated_camera::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    auto end = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// --- Emulated_usb_bus -----------------------------------------------------

bool Emulated_usb_bus::preload_active()
{
    // umockdev_in_mock_environment() caches a false answer when asked
    // before a test bed exists, so look for the library itself.
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps)
        return false;
    char line[4096];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, maps))
        found = std::strstr(line, "libumockdev-preload") != nullptr;
    std::fclose(maps);
    return found;
}

Emulated_usb_bus::Emulated_usb_bus() : state(std::make_unique<State>())
{
    // Checked before anything is created, since the destructor does not run when the constructor
    // throws.
    if (!preload_active())
        throw std::runtime_error("the emulated camera needs libumockdev-preload.so.0 in LD_PRELOAD");
    state->testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(state->testbed);
    state->root = root;
    g_free(root);
    // The thread gets the State pointer, which stays the same for the life of the bus, and starts
    // once the rest is set up.
    state->clock = std::thread([s = state.get()] { s->run_clock(); });
}

Emulated_usb_bus::~Emulated_usb_bus()
{
    {
        // The flag is set under the mutex so that the clock cannot miss the wake between testing
        // it and going to sleep.
        std::lock_guard<std::mutex> lock(state->clock_mutex);
        state->clock_stop = true;
    }
    state->clock_wake.notify_all();
    // The order matters: actions hold plain pointers to the cameras' states, so the thread is
    // joined before the cameras go. Actions still waiting are discarded without being run. The
    // test bed goes last, after the handlers attached to it.
    state->clock.join();
    state->actions.clear();
    state->cameras.clear();
    g_object_unref(state->testbed);
}

// Creates the camera, attaches its ioctl handler, adds the device to the test bed and swaps its
// node for a FIFO. The returned reference stays valid until the bus is destroyed, even after
// unplug(), because the camera itself is never moved.
Emulated_camera& Emulated_usb_bus::plug(const Camera_options& options)
{
    std::unique_ptr<Emulated_camera> camera(new Emulated_camera(*this, options));
    Emulated_camera::State& s = *camera->state;
    // The node path uses padded numbers and the sysfs name plain ones: bus 1, address 2 gives
    // /dev/bus/usb/001/002 and /sys/devices/qv_usb1/1-2.
    std::string bus = three_digits(options.bus), dev = three_digits(options.address);
    std::string name = std::to_string(options.bus) + "-" + std::to_string(options.address);
    s.syspath = "/sys/devices/qv_usb" + std::to_string(options.bus) + "/" + name;
    s.devnode = "/dev/bus/usb/" + bus + "/" + dev;
    s.node_file = state->root + s.devnode;

    // The ioctl handler must be in place before the device is announced, so
    // that libusb can open it as soon as the "add" uevent arrives.
    s.handler = umockdev_ioctl_base_new();
    g_signal_connect_after(s.handler, "handle-ioctl", G_CALLBACK(on_ioctl), &s);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(state->testbed, s.devnode.c_str(), s.handler, &error)) {
        std::string what = error ? error->message : "attach_ioctl failed";
        g_clear_error(&error);
        throw std::runtime_error(what);
    }

    char product[64];
    std::snprintf(product, sizeof product, "%x/%x/100", options.vendor_id, options.product_id);
    // The device in umockdev's text format: P is the sysfs path, N the node, E a uevent property,
    // A a text attribute and H a binary one in hex. The device number follows the kernel's scheme
    // of 128 minors per bus, so bus 2, address 3 gives 189:130.
    std::string description =
        "P: /devices/qv_usb" + std::to_string(options.bus) + "/" + name + "\n"
        "N: bus/usb/" + bus + "/" + dev + "\n"
        "E: SUBSYSTEM=usb\n"
        "E: DEVTYPE=usb_device\n"
        "E: DRIVER=usb\n"
        "E: BUSNUM=" + bus + "\n"
        "E: DEVNUM=" + dev + "\n"
        "E: DEVNAME=" + s.devnode + "\n"
        "E: PRODUCT=" + product + "\n"
        "A: busnum=" + std::to_string(options.bus) + "\\n\n"
        "A: devnum=" + std::to_string(options.address) + "\\n\n"
        "A: speed=" + sysfs_speed_text(options.speed) + "\\n\n"
        "A: bConfigurationValue=1\\n\n"
        "A: dev=189:" + std::to_string((options.bus - 1) * 128 + options.address - 1) + "\\n\n"
        "H: descriptors=" + hex(camera_descriptors(options)) + "\n";

    // Replace the plain node file by the FIFO before anything can open it:
    // the "add" uevent goes out only after the description was added, and
    // libusb opens nodes only on request.
    std::lock_guard<std::mutex> lock(state->cameras_mutex);
    {
        // Holding the camera's mutex makes an early ioctl wait in handle() until the FIFO is open
        // and full.
        std::lock_guard<std::mutex> camera_lock(s.mutex);
        if (!umockdev_testbed_add_from_string(state->testbed, description.c_str(), &error)) {
            std::string what = error ? error->message : "add_from_string failed";
            g_clear_error(&error);
            throw std::runtime_error(what);
        }
        unlink(s.node_file.c_str());
        if (mkfifo(s.node_file.c_str(), 0666) != 0)
            throw std::runtime_error("mkfifo " + s.node_file + ": " + std::strerror(errno));
        // Opening for both reading and writing keeps a FIFO from failing for lack of a peer, and
        // one descriptor can then fill and drain it. Non-blocking mode lets the fill loop below
        // end when the pipe is full.
        s.fifo = open(s.node_file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (s.fifo < 0)
            throw std::runtime_error("open " + s.node_file + ": " + std::strerror(errno));
        std::uint8_t page[4096] = {};
        // Writes whole pages until one no longer fits. A full pipe matches the empty completed
        // queue, so fifo_ready starts as false.
        while (write(s.fifo, page, sizeof page) == ssize_t(sizeof page)) {
        }
        s.fifo_ready = false;
    }
    state->cameras.push_back(std::move(camera));
    return *state->cameras.back();
}

void Emulated_usb_bus::unplug(Emulated_camera& camera)
{
    Emulated_camera::State& s = *camera.state;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // A second unplug does nothing. The camera object remains, so tests can still read its
        // counters and libusb can reap what was pending.
        if (!s.plugged)
            return;
        // Requests are ended before the removal is announced, and the mutex is released in between
        // so that ioctls caused by the uevent can be answered.
        s.unplug_locked();
    }
    // libusb sees the removal only while the device is still in sysfs.
    umockdev_testbed_uevent(state->testbed, s.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(state->testbed, s.syspath.c_str());
}

}  // namespace qv_emulated
