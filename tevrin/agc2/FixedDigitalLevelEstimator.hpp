#pragma once

#include "tevrin/agc2/Agc2Common.hpp"

#include <array>

namespace tevrin {

// The peak envelope of a frame in 20 sub-frames: a rise is taken at once (and shown one
// sub-frame early), a fall decays slowly across sub-frames and frames.
class FixedDigitalLevelEstimator {
public:
    static constexpr int kSubFramesInFrame = 20;
    static constexpr float kDecayFilterConstant = 0.997125924f;

    // Rate in Hz; a frame is rate / 100 samples.
    explicit FixedDigitalLevelEstimator(int sampleRateHz);

    // Every channel must hold at least 20 sub-frames; stops the process otherwise.
    std::array<float, kSubFramesInFrame> computeLevel(ChannelViews channels);

    // The envelope at the end of the last frame.
    float envelopeState() const { return envelopeState_; }
    void setEnvelopeState(float value) { envelopeState_ = value; }
    int subframeLength() const { return subframeLength_; }

private:
    float envelopeState_ = 0.0f;
    int subframeLength_;
};

}  // namespace tevrin
