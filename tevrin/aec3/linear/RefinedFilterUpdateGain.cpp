/*
 * Computes a step per bin for the refined filter from the render power, the error power and the
 * running estimate H_error_, and applies it to the error spectrum to give G. H_error_ shrinks by
 * the step just taken and grows by leakage. The leakage part runs even when G is zero, so the
 * estimate can rise, up to its ceiling, while adaptation is held back.
 */
#include "tevrin/aec3/linear/RefinedFilterUpdateGain.hpp"

#include <algorithm>

namespace tevrin {
namespace {

constexpr float kHErrorInitial = 10000.f;
// Large enough that the gain may start as soon as the filter has seen its length of render.
constexpr std::size_t kPoorExcitationCounterInitial = 1000;

// Leaves a NaN as it is, whatever the order of the limits.
float refinedLimit(float v, float low, float high) { return v < low ? low : (v > high ? high : v); }

}  // namespace

RefinedFilterUpdateGain::RefinedFilterUpdateGain(const Config& config, std::size_t configChangeDurationBlocks)
    : config_(config, configChangeDurationBlocks), poorExcitationCounter_(kPoorExcitationCounterInitial) {
    H_error_.fill(kHErrorInitial);
}

void RefinedFilterUpdateGain::handleEchoPathChange(const EchoPathChange& echoPathChange) {
    if (echoPathChange.delay_change != DelayChange::None) H_error_.fill(kHErrorInitial);
    // A gain change leaves the counters alone, so adaptation carries on without a new waiting
    // period.
    if (!echoPathChange.gain_change) {
        poorExcitationCounter_ = kPoorExcitationCounterInitial;
        callCounter_ = 0;
    }
}

void RefinedFilterUpdateGain::setConfig(const Config& config, bool immediate) { config_.set(config, immediate); }

void RefinedFilterUpdateGain::compute(const Input& input, FftData& G) {
    ++callCounter_;
    config_.step(&Config::leakage_converged, &Config::leakage_diverged, &Config::error_floor, &Config::error_ceil,
                 &Config::noise_gate);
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
            // With H_error_ 2, X2 10, 10 partitions and E2 1, mu is 2 / (10 + 10) = 0.1. More
            // error power makes the step smaller.
            mu[k] = X2[k] >= config_.current().noise_gate
                        ? H_error_[k] / (0.5f * H_error_[k] * X2[k] + sizePartitions * E2Refined[k])
                        : 0.f;
        }
        // Must come before both uses of mu, so that H_error_ shrinks by the same step that G
        // takes.
        input.render_signal_analyzer.maskRegionsAroundNarrowBands(mu);
        // The example above gives 2 - 0.5 · 0.1 · 10 · 2 = 1.
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) H_error_[k] -= 0.5f * mu[k] * X2[k] * H_error_[k];
        const FftData& E = output.refined_error_spectrum;
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            G.re[k] = mu[k] * E.re[k];
            G.im[k] = mu[k] * E.im[k];
        }
    }

    const auto& E2Coarse = output.coarse_error_power;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        // A coarse error below the refined one suggests that the refined filter has fallen behind
        // in this bin, which selects the diverged leakage unless the input forbids it.
        const float leakage = input.disallow_leakage_diverged || E2Coarse[k] >= E2Refined[k]
                                  ? config_.current().leakage_converged
                                  : config_.current().leakage_diverged;
        H_error_[k] += leakage * input.erl[k];
        H_error_[k] = refinedLimit(H_error_[k], config_.current().error_floor, config_.current().error_ceil);
    }
}

}  // namespace tevrin
