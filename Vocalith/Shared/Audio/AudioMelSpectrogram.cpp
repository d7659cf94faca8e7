/*
 * Turns mono samples into log mel features: the signal is cut into overlapping windowed frames, a
 * DFT gives their power spectrum, weighted sums over its bins give band energies, and the log is
 * taken with a floor. The constructor checks the sizes and prepares the window, filter bank, band
 * ranges and DFT setup that the compute calls then reuse. Two flat entry points share one
 * implementation and differ in padding and memory layout, while the nested one frames the bare
 * signal without padding or pre-emphasis. Spectra are computed through member scratch buffers, so
 * two computations on one object must not overlap.
 */
#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"

#include "Vocalith/Shared/CheckedSize.hpp"
#include "platform/accel/RealDFTSetup.hpp"
#include "platform/accel/VDSP.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vocalith {

namespace vdsp = platform::vdsp;

namespace {

// Slaney mel scale, single precision as the features are defined.
constexpr float fSp = 66.666664f;  // 200 / 3
constexpr float minLogHz = 1000.0f;
constexpr float minLogMel = 15.000001f;  // minLogHz / fSp
constexpr float logStep = 0.068751775f;  // ln(6.4) / 27
constexpr float twoPi = 6.2831855f;

// Linear below 1000 Hz and logarithmic above, the two parts meeting at 15 mel. For example 500 Hz
// gives 7.5 mel, and 6400 Hz gives 15 + ln(6.4) / logStep = 42 mel.
float hzToMel(float hz) {
    if (hz < minLogHz) return hz / fSp;
    return minLogMel + std::log(hz / minLogHz) / logStep;
}

// Inverse of hzToMel, split at the same point: 42 mel gives 1000 × exp(27 × logStep) = 6400 Hz.
// The constants of both must change together, or the band edges drift from the scale.
float melToHz(float mel) {
    if (mel < minLogMel) return fSp * mel;
    return minLogHz * std::exp(logStep * (mel - minLogMel));
}

// Caps the mel count, the DFT length and the filter bank's total size; the sample rate may go up
// to 64 times this, 2^30.
constexpr int64_t sizeLimit = int64_t(1) << 24;

}  // namespace

