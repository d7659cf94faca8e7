/*
 * Measures how much echo power the linear filters remove over the full band, per capture channel
 * and in log2 units. Block powers are summed over several blocks and turned into one ratio, which
 * feeds both a smoothed long-term value and a quality score placed between slowly relaxing
 * extremes. Blocks count only with strong render and a converged filter. A hold counter drops the
 * score when no new ratio has arrived for a while.
 */
#include "tevrin/aec3/erle/FullBandErleEstimator.hpp"

#include "tevrin/aec3/erle/ErleConstants.hpp"
#include "tevrin/aec3/erle/FastApproxLog2.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

constexpr int kFullBandPointsToAccumulate = 6;
constexpr int kFullBandHoldBlocks = 100;
constexpr float kExtremesRelaxation = 0.0004f;
constexpr float kQualityDecaySmoothing = 0.07f;
constexpr float kTimeDomainSmoothing = 0.05f;

std::size_t checkedFullBandChannels(std::size_t numCaptureChannels) {
    check(numCaptureChannels > 0, "ERLE estimator without capture channels");
    return numCaptureChannels;
}

}  // namespace

ErleInstantaneous::ErleInstantaneous(const EchoCanceller3Config::Erle& config)
    : clampInstQualityToZero_(config.clamp_quality_estimate_to_zero),
      clampInstQualityToOne_(config.clamp_quality_estimate_to_one) {}

// Returns true only when a new ratio is ready, which takes six calls and some residual power. The
// powers are summed before dividing, so loud blocks weigh more than quiet ones.
bool ErleInstantaneous::update(float Y2Sum, float E2Sum) {
    E2Acum_ += E2Sum;
    Y2Acum_ += Y2Sum;
    if (++numPoints_ < kFullBandPointsToAccumulate) return false;
    const bool updated = E2Acum_ > 0.f;
    if (updated) {
        // The small offset keeps the argument positive when the capture power is zero, as the
        // logarithm needs. A ratio of 8 gives about 3.
        erleLog2_ = fastApproxLog2(Y2Acum_ / E2Acum_ + 0.001f);
        updateMaxMin();
        updateQualityEstimate();
    }
    // The sums restart even when no ratio could be formed, so each group of six blocks stands
    // alone.
    numPoints_ = 0;
    Y2Acum_ = 0.f;
    E2Acum_ = 0.f;
    return updated;
}

void ErleInstantaneous::updateMaxMin() {
    // The extremes drift towards each other by 0.0004 per ratio, so an old outlier slowly loses
    // its influence.
    maxErleLog2_ = std::fmax(maxErleLog2_ - kExtremesRelaxation, *erleLog2_);
    minErleLog2_ = std::fmin(minErleLog2_ + kExtremesRelaxation, *erleLog2_);
}

void ErleInstantaneous::updateQualityEstimate() {
    // Gives the position between the extremes: 4 between 1 and 5 is 0.75. Equal extremes, as after
    // the first ratio, give 0 and avoid a division by zero.
    const float q = maxErleLog2_ > minErleLog2_ ? (*erleLog2_ - minErleLog2_) / (maxErleLog2_ - minErleLog2_) : 0.f;
    // Rises at once but falls slowly: from 0.75 towards 0.25 the score becomes 0.715.
    instQualityEstimate_ =
        q > instQualityEstimate_ ? q : instQualityEstimate_ + kQualityDecaySmoothing * (q - instQualityEstimate_);
}

void ErleInstantaneous::reset() {
    resetAccumulators();
    // The starting extremes are crossed on purpose, so the first ratio between them sets both.
    maxErleLog2_ = -10.f;
    minErleLog2_ = 33.f;
}

// Leaves the extremes alone, so a channel coming back after a pause is still scored against its
// earlier range.
void ErleInstantaneous::resetAccumulators() {
    erleLog2_.reset();
    instQualityEstimate_ = 0.f;
    numPoints_ = 0;
    Y2Acum_ = 0.f;
    E2Acum_ = 0.f;
}

