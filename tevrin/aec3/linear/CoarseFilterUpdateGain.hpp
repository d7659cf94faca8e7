#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/blocks/FftData.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/linear/BlendedConfig.hpp"
#include "tevrin/aec3/render/RenderSignalAnalyzer.hpp"

#include <cstddef>
#include <span>

namespace tevrin {

// Fixed-rate step of the coarse filter: fast to adapt, noisy once converged.
class CoarseFilterUpdateGain {
public:
    using Config = EchoCanceller3Config::Filter::CoarseConfiguration;

    // Stops the process when the duration does not fit 32 bits.
    CoarseFilterUpdateGain(const Config& config, std::size_t configChangeDurationBlocks);

    // G = rate / X2 · E in the bins above the noise gate, zero while the filter has not yet
    // seen its length of well-excited render and for saturated capture.
    void compute(std::span<const float, kFftLengthBy2Plus1> renderPower, const RenderSignalAnalyzer& analyzer,
                 const FftData& E, std::size_t sizePartitions, bool saturatedCapture, FftData& G);
    void handleEchoPathChange();
    // Immediately, or blended over the configuration change duration.
    void setConfig(const Config& config, bool immediate);

private:
    BlendedConfig<Config> config_;
    std::size_t poorExcitationCounter_ = 0;
    std::size_t callCounter_ = 0;
};

}  // namespace tevrin
