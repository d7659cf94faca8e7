/*
 * Reduces spectra to a few numbers: the correlator sums bin products into overlapping triangular
 * bands, the log step compresses and floors those sums, and the DCT turns up to 22 values into
 * coefficients. The correlator fills its weights once on construction and only reads them later.
 * The caller builds the cosine table beforehand and passes it to each transform.
 */
#include "tevrin/agc2/rnn_vad/SpectralFeaturesInternal.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tevrin::rnn_vad {

SpectralCorrelator::SpectralCorrelator() {
    std::size_t k = 0;
    for (const int width : kOpusBandWidths24kHz) {
        // Rising ramp of each band: a width of 4 gives 0, 0.25, 0.5 and 0.75, so the full weight 1
        // falls on the next band's first bin.
        for (int j = 0; j < width; ++j) weights_[k++] = static_cast<float>(j) / static_cast<float>(width);
    }
}

void SpectralCorrelator::computeAutoCorrelation(std::span<const float> x,
                                                std::span<float, kOpsBands> bandEnergies) const {
    computeCrossCorrelation(x, x, bandEnergies);
}

void SpectralCorrelator::computeCrossCorrelation(std::span<const float> x, std::span<const float> y,
                                                 std::span<float, kOpsBands> bandEnergies) const {
    check(x.size() >= kFrameSize20ms24kHz && y.size() >= kFrameSize20ms24kHz, "spectral correlator: short spectrum");
    std::fill(bandEnergies.begin(), bandEnergies.end(), 0.0f);
    std::size_t k = 0;
    for (std::size_t band = 0; band < kOpusBandWidths24kHz.size(); ++band) {
        for (int j = 0; j < kOpusBandWidths24kHz[band]; ++j, ++k) {
            // For k = 0 the pair is DC and Nyquist, not one complex bin; its weight is 0, so both
            // land wholly in band 0.
            const float v = x[2 * k] * y[2 * k] + x[2 * k + 1] * y[2 * k + 1];
            const float t = weights_[k] * v;
            bandEnergies[band] += v - t;
            bandEnergies[band + 1] += t;
        }
    }
    // The first band has only its falling half.
    bandEnergies[0] *= 2.0f;
}

void computeSmoothedLogMagnitudeSpectrum(std::span<const float> bandEnergies, std::span<float, kNumBands> logSpectrum) {
    check(bandEnergies.size() <= kNumBands, "log spectrum: too many bands");
    constexpr float kOneByHundred = 1e-2f;
    constexpr float kLogOneByHundred = -2.0f;
    float peakLog = kLogOneByHundred;
    for (std::size_t i = 0; i < kNumBands; ++i) {
        // The floor follows the peak of the lower bands only: after an energy near 100 (log 2) an
        // empty band gives 0.5 instead of -2.
        const float floor = peakLog - 1.5f;
        const float y = i < bandEnergies.size() ? std::max(std::log10(bandEnergies[i] + kOneByHundred), floor)
                                                : std::max(kLogOneByHundred, floor);
        logSpectrum[i] = y;
        peakLog = std::max(peakLog, y);
    }
}

CosineTable computeDctTable() {
    CosineTable table{};
    for (std::size_t i = 0; i < kNumBands; ++i) {
        for (std::size_t j = 0; j < kNumBands; ++j) {
            const double c = std::cos((static_cast<double>(i) + 0.5) * static_cast<double>(j) * std::numbers::pi /
                                      static_cast<double>(kNumBands));
            table[i][j] = static_cast<float>(c);
            if (j == 0) table[i][j] *= 0.70710677f;
        }
    }
    return table;
}

void computeDct(std::span<const float> in, const CosineTable& table, std::span<float> out) {
    check(in.size() <= kNumBands && out.size() <= kNumBands, "dct: more than 22 values");
    for (std::size_t j = 0; j < out.size(); ++j) {
        float sum = 0.0f;
        // out must not overlap in, because each out[j] rereads all of in after earlier outputs
        // were written.
        for (std::size_t i = 0; i < in.size(); ++i) sum += in[i] * table[i][j];
        out[j] = sum * kDctScalingFactor;
    }
}

}  // namespace tevrin::rnn_vad
