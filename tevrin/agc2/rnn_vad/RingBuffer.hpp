#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

namespace tevrin::rnn_vad {

// The last H rows of S values; row 0 of the view is the newest.
template <std::size_t S, std::size_t H>
class RingBuffer {
public:
    void push(std::span<const float, S> row) {
        std::copy(row.begin(), row.end(), rows_[next_].begin());
        next_ = (next_ + 1) % H;
    }
    // The row pushed `delay` pushes ago (0 = the newest); delay < H.
    std::span<const float, S> getArrayView(std::size_t delay) const { return rows_[(next_ + H - 1 - delay) % H]; }

private:
    std::array<std::array<float, S>, H> rows_{};
    std::size_t next_ = 0;
};

}  // namespace tevrin::rnn_vad