AudioMelSpectrogram::AudioMelSpectrogram(int64_t sampleRate, int64_t nMels, int64_t nFFT, int64_t hopLength,
                                         int64_t winLength, float preemph, int64_t padTo, float logFloor,
                                         LogFloorMode logFloorMode, bool windowPeriodic,
                                         std::optional<std::vector<float>> window,
                                         std::optional<std::vector<float>> filterbank)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) * 0.5f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(padTo < 2 ? 1 : padTo),
      windowPeriodic_(windowPeriodic) {
    // A positive hop is needed because the frame counts divide by it. A window no longer than the
    // DFT keeps the centred window inside the nFFT-long frame buffer.
    if (sampleRate <= 0 || sampleRate > sizeLimit * 64 || nMels <= 0 || nMels > sizeLimit || nFFT <= 0 ||
        nFFT > sizeLimit || hopLength <= 0 || winLength < 0 || winLength > nFFT) {
        throw std::invalid_argument(
            "AudioMelSpectrogram: sample rate, mel count, DFT length and hop must be "
            "positive and the window no longer than the DFT");
    }
    if (!checkedSize({nMels, nFFT / 2 + 1}, sizeLimit)) {
        throw std::invalid_argument("AudioMelSpectrogram: the filter bank would hold more than 2^24 values");
    }
    if (window && static_cast<int64_t>(window->size()) != winLength) {
        throw std::invalid_argument("AudioMelSpectrogram: the window must hold winLength values");
    }
    // Comes after the size check above, so the product compared here is known to be at most 2^24.
    if (filterbank && static_cast<int64_t>(filterbank->size()) != nMels * static_cast<int64_t>(bins())) {
        throw std::invalid_argument("AudioMelSpectrogram: the filter bank must hold nMels × (nFFT/2+1) values");
    }
    hannWindow_ = window ? std::move(*window) : createHannWindow(winLength, windowPeriodic);
    // A supplied bank is read band after band: band m takes the bins() values starting at m ×
    // bins().
    if (filterbank) {
        melFilterbank_.resize(static_cast<std::size_t>(nMels));
        for (std::size_t m = 0; m < melFilterbank_.size(); ++m) {
            const auto first = filterbank->begin() + static_cast<std::ptrdiff_t>(m * bins());
            melFilterbank_[m].assign(first, first + static_cast<std::ptrdiff_t>(bins()));
        }
    } else {
        melFilterbank_ = createMelFilterbank(nFFT, nMels, sampleRate, 0.0f, fMax_);
    }
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels) * bins());
    for (const auto& row : melFilterbank_) melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
    // Each band's non-zero weights lie between its first and last non-zero bin; summing there alone,
    // in the same order, gives the very sums of the whole rows (the other terms add zero).
    bandRanges_.resize(melFilterbank_.size());
    for (std::size_t m = 0; m < melFilterbank_.size(); ++m) {
        const auto& row = melFilterbank_[m];
        const auto first = std::find_if(row.begin(), row.end(), [](float w) { return w != 0.0f; });
        // A band with no non-zero weight, such as one so narrow that no DFT bin falls inside it,
        // keeps the empty range {0, 0} from resize. Its energy is then 0 and its feature rests on
        // the log floor.
        if (first == row.end()) continue;
        // base() of the reverse iterator points one past the last non-zero weight, so ranges are
        // half-open: weights 0, 0, 0.5, 1, 0 give {2, 4}.
        const auto last = std::find_if(row.rbegin(), row.rend(), [](float w) { return w != 0.0f; }).base();
        bandRanges_[m] = {static_cast<std::size_t>(first - row.begin()), static_cast<std::size_t>(last - row.begin())};
    }

    // Every length has a DFT here; the spectrum is exact for any nFFT, not only powers of two. Even
    // lengths take the real-input transform, which does half the work.
    realFFTSetup_ = vdsp::RealDFTSetup::createForward(static_cast<std::size_t>(nFFT));
    if (!realFFTSetup_) fftSetup_ = vdsp::DFTSetup::createForward(static_cast<std::size_t>(nFFT));
    const auto n = static_cast<std::size_t>(nFFT);
    // Scratch reused from frame to frame to avoid allocating in the loop. The DFT buffers hold
    // nFFT values, the power buffers only the bins() values that the filter bank reads.
    imagIn_.assign(n, 0.0f);
    realOut_.assign(n, 0.0f);
    imagOut_.assign(n, 0.0f);
    frame_.assign(n, 0.0f);
    powerSpec_.assign(bins(), 0.0f);
    imagSq_.assign(bins(), 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

// Raised cosine from 0 up to 1 and back. The periodic form divides by the length and leaves out
// the closing zero: length 4 gives 0, 0.5, 1, 0.5. The symmetric form divides by length − 1 and
// includes it: length 5 gives 0, 0.5, 1, 0.5, 0.
std::vector<float> AudioMelSpectrogram::createHannWindow(int64_t length, bool periodic) {
    if (length <= 0) return {};
    // A symmetric window of one sample would divide by zero; its only value is the peak.
    if (length == 1 && !periodic) return {1.0f};
    const float d = static_cast<float>(periodic ? length : length - 1);
    std::vector<float> window(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < window.size(); ++i) {
        window[i] = 0.5f * (1.0f - std::cos(twoPi * static_cast<float>(i) / d));
    }
    return window;
}

// Builds triangular bands from nMels + 2 edges spaced evenly in mel. Band b rises from edge b to
// its peak at edge b + 1 and falls to edge b + 2, so neighbouring bands overlap by half.
std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int64_t nFFT, int64_t nMels,
                                                                         int64_t sampleRate, float fMin, float fMax) {
    const auto binCount = static_cast<std::size_t>(nFFT / 2 + 1);
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
    for (std::size_t i = 0; i < hz.size(); ++i) {
        hz[i] = melToHz(melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1));
    }
    std::vector<float> frequencies(binCount);
    for (std::size_t k = 0; k < binCount; ++k) {
        // Centre frequency of bin k: at 16000 Hz with a 512-point DFT the bins lie 31.25 Hz apart,
        // and bin 32 is at 1000 Hz.
        frequencies[k] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    }
    std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels), std::vector<float>(binCount, 0.0f));
    for (std::size_t b = 0; b < bank.size(); ++b) {
        const float lower = hz[b], centre = hz[b + 1], upper = hz[b + 2];
        // Gives the triangle unit area over Hz, so wide high bands don't outweigh narrow low ones.
        // Edges at 0, 100 and 200 Hz give a peak of 0.01, and a bin at 50 Hz weighs 0.005.
        const float scale = 2.0f / (upper - lower);
        for (std::size_t k = 0; k < binCount; ++k) {
            const float f = frequencies[k];
            // A bin exactly at the centre falls to the second branch and gets the full peak; one
            // at the upper edge gets 0.
            if (lower <= f && f < centre)
                bank[b][k] = scale * ((f - lower) / (centre - lower));
            else if (centre <= f && f <= upper)
                bank[b][k] = scale * ((upper - f) / (upper - centre));
        }
    }
    return bank;
}

