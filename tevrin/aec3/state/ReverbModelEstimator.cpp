/*
 * Runs one decay estimator and one tail response per capture channel, side by side. Each update
 * hands a channel's filter data, quality and delay to both, and neither reads the other's result,
 * so channels and estimators stay independent.
 */
#include "tevrin/aec3/state/ReverbModelEstimator.hpp"

#include "tevrin/base/Check.hpp"

namespace tevrin {

// Each vector is filled with copies of one freshly configured estimator, so all channels start
// from the same state.
ReverbModelEstimator::ReverbModelEstimator(const EchoCanceller3Config& config, std::size_t numCaptureChannels)
    : decayEstimators_(numCaptureChannels, ReverbDecayEstimator(config)),
      frequencyResponses_(numCaptureChannels, ReverbFrequencyResponse(config)) {}

void ReverbModelEstimator::update(std::span<const std::vector<float>> impulseResponses,
                                  std::span<const std::vector<PartitionResponse>> frequencyResponses,
                                  std::span<const std::optional<float>> qualities, std::span<const int> delaysBlocks,
                                  const std::vector<bool>& usableLinearEstimates, bool stationaryBlock) {
    const std::size_t n = decayEstimators_.size();
    // The loop below indexes all five inputs by channel without further bounds checks, so their
    // sizes must match the channel count fixed at construction.
    check(impulseResponses.size() == n && frequencyResponses.size() == n && qualities.size() == n &&
              delaysBlocks.size() == n && usableLinearEstimates.size() == n,
          "reverberation estimation needs one entry per capture channel");
    for (std::size_t ch = 0; ch < n; ++ch) {
        frequencyResponses_[ch].update(frequencyResponses[ch], delaysBlocks[ch], qualities[ch], stationaryBlock);
        decayEstimators_[ch].update(impulseResponses[ch], qualities[ch], delaysBlocks[ch], usableLinearEstimates[ch],
                                    stationaryBlock);
    }
}

}  // namespace tevrin
