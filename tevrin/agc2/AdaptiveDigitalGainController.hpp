#pragma once

#include "tevrin/agc2/AdaptiveDigitalConfig.hpp"
#include "tevrin/agc2/Agc2Common.hpp"
#include "tevrin/agc2/GainApplier.hpp"

namespace tevrin {

// What the adaptive gain needs to know about one frame.
struct AdaptiveDigitalFrameInfo {
    float speech_probability = 0.0f;
    float speech_level_dbfs = 0.0f;
    float noise_level_dbfs = 0.0f;
    float headroom_db = 0.0f;         // the saturation protector's
    float limiter_level_dbfs = 0.0f;  // the limiter envelope after the previous frame
    bool level_reliable = false;
};

// Moves the gain slowly towards the value that brings the speech level (plus the peak headroom)
// to the configured headroom below full scale, capped so that noise stays below a ceiling. Only
// a sustained speech run may raise the gain; any frame may lower it.
class AdaptiveDigitalGainController {
public:
    // The gain-change rate must be positive.
    AdaptiveDigitalGainController(const AdaptiveDigitalConfig& config, int minSpeechRunFrames);

    void process(const AdaptiveDigitalFrameInfo& info, ChannelViews channels);

    float gainDb() const { return gainDb_; }
    float maxGainStepDb() const { return maxGainStepDb_; }

private:
    float targetGainDb(float inputLevelDbfs) const;

    AdaptiveDigitalConfig config_;
    int minSpeechRunFrames_;
    float maxGainStepDb_;
    int framesUntilIncrease_;
    float gainDb_;
    GainApplier gainApplier_;
};

}  // namespace tevrin
