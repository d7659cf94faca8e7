/*
 * Reduces the echo in a capture block by linear filtering followed by spectral suppression.
 * processCapture obtains refined and coarse filter errors from the subtractor, picks one kind for
 * all channels, and transforms both that error and the capture. The spectra update the canceller
 * state, which then decides whether suppression works on the linear output or on the plain
 * capture. The canceller state, the overlap blocks, the last filter choice and the gain-change
 * hold carry over between calls, so blocks must arrive in stream order and the steps must keep
 * their sequence.
 */
#include "tevrin/aec3/EchoRemoverImpl.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

// Energies of a 64-sample block at RMS levels of 30 (57600) and 60 (230400). A lead of the coarse
// filter counts as clear only when the signals lie above them.
constexpr float kCoarseCaptureEnergy = 30.f * 30.f * 64.f;
constexpr float kCoarseEchoEnergy = 60.f * 60.f * 64.f;
constexpr std::size_t kCrossfadeSamples = 30;

template <typename T>
void zero(std::vector<T>& v) {
    // For the float arrays used here T{} is all zeros, and filling in place keeps the vector's
    // size and storage.
    std::fill(v.begin(), v.end(), T{});
}

}  // namespace

// The band count is the number of whole 16000 Hz bands, so 48000 gives 3 and 8000 gives 0. A
// negative rate is raised to 0 first, because casting it to an unsigned type would give a huge
// count.
EchoRemoverImpl::EchoRemoverImpl(SimdBackend backend, const EchoCanceller3Config& config, int sampleRateHz,
                                 std::size_t numRenderChannels, std::size_t numCaptureChannels)
    : config_(config),
      numBands_(static_cast<std::size_t>(std::max(sampleRateHz, 0)) / kBandRateHz),
      numRenderChannels_(numRenderChannels),
      numCaptureChannels_(numCaptureChannels),
      subtractor_(backend, config, numRenderChannels, numCaptureChannels),
      aecState_(config, numCaptureChannels),
      residualEchoEstimator_(config, numRenderChannels),
      suppressionGain_(config, sampleRateHz, numCaptureChannels),
      comfortNoiseGenerator_(config, numCaptureChannels),
      suppressionFilter_(sampleRateHz, numCaptureChannels),
      previousLinearOutput_(numCaptureChannels),
      previousCapture_(numCaptureChannels),
      coarseOutputAllowed_(config.filter.enable_coarse_filter_output_usage),
      e_(numCaptureChannels),
      Y_(numCaptureChannels),
      E_(numCaptureChannels),
      comfortNoise_(numCaptureChannels),
      highBandComfortNoise_(numCaptureChannels),
      Y2_(numCaptureChannels),
      E2_(numCaptureChannels),
      S2Linear_(numCaptureChannels),
      R2_(numCaptureChannels),
      R2Unbounded_(numCaptureChannels),
      subtractorOutputs_(numCaptureChannels) {
    check(numBands_ >= 1, "sample rate below one band");
    zero(previousLinearOutput_);
    zero(previousCapture_);
}

bool useRefinedFilterOutput(std::span<const SubtractorOutput> outputs, bool coarseOutputAllowed) {
    if (!coarseOutputAllowed) return true;
    // A single channel that does not prefer the coarse filter settles the answer for all, so
    // channels never mix filters within a block.
    for (const SubtractorOutput& output : outputs) {
        // With a refined error of 100000 the coarse error must be below 90000, so 80000 qualifies
        // if the capture exceeds 57600 and either echo estimate exceeds 230400.
        const bool coarseClearlyBetter =
            output.coarse_error_energy < 0.9f * output.refined_error_energy &&
            output.capture_energy > kCoarseCaptureEnergy &&
            (output.refined_echo_energy > kCoarseEchoEnergy || output.coarse_echo_energy > kCoarseEchoEnergy);
        // The refined error holds more energy than the capture itself, so that filter made things
        // worse. Here any smaller coarse error is enough, without the 10 % margin or the level
        // limits.
        const bool refinedAddsEcho = output.coarse_error_energy < output.refined_error_energy &&
                                     output.capture_energy < output.refined_error_energy;
        if (!coarseClearlyBetter && !refinedAddsEcho) return true;
    }
    return false;
}

