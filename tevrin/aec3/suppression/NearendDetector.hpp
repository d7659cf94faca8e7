#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/delay/MovingAverage.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// Decides once per block whether near-end speech dominates the capture.
class NearendDetector {
public:
    using Spectrum = std::array<float, kFftLengthBy2Plus1>;

    virtual ~NearendDetector() = default;
    // Every span holds one entry per capture channel of the construction.
    virtual void update(std::span<const Spectrum> nearend, std::span<const Spectrum> echo,
                        std::span<const Spectrum> noise, bool initialState) = 0;
    virtual bool isNearendState() const = 0;
};

// Near-end when the echo stays well below the near-end signal, which stands well above the noise, for a
// number of blocks in a row; held for a while after.
class DominantNearendDetector final : public NearendDetector {
public:
    DominantNearendDetector(const EchoCanceller3Config::Suppressor::DominantNearendDetection& config,
                            std::size_t numCaptureChannels);

    void update(std::span<const Spectrum> nearend, std::span<const Spectrum> echo, std::span<const Spectrum> noise,
                bool initialState) override;
    bool isNearendState() const override { return nearendState_; }

private:
    std::vector<int> triggerCounters_;
    std::vector<int> holdCounters_;
    float enrThreshold_;
    float enrExitThreshold_;
    float snrThreshold_;
    int holdDuration_;
    int triggerThreshold_;
    bool useDuringInitialPhase_;
    bool nearendState_ = false;
};

// Near-end when the averaged near-end power of one sub-band stays below a share of another's and above
// the noise.
class SubbandNearendDetector final : public NearendDetector {
public:
    SubbandNearendDetector(const EchoCanceller3Config::Suppressor::SubbandNearendDetection& config,
                           std::size_t numCaptureChannels);

    void update(std::span<const Spectrum> nearend, std::span<const Spectrum> echo, std::span<const Spectrum> noise,
                bool initialState) override;
    bool isNearendState() const override { return nearendState_; }

private:
    EchoCanceller3Config::Suppressor::SubbandNearendDetection config_;
    std::vector<MovingAverage> nearendAveragers_;
    float inverseSubband1Width_;
    float inverseSubband2Width_;
    Spectrum average_{};
    bool nearendState_ = false;
};

}  // namespace tevrin
