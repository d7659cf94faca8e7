#pragma once

#include "tevrin/aec3/EchoPathChange.hpp"
#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/blocks/FftData.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/erle/SubtractorOutput.hpp"
#include "tevrin/aec3/linear/BlendedConfig.hpp"
#include "tevrin/aec3/render/RenderSignalAnalyzer.hpp"

#include <array>
#include <cstddef>
#include <span>

namespace tevrin {

// Normalised step of the refined filter: the step follows an estimate of the filter's own
// error power (H_error), which shrinks as the filter adapts and grows by leakage.
class RefinedFilterUpdateGain {
public:
    using Config = EchoCanceller3Config::Filter::RefinedConfiguration;

    struct Input {
        std::size_t size_partitions;  // the refined filter's size in use
        std::span<const float, kFftLengthBy2Plus1> render_power;
        const RenderSignalAnalyzer& render_signal_analyzer;
        const SubtractorOutput& subtractor_output;
        std::span<const float, kFftLengthBy2Plus1> erl;
        bool saturated_capture;
        bool disallow_leakage_diverged;
    };

    // Stops the process when the duration does not fit 32 bits.
    RefinedFilterUpdateGain(const Config& config, std::size_t configChangeDurationBlocks);

    void compute(const Input& input, FftData& G);
    void handleEchoPathChange(const EchoPathChange& echoPathChange);
    // Immediately, or blended over the configuration change duration.
    void setConfig(const Config& config, bool immediate);

    std::span<const float, kFftLengthBy2Plus1> hError() const { return H_error_; }

private:
    BlendedConfig<Config> config_;
    std::size_t poorExcitationCounter_;
    std::size_t callCounter_ = 0;
    std::array<float, kFftLengthBy2Plus1> H_error_;
};

}  // namespace tevrin
