// Reference side of the camera's image-data stream for the tests: builds the
// wire bytes of a frame (tag region, 16-bit or 12-bit packed pixels), cuts
// them into chunks with headers, and feeds chunks to an acquisition object
// the way the USB driver does.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "jvk_kaveric_dunomic_image_acquisition_data.h"

namespace qv_test {

using Bytes = std::vector<unsigned char>;

inline void put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
}

inline void put_pair(Bytes& out, const char* tag, uint32_t value) {
    out.insert(out.end(), tag, tag + 4);
    put32(out, value);
}

struct Frame {
    std::vector<uint16_t> pixels;  // 12-bit values when packed
    bool packed = false;
    bool with_ifmt = true;         // without it the object keeps the last format
    uint32_t ifmt_value = 0;       // used when set: else bit 0 = packed
    uint32_t frame_number = 0;
    int extra_pairs = 0;           // pairs of other tags between FCNT and IFMT
};

// Tag region: "JVK\0", "FCNT", extra pairs, "IFMT" (if any), "ENDT".
inline Bytes tag_region(const Frame& f) {
    Bytes out;
    put_pair(out, "JVK\0", 0x12345678u);
    put_pair(out, "FCNT", f.frame_number);
    for (int i = 0; i < f.extra_pairs; ++i) {
        put_pair(out, "XTRA", 0xA5A50000u + static_cast<uint32_t>(i));
    }
    if (f.with_ifmt) {
        put_pair(out, "IFMT", f.ifmt_value ? f.ifmt_value : (f.packed ? 1u : 0u));
    }
    put_pair(out, "ENDT", 0xFFFFFFFFu);
    return out;
}

// The pixels as the camera sends them. Packed: four pixels in three words,
// and (3 x frame bytes) / 4 bytes in all, so a last incomplete group is cut.
inline Bytes wire_pixels(const Frame& f) {
    Bytes out;
    const size_t n = f.pixels.size();
    if (!f.packed) {
        for (uint16_t p : f.pixels) {
            out.push_back(static_cast<unsigned char>(p));
            out.push_back(static_cast<unsigned char>(p >> 8));
        }
        return out;
    }
    auto px = [&](size_t i) -> uint32_t { return i < n ? (f.pixels[i] & 0x0FFFu) : 0u; };
    for (size_t i = 0; i < n; i += 4) {
        const uint32_t a = px(i) | ((px(i + 1) & 0xF) << 12);
        const uint32_t b = (px(i + 1) >> 4) | ((px(i + 2) & 0xFF) << 8);
        const uint32_t c = (px(i + 2) >> 8) | (px(i + 3) << 4);
        for (uint32_t w : {a, b, c}) {
            out.push_back(static_cast<unsigned char>(w));
            out.push_back(static_cast<unsigned char>(w >> 8));
        }
    }
    out.resize((3 * n * 2) / 4);
    return out;
}

inline Bytes wire_stream(const Frame& f) {
    Bytes out = tag_region(f);
    const Bytes px = wire_pixels(f);
    out.insert(out.end(), px.begin(), px.end());
    return out;
}

// What a slot holds after the frame: the tag region with metadata, then the
// pixels in host order.
inline Bytes slot_image(const Frame& f, bool metadata) {
    Bytes out;
    if (metadata) {
        out = tag_region(f);
    }
    const size_t at = out.size();
    out.resize(at + 2 * f.pixels.size());
    for (size_t i = 0; i < f.pixels.size(); ++i) {
        const uint16_t p = f.packed ? static_cast<uint16_t>(f.pixels[i] & 0x0FFF) : f.pixels[i];
        std::memcpy(out.data() + at + 2 * i, &p, 2);
    }
    return out;
}

inline Bytes chunk(uint16_t index, const unsigned char* payload, size_t length) {
    Bytes out = {0x90, 0x90, static_cast<unsigned char>(index), static_cast<unsigned char>(index >> 8)};
    out.insert(out.end(), payload, payload + length);
    return out;
}

// Cuts a stream into chunks of the given payload sizes (the last size repeats;
// default: full 16380-byte payloads), indexes 0, 1, 2, ...
inline std::vector<Bytes> split(const Bytes& stream, std::vector<size_t> sizes = {}) {
    if (sizes.empty()) {
        sizes.push_back(image_acquisition_data::max_payload_bytes);
    }
    std::vector<Bytes> out;
    size_t at = 0;
    for (size_t i = 0; at < stream.size() || i == 0; ++i) {
        const size_t n = std::min(stream.size() - at, sizes[std::min(i, sizes.size() - 1)]);
        out.push_back(chunk(static_cast<uint16_t>(i), stream.data() + at, n));
        at += n;
    }
    return out;
}

// One completion as the driver reports it. The chunk lives in a buffer of
// exactly its length, so that a read past the received bytes is caught by
// the address sanitizer. Returns the resubmit flag the object set.
inline bool feed(image_acquisition_data& acq, const Bytes& c, int actual_length = -1) {
    Bytes exact(c);
    bool resubmit = false;
    USB_data_callback_data record{&acq, exact.empty() ? nullptr : exact.data(),
                                  actual_length >= 0 ? actual_length : static_cast<int>(exact.size()),
                                  &resubmit, false};
    acq.Data_acquisition_callback(&record);
    return resubmit;
}

inline void feed_all(image_acquisition_data& acq, const std::vector<Bytes>& chunks) {
    for (const Bytes& c : chunks) {
        feed(acq, c);
    }
}

inline Frame make_frame(size_t pixels, bool packed, uint32_t seed, int extra_pairs = 0) {
    Frame f;
    f.packed = packed;
    f.frame_number = seed;
    f.extra_pairs = extra_pairs;
    f.pixels.resize(pixels);
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto& p : f.pixels) {
        x = x * 1664525u + 1013904223u;
        p = static_cast<uint16_t>(x >> 16);
        if (packed) {
            p &= 0x0FFF;
        }
    }
    return f;
}

// The application's buffer with guard bytes on both sides: nothing may ever
// be written outside [data(), data() + size).
class Guarded_buffer {
public:
    static constexpr size_t guard = 64 * 1024;
    static constexpr unsigned char fill = 0xC3;

    explicit Guarded_buffer(size_t size) : bytes(size + 2 * guard, fill), size_(size) {}
    unsigned char* data() { return bytes.data() + guard; }
    int size() const { return static_cast<int>(size_); }
    bool guards_intact() const {
        for (size_t i = 0; i < guard; ++i) {
            if (bytes[i] != fill || bytes[guard + size_ + i] != fill) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<unsigned char> bytes;
    size_t size_;
};

// Arms like "arm": buffer and size stored, then `Reset`.
inline bool arm(image_acquisition_data& acq, unsigned char* buffer, int size, int frame_bytes) {
    acq.Set_image_buffer(buffer);
    acq.Set_image_buffer_size(size);
    return acq.Reset(true, frame_bytes);
}

inline Bytes slot_bytes(const unsigned char* slot, size_t n) {
    return Bytes(slot, slot + n);
}

}  // namespace qv_test
