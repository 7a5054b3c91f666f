// Emulated kd camera on umockdev, for tests that run the real libusb.
//
// umockdev's preload library redirects /sys and /dev into a temporary test
// bed; every usbfs ioctl on an emulated device node is answered here, so
// libusb and everything above it run unchanged with no hardware. A test
// process must run with libumockdev-preload.so.0 in LD_PRELOAD (the ctest
// entries made by qv_add_emulated_camera_test do that).
//
// Threads: the ioctl answers run on umockdev's worker thread, the timed
// behaviour (late answers, free-running stream) on the bus's clock thread;
// every public call may come from any thread. Every camera object lives as
// long as its bus, also after it was unplugged.
//
// Order: create the bus before libusb_init (libusb reads the test bed when
// it starts) and destroy it after libusb_exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kd_camera_usb_ids.h"

namespace qv_emulated {

enum class Usb_speed { low, full, high, super, super_plus };

// Bus-level faults of one kind of request. `late_answer` delays the answer by
// the fault's delay; `no_answer` leaves the request pending until it is
// cancelled (libusb's own time-out cancels it).
enum class Fault { none, stall, no_answer, late_answer, io_error };

// What the camera's pixels show. `counter`: a value that changes with every
// pixel and every frame. `bayer_color_bars`: a color sensor with a Bayer
// filter, red at the origin (red on even rows and columns, blue on odd rows
// and columns, green elsewhere), looking at eight vertical bars of equal
// width, from the left white, yellow, cyan, green, magenta, red, blue and
// black; a site under a bar that holds its color reads 4095, any other 0.
// The frame number does not change it. Such a camera also answers
// "bit_depth" with "12".
enum class Image_pattern { counter, bayer_color_bars };

struct Camera_options {
    int bus = 1;
    int address = 2;  // device number on the bus; unique per bus
    Usb_speed speed = Usb_speed::high;
    std::uint16_t vendor_id = jvk_kd_usb_vendor_id;
    std::uint16_t product_id = jvk_kd_usb_product_ids[0];
    std::string id = "KD-0001";  // reply to "id"
    int width = 64;
    int height = 8;
    int pixel_size = 2;    // bytes per pixel as the camera reports it
    bool packed = false;   // image stream in 12-bit packed form
    Image_pattern pattern = Image_pattern::counter;
};

// One vendor control request as it reached the camera.
struct Vendor_request {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
    std::vector<std::uint8_t> data;  // the OUT data stage; empty for IN
};

struct Counters {
    int opens = 0;     // device node opened by libusb (capability query)
    int claims = 0;    // successful interface claims
    int releases = 0;  // interface releases
    int submits = 0;   // requests submitted, all endpoints
    int discards = 0;  // cancellations of pending requests
    int commands = 0;  // OUT transfers on the command endpoint
    int vendor_requests = 0;
    std::map<int, int> submits_per_endpoint;  // endpoint address -> submits
};

class Emulated_usb_bus;

class Emulated_camera {
public:
    static constexpr std::uint8_t command_endpoint = 0x02;
    static constexpr std::uint8_t reply_endpoint = 0x82;
    static constexpr std::uint8_t data_endpoint = 0x83;
    static constexpr int chunk_size = 16384;
    static constexpr int chunk_payload = chunk_size - 4;
    static constexpr int tag_region_bytes = 32;  // JVK, FCNT, IFMT, ENDT

    ~Emulated_camera();
    Emulated_camera(const Emulated_camera&) = delete;
    Emulated_camera& operator=(const Emulated_camera&) = delete;

    const Camera_options& options() const;
    std::string sysfs_path() const;  // as the test bed names it
    std::string devnode() const;     // "/dev/bus/usb/BBB/DDD"
    bool plugged() const;

    // Opening and claiming.
    void set_open_fails(bool fails);    // opening the device node fails (I/O error)
    void set_claim_busy(bool busy);     // claiming interface 0 gives EBUSY
    // Claims after the first `claims` ones give EBUSY (-1: no limit).
    void set_claims_before_busy(int claims);

