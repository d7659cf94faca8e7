/*
 * Lays out channels and their bands as slices of one float array and hands out views into it. The
 * constructor validates the sizes before it allocates; after that a view is only index arithmetic
 * plus a range check. The views do not own their samples and must not outlive the buffer.
 */
#include "tevrin/common_audio/ChannelBuffer.hpp"

#include "tevrin/base/Check.hpp"

#include <limits>
#include <string>

namespace tevrin {
namespace {

std::size_t checkedFramesPerBand(std::size_t numFrames, std::size_t numChannels, std::size_t numBands) {
    check(numBands > 0, "num_bands must be > 0");
    check(numChannels > 0, "num_channels must be > 0");
    if (numFrames % numBands != 0) {
        fatal("num_frames (" + std::to_string(numFrames) + ") must be divisible by num_bands (" +
              std::to_string(numBands) + ")");
    }
    // Dividing the limit keeps the byte count from wrapping before it is compared.
    check(numFrames <= std::numeric_limits<std::size_t>::max() / numChannels / sizeof(float),
          "channel buffer too large");
    return numFrames / numBands;
}

}  // namespace

ChannelBuffer::ChannelBuffer(std::size_t numFrames, std::size_t numChannels, std::size_t numBands)
    : numFrames_(numFrames),
      numFramesPerBand_(checkedFramesPerBand(numFrames, numChannels, numBands)),
      numAllocatedChannels_(numChannels),
      numChannels_(numChannels),
      numBands_(numBands) {
    data_.assign(numFrames * numChannels, 0.0f);
}

void ChannelBuffer::setNumChannels(std::size_t n) {
    if (n > numAllocatedChannels_) {
        fatal("num_channels (" + std::to_string(n) + ") exceeds allocated (" + std::to_string(numAllocatedChannels_) +
              ")");
    }
    // Only the count changes: samples of channels above n stay and are in use again once it is
    // raised.
    numChannels_ = n;
}

std::span<float> ChannelBuffer::channel(std::size_t c) {
    check(c < numAllocatedChannels_, "channel index out of range");
    return std::span<float>(data_).subspan(c * numFrames_, numFrames_);
}

std::span<const float> ChannelBuffer::channel(std::size_t c) const {
    check(c < numAllocatedChannels_, "channel index out of range");
    return std::span<const float>(data_).subspan(c * numFrames_, numFrames_);
}

std::span<float> ChannelBuffer::band(std::size_t c, std::size_t b) {
    check(b < numBands_, "band index out of range");
    // With 480 frames and 3 bands, band 2 of channel 1 covers elements 800 to 959 of the array.
    return channel(c).subspan(b * numFramesPerBand_, numFramesPerBand_);
}

std::span<const float> ChannelBuffer::band(std::size_t c, std::size_t b) const {
    check(b < numBands_, "band index out of range");
    return channel(c).subspan(b * numFramesPerBand_, numFramesPerBand_);
}

}  // namespace tevrin
