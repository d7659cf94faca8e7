/*
 * Tracks the ratio of capture to error power for each bin and channel in three variants that share
 * one smoothing step. An update sums the spectra of converged channels, folds each full group into
 * the estimates, lets the onset variant decay if enabled, and last fills the edge bins.
 * accumSpectra_ carries a group from block to block, and holdCounters_ ties the start of the decay
 * to the last well-excited group.
 */
#include "tevrin/aec3/erle/SubbandErleEstimator.hpp"

#include "tevrin/aec3/erle/ErleConstants.hpp"

#include <algorithm>

namespace tevrin {
namespace {

constexpr int kPointsToAccumulate = 6;
constexpr int kOnsetHoldBlocks = 250;
// Decay begins 250 - 150 = 100 decrements after the last refresh, the first of them in the
// refreshing update itself.
constexpr int kOnsetDecayStart = 150;
constexpr float kOnsetDecay = 0.97f;
constexpr float kMaxErleUnbounded = 100000.f;
// Bins from here on take the high-band limit.
constexpr std::size_t kFirstHighBin = 32;

// Leaves a NaN as it is, whatever the order of the limits.
float subbandLimit(float v, float low, float high) { return v < low ? low : (v > high ? high : v); }

std::size_t checkedSubbandChannels(std::size_t numCaptureChannels) {
    check(numCaptureChannels > 0, "ERLE estimator without capture channels");
    return numCaptureChannels;
}

}  // namespace

SubbandErleEstimator::SubbandErleEstimator(const EchoCanceller3Config& config, std::size_t numCaptureChannels)
    : accumSpectra_(checkedSubbandChannels(numCaptureChannels)),
      erle_(numCaptureChannels),
      erleOnsetCompensated_(numCaptureChannels),
      erleUnbounded_(numCaptureChannels),
      holdCounters_(numCaptureChannels),
      minErle_(config.erle.min),
      useOnsetDetection_(config.erle.onset_detection) {
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        maxErle_[k] = k < kFirstHighBin ? config.erle.max_l : config.erle.max_h;
    }
    reset();
}

void SubbandErleEstimator::reset() {
    for (std::size_t ch = 0; ch < erle_.size(); ++ch) {
        erle_[ch].fill(minErle_);
        erleOnsetCompensated_[ch].fill(minErle_);
        erleUnbounded_[ch].fill(minErle_);
        holdCounters_[ch].fill(0);
    }
    std::fill(accumSpectra_.begin(), accumSpectra_.end(), AccumulatedSpectra{});
}

void SubbandErleEstimator::update(std::span<const float, kFftLengthBy2Plus1> X2, std::span<const ErleSpectrum> Y2,
                                  std::span<const ErleSpectrum> E2, const std::vector<bool>& convergedFilters) {
    const std::size_t channels = erle_.size();
    check(Y2.size() == channels && E2.size() == channels && convergedFilters.size() == channels,
          "one spectrum and flag per capture channel");
    updateAccumulatedSpectra(X2, Y2, E2, convergedFilters);
    updateBands(convergedFilters);
    if (useOnsetDetection_) decreaseErlePerBandForLowRenderSignals();
    // updateBands and the decay leave out the first and last bin, so the copies have to come after
    // both.
    for (std::size_t ch = 0; ch < channels; ++ch) {
        for (auto* values : {&erle_[ch], &erleOnsetCompensated_[ch], &erleUnbounded_[ch]}) {
            (*values)[0] = (*values)[1];
            (*values)[kFftLengthBy2] = (*values)[kFftLengthBy2 - 1];
        }
    }
}

void SubbandErleEstimator::updateAccumulatedSpectra(std::span<const float, kFftLengthBy2Plus1> X2,
                                                    std::span<const ErleSpectrum> Y2, std::span<const ErleSpectrum> E2,
                                                    const std::vector<bool>& convergedFilters) {
    for (std::size_t ch = 0; ch < accumSpectra_.size(); ++ch) {
        if (!convergedFilters[ch]) continue;
        AccumulatedSpectra& accum = accumSpectra_[ch];
        // A full group is cleared here, on the next converged block, and not when it fills up,
        // since updateBands still has to read it. Unconverged blocks pause a group without
        // discarding it.
        if (accum.numPoints == kPointsToAccumulate) accum = AccumulatedSpectra{};
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            accum.Y2[k] += Y2[ch][k];
            accum.E2[k] += E2[ch][k];
            // Sticky until the next restart of the accumulation.
            if (X2[k] < kErleRenderPowerThreshold) accum.lowRenderEnergy[k] = true;
        }
        ++accum.numPoints;
    }
}

void SubbandErleEstimator::updateBands(const std::vector<bool>& convergedFilters) {
    for (std::size_t ch = 0; ch < accumSpectra_.size(); ++ch) {
        const AccumulatedSpectra& accum = accumSpectra_[ch];
        // The converged test matters for a full group too: the count stays at 6 while the filter
        // is unconverged, and the same group would be applied again on each such block.
        if (!convergedFilters[ch] || accum.numPoints != kPointsToAccumulate) continue;
        for (std::size_t k = 1; k < kFftLengthBy2; ++k) {
            // Written as a negation so that a NaN is skipped along with zero.
            if (!(accum.E2[k] > 0.f)) continue;
            const float newErle = accum.Y2[k] / accum.E2[k];
            const bool lowRender = accum.lowRenderEnergy[k];
            if (useOnsetDetection_ && !lowRender) holdCounters_[ch][k] = kOnsetHoldBlocks;
            // Rises slowly; falls faster, but not on what a weak render signal suggests.
            const auto smooth = [&](float& v, float high) {
                // An estimate of 3 and a new ratio of 1 give 2.8, or stay at 3 if the group held a
                // weak render block; a rise from 2 towards 4 gives 2.1 either way.
                const float alpha = newErle >= v ? 0.05f : (lowRender ? 0.f : 0.1f);
                v = subbandLimit(v + alpha * (newErle - v), minErle_, high);
            };
            smooth(erle_[ch][k], maxErle_[k]);
            if (useOnsetDetection_) smooth(erleOnsetCompensated_[ch][k], maxErle_[k]);
            smooth(erleUnbounded_[ch][k], kMaxErleUnbounded);
        }
    }
}

void SubbandErleEstimator::decreaseErlePerBandForLowRenderSignals() {
    for (std::size_t ch = 0; ch < holdCounters_.size(); ++ch) {
        for (std::size_t k = 1; k < kFftLengthBy2; ++k) {
            int& counter = holdCounters_[ch][k];
            --counter;
            if (counter <= kOnsetDecayStart) {
                float& erle = erleOnsetCompensated_[ch][k];
                // From 4 down to a minimum of 1 this takes 46 blocks if no new group comes in
                // between.
                if (erle > minErle_) erle = std::max(minErle_, kOnsetDecay * erle);
                // Held at 0, the counter cannot run on until it overflows, and the decay still
                // continues with each block.
                if (counter <= 0) counter = 0;
            }
        }
    }
}

}  // namespace tevrin
