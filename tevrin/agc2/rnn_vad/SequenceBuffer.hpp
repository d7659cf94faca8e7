#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

namespace tevrin::rnn_vad {

// The most recent S samples, oldest first; each push drops the oldest N and appends N new ones.
template <std::size_t S, std::size_t N>
class SequenceBuffer {
    static_assert(N <= S);

public:
    void push(std::span<const float> newValues) {
        std::copy(buffer_.begin() + N, buffer_.end(), buffer_.begin());
        std::copy_n(newValues.begin(), N, buffer_.end() - N);
    }
    std::span<const float, S> getBufferView() const { return buffer_; }
    template <std::size_t M>
    std::span<const float, M> getMostRecentValuesView() const {
        static_assert(M <= S);
        return std::span<const float, M>(buffer_.data() + S - M, M);
    }

private:
    std::array<float, S> buffer_{};
};

}  // namespace tevrin::rnn_vad
