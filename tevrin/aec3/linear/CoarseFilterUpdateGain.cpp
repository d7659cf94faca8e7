#include "tevrin/aec3/linear/CoarseFilterUpdateGain.hpp"

#include <array>
#include <climits>

namespace tevrin {
namespace {

int checkedCoarseDuration(std::size_t blocks) {
    check(blocks <= static_cast<std::size_t>(INT_MAX), "gain configuration change duration out of range");
    return static_cast<int>(blocks);
}

}  // namespace

CoarseFilterUpdateGain::CoarseFilterUpdateGain(const Config& config, std::size_t configChangeDurationBlocks)
    : currentConfig_(config),
      targetConfig_(config),
      oldConfig_(config),
      configChangeDurationBlocks_(checkedCoarseDuration(configChangeDurationBlocks)),
      oneByConfigChangeDurationBlocks_(1.f / static_cast<float>(configChangeDurationBlocks_)) {}

void CoarseFilterUpdateGain::handleEchoPathChange() {
    poorExcitationCounter_ = 0;
    callCounter_ = 0;
}

void CoarseFilterUpdateGain::setConfig(const Config& config, bool immediate) {
    if (immediate) {
        currentConfig_ = oldConfig_ = targetConfig_ = config;
        configChangeCounter_ = 0;
    } else {
        oldConfig_ = currentConfig_;
        targetConfig_ = config;
        configChangeCounter_ = configChangeDurationBlocks_;
    }
}

void CoarseFilterUpdateGain::blendConfig() {
    if (configChangeCounter_ <= 0) return;
    if (--configChangeCounter_ > 0) {
        const float f = static_cast<float>(configChangeCounter_) * oneByConfigChangeDurationBlocks_;
        currentConfig_.rate = f * oldConfig_.rate + (1.f - f) * targetConfig_.rate;
        currentConfig_.noise_gate = f * oldConfig_.noise_gate + (1.f - f) * targetConfig_.noise_gate;
    } else {
        currentConfig_ = oldConfig_ = targetConfig_;
    }
}

void CoarseFilterUpdateGain::compute(std::span<const float, kFftLengthBy2Plus1> renderPower,
                                     const RenderSignalAnalyzer& analyzer, const FftData& E, std::size_t sizePartitions,
                                     bool saturatedCapture, FftData& G) {
    ++callCounter_;
    blendConfig();
    poorExcitationCounter_ = analyzer.poorSignalExcitation() ? 1 : poorExcitationCounter_ + 1;

    if (sizePartitions >= callCounter_ || saturatedCapture || poorExcitationCounter_ < sizePartitions) {
        G.clear();
        return;
    }
    std::array<float, kFftLengthBy2Plus1> mu;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        mu[k] = renderPower[k] > currentConfig_.noise_gate ? currentConfig_.rate / renderPower[k] : 0.f;
    }
    analyzer.maskRegionsAroundNarrowBands(mu);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        G.re[k] = mu[k] * E.re[k];
        G.im[k] = mu[k] * E.im[k];
    }
}

}  // namespace tevrin
