// Whether two caller buffers share any byte: the processing libraries refuse
// an output that overlaps its input (an identical address included, also when
// a range is empty), since every kernel reads input values after it has
// written output values.
#pragma once

#include <cstddef>
#include <cstdint>

inline bool buffers_overlap(const void* a, std::size_t a_bytes, const void* b, std::size_t b_bytes) {
    const std::uintptr_t a_first = reinterpret_cast<std::uintptr_t>(a);
    const std::uintptr_t b_first = reinterpret_cast<std::uintptr_t>(b);
    if (a_first == b_first) {
        return true;
    }
    // Disjoint exactly when one range ends at or before the other begins.
    return a_first < b_first ? b_first - a_first < a_bytes : a_first - b_first < b_bytes;
}