std::optional<float> ErleInstantaneous::qualityEstimate() const {
    // There is no score until a ratio has been formed since the last clearing.
    if (!erleLog2_) return std::nullopt;
    float quality = instQualityEstimate_;
    if (clampInstQualityToZero_) quality = std::fmax(quality, 0.f);
    if (clampInstQualityToOne_) quality = std::fmin(quality, 1.f);
    return quality;
}

FullBandErleEstimator::FullBandErleEstimator(const EchoCanceller3Config::Erle& config, std::size_t numCaptureChannels)
    : minErleLog2_(fastApproxLog2(config.min + 0.001f)),
      holdCountersInstantaneousErle_(checkedFullBandChannels(numCaptureChannels), 0),
      erleTimeDomainLog2_(numCaptureChannels, minErleLog2_),
      instantaneousErle_(numCaptureChannels, ErleInstantaneous(config)),
      linearFiltersQualities_(numCaptureChannels) {
    reset();
}

void FullBandErleEstimator::reset() {
    for (ErleInstantaneous& instantaneous : instantaneousErle_) instantaneous.reset();
    // Must follow the loop above, so that the published scores become empty along with their
    // sources.
    updateQualityEstimates();
    std::fill(erleTimeDomainLog2_.begin(), erleTimeDomainLog2_.end(), minErleLog2_);
    std::fill(holdCountersInstantaneousErle_.begin(), holdCountersInstantaneousErle_.end(), 0);
}

void FullBandErleEstimator::update(std::span<const float, kFftLengthBy2Plus1> X2, std::span<const ErleSpectrum> Y2,
                                   std::span<const ErleSpectrum> E2, const std::vector<bool>& convergedFilters) {
    const std::size_t channels = instantaneousErle_.size();
    check(Y2.size() == channels && E2.size() == channels && convergedFilters.size() == channels,
          "one spectrum and flag per capture channel");
    float Sx = 0.f;
    for (float v : X2) Sx += v;
    for (std::size_t ch = 0; ch < channels; ++ch) {
        // A channel that fails this test keeps its partial sums and continues them at the next
        // block that passes.
        if (Sx > kErleFullbandRenderPowerThreshold && convergedFilters[ch]) {
            float Sy = 0.f;
            float Se = 0.f;
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                Sy += Y2[ch][k];
                Se += E2[ch][k];
            }
            if (instantaneousErle_[ch].update(Sy, Se)) {
                holdCountersInstantaneousErle_[ch] = kFullBandHoldBlocks;
                float& erle = erleTimeDomainLog2_[ch];
                // Moves 5 percent of the way: from 0 towards 4 the value becomes 0.2.
                erle += kTimeDomainSmoothing * (*instantaneousErle_[ch].erleLog2() - erle);
                erle = std::fmax(erle, minErleLog2_);
            }
        }
    }
    for (std::size_t ch = 0; ch < channels; ++ch) {
        int& counter = holdCountersInstantaneousErle_[ch];
        // Keeps counting below 0 without overflowing; the clearing happens once, at 0.
        counter = std::max(counter - 1, -1);
        // Clears the score and any partial sums but keeps the long-term value. The counter starts
        // at 0 and drops straight to -1, so nothing is cleared before a first ratio.
        if (counter == 0) instantaneousErle_[ch].resetAccumulators();
    }
    updateQualityEstimates();
}

void FullBandErleEstimator::updateQualityEstimates() {
    for (std::size_t ch = 0; ch < instantaneousErle_.size(); ++ch) {
        linearFiltersQualities_[ch] = instantaneousErle_[ch].qualityEstimate();
    }
}

// Reports the channel with the least echo reduction, so one poor channel sets the result for all.
float FullBandErleEstimator::fullbandErleLog2() const {
    if (erleTimeDomainLog2_.empty()) return minErleLog2_;
    float smallest = erleTimeDomainLog2_[0];
    for (float v : erleTimeDomainLog2_) smallest = std::fmin(smallest, v);
    return smallest;
}

}  // namespace tevrin
