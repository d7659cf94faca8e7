#pragma once

#include "tevrin/ns/NsCommon.hpp"

#include <array>
#include <cstdint>

namespace tevrin::ns {

// Tracks the 25 % quantile of each bin's log-magnitude with three estimates restarted 200
// frames apart, and publishes the magnitudes of the one that has just completed its window.
class QuantileNoiseEstimator {
public:
    static constexpr int kSimultaneous = 3;
    static constexpr int kLongStartupPhaseBlocks = 200;

    // Updates the estimates with this frame's magnitudes and writes the published quantile
    // (unchanged when nothing was published this frame) into noiseSpectrum.
    void estimate(const Spectrum& signalSpectrum, Spectrum& noiseSpectrum);

    const Spectrum& quantile() const { return quantile_; }
    const std::array<Spectrum, kSimultaneous>& logQuantile() const { return logQuantile_; }
    const std::array<std::int32_t, kSimultaneous>& counter() const { return counter_; }
    std::int32_t numUpdates() const { return numUpdates_; }
    // The estimate published by the last call, or -1.
    int lastPublished() const { return lastPublished_; }

private:
    std::array<Spectrum, kSimultaneous> density_ = filled(0.3f);
    std::array<Spectrum, kSimultaneous> logQuantile_ = filled(8.0f);
    Spectrum quantile_{};
    std::array<std::int32_t, kSimultaneous> counter_{66, 133, 200};
    std::int32_t numUpdates_ = 1;
    int lastPublished_ = -1;

    static std::array<Spectrum, kSimultaneous> filled(float v) {
        std::array<Spectrum, kSimultaneous> a{};
        for (auto& s : a) s.fill(v);
        return a;
    }
};

}  // namespace tevrin::ns
