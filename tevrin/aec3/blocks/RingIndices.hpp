/*
 * Wraps ring positions at both ends; moving write and read is left to the user, and size must be
 * above zero.
 */
#pragma once

#include <cstddef>

namespace tevrin {

// Read and write positions of a ring of `size` entries.
struct RingIndices {
    explicit RingIndices(std::size_t size) : size(size) {}

    std::size_t incIndex(std::size_t index) const { return index + 1 < size ? index + 1 : 0; }
    std::size_t decIndex(std::size_t index) const { return index > 0 ? index - 1 : size - 1; }
    // Adding n turns a negative remainder positive: size 5, index 1 and offset -3 give -2, then 3.
    std::size_t offsetIndex(std::size_t index, int offset) const {
        const long long n = static_cast<long long>(size);
        return static_cast<std::size_t>((((static_cast<long long>(index) + offset) % n) + n) % n);
    }

    std::size_t size;
    std::size_t write = 0;
    std::size_t read = 0;
};

}  // namespace tevrin