// With a positive floor both modes map zero energy to ln(floor). They differ above it: an energy
// equal to the floor gives ln(2 × floor) in additive mode and ln(floor) when clamped.
float AudioMelSpectrogram::logFeature(float energy) const {
    if (logFloorMode_ == LogFloorMode::additive) return std::log(energy + logFloor_);
    return std::log(std::max(energy, logFloor_));
}

// Reads nFFT samples from `frame` and writes bins() values of re² + im² to `power`, overwriting
// the scratch outputs. Bins past nFFT / 2 are left out because for real input they mirror the
// lower ones.
void AudioMelSpectrogram::powerSpectrum(const float* frame, float* power) {
    if (realFFTSetup_) {
        realFFTSetup_->execute(frame, realOut_.data(), imagOut_.data());
    } else if (fftSetup_) {
        // The complex transform wants an imaginary input as well; zeros make the signal purely
        // real.
        vdsp::vclr(imagIn_.data(), imagIn_.size());
        fftSetup_->execute(frame, imagIn_.data(), realOut_.data(), imagOut_.data());
    } else {
        return;
    }
    vdsp::vsq(realOut_.data(), power, bins());
    vdsp::vsq(imagOut_.data(), imagSq_.data(), bins());
    vdsp::vadd(power, imagSq_.data(), power, bins());
}

void AudioMelSpectrogram::computePowerSpectrumInPlace() { powerSpectrum(frame_.data(), powerSpec_.data()); }

