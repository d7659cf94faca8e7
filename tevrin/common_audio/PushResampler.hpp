#pragma once

#include "tevrin/common_audio/SincResampler.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// Fixed-length frame resampler of up to 8 float channels in the 16-bit scale, one push sinc
// resampler per channel, history kept between frames.
class PushResampler {
public:
    static constexpr std::size_t kMaxChannels = 8;
    static constexpr std::size_t kMaxSamplesPerChannel = 3840;  // 10 ms at 384 kHz

    // Stops the process for zero sizes, more than 8 channels, or frames above 3840.
    PushResampler(std::size_t srcSamplesPerChannel, std::size_t dstSamplesPerChannel, std::size_t numChannels);

    // One-channel resampler only: src holds exactly the source frame, dst at least the
    // destination frame. Equal lengths copy without touching the sinc resampler.
    void resampleMono(std::span<const float> src, std::span<float> dst);

    std::size_t srcSamplesPerChannel() const { return srcSamplesPerChannel_; }
    std::size_t dstSamplesPerChannel() const { return dstSamplesPerChannel_; }
    std::size_t numChannels() const { return numChannels_; }

private:
    std::vector<PushSincResampler> resamplers_;
    std::size_t srcSamplesPerChannel_;
    std::size_t dstSamplesPerChannel_;
    std::size_t numChannels_;
};

}  // namespace tevrin
