/*
 * Removes the estimated echo from each capture channel with two adaptive filters, refined and
 * coarse, run side by side on the same render. Within process a channel is first filtered with the
 * coefficients left by the previous block, then the errors are turned into spectra, and only then
 * do the filters adapt. They influence each other: the coarse error steers the refined gain's
 * leakage, and a coarse filter that stays worse is overwritten from the refined one. Filters begin
 * in the initial configuration, which exitInitialState leaves and a delay change restores.
 */
#include "tevrin/aec3/linear/Subtractor.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tevrin {
namespace {

constexpr int kMisadjustmentBlocks = 4;
// Four blocks of capture at 200 and of error at 7500 (16-bit scale) per sample.
constexpr float kMisadjustmentCaptureEnergy = kMisadjustmentBlocks * 200.f * 200.f * kBlockSize;
constexpr float kMisadjustmentErrorEnergy = kMisadjustmentBlocks * 7500.f * 7500.f * kBlockSize;
constexpr int kMisadjustmentOverhangBlocks = 4;
constexpr std::size_t kCoarseFilterResetBlocks = 5;

std::size_t checkedChannels(std::size_t numRenderChannels, std::size_t numCaptureChannels) {
    check(numRenderChannels > 0 && numCaptureChannels > 0, "subtractor without channels");
    return numCaptureChannels;
}

// The last block of the inverse transform, scaled back, is the echo estimate of this block.
void predict(const Aec3Fft& fft, const FftData& S, std::span<const float, kBlockSize> y,
             std::array<float, kBlockSize>& s, std::array<float, kBlockSize>& e) {
    constexpr float kScale = 1.f / kFftLengthBy2;
    std::array<float, kFftLength> timeDomain;
    fft.ifft(S, timeDomain);
    // The first half of the transform is dropped, since in overlap-save filtering it holds
    // circularly wrapped samples.
    for (std::size_t n = 0; n < kBlockSize; ++n) {
        s[n] = kScale * timeDomain[kFftLengthBy2 + n];
        e[n] = y[n] - s[n];
    }
}

void clampToShortRange(std::array<float, kBlockSize>& x) {
    // A NaN fails both comparisons and passes through unchanged.
    for (float& v : x) v = v < -32768.f ? -32768.f : (v > 32767.f ? 32767.f : v);
}

}  // namespace

// Gathers four blocks, then compares their error energy with their capture energy. A group with
// too little capture energy is discarded without touching the estimate or the overhang, since a
// small divisor would make the ratio meaningless.
void FilterMisadjustmentEstimator::update(float refinedErrorEnergy, float captureEnergy) {
    e2Acum_ += refinedErrorEnergy;
    y2Acum_ += captureEnergy;
    if (++nBlocksAcum_ < kMisadjustmentBlocks) return;
    if (y2Acum_ > kMisadjustmentCaptureEnergy) {
        const float update = e2Acum_ / y2Acum_;
        // A group with loud error sets the overhang to 4; later groups that pass the capture test
        // count it down to 0.
        overhang_ = e2Acum_ > kMisadjustmentErrorEnergy ? kMisadjustmentOverhangBlocks : std::max(overhang_ - 1, 0);
        // A lower ratio is followed at any time, a higher one only while the overhang runs, so a
        // brief quiet-error rise is ignored. With the overhang running, an estimate of 1 and a
        // ratio of 11 give 1 + 0.1 · 10 = 2.
        if (update < invMisadjustment_ || overhang_ > 0) invMisadjustment_ += 0.1f * (update - invMisadjustment_);
    }
    e2Acum_ = 0.f;
    y2Acum_ = 0.f;
    nBlocksAcum_ = 0;
}

// The estimate is a ratio of energies, so the root brings it to amplitude: 16 gives a scale of 2 /
// 4 = 0.5.
float FilterMisadjustmentEstimator::getMisadjustment() const { return 2.f / std::sqrt(invMisadjustment_); }

void FilterMisadjustmentEstimator::reset() { *this = FilterMisadjustmentEstimator{}; }

