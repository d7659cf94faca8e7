#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// 64 samples per band and channel; band b, channel c starts at (b * numChannels + c) * 64.
class Block {
public:
    Block(std::size_t numBands, std::size_t numChannels, float value = 0.f)
        : data_(numBands * numChannels * kBlockSize, value), numBands_(numBands), numChannels_(numChannels) {}

    std::size_t numBands() const { return numBands_; }
    std::size_t numChannels() const { return numChannels_; }

    // Resizes to n channels; every sample becomes zero.
    void setNumChannels(std::size_t numChannels);

    std::span<float, kBlockSize> view(std::size_t band, std::size_t channel) {
        return std::span<float, kBlockSize>(data_.data() + index(band, channel), kBlockSize);
    }
    std::span<const float, kBlockSize> view(std::size_t band, std::size_t channel) const {
        return std::span<const float, kBlockSize>(data_.data() + index(band, channel), kBlockSize);
    }

    std::span<float> data() { return data_; }
    std::span<const float> data() const { return data_; }

private:
    std::size_t index(std::size_t band, std::size_t channel) const {
        check(band < numBands_ && channel < numChannels_, "block index out of range");
        return (band * numChannels_ + channel) * kBlockSize;
    }

    std::vector<float> data_;
    std::size_t numBands_;
    std::size_t numChannels_;
};

// Per band, per channel: a span of one sub-frame (80 samples) of the pipeline's band frames.
using SubFrameView = std::vector<std::vector<std::span<const float>>>;
using MutableSubFrameView = std::vector<std::vector<std::span<float>>>;

}  // namespace tevrin
