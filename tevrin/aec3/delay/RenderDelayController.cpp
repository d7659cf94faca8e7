/*
 * Converts sample delays from the estimator into block delays for the render buffer. The latest
 * estimate is kept in samples and the delay handed out is kept separately in blocks, so hysteresis
 * never alters the value that new estimates are compared with. Once a delay exists, it is still
 * returned when no new estimate arrives.
 */
#include "tevrin/aec3/delay/RenderDelayController.hpp"

namespace tevrin {

RenderDelayController::RenderDelayController(SimdBackend backend, const EchoCanceller3Config& config,
                                             std::size_t numCaptureChannels)
    : delayEstimator_(backend, config, numCaptureChannels),
      hysteresisLimitBlocks_(config.delay.hysteresis_limit_blocks) {}

// Both delays become empty, so getDelay returns nothing until the next estimate, which is then
// taken without hysteresis.
void RenderDelayController::reset(bool resetDelayConfidence) {
    delay_.reset();
    delaySamples_.reset();
    delayEstimator_.reset(resetDelayConfidence);
    if (resetDelayConfidence) lastDelayEstimateQuality_ = DelayEstimate::Quality::Coarse;
}

std::optional<DelayEstimate> RenderDelayController::getDelay(const DownsampledRenderBuffer& render,
                                                             const Block& capture) {
    return applyEstimate(delayEstimator_.estimateDelay(render, capture));
}

std::optional<DelayEstimate> RenderDelayController::applyEstimate(const std::optional<DelayEstimate>& estimate) {
    if (estimate) {
        if (delaySamples_) {
            // The comparison must come before the new delay is stored, or every estimate would
            // look unchanged.
            delaySamples_->blocks_since_last_change =
                delaySamples_->delay == estimate->delay ? delaySamples_->blocks_since_last_change + 1 : 0;
            delaySamples_->blocks_since_last_update = 0;
            delaySamples_->delay = estimate->delay;
            delaySamples_->quality = estimate->quality;
        } else {
            delaySamples_ = estimate;
        }
    } else if (delaySamples_) {
        ++delaySamples_->blocks_since_last_change;
        ++delaySamples_->blocks_since_last_update;
    }

    if (delaySamples_) {
        std::size_t blocks = delaySamples_->delay / kBlockSize;
        // A small increase of a refined delay is most likely jitter: keep the current delay.
        if (delay_ && lastDelayEstimateQuality_ == DelayEstimate::Quality::Refined &&
            delaySamples_->quality == DelayEstimate::Quality::Refined && blocks > delay_->delay &&
            blocks <= delay_->delay + hysteresisLimitBlocks_) {
            // With a limit of 1 and a current delay of 10 blocks, 11 is held at 10, while 12 or
            // any decrease is taken.
            blocks = delay_->delay;
        }
        delay_ = *delaySamples_;
        delay_->delay = blocks;
        lastDelayEstimateQuality_ = delaySamples_->quality;
    }
    return delay_;
}

}  // namespace tevrin
