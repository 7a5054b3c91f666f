// A buffer with inaccessible pages right before and after it: any read or
// write outside it faults, which AddressSanitizer alone would miss for the
// AVX2 gathers (and for code built without instrumentation).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

class Guarded_region {
public:
    explicit Guarded_region(std::size_t capacity) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        usable_ = (capacity + page_ - 1) / page_ * page_;
        if (usable_ == 0) {
            usable_ = page_;
        }
        total_ = usable_ + 2 * page_;
        void* p = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        base_ = static_cast<uint8_t*>(p);
        if (mprotect(base_, page_, PROT_NONE) != 0 || mprotect(base_ + page_ + usable_, page_, PROT_NONE) != 0) {
            throw std::runtime_error("mprotect failed");
        }
    }
    ~Guarded_region() { munmap(base_, total_); }
    Guarded_region(const Guarded_region&) = delete;
    Guarded_region& operator=(const Guarded_region&) = delete;

    // The accessible bytes: [begin(), begin() + usable()).
    uint8_t* begin() const { return base_ + page_; }
    std::size_t usable() const { return usable_; }

    // Where a buffer of `bytes` starts when it touches the leading guard
    // page (at_end false) or the trailing one (at_end true).
    uint8_t* place(std::size_t bytes, bool at_end) const {
        if (bytes > usable_) {
            throw std::length_error("buffer larger than the region");
        }
        return at_end ? begin() + usable_ - bytes : begin();
    }

    void fill(uint8_t value) const { std::memset(begin(), value, usable_); }

private:
    std::size_t page_ = 0, usable_ = 0, total_ = 0;
    uint8_t* base_ = nullptr;
};
