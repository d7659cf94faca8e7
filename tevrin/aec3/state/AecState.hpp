/*
 * Keeps the results of the latest update() in members and hands them out through const getters
 * that do little work of their own. Getters returning references point into the object or its
 * estimators, so the contents change under the reader at the next update(). Within a block,
 * handleEchoPathChange() belongs before updateCaptureSaturation() and both before update().
 */
#pragma once

#include "tevrin/aec3/EchoPathChange.hpp"
#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/delay/DelayEstimate.hpp"
#include "tevrin/aec3/erle/ErlEstimator.hpp"
#include "tevrin/aec3/erle/ErleEstimator.hpp"
#include "tevrin/aec3/erle/SubtractorOutput.hpp"
#include "tevrin/aec3/linear/AdaptiveFirFilter.hpp"
#include "tevrin/aec3/linear/FilterAnalyzer.hpp"
#include "tevrin/aec3/linear/Subtractor.hpp"
#include "tevrin/aec3/linear/SubtractorOutputAnalyzer.hpp"
#include "tevrin/aec3/render/RenderBuffer.hpp"
#include "tevrin/aec3/state/EchoAudibility.hpp"
#include "tevrin/aec3/state/ReverbModel.hpp"
#include "tevrin/aec3/state/ReverbModelEstimator.hpp"
#include "tevrin/aec3/state/TransparentMode.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tevrin {

// The canceller's running assessment of the echo path and of the linear filter, updated once per capture
// block after the subtractor and read by the residual echo estimator and the suppression gain.
class AecState final : public CaptureSaturationState {
public:
    // Stops the process when numCaptureChannels is 0.
    AecState(const EchoCanceller3Config& config, std::size_t numCaptureChannels);

    // Takes effect at the next update(). A delay change clears the flag, so a value set before
    // handleEchoPathChange() can be lost.
    void updateCaptureSaturation(bool saturated) { captureSignalSaturation_ = saturated; }
    void handleEchoPathChange(const EchoPathChange& change);

    // Every per-channel span holds one entry per capture channel; the render buffer at least one render
    // channel. externalDelay is the delay controller's estimate, in blocks.
    void update(const std::optional<DelayEstimate>& externalDelay,
                std::span<const std::vector<PartitionResponse>> filterFrequencyResponses,
                std::span<const std::vector<float>> filterImpulseResponses, const RenderBuffer& renderBuffer,
                std::span<const ErleSpectrum> E2, std::span<const ErleSpectrum> Y2,
                std::span<const SubtractorOutput> subtractorOutputs);

    // 0 in the bands whose render is stationary once the filter has had time to converge, else 1.
    void getResidualEchoScaling(std::span<float, kFftLengthBy2Plus1> scaling) const;

    const std::vector<ErleSpectrum>& erle(bool onsetCompensated) const { return erleEstimator_.erle(onsetCompensated); }
    const std::vector<ErleSpectrum>& erleUnbounded() const { return erleEstimator_.erleUnbounded(); }
    float fullbandErleLog2() const { return erleEstimator_.fullbandErleLog2(); }
    const std::array<float, kFftLengthBy2Plus1>& erl() const { return erlEstimator_.erl(); }
    float erlTimeDomain() const { return erlEstimator_.erlTimeDomain(); }

    // With the linear filter switched off in the configuration this stays false, even when all
    // other conditions hold.
    bool usableLinearEstimate() const { return overallUsableLinearEstimates_ && useLinearFilterConfig_; }
    const std::vector<bool>& usableLinearFilterOutputs() const { return usableLinearFilterEstimates_; }
    const std::vector<int>& filterDelaysBlocks() const { return filterDelaysBlocks_; }
    // The smallest delay over the capture channels, in blocks; update() aligns the render by it.
    int minDirectPathFilterDelay() const { return minFilterDelay_; }
    bool externalDelayReported() const { return externalDelay_.has_value(); }
    // Taken from channel 0 alone.
    std::size_t filterLengthBlocks() const { return filterAnalyzer_.filterLengthBlocks(0); }

    bool saturatedCapture() const override { return captureSignalSaturation_; }
    bool saturatedEcho() const { return saturatedEcho_; }
    // Also false when no TransparentMode exists.
    bool transparentModeActive() const { return transparentState_ && transparentState_->active(); }
    bool initialStateActive() const { return initialStateActive_; }
    bool transitionTriggered() const { return transitionTriggered_; }
    bool useStationarityProperties() const { return useStationarityProperties_; }

    float reverbDecay(bool mild) const { return reverbModelEstimator_.reverbDecay(mild); }
    const std::array<float, kFftLengthBy2Plus1>& reverbFrequencyResponse() const {
        return reverbModelEstimator_.reverbFrequencyResponse();
    }

    // The averaged render spectrum with reverberation that the ERLE estimator received.
    const std::array<float, kFftLengthBy2Plus1>& avgRenderSpectrumWithReverb() const {
        return avgRenderSpectrumWithReverb_;
    }
    std::uint64_t strongNotSaturatedRenderBlocks() const { return strongNotSaturatedRenderBlocks_; }

private:
    std::size_t numCaptureChannels_;
    bool useStationarityProperties_;
    bool echoCanSaturate_;
    bool useLinearFilterConfig_;
    // Compared with a sum of squares over a block, not with an amplitude.
    float activeRenderThreshold_;

    EchoAudibility echoAudibility_;

    // One entry per capture channel, overwritten in place.
    std::vector<int> filterDelaysBlocks_;
    // The first estimate received, or the latest one whose delay differed from the stored one. A
    // delay change does not clear it.
    std::optional<DelayEstimate> externalDelay_;
    // Must stay declared before minFilterDelay_, whose initializer reads it.
    int delayHeadroomBlocks_;
    int minFilterDelay_;

    // All entries carry the same verdict, because update() fills them from
    // overallUsableLinearEstimates_.
    std::vector<bool> usableLinearFilterEstimates_;
    // A delay change clears this counter but not the next one, so it costs 51 new filter updates
    // rather than the whole 101.
    std::uint64_t filterUpdateBlocksSinceReset_ = 0;
    std::uint64_t filterUpdateBlocksSinceStart_ = 0;
    bool useLinearFilter_;
    bool overallUsableLinearEstimates_ = false;
    // Latches: one converged filter in one block keeps it true from then on.
    bool convergenceSeen_ = false;

    ErleEstimator erleEstimator_;
    ErlEstimator erlEstimator_;
    FilterAnalyzer filterAnalyzer_;
    ReverbModelEstimator reverbModelEstimator_;
    ReverbModel avgRenderReverb_;
    SubtractorOutputAnalyzer subtractorOutputAnalyzer_;

    float initialStateSeconds_;
    bool conservativeInitialPhase_;
    // Has to outlast the update() that sets it, since the next call acts on it.
    bool transitionTriggered_ = false;
    bool initialStateActive_ = true;

    // May be null, so each use tests it first.
    std::unique_ptr<TransparentMode> transparentState_;
    // The clock of the start-up logic: it gates the trust in the filter's delays, the initial
    // state and the residual echo scaling. Only a delay change sets it back to 0.
    std::uint64_t strongNotSaturatedRenderBlocks_ = 0;
    bool saturatedEcho_ = false;
    bool captureSignalSaturation_ = false;

    std::array<float, kFftLengthBy2Plus1> avgRenderSpectrumWithReverb_{};
    // Working storage of update(); nothing reads it between calls.
    std::array<float, kFftLengthBy2Plus1> renderAverage_{};
};

}  // namespace tevrin
