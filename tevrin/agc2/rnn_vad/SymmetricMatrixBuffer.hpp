#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

namespace tevrin::rnn_vad {

// Pairwise values between the last S items, such as distances between frames: each push brings
// the values of the new item against the S − 1 before it.
template <std::size_t S>
class SymmetricMatrixBuffer {
    static_assert(S > 2);

public:
    // values[k] relates the new item to the one pushed k + 1 pushes before it.
    void push(std::span<const float, S - 1> values) {
        std::copy(buffer_.begin() + S, buffer_.end(), buffer_.begin());
        for (std::size_t k = 0; k < S - 1; ++k) buffer_[(S - 1 - k) * (S - 1) - 1] = values[k];
    }
    // The value between the items with delays delay1 ≠ delay2 (0 = the newest).
    float getValue(std::size_t delay1, std::size_t delay2) const {
        const std::size_t a = S - 1 - delay1;
        const std::size_t b = S - 1 - delay2;
        const std::size_t row = std::min(a, b);
        const std::size_t column = std::max(a, b) - 1;
        return buffer_[row * (S - 1) + column];
    }

private:
    std::array<float, (S - 1) * (S - 1)> buffer_{};
};

}  // namespace tevrin::rnn_vad
