#pragma once

#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/erle/SubbandErleEstimator.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tevrin {

// Broadband ERLE of one channel over groups of six blocks, with a figure in 0 .. 1 of where the
// latest value lies between the slowly tracked extremes: the linear filter's quality.
class ErleInstantaneous {
public:
    explicit ErleInstantaneous(const EchoCanceller3Config::Erle& config);

    // True when a group of six blocks completed with error energy.
    bool update(float Y2Sum, float E2Sum);
    void reset();
    void resetAccumulators();

    std::optional<float> erleLog2() const { return erleLog2_; }
    std::optional<float> qualityEstimate() const;

private:
    void updateMaxMin();
    void updateQualityEstimate();

    std::optional<float> erleLog2_;
    float instQualityEstimate_ = 0.f;
    float maxErleLog2_ = -10.f;
    float minErleLog2_ = 33.f;
    float Y2Acum_ = 0.f;
    float E2Acum_ = 0.f;
    int numPoints_ = 0;
    bool clampInstQualityToZero_;
    bool clampInstQualityToOne_;
};

// The broadband ERLE in log2 units per capture channel, and the linear filters' qualities.
class FullBandErleEstimator {
public:
    // Stops the process when numCaptureChannels is 0.
    FullBandErleEstimator(const EchoCanceller3Config::Erle& config, std::size_t numCaptureChannels);

    void reset();
    // Y2, E2 and convergedFilters hold one entry per capture channel.
    void update(std::span<const float, kFftLengthBy2Plus1> X2, std::span<const ErleSpectrum> Y2,
                std::span<const ErleSpectrum> E2, const std::vector<bool>& convergedFilters);

    // The smallest over the channels, NaN ignored.
    float fullbandErleLog2() const;
    std::span<const std::optional<float>> linearFiltersQualities() const { return linearFiltersQualities_; }

private:
    void updateQualityEstimates();

    float minErleLog2_;
    std::vector<int> holdCountersInstantaneousErle_;
    std::vector<float> erleTimeDomainLog2_;
    std::vector<ErleInstantaneous> instantaneousErle_;
    std::vector<std::optional<float>> linearFiltersQualities_;
};

}  // namespace tevrin
