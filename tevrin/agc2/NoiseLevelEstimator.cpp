/*
 * Turns each frame into one energy, that of its loudest channel, and tracks the minimum of those
 * energies as the noise floor. analyze() first matches the state to the rate implied by the frame
 * length, then updates the period minimum and the estimate, and levelDbfs() converts the result.
 * Energies are sums over a frame, not means, so floor and estimate hold only for one frame length.
 */
#include "tevrin/agc2/NoiseLevelEstimator.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tevrin {

NoiseLevelEstimator::NoiseLevelEstimator() { initialize(48000); }

void NoiseLevelEstimator::initialize(std::int32_t sampleRateHz) {
    sampleRateHz_ = sampleRateHz;
    inFirstPeriod_ = true;
    periodMinValid_ = false;
    // About −84 dBFS of mean square at any rate.
    energyFloor_ = static_cast<float>(sampleRateHz) * 2.0f * 2.0f / 100.0f;
    periodMinEnergy_ = energyFloor_;
    noiseEnergy_ = energyFloor_;
    framesLeftInPeriod_ = kFramesPerPeriod;
}

float NoiseLevelEstimator::levelDbfs(float energy, std::size_t frameLength) const {
    const float meanSquare = energy / static_cast<float>(frameLength);
    // Written as a negation so that NaN also takes this exit; the logarithm sees only values above
    // 1, which keeps the result at or above kMinLevelDbfs.
    if (!(meanSquare > 1.0f)) return kMinLevelDbfs;
    return 10.0f * std::log10(meanSquare) + kMinLevelDbfs;
}

float NoiseLevelEstimator::analyze(ChannelViews channels) {
    check(!channels.empty(), "noise level estimator: no channels");
    const std::size_t n = channels[0].size();
    check(n > 0 && n <= 100000, "noise level estimator: frame length out of range");
    const auto rate = static_cast<std::int32_t>(n * 100);
    if (rate != sampleRateHz_) initialize(rate);

    float frameEnergy = 0.0f;
    for (const std::span<float> channel : channels) {
        float energy = 0.0f;
        for (const float x : channel) energy += x * x;
        frameEnergy = std::max(frameEnergy, energy);
    }
    // An ignored frame does not count down the period either, so a period can last longer in time
    // than its frame count suggests.
    if (!(frameEnergy > energyFloor_)) return levelDbfs(noiseEnergy_, n);

    if (periodMinValid_) {
        periodMinEnergy_ = std::min(periodMinEnergy_, frameEnergy);
    } else {
        periodMinEnergy_ = frameEnergy;
        periodMinValid_ = true;
    }
    // The frame that finds the counter at 0 still joins the minimum before closing the period.
    // With an estimate of 100, a minimum of 300 gives 200, while a minimum of 60 is taken whole.
    if (framesLeftInPeriod_ == 0) {
        inFirstPeriod_ = false;
        noiseEnergy_ =
            noiseEnergy_ < periodMinEnergy_ ? 0.5f * periodMinEnergy_ + 0.5f * noiseEnergy_ : periodMinEnergy_;
        framesLeftInPeriod_ = kFramesPerPeriod;
        periodMinValid_ = false;
    } else if (inFirstPeriod_) {
        noiseEnergy_ = periodMinEnergy_;
        --framesLeftInPeriod_;
    } else {
        noiseEnergy_ = std::min(noiseEnergy_, periodMinEnergy_);
        --framesLeftInPeriod_;
    }
    return levelDbfs(noiseEnergy_, n);
}

}  // namespace tevrin
