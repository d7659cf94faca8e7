/*
 * Estimates the ratio of capture to render power in each bin and over the whole band, once a
 * filter has converged and the startup phase is over. Channels are first merged by taking the
 * largest power per bin. Lower ratios are then smoothed in and start a hold, after which the
 * estimate doubles up to its limit. A reset only restarts the startup count and keeps the learned
 * values.
 */
#include "tevrin/aec3/erle/ErlEstimator.hpp"

#include "tevrin/aec3/erle/ErleConstants.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

constexpr float kMinErl = 0.01f;
constexpr float kMaxErl = 1000.f;
constexpr int kHoldBlocks = 1000;

// Counts down past 0 without ever overflowing; only the sign is read.
int countDown(int& counter) { return counter = std::max(counter - 1, -1); }

}  // namespace

ErlEstimator::ErlEstimator(std::size_t startupPhaseLengthBlocks)
    : startupPhaseLengthBlocks_(startupPhaseLengthBlocks), erlTimeDomain_(kMaxErl) {
    erl_.fill(kMaxErl);
}

void ErlEstimator::update(const std::vector<bool>& convergedFilters, std::span<const RenderSpectrum> renderSpectra,
                          std::span<const std::array<float, kFftLengthBy2Plus1>> captureSpectra) {
    check(!renderSpectra.empty(), "ERL update without render spectra");
    check(captureSpectra.size() == convergedFilters.size(), "one capture spectrum per converged flag");
    ++blocksSinceReset_;
    const bool anyConverged =
        std::find(convergedFilters.begin(), convergedFilters.end(), true) != convergedFilters.end();
    // An early return also freezes the hold counters, so holds are measured in completed updates.
    if (!anyConverged || blocksSinceReset_ < startupPhaseLengthBlocks_) return;

    std::array<float, kFftLengthBy2Plus1> Y;
    if (captureSpectra.size() == 1) {
        // The early return above has already ruled out the case where this single channel is not
        // converged.
        Y = captureSpectra[0];
    } else {
        bool first = true;
        for (std::size_t ch = 0; ch < captureSpectra.size(); ++ch) {
            if (!convergedFilters[ch]) continue;
            // At least one channel is converged here, so Y is always filled before it is used.
            if (first) {
                Y = captureSpectra[ch];
                first = false;
            } else {
                for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) Y[k] = std::fmax(Y[k], captureSpectra[ch][k]);
            }
        }
    }
    std::array<float, kFftLengthBy2Plus1> X = renderSpectra[0];
    for (std::size_t ch = 1; ch < renderSpectra.size(); ++ch) {
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) X[k] = std::fmax(X[k], renderSpectra[ch][k]);
    }

    // The first and last bins have no hold counter, which is why the counters are indexed by k -
    // 1. Both bins copy their neighbour further down.
    for (std::size_t k = 1; k < kFftLengthBy2; ++k) {
        // The power threshold also keeps the divisor above zero.
        if (X[k] > kErleRenderPowerThreshold) {
            const float newErl = Y[k] / X[k];
            if (newErl < erl_[k]) {
                holdCounters_[k - 1] = kHoldBlocks;
                // Moves a tenth of the way: from 1000 towards 10 the estimate becomes 901.
                erl_[k] += 0.1f * (newErl - erl_[k]);
                erl_[k] = std::fmax(erl_[k], kMinErl);
            }
        }
    }
    for (std::size_t k = 1; k < kFftLengthBy2; ++k) {
        // A counter set above drops to 999 at once, so a fresh decrease is not doubled in the same
        // update.
        if (countDown(holdCounters_[k - 1]) <= 0) erl_[k] = std::fmin(2.f * erl_[k], kMaxErl);
    }
    erl_[0] = erl_[1];
    erl_[kFftLengthBy2] = erl_[kFftLengthBy2 - 1];

    float Sx = 0.f;
    float Sy = 0.f;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        Sx += X[k];
        Sy += Y[k];
    }
    // The band ratio uses the summed powers, so strong bins dominate it, and it has a hold counter
    // of its own.
    if (Sx > kErleFullbandRenderPowerThreshold) {
        const float newErl = Sy / Sx;
        if (newErl < erlTimeDomain_) {
            holdCounterTimeDomain_ = kHoldBlocks;
            erlTimeDomain_ += 0.1f * (newErl - erlTimeDomain_);
            erlTimeDomain_ = std::fmax(erlTimeDomain_, kMinErl);
        }
    }
    if (countDown(holdCounterTimeDomain_) <= 0) erlTimeDomain_ = std::fmin(2.f * erlTimeDomain_, kMaxErl);
}

}  // namespace tevrin
