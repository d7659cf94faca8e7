/*
 * Turns the subtractor output, the filter responses and the render history into one set of
 * verdicts per capture block: filter delays, ERLE and ERL, echo saturation, start-up phase and
 * usability of the linear estimate. update() runs in a fixed order where later steps consume
 * earlier ones, while a few steps read what the previous call left behind. handleEchoPathChange()
 * discards what a new delay or gain invalidates. Much of the timing hangs on
 * strongNotSaturatedRenderBlocks_, which counts blocks with active render and unsaturated capture.
 */
#include "tevrin/aec3/state/AecState.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

constexpr std::size_t kStartupPhaseBlocks = 500;
constexpr std::uint64_t kDelayTrustBlocks = 500;
constexpr std::uint64_t kConservativeInitialBlocks = 1250;

// Averages the render channels' spectra of one buffer entry into out.
void averageRenderSpectra(const std::vector<RenderSpectrum>& spectra, std::span<float, kFftLengthBy2Plus1> out) {
    std::fill(out.begin(), out.end(), 0.f);
    for (const RenderSpectrum& s : spectra) {
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) out[k] += s[k];
    }
    const float scale = 1.f / static_cast<float>(spectra.size());
    for (float& v : out) v *= scale;
}

}  // namespace

// The render threshold is a block energy, the amplitude limit squared times the block size: a
// limit of 100 gives 100 * 100 * 64 = 640000. The configured headroom, cut down to whole blocks,
// is the initial delay of every channel.
AecState::AecState(const EchoCanceller3Config& config, std::size_t numCaptureChannels)
    : numCaptureChannels_(numCaptureChannels),
      useStationarityProperties_(config.echo_audibility.use_stationarity_properties),
      echoCanSaturate_(config.echo_path_strength.echo_can_saturate),
      useLinearFilterConfig_(config.filter.use_linear_filter),
      activeRenderThreshold_(config.render_levels.active_render_limit * config.render_levels.active_render_limit *
                             static_cast<float>(kBlockSize)),
      echoAudibility_(config.echo_audibility.use_stationarity_properties_at_init),
      filterDelaysBlocks_(numCaptureChannels, static_cast<int>(config.delay.delay_headroom_samples / kBlockSize)),
      delayHeadroomBlocks_(static_cast<int>(config.delay.delay_headroom_samples / kBlockSize)),
      minFilterDelay_(delayHeadroomBlocks_),
      usableLinearFilterEstimates_(numCaptureChannels, false),
      useLinearFilter_(config.filter.use_linear_filter),
      erleEstimator_(kStartupPhaseBlocks, config, numCaptureChannels),
      erlEstimator_(kStartupPhaseBlocks),
      filterAnalyzer_(config, numCaptureChannels),
      reverbModelEstimator_(config, numCaptureChannels),
      subtractorOutputAnalyzer_(numCaptureChannels),
      initialStateSeconds_(config.filter.initial_state_seconds),
      conservativeInitialPhase_(config.filter.conservative_initial_phase),
      transparentState_(TransparentMode::create(config)) {
    check(numCaptureChannels > 0, "the canceller state needs a capture channel");
}

void AecState::handleEchoPathChange(const EchoPathChange& change) {
    // A delay change restarts the start-up phase and withdraws the linear estimate at once.
    // filterUpdateBlocksSinceStart_, convergenceSeen_ and externalDelay_ survive it; a gain change
    // alone touches only the ERLE and the output analyzer.
    if (change.delay_change != DelayChange::None) {
        filterAnalyzer_.reset();
        captureSignalSaturation_ = false;
        strongNotSaturatedRenderBlocks_ = 0;
        // transitionTriggered_ keeps its value: the ERLE reset it asks for is still due.
        initialStateActive_ = true;
        if (transparentState_) transparentState_->reset();
        erleEstimator_.reset(true);
        erlEstimator_.reset();
        std::fill(usableLinearFilterEstimates_.begin(), usableLinearFilterEstimates_.end(), false);
        overallUsableLinearEstimates_ = false;
        filterUpdateBlocksSinceReset_ = 0;
    } else if (change.gain_change) {
        erleEstimator_.reset(false);
    }
    subtractorOutputAnalyzer_.handleEchoPathChange();
}

