/*
 * Filters band 0 through overlapped, windowed transforms and derives one gain for the bands above
 * it. analyze updates the noise and speech estimates; process frames its input the same way,
 * refreshes the Wiener gains, applies them to the bins and overlap-adds the result. The two are
 * coupled both ways: process uses the speech probabilities and magnitudes left by analyze, and the
 * next analyze uses the gains left by process. Both overwrite the same transform buffers, so what
 * must last is kept in other members.
 */
#include "tevrin/ns/NoiseSuppressor.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tevrin::ns {
namespace {

constexpr std::size_t kBins = kFftSizeBy2Plus1;
constexpr std::size_t kUpperBandFirstBin = 96;
constexpr std::size_t kUpperBandBins = 32;

void requireFrame(std::size_t size) { check(size == kFrameSize, "noise suppressor frames are 160 samples"); }

// The extended frame: the remembered overlap, then the new samples; the memory keeps the last 96.
void extendFrame(std::array<float, kOverlapSize>& memory, std::span<const float> frame,
                 std::array<float, kFftSize>& extended) {
    std::copy(memory.begin(), memory.end(), extended.begin());
    std::copy(frame.begin(), frame.end(), extended.begin() + kOverlapSize);
    // Must follow the first copy, which still needs the old overlap.
    std::copy(frame.end() - kOverlapSize, frame.end(), memory.begin());
}

void applyWindow(std::array<float, kFftSize>& x) {
    const auto& w = analysisWindow();
    for (std::size_t i = 0; i < kOverlapSize; ++i) x[i] *= w[i];
    for (std::size_t i = kFrameSize + 1; i < kFftSize; ++i) x[i] *= w[i];
}

float sum(const Spectrum& s) {
    float total = 0.0f;
    for (const float v : s) total += v;
    return total;
}

float energy(const std::array<float, kFftSize>& x) {
    float total = 0.0f;
    for (const float v : x) total += v * v;
    return total;
}

float clampS16(float v) {
    if (v < -32768.0f) return -32768.0f;
    if (v > 32767.0f) return 32767.0f;
    return v;
}

}  // namespace

NoiseSuppressor::NoiseSuppressor(NsLevel level, std::size_t numBands)
    : NoiseSuppressor(nsLevelParams(level), numBands) {}

NoiseSuppressor::NoiseSuppressor(const NsLevelParams& params, std::size_t numBands)
    : params_(&params), numBands_(numBands), noise_(params), wiener_(params) {
    // Ones rather than zeros, because process divides by this spectrum's sum even when no frame
    // has been analysed yet.
    prevAnalysisSpectrum_.fill(1.0f);
    if (numBands > 1) upperBandDelays_.resize(numBands - 1);
}

void NoiseSuppressor::analyze(std::span<const float> frame) {
    requireFrame(frame.size());
    noise_.prepareAnalysis();

    float frameEnergy = 0.0f;
    for (const float v : analysisMemory_) frameEnergy += v * v;
    for (const float v : frame) frameEnergy += v * v;
    // Returning before the frame is counted keeps silence out of the noise and speech statistics.
    // The overlap memory needs no shift, as it is silent too.
    if (frameEnergy == 0.0f) return;

    // Starts from -1, so the first counted frame is 0; wrapping avoids signed overflow.
    numAnalyzedFrames_ = numAnalyzedFrames_ == std::numeric_limits<std::int32_t>::max() ? 0 : numAnalyzedFrames_ + 1;
    const int n = numAnalyzedFrames_;

    extendFrame(analysisMemory_, frame, timeBuffer_);
    applyWindow(timeBuffer_);
    fft_.forward(timeBuffer_, real_, imag_);
    magnitudeSpectrum(real_, imag_, spectrum_);

    float binPowerSum = 0.0f;
    for (std::size_t k = 0; k < kBins; ++k) binPowerSum += real_[k] * real_[k] + imag_[k] * imag_[k];
    const float signalEnergy = binPowerSum / static_cast<float>(kBins);
    const float spectralSum = sum(spectrum_);

    noise_.preUpdate(n, spectrum_, spectralSum);

    const Spectrum& gains = wiener_.gains();
    const Spectrum& noiseSpectrum = noise_.noiseSpectrum();
    const Spectrum& prevNoise = noise_.prevNoiseSpectrum();
    Spectrum priorSnr;
    Spectrum postSnr;
    for (std::size_t k = 0; k < kBins; ++k) {
        postSnr[k] = spectrum_[k] > noiseSpectrum[k] ? spectrum_[k] / (noiseSpectrum[k] + 0.0001f) - 1.0f : 0.0f;
        // Mostly the last frame's SNR after filtering: gain 0.5, previous magnitude 40 and
        // previous noise 10 give 2, and with a current excess of 2 the mix is about 2. The gains
        // are those of the last process call.
        priorSnr[k] =
            0.98f * (gains[k] * prevAnalysisSpectrum_[k] / (prevNoise[k] + 0.0001f)) + 0.019999981f * postSnr[k];
    }

    speech_.update(n, priorSnr, postSnr, noise_.conservativeNoiseSpectrum(), spectrum_, spectralSum, signalEnergy);
    noise_.postUpdate(speech_.speechProbability(), spectrum_);
    prevAnalysisSpectrum_ = spectrum_;
}

