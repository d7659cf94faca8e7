#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// Average of the current and the last memLength - 1 chunks of numElements values.
class MovingAverage {
public:
    MovingAverage(std::size_t numElements, std::size_t memLength);

    void average(std::span<const float> input, std::span<float> output);

private:
    std::size_t numElements_;
    std::size_t memLength_;  // stored chunks: the requested memory minus the current chunk
    float scaling_;
    std::vector<float> memory_;
    std::size_t memIndex_ = 0;
};

}  // namespace tevrin
