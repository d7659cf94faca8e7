/*
 * Two detectors reduce per-bin power spectra to one near-end flag, which each update recomputes
 * and isNearendState hands back. Both sum a few bins per capture channel, test the near-end sum
 * against the noise and against either the echo or a second sub-band, and OR the channels, so one
 * qualifying channel is enough. The dominant detector carries trigger and hold counters from call
 * to call, the sub-band detector a moving average, so update has to run exactly once per block.
 */
#include "tevrin/aec3/suppression/NearendDetector.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>

namespace tevrin {
namespace {

// Both ends are included, so callers pass the last bin itself, not one past it.
float sumBins(const std::array<float, kFftLengthBy2Plus1>& x, std::size_t low, std::size_t high) {
    float sum = 0.f;
    for (std::size_t k = low; k <= high; ++k) sum += x[k];
    return sum;
}

}  // namespace

DominantNearendDetector::DominantNearendDetector(
    const EchoCanceller3Config::Suppressor::DominantNearendDetection& config, std::size_t numCaptureChannels)
    : triggerCounters_(numCaptureChannels, 0),
      holdCounters_(numCaptureChannels, 0),
      enrThreshold_(config.enr_threshold),
      enrExitThreshold_(config.enr_exit_threshold),
      snrThreshold_(config.snr_threshold),
      holdDuration_(config.hold_duration),
      triggerThreshold_(config.trigger_threshold),
      useDuringInitialPhase_(config.use_during_initial_phase) {}

void DominantNearendDetector::update(std::span<const Spectrum> nearend, std::span<const Spectrum> echo,
                                     std::span<const Spectrum> noise, bool initialState) {
    const std::size_t n = triggerCounters_.size();
    check(nearend.size() >= n && echo.size() >= n && noise.size() >= n,
          "near-end detection needs one spectrum per capture channel");
    nearendState_ = false;
    for (std::size_t c = 0; c < n; ++c) {
        const float ne = sumBins(nearend[c], 1, 15);
        const float ec = sumBins(echo[c], 1, 15);
        const float ns = sumBins(noise[c], 1, 15);
        // The ratios are tested as products, so zero power needs no division guard; the strict
        // comparisons make an all-zero channel fail.
        if ((!initialState || useDuringInitialPhase_) && ec < enrThreshold_ * ne && ne > snrThreshold_ * ns) {
            // Every qualifying block at or past the threshold refreshes the hold.
            if (++triggerCounters_[c] >= triggerThreshold_) {
                holdCounters_[c] = holdDuration_;
                triggerCounters_[c] = triggerThreshold_;
            }
        } else {
            // A failing block takes one off the count rather than clearing it. With a threshold of
            // 3, the run pass, pass, fail, pass, pass counts 1, 2, 1, 2, 3 and triggers on the
            // fifth block.
            triggerCounters_[c] = std::max(triggerCounters_[c] - 1, 0);
        }
        // This follows the trigger step so that clear echo also cancels a hold set in this same
        // block.
        if (ec > enrExitThreshold_ * ne && ec > snrThreshold_ * ns) holdCounters_[c] = 0;
        // The block that sets the hold already uses up one count: a duration of 50 reports
        // near-end for 49 blocks, that one included.
        holdCounters_[c] = std::max(holdCounters_[c] - 1, 0);
        nearendState_ = nearendState_ || holdCounters_[c] > 0;
    }
}

SubbandNearendDetector::SubbandNearendDetector(const EchoCanceller3Config::Suppressor::SubbandNearendDetection& config,
                                               std::size_t numCaptureChannels)
    : config_(config),
      nearendAveragers_(numCaptureChannels, MovingAverage(kFftLengthBy2Plus1, config.nearend_average_blocks)),
      inverseSubband1Width_(1.f / static_cast<float>(config.subband1.high - config.subband1.low + 1)),
      inverseSubband2Width_(1.f / static_cast<float>(config.subband2.high - config.subband2.low + 1)) {
    check(config.subband1.low <= config.subband1.high && config.subband1.high < kFftLengthBy2Plus1 &&
              config.subband2.low <= config.subband2.high && config.subband2.high < kFftLengthBy2Plus1,
          "near-end sub-bands outside the spectrum");
}

void SubbandNearendDetector::update(std::span<const Spectrum> nearend, std::span<const Spectrum> /*echo*/,
                                    std::span<const Spectrum> noise, bool /*initialState*/) {
    const std::size_t n = nearendAveragers_.size();
    check(nearend.size() >= n && noise.size() >= n, "near-end detection needs one spectrum per capture channel");
    nearendState_ = false;
    for (std::size_t c = 0; c < n; ++c) {
        // The averager must see every block, so it runs even when an earlier channel has already
        // set the flag. average_ is scratch that the next channel overwrites.
        nearendAveragers_[c].average(nearend[c], average_);
        const float noisePower = inverseSubband1Width_ * sumBins(noise[c], config_.subband1.low, config_.subband1.high);
        const float np1 = inverseSubband1Width_ * sumBins(average_, config_.subband1.low, config_.subband1.high);
        const float np2 = inverseSubband2Width_ * sumBins(average_, config_.subband2.low, config_.subband2.high);
        // Dividing by the widths compares mean power per bin, so sub-bands of unequal width stay
        // comparable.
        nearendState_ =
            nearendState_ || (np1 < config_.nearend_threshold * np2 && np1 > config_.snr_threshold * noisePower);
    }
}

}  // namespace tevrin
