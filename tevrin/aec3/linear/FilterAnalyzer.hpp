#pragma once

#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/render/RenderBuffer.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// Finds the direct-path peak of every refined filter's impulse response: its delay in blocks,
// the echo path gain, and whether the delay has held long enough during active render to be
// trusted. Each update analyses one 64-coefficient region; a sweep of the whole response takes
// as many updates as the filter has partitions.
class FilterAnalyzer {
public:
    // Stops the process when numCaptureChannels is 0.
    FilterAnalyzer(const EchoCanceller3Config& config, std::size_t numCaptureChannels);

    void reset();

    // impulseResponses holds one non-empty response per capture channel of the construction,
    // all of one length; the render buffer holds the block at the found delay.
    void update(std::span<const std::vector<float>> impulseResponses, const RenderBuffer& renderBuffer,
                bool& anyFilterConsistent, float& maxEchoPathGain);

    const std::vector<int>& filterDelaysBlocks() const { return filterDelaysBlocks_; }
    int minFilterDelayBlocks() const { return minFilterDelayBlocks_; }
    // The responses after the pre-filter, for the reverberation model.
    const std::vector<std::vector<float>>& hHighpass() const { return hHighpass_; }
    std::size_t filterLengthBlocks(std::size_t channel) const {
        return filterAnalysisStates_.at(channel).filterLengthBlocks;
    }

private:
    struct FilterAnalysisState {
        std::size_t peakIndex = 0;
        std::size_t filterLengthBlocks;
        std::size_t filterFloorLowLimit = 0;
        std::size_t filterFloorHighLimit = 0;
        std::size_t consistentEstimateCounter = 0;
        float filterFloorAccum = 0.f;
        float filterSecondaryPeak = 0.f;
        float activeRenderThreshold;
        int consistentDelayReference = -10;
        bool significantPeak = false;
        float gain;
        bool consistentEstimate = false;
    };
    struct Region {
        std::size_t startSample = 0;
        // Inclusive. None analysed yet reads as the end of any response, so that the first
        // update after construction or reset starts at coefficient 0.
        std::size_t endSample = static_cast<std::size_t>(-1);
    };

    void preProcessFilter(const std::vector<float>& impulseResponse, std::size_t channel);
    void analyzeRegion(std::size_t channel, const RenderBuffer& renderBuffer);
    void updateFilterGain(FilterAnalysisState& state, float peakMagnitude) const;
    void detectConsistency(FilterAnalysisState& state, std::size_t channel, const RenderBuffer& renderBuffer);

    std::vector<std::vector<float>> hHighpass_;
    std::vector<FilterAnalysisState> filterAnalysisStates_;
    std::vector<int> filterDelaysBlocks_;
    std::size_t blocksSinceReset_ = 0;
    Region region_;
    float defaultGain_;
    int minFilterDelayBlocks_ = 0;
    bool boundedErl_;
};

}  // namespace tevrin
