#pragma once

#include "tevrin/aec3/EchoPathChange.hpp"
#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/blocks/Aec3Fft.hpp"
#include "tevrin/aec3/blocks/Block.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/erle/SubtractorOutput.hpp"
#include "tevrin/aec3/linear/AdaptiveFirFilter.hpp"
#include "tevrin/aec3/linear/CoarseFilterUpdateGain.hpp"
#include "tevrin/aec3/linear/RefinedFilterUpdateGain.hpp"
#include "tevrin/aec3/render/RenderBuffer.hpp"
#include "tevrin/aec3/render/RenderSignalAnalyzer.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// What the subtractor reads of the canceller state.
class CaptureSaturationState {
public:
    virtual bool saturatedCapture() const = 0;

protected:
    ~CaptureSaturationState() = default;
};

// Tracks the ratio of refined error to capture energy over groups of four blocks; a ratio far
// above one means the refined filter adds echo instead of removing it.
class FilterMisadjustmentEstimator {
public:
    void update(float refinedErrorEnergy, float captureEnergy);
    bool isAdjustmentNeeded() const { return invMisadjustment_ > 10.f; }
    // The factor that brings the filter back: 2 / √misadjustment.
    float getMisadjustment() const;
    void reset();

    float invMisadjustment() const { return invMisadjustment_; }

private:
    int nBlocksAcum_ = 0;
    float e2Acum_ = 0.f;
    float y2Acum_ = 0.f;
    float invMisadjustment_ = 0.f;
    int overhang_ = 0;
};

// The linear echo canceller: per capture channel a refined and a coarse adaptive filter whose
// echo estimates are subtracted from band 0 of the capture block. All storage is made at
// construction; process allocates nothing.
class Subtractor {
public:
    // Stops the process when a channel count is 0.
    Subtractor(SimdBackend backend, const EchoCanceller3Config& config, std::size_t numRenderChannels,
               std::size_t numCaptureChannels);

    // Fills one record per capture channel: the signal fields, then the metrics. The capture
    // block needs at least the construction's capture channels and the render buffer its render
    // channels; outputs holds exactly one record per capture channel.
    void process(const RenderBuffer& renderBuffer, const Block& capture, const RenderSignalAnalyzer& analyzer,
                 const CaptureSaturationState& state, std::span<SubtractorOutput> outputs);

    // A new delay returns the filters and gains to their initial-state parameters at once.
    void handleEchoPathChange(const EchoPathChange& echoPathChange);
    // Moves the filters and gains gradually to their steady parameters.
    void exitInitialState();

    // Per capture channel: the refined filter's power response per partition and its time-domain
    // response (partitions × 64 coefficients).
    const std::vector<std::vector<PartitionResponse>>& filterFrequencyResponses() const {
        return refinedFrequencyResponses_;
    }
    const std::vector<std::vector<float>>& filterImpulseResponses() const { return refinedImpulseResponses_; }
    std::size_t filterSizePartitions(std::size_t channel) const { return refinedFilters_.at(channel).sizePartitions(); }

private:
    SimdBackend backend_;
    EchoCanceller3Config config_;
    std::size_t numCaptureChannels_;
    Aec3Fft fft_;
    std::vector<AdaptiveFirFilter> refinedFilters_;
    std::vector<AdaptiveFirFilter> coarseFilters_;
    std::vector<RefinedFilterUpdateGain> refinedGains_;
    std::vector<CoarseFilterUpdateGain> coarseGains_;
    std::vector<FilterMisadjustmentEstimator> misadjustmentEstimators_;
    std::vector<std::vector<PartitionResponse>> refinedFrequencyResponses_;
    std::vector<std::vector<float>> refinedImpulseResponses_;
    std::vector<std::size_t> poorCoarseFilterCounters_;
    std::vector<int> coarseFilterResetHangovers_;
    bool useCoarseFilterResetHangover_ = true;
};

}  // namespace tevrin
