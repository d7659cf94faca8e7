#pragma once

#include "tevrin/aec3/config/EchoCanceller3Config.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tevrin {

// Locates where the early reflections of an impulse response end, from regressions over overlapping
// sections of six blocks.
class EarlyReverbLengthEstimator {
public:
    explicit EarlyReverbLengthEstimator(std::size_t numNumerators)
        : numeratorsSmooth_(numNumerators, 0.f), numerators_(numNumerators, 0.f) {}

    void accumulate(float z, float smoothing);
    // Blocks of early reflections after the peak; 0 until nine sections have been seen.
    int estimate() const;
    void reset();

    std::span<const float> numeratorsSmooth() const { return numeratorsSmooth_; }
    std::uint64_t numSections() const { return nSections_; }

private:
    std::vector<float> numeratorsSmooth_;
    std::vector<float> numerators_;
    std::uint64_t coefficientsCounter_ = 0;
    std::uint64_t blockCounter_ = 0;
    std::uint64_t nSections_ = 0;
};

// Estimates the per-block decay of the late reverberation from the energy envelope of the filter's
// impulse response. It adapts only with a negative configured echo length.
class ReverbDecayEstimator {
public:
    explicit ReverbDecayEstimator(const EchoCanceller3Config& config);

    void update(std::span<const float> impulseResponse, std::optional<float> quality, int delayBlocks, bool usable,
                bool stationaryBlock);

    float decay(bool mild) const { return useAdaptiveEchoDecay_ || !mild ? decay_ : mildDecay_; }

private:
    struct LateReverbRegressor {
        void reset(int n);
        void accumulate(float z) {
            nz += xPosition * z;
            xPosition += 1.f;
            ++nPoints;
        }
        bool estimateAvailable() const { return nPoints == nPointsTotal && nPointsTotal != 0; }
        float estimate() const { return nn == 0.f ? 0.f : nz / nn; }

        float nz = 0.f;
        float nn = 0.f;
        float xPosition = 0.f;
        int nPointsTotal = 0;
        int nPoints = 0;
    };

    void analyzeBlock(std::span<const float> h, std::size_t block);
    void estimateDecay(std::span<const float> h, int peakBlock);
    void resetDecayEstimation();
    float blockEnergyAverage(std::span<const float> h, std::size_t block) const;

    EarlyReverbLengthEstimator earlyReverbEstimator_;
    std::vector<float> previousGains_;
    std::size_t filterLengthBlocks_;
    std::size_t filterLengthCoefficients_;
    std::size_t lateReverbStart_ = 3;
    std::size_t lateReverbEnd_ = 3;
    std::size_t blockToAnalyze_ = 0;
    std::size_t estimationRegionCandidateSize_ = 0;
    LateReverbRegressor lateReverbDecayEstimator_;
    float decay_;
    float mildDecay_;
    float tailGain_ = 0.f;
    float smoothingConstant_ = 0.f;
    bool useAdaptiveEchoDecay_;
    bool estimationRegionIdentified_ = false;
};

}  // namespace tevrin