// Weighted sum of the power bins for each band, taken over its non-zero range only. `power` must
// hold bins() values and `energies` room for one value per band.
void AudioMelSpectrogram::bandEnergies(const float* power, float* energies) const {
    for (std::size_t m = 0; m < melFilterbank_.size(); ++m) {
        const float* weights = melFilterbank_[m].data();
        float sum = 0;
        for (std::size_t k = bandRanges_[m].first; k < bandRanges_[m].second; ++k) sum += weights[k] * power[k];
        energies[m] = sum;
    }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    return computeFlatImpl(audio, lastAudioSample, PaddingMode::center, std::nullopt, Layout::melMajor);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int64_t> expectedFrameCount) {
    return computeFlatImpl(audio, lastAudioSample, paddingMode, expectedFrameCount, Layout::frameMajor);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatImpl(std::span<const float> audio,
                                                                     float lastAudioSample, PaddingMode paddingMode,
                                                                     std::optional<int64_t> expectedFrameCount,
                                                                     Layout layout) {
    const auto n = static_cast<int64_t>(audio.size());
    const int64_t halfFFT = nFFT_ / 2;
    // With 16000 samples, a 512-point DFT, a window of 400 and a hop of 160, centring gives (16000
    // + 512 − 400) / 160 + 1 = 101 frames, and the other mode (16000 − 512) / 160 + 1 = 97.
    int64_t frames = paddingMode == PaddingMode::center ? (n + 2 * halfFFT - winLength_) / hopLength_ + 1
                                                        : std::max<int64_t>(0, (n - nFFT_) / hopLength_ + 1);
    // The caller's count replaces the computed one: a smaller count stops early, and frames wholly
    // past the end of the signal are computed from zeros.
    if (expectedFrameCount) frames = *expectedFrameCount;
    const auto melCount = static_cast<std::size_t>(nMels_);
    // Nothing to analyse: one frame of zeros with a valid count of 0. Returning here also protects
    // the read of audio[0] and the n − 1 below.
    if (frames <= 0 || n == 0) return {std::vector<float>(melCount, 0.0f), 0, 1};
    // Rounding up to a multiple of padTo_ yields at most frames × padTo_, so this bound keeps both
    // the rounding and the mel buffer's size from overflowing.
    if (frames > std::numeric_limits<int64_t>::max() / nMels_ / padTo_ / 2) {
        throw std::length_error("AudioMelSpectrogram: frame count out of range");
    }
    // Rounds up to a multiple of padTo_: 101 frames with padTo_ 16 become 112. The 11 added frames
    // stay 0.0 in the result, not the log of the floor.
    const int64_t numFrames = (frames + padTo_ - 1) / padTo_ * padTo_;

    const int64_t pad = paddingMode == PaddingMode::center ? halfFFT : 0;
    std::vector<float> padded(static_cast<std::size_t>(n + 2 * pad), padValue_);
    float* signal = padded.data() + pad;
    if (preemph_ != 0) {
        // The first sample has no predecessor in this span, so the caller passes the last sample
        // of the preceding audio, which lets consecutive chunks join without a jump. Without
        // pre-emphasis that argument is unused.
        signal[0] = audio[0] - preemph_ * lastAudioSample;
        // y[k] = x[k−1] × (−preemph) + x[k], which rounds exactly as x[k] − preemph × x[k−1].
        vdsp::vsma(audio.data(), -preemph_, audio.data() + 1, signal + 1, static_cast<std::size_t>(n - 1));
    } else {
        std::copy(audio.begin(), audio.end(), signal);
    }

    std::vector<float> mel(melCount * static_cast<std::size_t>(numFrames), 0.0f);
    std::vector<float> energies(melCount);
    const int64_t total = n + 2 * pad;
    // Centres a window shorter than the DFT: 400 in 512 starts at 56. The same offset applies to
    // the read position and to the place in the frame.
    const int64_t windowOffset = (nFFT_ - winLength_) / 2;
    for (int64_t t = 0; t < frames; ++t) {
        // A window cut short by the end of the signal writes fewer samples, and the preceding
        // frame's would otherwise remain behind them.
        vdsp::vclr(frame_.data(), frame_.size());
        const int64_t start = t * hopLength_ + windowOffset;
        // The frame count leaves out windowOffset, so the last windows may reach past the padded
        // signal; only the part that exists is read. Zero or less leaves the frame silent.
        const int64_t length = std::min(total - start, winLength_);
        if (length > 0) {
            vdsp::vmul(padded.data() + start, hannWindow_.data(), frame_.data() + windowOffset,
                       static_cast<std::size_t>(length));
        }
        computePowerSpectrumInPlace();
        bandEnergies(powerSpec_.data(), energies.data());
        for (std::size_t m = 0; m < melCount; ++m) {
            const float value = logFeature(energies[m]);
            // Frame-major keeps a frame's bands together, mel-major a band's frames. With 80 bands
            // and 112 padded frames, band 5 of frame 2 lands at 2 × 80 + 5 = 165 or at 5 × 112 + 2
            // = 562.
            if (layout == Layout::frameMajor)
                mel[static_cast<std::size_t>(t) * melCount + m] = value;
            else
                mel[m * static_cast<std::size_t>(numFrames) + static_cast<std::size_t>(t)] = value;
        }
    }
    return {std::move(mel), frames, numFrames};
}

// `frame` must hold at least nFFT samples, already windowed; the length is not checked here. The
// result is a fresh vector, but the DFT still runs through the shared scratch.
std::vector<float> AudioMelSpectrogram::computePowerSpectrum(const std::vector<float>& frame) {
    std::vector<float> power(bins(), 0.0f);
    powerSpectrum(frame.data(), power.data());
    return power;
}

std::vector<float> AudioMelSpectrogram::applyMelFilterbank(const std::vector<float>& powerSpec) const {
    std::vector<float> energies(melFilterbank_.size());
    bandEnergies(powerSpec.data(), energies.data());
    return energies;
}

// Frames start at sample 0 and are counted by window length, so 16000 samples with a window of 400
// and a hop of 160 give 98 frames, not the 101 of the centred path. The window sits at the start
// of the DFT frame rather than its middle, which shifts only the phase and leaves the power the
// same up to rounding.
AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(std::span<const float> audio) {
    const auto n = static_cast<int64_t>(audio.size());
    const int64_t frames = (n - winLength_) / hopLength_ + 1;
    if (frames <= 0) return {};
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(nMels_),
                                         std::vector<float>(static_cast<std::size_t>(frames)));
    std::vector<float> frame(static_cast<std::size_t>(nFFT_));
    for (int64_t t = 0; t < frames; ++t) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        const int64_t start = t * hopLength_;
        // Division truncates toward zero, so a clip less than one hop shorter than the window
        // still gets a frame: 300 samples for a window of 400 and a hop of 160 fill 300 values,
        // and the rest stay zero.
        const int64_t available = std::min(winLength_, n - start);
        for (int64_t k = 0; k < available; ++k)
            frame[static_cast<std::size_t>(k)] =
                audio[static_cast<std::size_t>(start + k)] * hannWindow_[static_cast<std::size_t>(k)];
        const std::vector<float> energies = applyMelFilterbank(computePowerSpectrum(frame));
        for (std::size_t m = 0; m < rows.size(); ++m) rows[m][static_cast<std::size_t>(t)] = logFeature(energies[m]);
    }
    return {{std::move(rows)}, frames};
}

}  // namespace vocalith
