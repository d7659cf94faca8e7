#pragma once

#include "tevrin/aec3/EchoRemover.hpp"
#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/blocks/Aec3Fft.hpp"
#include "tevrin/aec3/blocks/FftData.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/erle/EchoRemoverMetrics.hpp"
#include "tevrin/aec3/erle/SubtractorOutput.hpp"
#include "tevrin/aec3/linear/Subtractor.hpp"
#include "tevrin/aec3/render/RenderSignalAnalyzer.hpp"
#include "tevrin/aec3/state/AecState.hpp"
#include "tevrin/aec3/suppression/ComfortNoiseGenerator.hpp"
#include "tevrin/aec3/suppression/ResidualEchoEstimator.hpp"
#include "tevrin/aec3/suppression/SuppressionFilter.hpp"
#include "tevrin/aec3/suppression/SuppressionGain.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// Whether this block's suppressor input comes from the refined filter: the coarse filter is used only when
// allowed and preferred by every capture channel.
bool useRefinedFilterOutput(std::span<const SubtractorOutput> outputs, bool coarseOutputAllowed);

// The linear output e from t, the error of this block's filter, and f, the previous block's filter's error:
// a 30-sample crossfade when the filter changed, else t.
void formLinearOutput(std::span<const float, kBlockSize> t, std::span<const float, kBlockSize> f, bool filterChanged,
                      std::span<float, kBlockSize> e);

// The block echo canceller's remover: the linear filters, the canceller state, residual echo estimation,
// comfort noise, the suppression gain and filter, run in a fixed order on every capture block.
class EchoRemoverImpl final : public EchoRemover {
public:
    using Spectrum = std::array<float, kFftLengthBy2Plus1>;

    // Stops the process when a channel count is 0 or the rate holds no band.
    EchoRemoverImpl(SimdBackend backend, const EchoCanceller3Config& config, int sampleRateHz,
                    std::size_t numRenderChannels, std::size_t numCaptureChannels);

    // capture holds the construction's bands and capture channels, linearOutput (when given) one band of
    // them, the render view the render channels (broken contracts abort). Allocates nothing.
    void processCapture(const EchoPathChange& echoPathChange, bool captureSignalSaturation,
                        const std::optional<DelayEstimate>& externalDelay, const RenderBuffer& renderBuffer,
                        Block* linearOutput, Block& capture) override;
    Metrics getMetrics() const override;

    const AecState& aecState() const { return aecState_; }
    // Whether the last block's suppressor input came from the refined filter.
    bool refinedFilterOutputUsed() const { return previousOutputRefined_; }
    int gainChangeHoldBlocks() const { return gainChangeHoldBlocks_; }

private:
    EchoCanceller3Config config_;
    std::size_t numBands_;
    std::size_t numRenderChannels_;
    std::size_t numCaptureChannels_;
    Aec3Fft fft_;
    Subtractor subtractor_;
    RenderSignalAnalyzer renderSignalAnalyzer_;
    AecState aecState_;
    ResidualEchoEstimator residualEchoEstimator_;
    SuppressionGain suppressionGain_;
    ComfortNoiseGenerator comfortNoiseGenerator_;
    SuppressionFilter suppressionFilter_;
    EchoRemoverMetrics metrics_;

    std::vector<std::array<float, kBlockSize>> previousLinearOutput_;
    std::vector<std::array<float, kBlockSize>> previousCapture_;
    int gainChangeHoldBlocks_ = 0;
    bool coarseOutputAllowed_;
    bool previousOutputRefined_ = true;

    // Working data of one block, zeroed at the start of every call.
    std::vector<std::array<float, kBlockSize>> e_;
    std::vector<FftData> Y_;
    std::vector<FftData> E_;
    std::vector<FftData> comfortNoise_;
    std::vector<FftData> highBandComfortNoise_;
    std::vector<Spectrum> Y2_;
    std::vector<Spectrum> E2_;
    std::vector<Spectrum> S2Linear_;
    std::vector<Spectrum> R2_;
    std::vector<Spectrum> R2Unbounded_;
    std::vector<SubtractorOutput> subtractorOutputs_;
    std::array<float, kFftLengthBy2Plus1> G_{};
    float highBandsGain_ = 0.f;
};

}  // namespace tevrin