Subtractor::Subtractor(SimdBackend backend, const EchoCanceller3Config& config, std::size_t numRenderChannels,
                       std::size_t numCaptureChannels)
    : backend_(backend),
      config_(config),
      numCaptureChannels_(checkedChannels(numRenderChannels, numCaptureChannels)),
      misadjustmentEstimators_(numCaptureChannels),
      refinedFrequencyResponses_(
          numCaptureChannels, std::vector<PartitionResponse>(config.filter.refined.length_blocks, PartitionResponse{})),
      refinedImpulseResponses_(numCaptureChannels,
                               std::vector<float>(config.filter.refined.length_blocks * kBlockSize, 0.f)),
      poorCoarseFilterCounters_(numCaptureChannels, 0),
      coarseFilterResetHangovers_(numCaptureChannels, 0) {
    const auto& filter = config.filter;
    refinedFilters_.reserve(numCaptureChannels);
    coarseFilters_.reserve(numCaptureChannels);
    refinedGains_.reserve(numCaptureChannels);
    coarseGains_.reserve(numCaptureChannels);
    // Each capture channel gets its own pair of filters and gains, starting at the initial sizes
    // and settings.
    for (std::size_t ch = 0; ch < numCaptureChannels; ++ch) {
        refinedFilters_.emplace_back(backend, filter.refined.length_blocks, filter.refined_initial.length_blocks,
                                     filter.config_change_duration_blocks, numRenderChannels);
        coarseFilters_.emplace_back(backend, filter.coarse.length_blocks, filter.coarse_initial.length_blocks,
                                    filter.config_change_duration_blocks, numRenderChannels);
        refinedGains_.emplace_back(filter.refined_initial, filter.config_change_duration_blocks);
        coarseGains_.emplace_back(filter.coarse_initial, filter.config_change_duration_blocks);
        // Room for the largest size, so that the filters never allocate while they run.
        const std::size_t maxPartitions = refinedFilters_.back().maxFilterSizePartitions();
        refinedFrequencyResponses_[ch].reserve(maxPartitions);
        refinedImpulseResponses_[ch].reserve(maxPartitions * kBlockSize);
    }
}

// A change without a delay change is ignored here, even if the gain changed. Otherwise the initial
// settings are applied at once, which also ends a gain blend that exitInitialState may have
// started.
void Subtractor::handleEchoPathChange(const EchoPathChange& echoPathChange) {
    if (echoPathChange.delay_change == DelayChange::None) return;
    const auto& filter = config_.filter;
    for (std::size_t ch = 0; ch < numCaptureChannels_; ++ch) {
        refinedFilters_[ch].handleEchoPathChange();
        coarseFilters_[ch].handleEchoPathChange();
        refinedGains_[ch].handleEchoPathChange(echoPathChange);
        coarseGains_[ch].handleEchoPathChange();
        refinedGains_[ch].setConfig(filter.refined_initial, true);
        coarseGains_[ch].setConfig(filter.coarse_initial, true);
        refinedFilters_[ch].setSizePartitions(filter.refined_initial.length_blocks, true);
        coarseFilters_[ch].setSizePartitions(filter.coarse_initial.length_blocks, true);
    }
}

// Nothing is applied at once: gains and sizes move to their final values over the configuration
// change duration.
void Subtractor::exitInitialState() {
    const auto& filter = config_.filter;
    for (std::size_t ch = 0; ch < numCaptureChannels_; ++ch) {
        refinedGains_[ch].setConfig(filter.refined, false);
        coarseGains_[ch].setConfig(filter.coarse, false);
        refinedFilters_[ch].setSizePartitions(filter.refined.length_blocks, false);
        coarseFilters_[ch].setSizePartitions(filter.coarse.length_blocks, false);
    }
}

