/*
 * Averages each incoming chunk with the stored earlier ones, element by element, then puts it in
 * the place of the oldest. The store starts as zeros, so with a memory of 4 the first output is a
 * quarter of the input.
 */
#include "tevrin/aec3/delay/MovingAverage.hpp"

#include "tevrin/aec3/blocks/Aec3Common.hpp"

#include <algorithm>

namespace tevrin {

MovingAverage::MovingAverage(std::size_t numElements, std::size_t memLength)
    : numElements_(numElements),
      memLength_((check(memLength > 0, "memory length must be non-zero"), memLength - 1)),
      scaling_(1.f / static_cast<float>(memLength)),
      memory_(numElements * memLength_, 0.f) {}

void MovingAverage::average(std::span<const float> input, std::span<float> output) {
    check(numElements_ > 0, "chunk size must be non-zero");
    check(input.size() == numElements_ && output.size() == numElements_, "moving average: length mismatch");
    // The input is read again after the output has been written, so the two spans must not
    // overlap.
    std::copy(input.begin(), input.end(), output.begin());
    for (std::size_t chunk = 0; chunk < memLength_; ++chunk) {
        const float* stored = memory_.data() + chunk * numElements_;
        for (std::size_t i = 0; i < numElements_; ++i) output[i] += stored[i];
    }
    for (float& value : output) value *= scaling_;
    if (memLength_ > 0) {
        std::copy(input.begin(), input.end(), memory_.begin() + static_cast<std::ptrdiff_t>(memIndex_ * numElements_));
        memIndex_ = (memIndex_ + 1) % memLength_;
    }
}

}  // namespace tevrin
