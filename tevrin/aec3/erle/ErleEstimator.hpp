#pragma once

#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/erle/FullBandErleEstimator.hpp"
#include "tevrin/aec3/erle/SignalDependentErleEstimator.hpp"
#include "tevrin/aec3/erle/SubbandErleEstimator.hpp"
#include "tevrin/aec3/render/RenderBuffer.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tevrin {

// Echo return loss enhancement per bin and over the band, estimated only after a startup phase
// following each reset with an echo path change.
class ErleEstimator {
public:
    ErleEstimator(std::size_t startupPhaseLengthBlocks, const EchoCanceller3Config& config,
                  std::size_t numCaptureChannels);

    void reset(bool echoPathChanged);

    // X2: the averaged render spectrum with reverberation. filterFrequencyResponses and the render
    // buffer only reach the section-based estimator. Y2, E2 and convergedFilters hold one entry
    // per capture channel.
    void update(const RenderBuffer& renderBuffer,
                std::span<const std::vector<PartitionResponse>> filterFrequencyResponses,
                std::span<const float, kFftLengthBy2Plus1> X2, std::span<const ErleSpectrum> Y2,
                std::span<const ErleSpectrum> E2, const std::vector<bool>& convergedFilters);

    const std::vector<ErleSpectrum>& erle(bool onsetCompensated) const;
    const std::vector<ErleSpectrum>& erleUnbounded() const;
    float fullbandErleLog2() const { return fullbandErleEstimator_.fullbandErleLog2(); }
    std::span<const std::optional<float>> linearFiltersQualities() const {
        return fullbandErleEstimator_.linearFiltersQualities();
    }

private:
    FullBandErleEstimator fullbandErleEstimator_;
    SubbandErleEstimator subbandErleEstimator_;
    std::unique_ptr<SignalDependentErleEstimator> signalDependentErleEstimator_;
    std::size_t startupPhaseLengthBlocks_;
    std::size_t blocksSinceReset_ = 0;
};

}  // namespace tevrin
