#pragma once

#include "tevrin/aec3/blocks/Block.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/delay/Decimator.hpp"
#include "tevrin/aec3/delay/DelayEstimate.hpp"
#include "tevrin/aec3/delay/MatchedFilter.hpp"
#include "tevrin/aec3/delay/MatchedFilterLagAggregator.hpp"
#include "tevrin/aec3/render/AlignmentMixer.hpp"
#include "tevrin/aec3/render/DownsampledRenderBuffer.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace tevrin {

// Watches the refined delay for a steady walk of one sample per estimate, the signature of
// render and capture clocks that run at slightly different rates.
class ClockdriftDetector {
public:
    enum class Level { None, Probable, Verified };

    void update(int delayEstimate);
    Level level() const { return level_; }

private:
    std::array<int, 3> delayHistory_{};
    Level level_ = Level::None;
    std::size_t stabilityCounter_ = 0;
};

// Estimates the render-to-capture delay, in band-rate samples, from decimated signals.
class EchoPathDelayEstimator {
public:
    EchoPathDelayEstimator(SimdBackend backend, const EchoCanceller3Config& config, std::size_t numCaptureChannels);

    void reset(bool resetDelayConfidence);
    std::optional<DelayEstimate> estimateDelay(const DownsampledRenderBuffer& render, const Block& capture);

    ClockdriftDetector::Level clockdrift() const { return clockdriftDetector_.level(); }

private:
    std::size_t downSamplingFactor_;
    std::size_t subBlockSize_;
    MatchedFilter matchedFilter_;
    AlignmentMixer captureMixer_;
    Decimator captureDecimator_;
    MatchedFilterLagAggregator lagAggregator_;
    std::optional<DelayEstimate> oldAggregatedLag_;
    std::size_t consistentEstimateCounter_ = 0;
    ClockdriftDetector clockdriftDetector_;
    std::vector<float> downsampledCapture_;
};

}  // namespace tevrin
