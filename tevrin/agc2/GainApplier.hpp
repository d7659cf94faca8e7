#pragma once

#include "tevrin/agc2/Agc2Common.hpp"

namespace tevrin {

// Multiplies every channel by a gain factor. A new target gain is reached by a linear ramp over
// one frame, so the factor never jumps between samples.
class GainApplier {
public:
    GainApplier(bool hardClip, float initialGainFactor);

    // The next applyGain ramps from the current factor to this one.
    void setGainFactor(float gain) { gain_ = gain; }
    float gainFactor() const { return gain_; }

    // The frame length is that of channel 0; every channel must hold at least that many samples.
    void applyGain(ChannelViews channels);

private:
    float previousGain_;
    float gain_;
    int frameLength_ = -1;
    float inverseFrameLength_ = -1.0f;
    bool hardClip_;
};

}  // namespace tevrin
