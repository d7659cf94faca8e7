/*
 * Runs the per-bin and full-band echo reduction estimators behind one interface and holds them
 * back during a startup phase. A section-based estimator is added when more than one section is
 * configured; it refines the per-bin results and then supplies the values that callers read.
 */
#include "tevrin/aec3/erle/ErleEstimator.hpp"

namespace tevrin {

ErleEstimator::ErleEstimator(std::size_t startupPhaseLengthBlocks, const EchoCanceller3Config& config,
                             std::size_t numCaptureChannels)
    : fullbandErleEstimator_(config.erle, numCaptureChannels),
      subbandErleEstimator_(config, numCaptureChannels),
      signalDependentErleEstimator_(config.erle.num_sections > 1
                                        ? std::make_unique<SignalDependentErleEstimator>(config, numCaptureChannels)
                                        : nullptr),
      startupPhaseLengthBlocks_(startupPhaseLengthBlocks) {
    reset(true);
}

void ErleEstimator::reset(bool echoPathChanged) {
    fullbandErleEstimator_.reset();
    subbandErleEstimator_.reset();
    if (signalDependentErleEstimator_) signalDependentErleEstimator_->reset();
    // Without an echo path change the startup count carries on, so estimation can resume with the
    // next update.
    if (echoPathChanged) blocksSinceReset_ = 0;
}

void ErleEstimator::update(const RenderBuffer& renderBuffer,
                           std::span<const std::vector<PartitionResponse>> filterFrequencyResponses,
                           std::span<const float, kFftLengthBy2Plus1> X2, std::span<const ErleSpectrum> Y2,
                           std::span<const ErleSpectrum> E2, const std::vector<bool>& convergedFilters) {
    // With a startup length of 10, the first nine updates return here and the tenth goes on.
    if (++blocksSinceReset_ < startupPhaseLengthBlocks_) return;

    // The per-bin estimator must run first, because its fresh results are inputs to the
    // section-based one.
    subbandErleEstimator_.update(X2, Y2, E2, convergedFilters);
    if (signalDependentErleEstimator_) {
        signalDependentErleEstimator_->update(renderBuffer, filterFrequencyResponses, X2, Y2, E2,
                                              subbandErleEstimator_.erle(false), subbandErleEstimator_.erle(true),
                                              convergedFilters);
    }
    fullbandErleEstimator_.update(X2, Y2, E2, convergedFilters);
}

const std::vector<ErleSpectrum>& ErleEstimator::erle(bool onsetCompensated) const {
    if (signalDependentErleEstimator_) return signalDependentErleEstimator_->erle(onsetCompensated);
    return subbandErleEstimator_.erle(onsetCompensated);
}

const std::vector<ErleSpectrum>& ErleEstimator::erleUnbounded() const {
    // With sections in use, the estimate without onset compensation is returned in place of the
    // per-bin estimator's unbounded one.
    if (signalDependentErleEstimator_) return signalDependentErleEstimator_->erle(false);
    return subbandErleEstimator_.erleUnbounded();
}

}  // namespace tevrin
