/*
 * Bundles the reverberation estimators of all capture channels behind one update and two read
 * accessors. The channel count is fixed at construction, and the accessors return what the latest
 * accepted updates left behind.
 */
#pragma once

#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/linear/AdaptiveFirFilter.hpp"
#include "tevrin/aec3/state/ReverbDecayEstimator.hpp"
#include "tevrin/aec3/state/ReverbFrequencyResponse.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tevrin {

// Per capture channel, the reverberation decay and the tail's frequency response.
class ReverbModelEstimator {
public:
    ReverbModelEstimator(const EchoCanceller3Config& config, std::size_t numCaptureChannels);

    // Every span holds one entry per capture channel of the construction.
    void update(std::span<const std::vector<float>> impulseResponses,
                std::span<const std::vector<PartitionResponse>> frequencyResponses,
                std::span<const std::optional<float>> qualities, std::span<const int> delaysBlocks,
                const std::vector<bool>& usableLinearEstimates, bool stationaryBlock);

    // The channel is not range checked and must lie below the constructed count; the default of 0
    // therefore needs at least one channel.
    float reverbDecay(bool mild, std::size_t channel = 0) const { return decayEstimators_[channel].decay(mild); }
    // Returns a reference into the estimator, so its contents change with later updates.
    const std::array<float, kFftLengthBy2Plus1>& reverbFrequencyResponse(std::size_t channel = 0) const {
        return frequencyResponses_[channel].tailResponse();
    }

private:
    // Both vectors have the same length and share the channel as index.
    std::vector<ReverbDecayEstimator> decayEstimators_;
    std::vector<ReverbFrequencyResponse> frequencyResponses_;
};

}  // namespace tevrin