    // Command channel: every OUT on 0x02 is recorded (its text up to the
    // first NUL, and its raw bytes); its reply is answered on the next IN on
    // 0x82. Built-in replies: "id", "image_width", "image_height",
    // "pixel_size", "arm" (starts streaming), "stop" (stops it); the table
    // set here overrides them; any other command gets "error: unknown
    // command". The camera answers its latest command only: a new command
    // drops a reply not read yet, and one still to come.
    void set_reply(const std::string& command, const std::string& reply);
    void set_command_fault(Fault fault, std::chrono::milliseconds delay = {});
    // A fault of one command text only, over the one for all commands;
    // Fault::none removes it. late_answer takes set_command_fault's delay.
    void set_command_fault_for(const std::string& command, Fault fault);
    // The reply to the next command only comes after `delay`;
    // late_replies_due counts the delayed replies whose time has come.
    void delay_next_reply(std::chrono::milliseconds delay);
    int late_replies_due() const;
    // A cancelled request completes (as cancelled) only `delay` after the
    // cancellation, as with a host controller slow to give it back.
    void delay_cancellations(std::chrono::milliseconds delay);
    std::vector<std::string> commands() const;
    std::vector<std::vector<std::uint8_t>> command_buffers() const;

    // Image stream on 0x83. Chunks go out only while streaming and only into
    // requests that are pending; requests pending when streaming starts are
    // filled first. Stepped: emit_frames queues whole frames. Free-running:
    // a new frame every interval while streaming.
    void start_streaming();
    void stop_streaming();
    bool streaming() const;
    void emit_frames(int count);
    void emit_chunk(std::vector<std::uint8_t> chunk);  // raw, for malformed input
    void set_free_running(bool on, std::chrono::milliseconds interval = std::chrono::milliseconds(5));
    void set_data_fault(Fault fault);  // stall / io_error: every data request fails at once
    std::uint32_t frames_emitted() const;
    int chunks_queued() const;  // chunks not yet handed out

    // The frame numbered n as this camera sends it: its pixels, and its chunks.
    std::vector<std::uint16_t> frame_pixels(std::uint32_t frame_number) const;
    std::vector<std::vector<std::uint8_t>> frame_chunks(std::uint32_t frame_number) const;

    // Vendor control requests on endpoint 0: recorded; IN requests answered
    // with `in_data` (up to the requested length; `actual_length` >= 0 cuts
    // the answer shorter, for OUT as well).
    void set_vendor_answer(Fault fault, std::vector<std::uint8_t> in_data = {}, int actual_length = -1);
    std::vector<Vendor_request> vendor_requests() const;

    Counters counters() const;
    int pending_requests(std::uint8_t endpoint) const;  // submitted, not completed
    int requests_in_flight() const;                     // submitted, not yet reaped
    int last_request_length(std::uint8_t endpoint) const;  // buffer length of the last submit, -1 if none

    // Waits until `condition` holds (checked every millisecond) or the time
    // runs out; returns the last result.
    static bool wait_until(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    struct State;

private:
    friend class Emulated_usb_bus;
    explicit Emulated_camera(Emulated_usb_bus& bus, const Camera_options& options);
    std::unique_ptr<State> state;
};

class Emulated_usb_bus {
public:
    Emulated_usb_bus();  // throws std::runtime_error without the preload library
    ~Emulated_usb_bus();
    Emulated_usb_bus(const Emulated_usb_bus&) = delete;
    Emulated_usb_bus& operator=(const Emulated_usb_bus&) = delete;

    // True when the process runs under umockdev's preload library.
    static bool preload_active();

    // Arrival: the device appears in sysfs and an "add" uevent is sent.
    Emulated_camera& plug(const Camera_options& options);
    // Removal: pending requests complete with "no device", later requests
    // fail with it, the "remove" uevent is sent and the device leaves sysfs.
    void unplug(Emulated_camera& camera);

    struct State;

private:
    friend class Emulated_camera;
    std::unique_ptr<State> state;
};

// Speed text of sysfs for a speed, and the bytes of the device's
// descriptors (device, configuration, interface 0, endpoints 0x02, 0x82, 0x83).
const char* sysfs_speed_text(Usb_speed speed);
std::vector<std::uint8_t> camera_descriptors(const Camera_options& options);

}  // namespace qv_emulated
