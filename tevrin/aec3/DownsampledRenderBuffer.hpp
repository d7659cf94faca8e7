#pragma once

#include <cstddef>
#include <vector>

namespace tevrin {

// The decimated render signal. The write index moves backwards and every sub-block is stored
// time-reversed, so increasing indices run backwards in time.
struct DownsampledRenderBuffer {
    explicit DownsampledRenderBuffer(std::size_t size) : buffer(size, 0.f), size(size) {}

    std::size_t offsetIndex(std::size_t index, int offset) const {
        const long long n = static_cast<long long>(size);
        return static_cast<std::size_t>((((static_cast<long long>(index) + offset) % n) + n) % n);
    }

    std::vector<float> buffer;
    std::size_t size;
    std::size_t write = 0;
    std::size_t read = 0;
};

}  // namespace tevrin
