/*
 * Turns blocks of capture audio and a decimated render buffer into a delay estimate. Each block is
 * mixed to one channel, decimated and given to the matched filters, whose best lag goes to an
 * aggregator that decides whether there is a delay to report. Refined results also feed the
 * clock-drift detector. The delay is scaled back to the band rate, and a long run of equal results
 * restarts the matched filters. These steps depend on each other and keep state between blocks, so
 * blocks must arrive in order.
 */
#include "tevrin/aec3/delay/EchoPathDelayEstimator.hpp"

namespace tevrin {
namespace {

constexpr std::size_t kMatchedFilterWindowSizeSubBlocks = 32;
// Neighbouring filters start 24 sub-blocks apart but are 32 long, so they share 8 sub-blocks and a
// peak near the end of one also falls inside the next.
constexpr std::size_t kMatchedFilterAlignmentShiftSizeSubBlocks = kMatchedFilterWindowSizeSubBlocks * 3 / 4;
constexpr std::size_t kConsistentEstimatesBeforeFilterRestart = 125;
constexpr std::size_t kStableBlocksToForgetDrift = 7500;

std::size_t checkedSubBlockSize(std::size_t downSamplingFactor) {
    check(downSamplingFactor > 0 && downSamplingFactor <= kBlockSize, "down-sampling factor out of range");
    return kBlockSize / downSamplingFactor;
}

}  // namespace

// A changed delay is compared with the last three distinct values. After 8, 9, 10 an estimate of
// 11 gives differences -1, -2, -3 and verifies an upward drift; 8, 10, 9, 11 passes too, as the
// two latest may be swapped. A change that fits no pattern leaves the level as it is, and only
// more than 7500 unchanged estimates in a row clear it.
void ClockdriftDetector::update(int delayEstimate) {
    if (delayEstimate == delayHistory_[0]) {
        if (++stabilityCounter_ > kStableBlocksToForgetDrift) level_ = Level::None;
        return;
    }
    stabilityCounter_ = 0;
    const int d1 = delayHistory_[0] - delayEstimate;
    const int d2 = delayHistory_[1] - delayEstimate;
    const int d3 = delayHistory_[2] - delayEstimate;
    const bool probableUp = (d1 == -1 && d2 == -2) || (d1 == -2 && d2 == -1);
    const bool probableDown = (d1 == 1 && d2 == 2) || (d1 == 2 && d2 == 1);
    const bool verified = (probableUp && d3 == -3) || (probableDown && d3 == 3);
    if (verified) {
        level_ = Level::Verified;
    } else if ((probableUp || probableDown) && level_ == Level::None) {
        level_ = Level::Probable;
    }
    delayHistory_[2] = delayHistory_[1];
    delayHistory_[1] = delayHistory_[0];
    delayHistory_[0] = delayEstimate;
}

// The initialisers rely on the declaration order in the class: the checked sub-block size must
// exist before the matched filter, and the matched filter before the aggregator, which asks it for
// its largest lag.
EchoPathDelayEstimator::EchoPathDelayEstimator(SimdBackend backend, const EchoCanceller3Config& config,
                                               std::size_t numCaptureChannels)
    : downSamplingFactor_(config.delay.down_sampling_factor),
      subBlockSize_(checkedSubBlockSize(downSamplingFactor_)),
      matchedFilter_(backend, subBlockSize_, kMatchedFilterWindowSizeSubBlocks, config.delay.num_filters,
                     kMatchedFilterAlignmentShiftSizeSubBlocks, config.delay.detect_pre_echo,
                     downSamplingFactor_ == 8 ? config.render_levels.poor_excitation_render_limit_ds8
                                              : config.render_levels.poor_excitation_render_limit,
                     config.delay.delay_estimate_smoothing, config.delay.delay_estimate_smoothing_delay_found,
                     config.delay.delay_candidate_detection_threshold),
      captureMixer_(numCaptureChannels, config.delay.capture_alignment_mixing),
      captureDecimator_(downSamplingFactor_),
      lagAggregator_(matchedFilter_.maxFilterLag(), config.delay),
      downsampledCapture_(subBlockSize_, 0.f) {}

// Drift history and level are left alone and survive a reset.
void EchoPathDelayEstimator::reset(bool resetDelayConfidence) {
    lagAggregator_.reset(resetDelayConfidence);
    matchedFilter_.reset(true);
    oldAggregatedLag_.reset();
    consistentEstimateCounter_ = 0;
}

std::optional<DelayEstimate> EchoPathDelayEstimator::estimateDelay(const DownsampledRenderBuffer& render,
                                                                   const Block& capture) {
    std::array<float, kBlockSize> mixed;
    captureMixer_.produceOutput(capture, mixed);
    captureDecimator_.decimate(mixed, downsampledCapture_);
    matchedFilter_.update(render, downsampledCapture_, lagAggregator_.reliableDelayFound());

    std::optional<DelayEstimate> estimate = lagAggregator_.aggregate(matchedFilter_.getBestLagEstimate());
    if (estimate && estimate->quality == DelayEstimate::Quality::Refined) {
        clockdriftDetector_.update(lagAggregator_.histogramPeak());
    }
    if (!estimate) {
        consistentEstimateCounter_ = 0;
        oldAggregatedLag_.reset();
        return std::nullopt;
    }

    // From decimated samples to the band rate: a lag of 100 at factor 4 becomes 400.
    estimate->delay *= downSamplingFactor_;
    const bool consistent = oldAggregatedLag_ && oldAggregatedLag_->delay == estimate->delay;
    consistentEstimateCounter_ = consistent ? consistentEstimateCounter_ + 1 : 0;
    oldAggregatedLag_ = estimate;
    // The first of a run of equal delays sets the counter to 0, so the restart comes at the 127th.
    // That block's estimate is still returned.
    if (consistentEstimateCounter_ > kConsistentEstimatesBeforeFilterRestart) {
        // Restart the filters so that they can follow a later change of the echo path; the
        // aggregator keeps the delay meanwhile.
        matchedFilter_.reset(false);
        oldAggregatedLag_.reset();
        consistentEstimateCounter_ = 0;
    }
    return estimate;
}

}  // namespace tevrin
