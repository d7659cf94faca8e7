#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

using ErleSpectrum = std::array<float, kFftLengthBy2Plus1>;

// Per-bin echo return loss enhancement: capture over refined error power, accumulated over six
// converged blocks at a time. The onset-compensated variant decays towards the minimum while a
// bin sees no well-excited render, so that a new echo onset is not under-suppressed.
class SubbandErleEstimator {
public:
    // Stops the process when numCaptureChannels is 0.
    SubbandErleEstimator(const EchoCanceller3Config& config, std::size_t numCaptureChannels);

    void reset();
    // Y2, E2 and convergedFilters hold one entry per capture channel.
    void update(std::span<const float, kFftLengthBy2Plus1> X2, std::span<const ErleSpectrum> Y2,
                std::span<const ErleSpectrum> E2, const std::vector<bool>& convergedFilters);

    const std::vector<ErleSpectrum>& erle(bool onsetCompensated) const {
        return onsetCompensated && useOnsetDetection_ ? erleOnsetCompensated_ : erle_;
    }
    const std::vector<ErleSpectrum>& erleUnbounded() const { return erleUnbounded_; }

private:
    struct AccumulatedSpectra {
        ErleSpectrum Y2{};
        ErleSpectrum E2{};
        std::array<bool, kFftLengthBy2Plus1> lowRenderEnergy{};
        int numPoints = 0;
    };

    void updateAccumulatedSpectra(std::span<const float, kFftLengthBy2Plus1> X2, std::span<const ErleSpectrum> Y2,
                                  std::span<const ErleSpectrum> E2, const std::vector<bool>& convergedFilters);
    void updateBands(const std::vector<bool>& convergedFilters);
    void decreaseErlePerBandForLowRenderSignals();

    std::vector<AccumulatedSpectra> accumSpectra_;
    std::vector<ErleSpectrum> erle_;
    std::vector<ErleSpectrum> erleOnsetCompensated_;
    std::vector<ErleSpectrum> erleUnbounded_;
    std::vector<std::array<int, kFftLengthBy2Plus1>> holdCounters_;
    float minErle_;
    ErleSpectrum maxErle_;
    bool useOnsetDetection_;
};

}  // namespace tevrin
