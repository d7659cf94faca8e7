/*
 * Builds the spectral features of a frame from two windowed transforms, one of the frame itself
 * and one of its pitch-lagged counterpart. Band energies give a cepstrum, which enters a history
 * of eight frames; sums, differences and distances over that history describe how the sound
 * changes. The band cross-correlation of the two spectra yields a second, short cepstrum. The
 * histories advance only on frames that are not silent, so neighbouring entries need not be
 * adjacent in time.
 */
#include "tevrin/agc2/rnn_vad/SpectralFeatures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tevrin::rnn_vad {
namespace {

constexpr float kSilenceThreshold = 0.04f;

}  // namespace

// Members are initialised in the order of their declaration, so fft_ must stay declared ahead of
// the three buffers it creates.
SpectralFeaturesExtractor::SpectralFeaturesExtractor()
    : fft_(kFrameSize20ms24kHz, FftType::Real),
      work_(fft_.createBuffer()),
      referenceSpectrum_(fft_.createBuffer()),
      laggedSpectrum_(fft_.createBuffer()),
      cosineTable_(computeDctTable()) {
    // First half of a Vorbis window, scaled by 1/480 so that the spectra need no further scaling.
    constexpr std::size_t kHalf = kFrameSize20ms24kHz / 2;
    for (std::size_t i = 0; i < kHalf; ++i) {
        const double s = std::sin(std::numbers::pi / 2.0 * (static_cast<double>(i) + 0.5) / kHalf);
        windowHalf_[i] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * s * s) / 480.0);
    }
}

void SpectralFeaturesExtractor::computeWindowedForwardFft(std::span<const float, kFrameSize20ms24kHz> frame,
                                                          std::vector<float>& spectrum) {
    constexpr std::size_t kHalf = kFrameSize20ms24kHz / 2;
    // The window is symmetric, so one half serves both ends: entry 0 scales samples 0 and 479.
    for (std::size_t i = 0; i < kHalf; ++i) {
        work_[i] = frame[i] * windowHalf_[i];
        work_[kFrameSize20ms24kHz - 1 - i] = frame[kFrameSize20ms24kHz - 1 - i] * windowHalf_[i];
    }
    fft_.forward(work_, spectrum, true);
    // The Nyquist bin takes no part in any band.
    spectrum[1] = 0.0f;
}

bool SpectralFeaturesExtractor::checkSilenceComputeFeatures(std::span<const float, kFrameSize20ms24kHz> reference,
                                                            std::span<const float, kFrameSize20ms24kHz> lagged,
                                                            std::span<float, kFeatureVectorSize> features) {
    computeWindowedForwardFft(reference, referenceSpectrum_);
    correlator_.computeAutoCorrelation(referenceSpectrum_, referenceBandEnergy_);
    float total = 0.0f;
    for (const float e : referenceBandEnergy_) total += e;
    // Must stay ahead of both history pushes, which keeps silent frames out of the cepstra and
    // their distances.
    if (total < kSilenceThreshold) return true;

    computeWindowedForwardFft(lagged, laggedSpectrum_);
    correlator_.computeAutoCorrelation(laggedSpectrum_, laggedBandEnergy_);

    computeSmoothedLogMagnitudeSpectrum(referenceBandEnergy_, logSpectrum_);
    computeDct(logSpectrum_, cosineTable_, cepstrum_);
    // These offsets are applied before the push, so the history holds shifted values. They cancel
    // in the distances and differences, but the three-frame sum in features[0] contains −36.
    cepstrum_[0] -= 12.0f;
    cepstrum_[1] -= 4.0f;

    cepstrumHistory_.push(cepstrum_);
    std::array<float, kCepstralCoeffsHistorySize - 1> distances{};
    for (std::size_t k = 0; k < distances.size(); ++k) {
        // The current cepstrum is already in row 0, so the comparison starts one row further back
        // and yields seven distances.
        const std::span<const float, kNumBands> other = cepstrumHistory_.getArrayView(k + 1);
        float sum = 0.0f;
        for (std::size_t j = 0; j < kNumBands; ++j) {
            const float d = cepstrum_[j] - other[j];
            sum += d * d;
        }
        distances[k] = sum;
    }
    cepstralDistances_.push(distances);

    // Layout: 0–5 sums over three frames, 6–21 the current cepstrum, 22–27 first differences,
    // 28–33 second differences, 34–39 the pitch cepstrum, 41 the variability. Until three frames
    // have been pushed, the older rows are zeros.
    std::copy(cepstrum_.begin() + kNumLowerBands, cepstrum_.end(), features.begin() + kNumLowerBands);
    const std::span<const float, kNumBands> d0 = cepstrumHistory_.getArrayView(0);
    const std::span<const float, kNumBands> d1 = cepstrumHistory_.getArrayView(1);
    const std::span<const float, kNumBands> d2 = cepstrumHistory_.getArrayView(2);
    for (std::size_t j = 0; j < kNumLowerBands; ++j) {
        features[j] = d0[j] + d1[j] + d2[j];
        features[kNumBands + j] = d0[j] - d2[j];
        features[kNumBands + kNumLowerBands + j] = d0[j] - 2.0f * d1[j] + d2[j];
    }

    correlator_.computeCrossCorrelation(referenceSpectrum_, laggedSpectrum_, bandCrossCorrelation_);
    for (std::size_t b = 0; b < kOpsBands; ++b) {
        // The 0.001 keeps the divisor above zero when a band is empty in either frame.
        bandCrossCorrelation_[b] /= std::sqrt(0.001f + referenceBandEnergy_[b] * laggedBandEnergy_[b]);
    }
    const std::span<float> pitchCepstrum = features.subspan(kNumBands + 2 * kNumLowerBands, kNumLowerBands);
    computeDct(bandCrossCorrelation_, cosineTable_, pitchCepstrum);
    pitchCepstrum[0] -= 1.3f;
    pitchCepstrum[1] -= 0.9f;

    features[kFeatureVectorSize - 1] = computeVariability();
    return false;
}

float SpectralFeaturesExtractor::computeVariability() const {
    float sum = 0.0f;
    for (std::size_t d1 = 0; d1 < kCepstralCoeffsHistorySize; ++d1) {
        float smallest = std::numeric_limits<float>::max();
        for (std::size_t d2 = 0; d2 < kCepstralCoeffsHistorySize; ++d2) {
            // Takes the distance from each frame to its most similar other one; the frame itself
            // is left out. If all these minima are 0, the result is −2.1.
            if (d1 != d2) smallest = std::min(smallest, cepstralDistances_.getValue(d1, d2));
        }
        sum += smallest;
    }
    return sum / static_cast<float>(kCepstralCoeffsHistorySize) - 2.1f;
}

}  // namespace tevrin::rnn_vad
