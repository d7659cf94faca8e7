/*
 * Turns each frame's magnitudes and the noise estimates into one gain per bin between minGain and
 * 1; the gains and magnitudes stored by one call feed the next, so update() must run once per
 * frame, in order.
 */
#include "tevrin/ns/WienerGain.hpp"

#include "tevrin/ns/NoiseSpectrumEstimator.hpp"

namespace tevrin::ns {
namespace {

float limited(float v, float lo, float hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

}  // namespace

void WienerGain::update(int n, const NoiseSpectrumEstimator& noise, const Spectrum& signalSpectrum) {
    const Spectrum& noiseSpectrum = noise.noiseSpectrum();
    const Spectrum& prevNoise = noise.prevNoiseSpectrum();
    const float overSubtraction = params_->overSubtraction;
    const float minGain = params_->minGain;
    for (std::size_t k = 0; k < kFftSizeBy2Plus1; ++k) {
        // gains_[k] still holds the previous frame's gain here, so the old magnitude counts as
        // already filtered; the assignment below replaces it.
        const float snrPrev = prevProcessSpectrum_[k] / (prevNoise[k] + 0.0001f) * gains_[k];
        const float snrNow =
            signalSpectrum[k] > noiseSpectrum[k] ? signalSpectrum[k] / (noiseSpectrum[k] + 0.0001f) - 1.0f : 0.0f;
        const float snr = 0.98f * snrPrev + 0.019999981f * snrNow;
        gains_[k] = limited(snr / (overSubtraction + snr), minGain, 1.0f);
    }

    if (n < kStartupFrames) {
        const Spectrum& model = noise.modelNoiseSpectrum();
        const float nf = static_cast<float>(n);
        const float remaining = static_cast<float>(kStartupFrames - n);
        for (std::size_t k = 0; k < kFftSizeBy2Plus1; ++k) {
            startupSpectrumSum_[k] += signalSpectrum[k];
            const float initial =
                limited((startupSpectrumSum_[k] - overSubtraction * model[k]) / (startupSpectrumSum_[k] + 0.0001f),
                        minGain, 1.0f);
            // 0.02 is 1 / 50, so the two weights sum to one: at n = 10 the SNR-based gain counts
            // 0.2 and the model's gain 0.8.
            gains_[k] = (gains_[k] * nf + initial * remaining) * 0.02f;
        }
    }
    prevProcessSpectrum_ = signalSpectrum;
}

}  // namespace tevrin::ns