void AecState::update(const std::optional<DelayEstimate>& externalDelay,
                      std::span<const std::vector<PartitionResponse>> filterFrequencyResponses,
                      std::span<const std::vector<float>> filterImpulseResponses, const RenderBuffer& renderBuffer,
                      std::span<const ErleSpectrum> E2, std::span<const ErleSpectrum> Y2,
                      std::span<const SubtractorOutput> subtractorOutputs) {
    check(filterFrequencyResponses.size() == numCaptureChannels_ &&
              filterImpulseResponses.size() == numCaptureChannels_ && E2.size() == numCaptureChannels_ &&
              Y2.size() == numCaptureChannels_ && subtractorOutputs.size() == numCaptureChannels_,
          "the canceller state needs one entry per capture channel");

    const SubtractorOutputAnalyzer::Flags flags = subtractorOutputAnalyzer_.update(subtractorOutputs);

    bool anyFilterConsistent = false;
    float maxEchoPathGain = 0.f;
    filterAnalyzer_.update(filterImpulseResponses, renderBuffer, anyFilterConsistent, maxEchoPathGain);

    if (useLinearFilterConfig_) {
        // A missing estimate leaves the stored one in place, so externalDelayReported() stays true
        // once it has become true.
        if (externalDelay && (!externalDelay_ || externalDelay_->delay != externalDelay->delay)) {
            externalDelay_ = externalDelay;
        }
        // With an external delay, the filter's own delays are believed only after 500 active,
        // unsaturated blocks, and the configured headroom is assumed until then. Without one, the
        // filter is the only source.
        if (strongNotSaturatedRenderBlocks_ >= kDelayTrustBlocks || !externalDelay_) {
            const std::vector<int>& delays = filterAnalyzer_.filterDelaysBlocks();
            std::copy(delays.begin(), delays.begin() + static_cast<long>(numCaptureChannels_),
                      filterDelaysBlocks_.begin());
        } else {
            std::fill(filterDelaysBlocks_.begin(), filterDelaysBlocks_.end(), delayHeadroomBlocks_);
        }
        minFilterDelay_ = filterDelaysBlocks_.empty()
                              ? delayHeadroomBlocks_
                              : *std::min_element(filterDelaysBlocks_.begin(), filterDelaysBlocks_.end());
    }

    // Blocks are stored at rising indices and spectra at falling ones, so the same delay is
    // negated here but positive in offsetIndex() below.
    const Block& alignedRender = renderBuffer.getBlock(-minFilterDelay_);
    bool activeRender = false;
    // Only band 0 counts, and one channel above the threshold is enough.
    for (std::size_t ch = 0; ch < alignedRender.numChannels() && !activeRender; ++ch) {
        float energy = 0.f;
        for (float v : alignedRender.view(0, ch)) energy += v * v;
        activeRender = energy > activeRenderThreshold_;
    }
    if (activeRender && !captureSignalSaturation_) ++strongNotSaturatedRenderBlocks_;

    const SpectrumBuffer& spectra = renderBuffer.getSpectrumBuffer();
    const std::size_t current = spectra.offsetIndex(spectra.read, minFilterDelay_);
    const std::size_t past = spectra.incIndex(current);
    // This decay dates from the previous call, because the reverb model is updated at the end of
    // this method.
    const float decay = reverbModelEstimator_.reverbDecay(false);
    if (spectra.buffer[current].size() > 1) {
        // renderAverage_ is used twice: first as scratch for the preceding block's spectrum, which
        // feeds the reverb, then for the current one. In the opposite order the older spectrum
        // would end up in the sum below.
        averageRenderSpectra(spectra.buffer[past], renderAverage_);
        avgRenderReverb_.updateReverbNoFreqShaping(renderAverage_, 1.f, decay);
        averageRenderSpectra(spectra.buffer[current], renderAverage_);
    } else {
        avgRenderReverb_.updateReverbNoFreqShaping(spectra.buffer[past][0], 1.f, decay);
        renderAverage_ = spectra.buffer[current][0];
    }
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        avgRenderSpectrumWithReverb_[k] = renderAverage_[k] + avgRenderReverb_.reverb()[k];
    }

    if (useStationarityProperties_) {
        echoAudibility_.update(renderBuffer, avgRenderReverb_.reverb(), minFilterDelay_, externalDelayReported());
    }

    // The flag was set by the previous call as it left the initial state, so the ERLE restarts
    // before it takes in this block.
    if (transitionTriggered_) erleEstimator_.reset(false);

    const std::vector<bool>& converged = subtractorOutputAnalyzer_.convergedFilters();
    erleEstimator_.update(renderBuffer, filterFrequencyResponses, avgRenderSpectrumWithReverb_, Y2, E2, converged);
    erlEstimator_.update(converged, spectra.buffer[current], Y2);

    if (echoCanSaturate_) {
        saturatedEcho_ = false;
        if (captureSignalSaturation_) {
            // Still the previous call's verdict, since the estimate is judged again only further
            // down.
            if (usableLinearEstimate()) {
                for (const SubtractorOutput& output : subtractorOutputs) {
                    saturatedEcho_ =
                        saturatedEcho_ || output.refined_echo_max_abs > 20000.f || output.coarse_echo_max_abs > 20000.f;
                }
            } else {
                float largest = 0.f;
                for (std::size_t ch = 0; ch < alignedRender.numChannels(); ++ch) {
                    for (float v : alignedRender.view(0, ch)) largest = std::fmax(largest, std::abs(v));
                }
                // Without a usable filter the echo peak is estimated from the render peak and the
                // largest path gain, with a margin of 10. A peak of 8000 and a gain of 0.5 give
                // 40000, which counts as saturated.
                saturatedEcho_ = largest * maxEchoPathGain * 10.f > 32000.f;
            }
        }
    }

    const bool previouslyInitial = initialStateActive_;
    initialStateActive_ = conservativeInitialPhase_ ? strongNotSaturatedRenderBlocks_ < kConservativeInitialBlocks
                                                    : initialStateSeconds_ * static_cast<float>(kBlocksPerSecond) >
                                                          static_cast<float>(strongNotSaturatedRenderBlocks_);
    // True only for the call that leaves the initial state. The block counter falls back only on a
    // delay change, so this fires once per start-up phase.
    transitionTriggered_ = previouslyInitial && !initialStateActive_;

    if (transparentState_) {
        transparentState_->update({.filter_delay_blocks = minFilterDelay_,
                                   .any_filter_consistent = anyFilterConsistent,
                                   .any_filter_converged = flags.any_filter_converged,
                                   .any_coarse_filter_converged = flags.any_coarse_filter_converged,
                                   .all_filters_diverged = flags.all_filters_diverged,
                                   .active_render = activeRender,
                                   .saturated_capture = captureSignalSaturation_});
    }

    const bool filterUpdate = activeRender && !captureSignalSaturation_;
    filterUpdateBlocksSinceReset_ += filterUpdate ? 1 : 0;
    filterUpdateBlocksSinceStart_ += filterUpdate ? 1 : 0;
    convergenceSeen_ = convergenceSeen_ || flags.any_filter_converged;
    // Needs 101 filter updates overall and 51 since the last delay change, plus a delay estimate
    // passed in this very call or convergence seen at some time. The transparent mode was updated
    // just above, so its verdict applies to the same block.
    overallUsableLinearEstimates_ = filterUpdateBlocksSinceStart_ > 100 && filterUpdateBlocksSinceReset_ > 50 &&
                                    (externalDelay.has_value() || convergenceSeen_) && !transparentModeActive();
    if (useLinearFilter_) {
        std::fill(usableLinearFilterEstimates_.begin(), usableLinearFilterEstimates_.end(),
                  overallUsableLinearEstimates_);
    }

    const bool stationaryBlock = useStationarityProperties_ && echoAudibility_.isBlockStationary();

    // Has to come last, as it takes the delays, ERLE qualities and usability flags settled above.
    reverbModelEstimator_.update(filterAnalyzer_.hHighpass(), filterFrequencyResponses,
                                 erleEstimator_.linearFiltersQualities(), filterDelaysBlocks_,
                                 usableLinearFilterEstimates_, stationaryBlock);
}

void AecState::getResidualEchoScaling(std::span<float, kFftLengthBy2Plus1> scaling) const {
    // Only active, unsaturated blocks count, so 375 or 200 of them are needed; silence brings the
    // filter no closer.
    const bool filterHasHadTimeToConverge =
        conservativeInitialPhase_ ? strongNotSaturatedRenderBlocks_ > 374 : strongNotSaturatedRenderBlocks_ > 199;
    echoAudibility_.getResidualEchoScaling(filterHasHadTimeToConverge, scaling);
}

}  // namespace tevrin
