#pragma once

#include "tevrin/aec3/blocks/Block.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/delay/DelayEstimate.hpp"
#include "tevrin/aec3/delay/EchoPathDelayEstimator.hpp"
#include "tevrin/aec3/render/DownsampledRenderBuffer.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <cstddef>
#include <optional>

namespace tevrin {

// Turns the delay estimator's results into a render buffer delay in blocks, with hysteresis
// against small increases.
class RenderDelayController {
public:
    RenderDelayController(SimdBackend backend, const EchoCanceller3Config& config, std::size_t numCaptureChannels);

    void reset(bool resetDelayConfidence);
    std::optional<DelayEstimate> getDelay(const DownsampledRenderBuffer& render, const Block& capture);

    // The step after estimation: folds one estimate (in samples), or its absence, into the delay.
    std::optional<DelayEstimate> applyEstimate(const std::optional<DelayEstimate>& estimate);

    bool hasClockdrift() const { return delayEstimator_.clockdrift() != ClockdriftDetector::Level::None; }

private:
    EchoPathDelayEstimator delayEstimator_;
    std::optional<DelayEstimate> delay_;
    std::optional<DelayEstimate> delaySamples_;
    std::size_t hysteresisLimitBlocks_;
    DelayEstimate::Quality lastDelayEstimateQuality_ = DelayEstimate::Quality::Coarse;
};

}  // namespace tevrin