void NoiseSuppressor::process(std::span<float> frame) {
    requireFrame(frame.size());
    const int n = numAnalyzedFrames_;

    // Reads the frame before the output overwrites it. The memory is separate from analyze's
    // because stages in between may have changed the samples.
    extendFrame(processAnalysisMemory_, frame, timeBuffer_);
    applyWindow(timeBuffer_);
    const float energyBefore = energy(timeBuffer_);
    fft_.forward(timeBuffer_, real_, imag_);
    magnitudeSpectrum(real_, imag_, spectrum_);

    wiener_.update(n, noise_, spectrum_);
    const Spectrum& gains = wiener_.gains();

    if (numBands_ >= 2) {
        const Spectrum& probability = speech_.speechProbability();
        float probabilitySum = 0.0f;
        float gainSum = 0.0f;
        for (std::size_t k = kUpperBandFirstBin; k < kUpperBandFirstBin + kUpperBandBins; ++k) {
            probabilitySum += probability[k];
            gainSum += gains[k];
        }
        float averageProbability = probabilitySum * 0.03125f;
        const float averageGain = gainSum * 0.03125f;
        // Scaled down when the stages since the analysis removed energy.
        averageProbability *= sum(spectrum_) / sum(prevAnalysisSpectrum_);
        const float t = 0.5f * (std::tanh(2.0f * averageProbability - 1.0f) + 1.0f);
        // The speech term counts for less from a probability of 0.5 on: there t is 0.5, and an
        // average gain of 0.4 gives 0.125 + 0.3 = 0.425.
        float gain = averageProbability < 0.5f ? 0.5f * t + 0.5f * averageGain : 0.25f * t + 0.75f * averageGain;
        if (gain < params_->minGain) gain = params_->minGain;
        if (gain > 1.0f) gain = 1.0f;
        upperBandGain_ = gain;
    }

    for (std::size_t k = 0; k < kBins; ++k) {
        real_[k] *= gains[k];
        imag_[k] *= gains[k];
    }
    fft_.inverse(real_, imag_, timeBuffer_);
    // Taken before the second windowing, so both energies include the window once and can be
    // compared.
    const float energyAfter = energy(timeBuffer_);
    applyWindow(timeBuffer_);

    float factor = 1.0f;
    if (n > 200 && params_->adjustOutputEnergy) {
        const float r = std::sqrt(energyAfter / (energyBefore + 1.0f));
        float f1 = 1.0f;
        if (r > 0.5f) {
            f1 = 1.0f + 1.3f * (r - 0.5f);
            // Caps the boost at restoring the input energy: r = 0.8 asks for 1.39, which would
            // overshoot to 1.112, so f1 becomes 1.25.
            if (r * f1 > 1.0f) f1 = 1.0f / r;
        }
        float f2 = 1.0f;
        // Attenuates a little more where much was removed: r = 0.2 with a floor of 0.125 gives
        // 0.91.
        if (r < 0.5f) f2 = 1.0f - 0.3f * (0.5f - std::max(r, params_->minGain));
        const float prior = speech_.priorSpeechProbability();
        factor = prior * f1 + (1.0f - prior) * f2;
    }
    for (float& v : timeBuffer_) v *= factor;

    // The two windowings weight the old tail by a squared cosine and the new head by a squared
    // sine. These sum to 1, so with unit gains the overlap adds back to the input. The new tail is
    // saved unclamped for the next call.
    for (std::size_t i = 0; i < kOverlapSize; ++i) frame[i] = processSynthesisMemory_[i] + timeBuffer_[i];
    for (std::size_t i = kOverlapSize; i < kFrameSize; ++i) frame[i] = timeBuffer_[i];
    std::copy(timeBuffer_.begin() + kFrameSize, timeBuffer_.end(), processSynthesisMemory_.begin());
    for (float& v : frame) v = clampS16(v);
}

void NoiseSuppressor::processUpperBand(std::span<float> band, std::size_t index, float gain) {
    requireFrame(band.size());
    check(index < upperBandDelays_.size(), "upper band index out of range");
    std::array<float, kOverlapSize>& delay = upperBandDelays_[index];
    std::array<float, kFrameSize> input;
    // The band is rewritten in place, so its samples are saved first. Outputs 96 to 159 take
    // inputs 0 to 63; the last 96 inputs wait in the delay and are scaled by the next call's gain.
    std::copy(band.begin(), band.end(), input.begin());
    for (std::size_t i = 0; i < kOverlapSize; ++i) band[i] = delay[i] * gain;
    for (std::size_t i = kOverlapSize; i < kFrameSize; ++i) band[i] = input[i - kOverlapSize] * gain;
    std::copy(input.end() - kOverlapSize, input.end(), delay.begin());
}

void NoiseSuppressor::clampFrame(std::span<float> band) {
    requireFrame(band.size());
    for (float& v : band) v = clampS16(v);
}

}  // namespace tevrin::ns
