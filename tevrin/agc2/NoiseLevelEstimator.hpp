#pragma once

#include "tevrin/agc2/Agc2Common.hpp"

#include <cstdint>

namespace tevrin {

// The noise floor in dBFS from the frame energies: the minimum over periods of 500 frames, which
// may fall at once and rises only halfway once per period. Frames at or below a fixed energy
// floor (digital silence included) are ignored.
class NoiseLevelEstimator {
public:
    static constexpr int kFramesPerPeriod = 500;

    NoiseLevelEstimator();

    // At least one channel. The length of channel 0 implies the rate (length · 100); a different
    // rate restarts the estimate.
    float analyze(ChannelViews channels);

    std::int32_t sampleRateHz() const { return sampleRateHz_; }
    float energyFloor() const { return energyFloor_; }

private:
    void initialize(std::int32_t sampleRateHz);
    float levelDbfs(float energy, std::size_t frameLength) const;

    std::int32_t sampleRateHz_ = 0;
    float energyFloor_ = 0.0f;
    float periodMinEnergy_ = 0.0f;
    float noiseEnergy_ = 0.0f;
    std::int32_t framesLeftInPeriod_ = 0;
    bool inFirstPeriod_ = true;
    bool periodMinValid_ = false;
};

}  // namespace tevrin
