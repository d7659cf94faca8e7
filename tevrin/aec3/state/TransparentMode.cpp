/*
 * Offers two ways to decide that the capture holds no echo, picked once from the configuration.
 * One updates a probability from coarse-filter convergence, the other counts blocks since filters
 * last converged, looked consistent or diverged. Both carry their evidence from block to block, so
 * update must run once per capture block.
 */
#include "tevrin/aec3/state/TransparentMode.hpp"

namespace tevrin {

std::unique_ptr<TransparentMode> TransparentMode::create(const EchoCanceller3Config& config) {
    // Callers must handle a null result, which stands for no detection at all.
    if (config.echo_path_strength.bounded_erl) return nullptr;
    if (config.echo_removal_control.use_transparent_mode_probability) {
        return std::make_unique<ProbabilisticTransparentMode>();
    }
    return std::make_unique<LegacyTransparentMode>(config);
}

void ProbabilisticTransparentMode::update(const Observation& observation) {
    if (!observation.active_render) return;
    constexpr float kSwitch = 0.000001f;
    constexpr float kStay = 0.99999899f;
    const float p = probTransparentState_;
    // Prediction step: the state hardly changes by itself, so the observations below do nearly all
    // the work.
    const float pTransparent = p * kStay + (1.f - p) * kSwitch;
    const float pNormal = 1.f - pTransparent;
    const bool converged = observation.any_coarse_filter_converged;
    // A block without convergence raises the odds of transparency by only about 0.9 percent, while
    // a converged one cuts them tenfold. From 0.2 it takes roughly 480 active blocks without
    // convergence to pass 0.95.
    const float likelihoodNormal = converged ? 0.01f : 0.99f;
    const float likelihoodTransparent = converged ? 0.001f : 0.999f;
    const float jointNormal = likelihoodNormal * pNormal;
    const float jointTransparent = likelihoodTransparent * pTransparent;
    probTransparentState_ = jointTransparent / (jointTransparent + jointNormal);
    // Between 0.5 and 0.95 the earlier decision stands. From 0.95 one converged block gives about
    // 0.66 and keeps it, a second gives about 0.16 and clears it.
    if (probTransparentState_ > 0.95f) {
        transparencyActivated_ = true;
    } else if (probTransparentState_ < 0.5f) {
        transparencyActivated_ = false;
    }
}

void ProbabilisticTransparentMode::reset() {
    transparencyActivated_ = false;
    probTransparentState_ = 0.2f;
}

void LegacyTransparentMode::update(const Observation& o) {
    ++captureBlockCounter_;
    if (o.active_render && !o.saturated_capture) ++strongNotSaturatedRenderBlocks_;

    if (o.any_filter_consistent && o.filter_delay_blocks < 5) {
        saneFilterObserved_ = true;
        activeBlocksSinceSaneFilter_ = 0;
    } else if (o.active_render) {
        ++activeBlocksSinceSaneFilter_;
    }
    // Until a consistent filter with a short delay has appeared, the first 1250 capture blocks
    // count as if one had.
    const bool saneFilterRecentlySeen =
        saneFilterObserved_ ? activeBlocksSinceSaneFilter_ <= 7500 : captureBlockCounter_ <= 1250;

    if (o.any_filter_converged) {
        recentConvergenceDuringActivity_ = true;
        activeNonConvergedSequenceSize_ = 0;
        nonConvergedSequenceSize_ = 0;
        ++numConvergedBlocks_;
    } else {
        if (++nonConvergedSequenceSize_ > 5000) numConvergedBlocks_ = 0;
        // The increment sits behind the activity test, so silent render does not age the last
        // convergence.
        if (o.active_render && ++activeNonConvergedSequenceSize_ > 15000) {
            recentConvergenceDuringActivity_ = false;
        }
    }

    if (!o.all_filters_diverged) {
        divergedSequenceSize_ = 0;
    } else if (++divergedSequenceSize_ >= 60) {
        // Puts the count beyond 5000, so the next block without convergence clears
        // numConvergedBlocks_ at once.
        nonConvergedSequenceSize_ = 10000;
    }

    if (activeNonConvergedSequenceSize_ > 15000) finiteErlRecentlyDetected_ = false;
    if (numConvergedBlocks_ > 50) finiteErlRecentlyDetected_ = true;

    // Either sign of a real echo path vetoes transparency; without them it still takes more than
    // 1500 active, unsaturated blocks.
    if (finiteErlRecentlyDetected_ || (saneFilterRecentlySeen && recentConvergenceDuringActivity_)) {
        transparencyActivated_ = false;
    } else {
        transparencyActivated_ = strongNotSaturatedRenderBlocks_ > 1500;
    }
}

// Restarting the render count means at least 1501 further strong blocks before transparency can be
// declared. The active flag itself stays until the next update.
void LegacyTransparentMode::reset() {
    nonConvergedSequenceSize_ = 10000;
    divergedSequenceSize_ = 0;
    strongNotSaturatedRenderBlocks_ = 0;
    if (linearAndStableEchoPath_) recentConvergenceDuringActivity_ = false;
}

}  // namespace tevrin
