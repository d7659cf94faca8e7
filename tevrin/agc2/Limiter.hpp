#pragma once

#include "tevrin/agc2/Agc2Common.hpp"
#include "tevrin/agc2/FixedDigitalLevelEstimator.hpp"
#include "tevrin/agc2/InterpolatedGainCurve.hpp"

#include <array>

namespace tevrin {

// Keeps the frame inside the 16-bit range: a gain per sub-frame from the envelope, interpolated
// per sample, with a fast attack shape where the gain falls at the start of a frame.
class Limiter {
public:
    static constexpr std::size_t kMaxSamplesPerChannel = 480;

    // Rate in Hz of the frames to come.
    explicit Limiter(int sampleRateHz);

    // At most 480 samples per channel (the length of channel 0) and at least 20 sub-frames of the
    // construction rate; stops the process otherwise.
    void process(ChannelViews channels);

    FixedDigitalLevelEstimator& levelEstimator() { return levelEstimator_; }
    const FixedDigitalLevelEstimator& levelEstimator() const { return levelEstimator_; }
    float lastGain() const { return lastGain_; }

private:
    InterpolatedGainCurve gainCurve_;
    FixedDigitalLevelEstimator levelEstimator_;
    std::array<float, FixedDigitalLevelEstimator::kSubFramesInFrame + 1> subframeGains_{};
    std::array<float, kMaxSamplesPerChannel> sampleGains_{};
    float lastGain_ = 1.0f;
};

}  // namespace tevrin
