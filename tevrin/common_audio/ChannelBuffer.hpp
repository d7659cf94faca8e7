#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// Multi-channel float frame store: one zeroed contiguous list, channel c at c·numFrames, and
// inside a channel band b at b·numFramesPerBand. The channel count in use may be lowered below
// the allocated count and raised again; the storage never changes after construction.
class ChannelBuffer {
public:
    // Stops the process for 0 bands, 0 channels, or frames not divisible by the bands.
    ChannelBuffer(std::size_t numFrames, std::size_t numChannels, std::size_t numBands = 1);

    std::size_t numFrames() const { return numFrames_; }
    std::size_t numFramesPerBand() const { return numFramesPerBand_; }
    std::size_t numChannels() const { return numChannels_; }
    std::size_t numAllocatedChannels() const { return numAllocatedChannels_; }
    std::size_t numBands() const { return numBands_; }

    // Stops the process when n exceeds the allocated channels.
    void setNumChannels(std::size_t n);

    // Any allocated channel may be reached, also one above the count in use.
    std::span<float> channel(std::size_t c);
    std::span<const float> channel(std::size_t c) const;
    std::span<float> band(std::size_t c, std::size_t b);
    std::span<const float> band(std::size_t c, std::size_t b) const;

private:
    std::vector<float> data_;
    std::size_t numFrames_;
    std::size_t numFramesPerBand_;
    std::size_t numAllocatedChannels_;
    std::size_t numChannels_;
    std::size_t numBands_;
};

}  // namespace tevrin