void formLinearOutput(std::span<const float, kBlockSize> t, std::span<const float, kBlockSize> f, bool filterChanged,
                      std::span<float, kBlockSize> e) {
    if (!filterChanged) {
        std::copy(t.begin(), t.end(), e.begin());
        return;
    }
    constexpr float kOneBy31 = 1.f / 31.f;
    for (std::size_t n = 0; n < kCrossfadeSamples; ++n) {
        // The weight of t rises from 1/31 at n = 0 to 30/31 at n = 29, so plain t from sample 30
        // on continues the ramp without a jump.
        const float a = static_cast<float>(n + 1) * kOneBy31;
        e[n] = a * t[n] + (1.f - a) * f[n];
    }
    std::copy(t.begin() + kCrossfadeSamples, t.end(), e.begin() + kCrossfadeSamples);
}

void EchoRemoverImpl::processCapture(const EchoPathChange& echoPathChange, bool captureSignalSaturation,
                                     const std::optional<DelayEstimate>& externalDelay,
                                     const RenderBuffer& renderBuffer, Block* linearOutput, Block& capture) {
    check(capture.numBands() == numBands_ && capture.numChannels() == numCaptureChannels_,
          "capture block does not match the echo remover");
    check(linearOutput == nullptr ||
              (linearOutput->numBands() == 1 && linearOutput->numChannels() == numCaptureChannels_),
          "linear output block does not match the echo remover");
    check(renderBuffer.getBlock(0).numChannels() == numRenderChannels_ &&
              renderBuffer.getBlock(0).numBands() == numBands_,
          "render buffer does not match the echo remover");

    zero(e_);
    for (FftData& x : Y_) x.clear();
    for (FftData& x : E_) x.clear();
    for (FftData& x : comfortNoise_) x.clear();
    for (FftData& x : highBandComfortNoise_) x.clear();
    zero(Y2_);
    zero(E2_);
    zero(S2Linear_);
    zero(R2_);
    zero(R2Unbounded_);
    for (SubtractorOutput& output : subtractorOutputs_) output.reset();
    G_.fill(0.f);
    highBandsGain_ = 0.f;

    aecState_.updateCaptureSaturation(captureSignalSaturation);

    // Clock drift alone does not enter this branch; it only reaches the gain computation further
    // down.
    if (echoPathChange.gain_change || echoPathChange.delay_change != DelayChange::None) {
        EchoPathChange change = echoPathChange;
        // Passes on at most one gain change in three blocks. The first sets the hold to 3 and the
        // decrement below makes it 2, so changes in the next two blocks are dropped and the fourth
        // block is free again. A delay change in the same call still goes through.
        if (change.gain_change) {
            if (gainChangeHoldBlocks_ == 0) {
                gainChangeHoldBlocks_ = 3;
            } else {
                change.gain_change = false;
            }
        }
        subtractor_.handleEchoPathChange(change);
        aecState_.handleEchoPathChange(change);
        if (change.delay_change != DelayChange::None) suppressionGain_.setInitialState(true);
    }
    if (gainChangeHoldBlocks_ > 0) --gainChangeHoldBlocks_;

    // A negative delay becomes 0 before the unsigned cast. The delay reflects earlier blocks,
    // since aecState_.update runs later in this call.
    renderSignalAnalyzer_.update(renderBuffer,
                                 static_cast<std::size_t>(std::max(aecState_.minDirectPathFilterDelay(), 0)));

    // Has to come before the subtractor processes the block, so that filtering and gain leave the
    // initial state together.
    if (aecState_.transitionTriggered()) {
        subtractor_.exitInitialState();
        suppressionGain_.setInitialState(false);
    }

    subtractor_.process(renderBuffer, capture, renderSignalAnalyzer_, aecState_, subtractorOutputs_);

    const bool useRefined = useRefinedFilterOutput(subtractorOutputs_, coarseOutputAllowed_);
    for (std::size_t ch = 0; ch < numCaptureChannels_; ++ch) {
        const SubtractorOutput& output = subtractorOutputs_[ch];
        std::array<float, kBlockSize>& e = e_[ch];
        // Both inputs are errors of the current block; the second comes from the filter chosen
        // last time. Fading between them avoids a step in the signal when the choice flips.
        formLinearOutput(useRefined ? output.refined_error : output.coarse_error,
                         previousOutputRefined_ ? output.refined_error : output.coarse_error,
                         useRefined != previousOutputRefined_, e);

        const auto y = capture.view(0, ch);
        // The transform needs the previous block as its first half, so the stored block may be
        // replaced only afterwards.
        fft_.paddedFft(y, previousCapture_[ch], Aec3Fft::Window::SqrtHanning, Y_[ch]);
        std::copy(y.begin(), y.end(), previousCapture_[ch].begin());
        fft_.paddedFft(e, previousLinearOutput_[ch], Aec3Fft::Window::SqrtHanning, E_[ch]);
        // Stores the crossfaded signal rather than the raw filter error, so the next transform
        // overlaps with what was really used.
        previousLinearOutput_[ch] = e;

        // Y and E share the same window, so their difference is the spectrum of what the linear
        // filter removed. A difference of 3 + 4i gives a power of 25.
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            const float re = Y_[ch].re[k] - E_[ch].re[k];
            const float im = Y_[ch].im[k] - E_[ch].im[k];
            S2Linear_[ch][k] = re * re + im * im;
        }
        Y_[ch].spectrum(SimdBackend::Neon, Y2_[ch]);
        E_[ch].spectrum(SimdBackend::Neon, E2_[ch]);
    }
    // Updated after the loop, because every channel must compare against the same previous choice.
    previousOutputRefined_ = useRefined;

    if (linearOutput != nullptr) {
        for (std::size_t ch = 0; ch < numCaptureChannels_; ++ch) {
            std::copy(e_[ch].begin(), e_[ch].end(), linearOutput->view(0, ch).begin());
        }
    }

    aecState_.update(externalDelay, subtractor_.filterFrequencyResponses(), subtractor_.filterImpulseResponses(),
                     renderBuffer, E2_, Y2_, subtractorOutputs_);

    const bool usable = aecState_.usableLinearEstimate();
    residualEchoEstimator_.estimate(aecState_, renderBuffer, S2Linear_, Y2_, suppressionGain_.nearendDetected(), R2_,
                                    R2Unbounded_);
    // The residual cannot sensibly hold more power than the capture, so a bin with 5 against 3
    // becomes 3. This comes after the state update and the residual estimate, which both receive
    // the uncapped values.
    if (usable) {
        for (std::size_t ch = 0; ch < numCaptureChannels_; ++ch) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) E2_[ch][k] = std::fmin(E2_[ch][k], Y2_[ch][k]);
        }
    }
    // The same flag picks the nearend spectrum here, the echo spectrum and the signal given to
    // applyGain. The three must stay paired, or the gain would be computed for a different signal
    // than it is applied to.
    const std::vector<Spectrum>& nearendSpectrum = usable ? E2_ : Y2_;

    // Must precede getGain, which takes this generator's noise spectrum.
    comfortNoiseGenerator_.compute(aecState_.saturatedCapture(), nearendSpectrum, comfortNoise_, highBandComfortNoise_);

    const std::vector<Spectrum>& echoSpectrum = usable ? S2Linear_ : R2_;
    const bool clockDrift = config_.echo_removal_control.has_clock_drift || echoPathChange.clock_drift;
    const Block& alignedRender = renderBuffer.getBlock(0);
    suppressionGain_.getGain(nearendSpectrum, echoSpectrum, R2_, R2Unbounded_, comfortNoiseGenerator_.noiseSpectrum(),
                             renderSignalAnalyzer_, aecState_, alignedRender, clockDrift, highBandsGain_, G_);

    suppressionFilter_.applyGain(comfortNoise_, highBandComfortNoise_, G_, highBandsGain_, usable ? E_ : Y_, capture);

    metrics_.update(aecState_.erlTimeDomain(), aecState_.fullbandErleLog2(), aecState_.saturatedCapture());
}

EchoRemover::Metrics EchoRemoverImpl::getMetrics() const {
    Metrics metrics;
    // Converts a power ratio to decibels with the sign turned, so 0.01 reads as 20 dB.
    metrics.echo_return_loss = -10.0 * std::log10(static_cast<double>(aecState_.erlTimeDomain()));
    // One unit of log2 is 10 * log10(2) = 3.0103 dB, so a value of 3 reads as about 9 dB.
    metrics.echo_return_loss_enhancement = static_cast<double>(3.0103f * aecState_.fullbandErleLog2());
    return metrics;
}

}  // namespace tevrin
