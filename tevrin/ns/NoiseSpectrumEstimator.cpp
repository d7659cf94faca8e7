/*
 * Estimates the background noise in two steps around each frame's speech decision. preUpdate
 * stores the quantile estimate and, for the first 50 analysed frames, mixes in a white or pink
 * model built from running sums. postUpdate replaces that with a recursive average that leans on
 * the last frame's noise where speech is likely. prepareAnalysis must run first: preUpdate
 * overwrites noiseSpectrum_, and the previous frame's values then survive in prevNoiseSpectrum_
 * alone.
 */
#include "tevrin/ns/NoiseSpectrumEstimator.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin::ns {
namespace {

constexpr std::size_t kFirstFitBin = 5;
constexpr float kFitBins = static_cast<float>(kFftSizeBy2Plus1 - kFirstFitBin);  // 124
constexpr float kOneBy129 = 0.007751938f;
// Equals log2Approx(5), not the exact logarithm, so the model is level below bin 5 and joins the
// fitted part without a step.
constexpr float kLog2Of5 = 2.3073044f;

// Natural logarithms of the bin numbers 5..128, rounded to float.
const std::array<float, kFftSizeBy2Plus1>& binLogs() {
    static const std::array<float, kFftSizeBy2Plus1> logs = [] {
        std::array<float, kFftSizeBy2Plus1> l{};
        for (std::size_t k = kFirstFitBin; k < kFftSizeBy2Plus1; ++k) {
            l[k] = static_cast<float>(std::log(static_cast<double>(k)));
        }
        return l;
    }();
    return logs;
}

}  // namespace

void NoiseSpectrumEstimator::preUpdate(int n, const Spectrum& signalSpectrum, float signalSpectralSum) {
    quantileEstimator_.estimate(signalSpectrum, noiseSpectrum_);
    if (n >= kStartupFrames) return;

    // Least-squares fit of log-magnitude against log-frequency over bins 5..128.
    const auto& l = binLogs();
    float sumLog = 0.0f;
    float sumLogSquared = 0.0f;
    float sumMagnitude = 0.0f;
    float sumProduct = 0.0f;
    for (std::size_t k = kFirstFitBin; k < kFftSizeBy2Plus1; ++k) {
        const float m = logApprox(signalSpectrum[k]);
        sumLog += l[k];
        sumLogSquared += l[k] * l[k];
        sumMagnitude += m;
        sumProduct += l[k] * m;
    }
    whiteLevelSum_ += signalSpectralSum * kOneBy129 * params_->overSubtraction;
    const float den = sumLogSquared * kFitBins - sumLog * sumLog;
    const float offset = (sumLogSquared * sumMagnitude - sumLog * sumProduct) / den;
    pinkOffsetSum_ += std::max(offset, 0.0f);
    // The sign is reversed against an ordinary regression slope, so a spectrum falling with
    // frequency gives a positive value; the limits keep the model between flat and 1/k.
    const float slope = (sumLog * sumMagnitude - kFitBins * sumProduct) / den;
    pinkSlopeSum_ += std::min(std::max(slope, 0.0f), 1.0f);

    const float frames = static_cast<float>(n + 1);
    const float r = 1.0f / frames;
    float pinkOffset = 0.0f;
    float pinkSlope = 0.0f;
    if (pinkSlopeSum_ > 0.0f) {
        pinkOffset = expApprox(pinkOffsetSum_ * r) * frames;
        pinkSlope = r * pinkSlopeSum_;
    }
    if (pinkSlopeSum_ == 0.0f) {
        modelNoiseSpectrum_.fill(whiteLevelSum_);
    } else {
        for (std::size_t k = 0; k < kFftSizeBy2Plus1; ++k) {
            const float log2Bin = k < kFirstFitBin ? kLog2Of5 : log2Approx(static_cast<float>(k));
            modelNoiseSpectrum_[k] = pinkOffset / std::exp2(pinkSlope * log2Bin);
        }
    }

    const float nf = static_cast<float>(n);
    const float remaining = static_cast<float>(kStartupFrames - n);
    for (std::size_t k = 0; k < kFftSizeBy2Plus1; ++k) {
        // The model is scaled to n + 1 frames, and r turns it back into a mean. Its weight falls
        // from 1 at n = 0, where the quantile counts for nothing, to 0.02 at n = 49.
        noiseSpectrum_[k] = (noiseSpectrum_[k] * nf + modelNoiseSpectrum_[k] * remaining * r) * 0.02f;
    }
}

void NoiseSpectrumEstimator::postUpdate(const Spectrum& speechProbability, const Spectrum& signalSpectrum) {
    float gammaPrev = 0.9f;
    for (std::size_t k = 0; k < kFftSizeBy2Plus1; ++k) {
        const float p = speechProbability[k];
        const float q = 1.0f - p;
        const float previous = prevNoiseSpectrum_[k];
        const float mix = q * signalSpectrum[k] + p * previous;
        const float tmp = gammaPrev * previous + (1.0f - gammaPrev) * mix;
        const float gamma = p > 0.2f ? 0.99f : 0.9f;
        if (p < 0.2f) {
            conservativeNoiseSpectrum_[k] += 0.05f * (signalSpectrum[k] - conservativeNoiseSpectrum_[k]);
        }
        // tmp uses the smoothing of the bin below, and the smaller result wins when the two
        // differ. With previous 10, signal 20, p = 0.5 and gammaPrev 0.9, mix is 15 and 10.05 is
        // kept over 10.5.
        noiseSpectrum_[k] = gamma == gammaPrev ? tmp : std::min(gamma * previous + (1.0f - gamma) * mix, tmp);
        gammaPrev = gamma;
    }
}

}  // namespace tevrin::ns