void Subtractor::process(const RenderBuffer& renderBuffer, const Block& capture, const RenderSignalAnalyzer& analyzer,
                         const CaptureSaturationState& state, std::span<SubtractorOutput> outputs) {
    check(outputs.size() == numCaptureChannels_, "one subtractor output per capture channel");
    check(capture.numChannels() >= numCaptureChannels_, "capture block with too few channels");

    // All channels' filters share one size.
    const std::size_t refinedSize = refinedFilters_[0].sizePartitions();
    const std::size_t coarseSize = coarseFilters_[0].sizePartitions();
    std::array<float, kFftLengthBy2Plus1> X2Refined;
    std::array<float, kFftLengthBy2Plus1> X2Coarse;
    // The sums cover the sizes in use before this block's adaptation, which may change them.
    // spectralSums is given the shorter length first, hence the swapped arguments in the last
    // branch.
    if (refinedSize == coarseSize) {
        renderBuffer.spectralSum(refinedSize, X2Refined);
        X2Coarse = X2Refined;
    } else if (refinedSize < coarseSize) {
        renderBuffer.spectralSums(refinedSize, coarseSize, X2Refined, X2Coarse);
    } else {
        renderBuffer.spectralSums(coarseSize, refinedSize, X2Coarse, X2Refined);
    }

    const bool saturatedCapture = state.saturatedCapture();
    FftData S;
    FftData G;
    FftData ECoarse;
    std::array<float, kFftLengthBy2Plus1> erl;
    for (std::size_t ch = 0; ch < numCaptureChannels_; ++ch) {
        const std::span<const float, kBlockSize> y = capture.view(0, ch);
        SubtractorOutput& output = outputs[ch];
        AdaptiveFirFilter& refined = refinedFilters_[ch];
        AdaptiveFirFilter& coarse = coarseFilters_[ch];

        refined.filter(renderBuffer, S);
        predict(fft_, S, y, output.refined_echo_estimate, output.refined_error);
        coarse.filter(renderBuffer, S);
        predict(fft_, S, y, output.coarse_echo_estimate, output.coarse_error);

        // Has to come before the misadjustment update, which reads the refined error and capture
        // energies.
        output.computeMetrics(y);

        // A refined filter that amplifies the echo is pulled back at once rather than adapted.
        FilterMisadjustmentEstimator& misadjustment = misadjustmentEstimators_[ch];
        misadjustment.update(output.refined_error_energy, output.capture_energy);
        const bool rescaled = misadjustment.isAdjustmentNeeded();
        if (rescaled) {
            const float scale = misadjustment.getMisadjustment();
            // Filtering is linear, so scaling this block's echo estimate equals filtering again
            // with the scaled coefficients. The stored impulse response is scaled too, because
            // adaptation refreshes only one partition of it per block. The error is rebuilt before
            // its spectrum is taken.
            refined.scaleFilter(scale);
            for (float& h : refinedImpulseResponses_[ch]) h *= scale;
            for (std::size_t n = 0; n < kBlockSize; ++n) {
                output.refined_echo_estimate[n] *= scale;
                output.refined_error[n] = y[n] - output.refined_echo_estimate[n];
            }
            // The gathered history describes the filter before scaling and could ask for a second
            // correction.
            misadjustment.reset();
        }

        fft_.zeroPaddedFft(output.refined_error, Aec3Fft::Window::Hanning, output.refined_error_spectrum);
        fft_.zeroPaddedFft(output.coarse_error, Aec3Fft::Window::Hanning, ECoarse);
        output.refined_error_spectrum.spectrum(backend_, output.refined_error_power);
        ECoarse.spectrum(backend_, output.coarse_error_power);

        if (rescaled) {
            // Zero gain means no learning from this block, but the adapt call below still
            // constrains a partition and carries on a size change.
            G.clear();
        } else {
            // Uses the responses computed after the previous block's adaptation. They start as
            // zeros, so the first erl is zero.
            computeErl(backend_, refinedFrequencyResponses_[ch], erl);
            refinedGains_[ch].compute(
                {.size_partitions = refined.sizePartitions(),
                 .render_power = X2Refined,
                 .render_signal_analyzer = analyzer,
                 .subtractor_output = output,
                 .erl = erl,
                 .saturated_capture = saturatedCapture,
                 .disallow_leakage_diverged = coarseFilterResetHangovers_[ch] > 0 && useCoarseFilterResetHangover_},
                G);
        }
        refined.adaptWithImpulseResponse(renderBuffer, G, refinedImpulseResponses_[ch]);
        refined.computeFrequencyResponse(refinedFrequencyResponses_[ch]);

        // The coarse filter restarts from the refined one when that has been better for a while.
        std::size_t& poorCoarse = poorCoarseFilterCounters_[ch];
        // Counts blocks in a row; a tie or a better coarse filter clears the count.
        poorCoarse = output.refined_error_energy < output.coarse_error_energy ? poorCoarse + 1 : 0;
        if (poorCoarse == kCoarseFilterResetBlocks) {
            poorCoarse = 0;
            coarse.setFilter(refined.sizePartitions(), refined.getFilter());
            // ECoarse belongs to the coefficients just replaced, so the refined error spectrum
            // drives this step instead.
            coarseGains_[ch].compute(X2Coarse, analyzer, output.refined_error_spectrum, coarse.sizePartitions(),
                                     saturatedCapture, G);
            // Set after this block's refined gain has run, so a value of 25 covers the next 25
            // blocks: each sees it positive before lowering it by one.
            coarseFilterResetHangovers_[ch] = config_.filter.coarse_reset_hangover_blocks;
        } else {
            coarseGains_[ch].compute(X2Coarse, analyzer, ECoarse, coarse.sizePartitions(), saturatedCapture, G);
            coarseFilterResetHangovers_[ch] = std::max(coarseFilterResetHangovers_[ch] - 1, 0);
        }
        // G holds the coarse gain by now; the refined filter has already adapted with its own.
        coarse.adapt(renderBuffer, G);

        // Only after the transforms above, which adapt on the unclamped errors.
        clampToShortRange(output.refined_error);
        clampToShortRange(output.coarse_error);
    }
}

}  // namespace tevrin
