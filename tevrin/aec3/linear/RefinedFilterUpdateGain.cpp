#include "tevrin/aec3/linear/RefinedFilterUpdateGain.hpp"

#include <algorithm>
#include <climits>

namespace tevrin {
namespace {

constexpr float kHErrorInitial = 10000.f;
// Large enough that the gain may start as soon as the filter has seen its length of render.
constexpr std::size_t kPoorExcitationCounterInitial = 1000;

// Leaves a NaN as it is, whatever the order of the limits.
float refinedLimit(float v, float low, float high) { return v < low ? low : (v > high ? high : v); }

int checkedRefinedDuration(std::size_t blocks) {
    check(blocks <= static_cast<std::size_t>(INT_MAX), "gain configuration change duration out of range");
    return static_cast<int>(blocks);
}

}  // namespace

RefinedFilterUpdateGain::RefinedFilterUpdateGain(const Config& config, std::size_t configChangeDurationBlocks)
    : currentConfig_(config),
      targetConfig_(config),
      oldConfig_(config),
      poorExcitationCounter_(kPoorExcitationCounterInitial),
      configChangeDurationBlocks_(checkedRefinedDuration(configChangeDurationBlocks)),
      oneByConfigChangeDurationBlocks_(1.f / static_cast<float>(configChangeDurationBlocks_)) {
    H_error_.fill(kHErrorInitial);
}

void RefinedFilterUpdateGain::handleEchoPathChange(const EchoPathChange& echoPathChange) {
    if (echoPathChange.delay_change != DelayChange::None) H_error_.fill(kHErrorInitial);
    if (!echoPathChange.gain_change) {
        poorExcitationCounter_ = kPoorExcitationCounterInitial;
        callCounter_ = 0;
    }
}

void RefinedFilterUpdateGain::setConfig(const Config& config, bool immediate) {
    if (immediate) {
        currentConfig_ = oldConfig_ = targetConfig_ = config;
        configChangeCounter_ = 0;
    } else {
        oldConfig_ = currentConfig_;
        targetConfig_ = config;
        configChangeCounter_ = configChangeDurationBlocks_;
    }
}

void RefinedFilterUpdateGain::blendConfig() {
    if (configChangeCounter_ <= 0) return;
    if (--configChangeCounter_ > 0) {
        const float f = static_cast<float>(configChangeCounter_) * oneByConfigChangeDurationBlocks_;
        const auto blend = [f](float from, float to) { return f * from + (1.f - f) * to; };
        currentConfig_.leakage_converged = blend(oldConfig_.leakage_converged, targetConfig_.leakage_converged);
        currentConfig_.leakage_diverged = blend(oldConfig_.leakage_diverged, targetConfig_.leakage_diverged);
        currentConfig_.error_floor = blend(oldConfig_.error_floor, targetConfig_.error_floor);
        currentConfig_.error_ceil = blend(oldConfig_.error_ceil, targetConfig_.error_ceil);
        currentConfig_.noise_gate = blend(oldConfig_.noise_gate, targetConfig_.noise_gate);
    } else {
        currentConfig_ = oldConfig_ = targetConfig_;
    }
}

void RefinedFilterUpdateGain::compute(const Input& input, FftData& G) {
    ++callCounter_;
    blendConfig();
    if (input.render_signal_analyzer.poorSignalExcitation()) poorExcitationCounter_ = 0;
    ++poorExcitationCounter_;

    const SubtractorOutput& output = input.subtractor_output;
    const auto& X2 = input.render_power;
    const auto& E2Refined = output.refined_error_power;
    if (callCounter_ <= input.size_partitions || poorExcitationCounter_ < input.size_partitions ||
        input.saturated_capture) {
        G.clear();
    } else {
        std::array<float, kFftLengthBy2Plus1> mu;
        const float sizePartitions = static_cast<float>(input.size_partitions);
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            mu[k] = X2[k] >= currentConfig_.noise_gate
                        ? H_error_[k] / (0.5f * H_error_[k] * X2[k] + sizePartitions * E2Refined[k])
                        : 0.f;
        }
        input.render_signal_analyzer.maskRegionsAroundNarrowBands(mu);
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) H_error_[k] -= 0.5f * mu[k] * X2[k] * H_error_[k];
        const FftData& E = output.refined_error_spectrum;
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            G.re[k] = mu[k] * E.re[k];
            G.im[k] = mu[k] * E.im[k];
        }
    }

    const auto& E2Coarse = output.coarse_error_power;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        const float leakage = input.disallow_leakage_diverged || E2Coarse[k] >= E2Refined[k]
                                  ? currentConfig_.leakage_converged
                                  : currentConfig_.leakage_diverged;
        H_error_[k] += leakage * input.erl[k];
        H_error_[k] = refinedLimit(H_error_[k], currentConfig_.error_floor, currentConfig_.error_ceil);
    }
}

}  // namespace tevrin
