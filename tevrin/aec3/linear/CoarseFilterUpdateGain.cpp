/*
 * Turns the coarse filter's error spectrum into the adaptation spectrum G, one block per compute
 * call. Two counters hold G at zero until enough render has been seen, while a configuration
 * change under way advances by one block in each call, even when G stays zero.
 */
#include "tevrin/aec3/linear/CoarseFilterUpdateGain.hpp"

#include <array>

namespace tevrin {

CoarseFilterUpdateGain::CoarseFilterUpdateGain(const Config& config, std::size_t configChangeDurationBlocks)
    : config_(config, configChangeDurationBlocks) {}

void CoarseFilterUpdateGain::handleEchoPathChange() {
    poorExcitationCounter_ = 0;
    callCounter_ = 0;
}

void CoarseFilterUpdateGain::setConfig(const Config& config, bool immediate) { config_.set(config, immediate); }

void CoarseFilterUpdateGain::compute(std::span<const float, kFftLengthBy2Plus1> renderPower,
                                     const RenderSignalAnalyzer& analyzer, const FftData& E, std::size_t sizePartitions,
                                     bool saturatedCapture, FftData& G) {
    ++callCounter_;
    config_.step(&Config::rate, &Config::noise_gate);
    // The poor block itself counts as 1, so with 13 partitions 12 better blocks must follow it
    // before adaptation resumes.
    poorExcitationCounter_ = analyzer.poorSignalExcitation() ? 1 : poorExcitationCounter_ + 1;

    if (sizePartitions >= callCounter_ || saturatedCapture || poorExcitationCounter_ < sizePartitions) {
        G.clear();
        return;
    }
    std::array<float, kFftLengthBy2Plus1> mu;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        mu[k] = renderPower[k] > config_.current().noise_gate ? config_.current().rate / renderPower[k] : 0.f;
    }
    analyzer.maskRegionsAroundNarrowBands(mu);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        G.re[k] = mu[k] * E.re[k];
        G.im[k] = mu[k] * E.im[k];
    }
}

}  // namespace tevrin
