/*
 * Turns three features of a frame, the likelihood ratio, spectral flatness and spectral
 * difference, into a speech probability per bin. Each feature is smoothed over time and collected
 * in histograms, from which thresholds and weights are relearned once per window. The weighted
 * indicators drive a slowly moving prior for the whole frame, and the prior is combined with each
 * bin's own likelihood ratio. Feature state, histograms and prior persist between calls, so frames
 * must arrive in order.
 */
#include "tevrin/ns/SpeechPresenceEstimator.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin::ns {
namespace {

constexpr float kPresenceOneBy129 = 0.007751938f;

float presenceLimited(float v, float lo, float hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

void count(std::array<std::int32_t, FeatureHistograms::kBins>& histogram, float value, float binsPerUnit) {
    const float upper = static_cast<float>(FeatureHistograms::kBins) / binsPerUnit;
    // Negative, too large and NaN values fail this test and are dropped, so the cast below sees
    // only values it can represent.
    if (value >= 0.0f && value < upper) {
        const auto bin = static_cast<std::size_t>(value * binsPerUnit);
        // The product can round up to the bin count for a value just under the limit, hence the
        // cap.
        ++histogram[std::min<std::size_t>(bin, FeatureHistograms::kBins - 1)];
    }
}

struct Peak {
    std::int32_t count = 0;
    float centre = 0.0f;
};

// The fullest bin, merged with the runner-up when that is close and more than half as full.
Peak findPeak(const std::array<std::int32_t, FeatureHistograms::kBins>& histogram, float width) {
    Peak peak;
    Peak second;
    for (int i = 0; i < FeatureHistograms::kBins; ++i) {
        const float centre = (static_cast<float>(i) + 0.5f) * width;
        if (histogram[i] > peak.count) {
            second = peak;
            peak = {histogram[i], centre};
        } else if (histogram[i] > second.count) {
            second = {histogram[i], centre};
        }
    }
    // Only neighbouring bins are meant to merge. With a width of 0.05, 200 entries at 0.725 and
    // 120 at 0.775 become 320 at 0.75. An empty histogram yields count 0 and centre 0.
    if (std::fabs(second.centre - peak.centre) < 2.0f * width &&
        static_cast<float>(second.count) > 0.5f * static_cast<float>(peak.count)) {
        peak.count += second.count;
        peak.centre = 0.5f * (peak.centre + second.centre);
    }
    return peak;
}

float indicator(float x, float steep) { return 0.5f * (std::tanh(steep * x) + 1.0f); }

}  // namespace

void FeatureHistograms::update(const SignalFeatures& features) {
    // The scales must agree with the bin widths used in updateFrom, which rebuilds feature values
    // from bin numbers.
    count(lrt, features.lrt, 10.0f);
    count(spectralFlatness, features.spectralFlatness, 20.0f);
    count(spectralDiff, features.spectralDiff, 10.0f);
}

void FeatureThresholds::updateFrom(const FeatureHistograms& h) {
    constexpr float kOneByWindow = 0.002f;
    constexpr int kLowLrtBins = 10;

    float average = 0.0f;
    std::int32_t lowCount = 0;
    for (int i = 0; i < kLowLrtBins; ++i) {
        const float centre = (static_cast<float>(i) + 0.5f) * FeatureHistograms::kLrtBinWidth;
        average += static_cast<float>(h.lrt[i]) * centre;
        lowCount += h.lrt[i];
    }
    if (lowCount >= 1) average /= static_cast<float>(lowCount);
    float m1 = 0.0f;
    float m2 = 0.0f;
    for (int i = 0; i < FeatureHistograms::kBins; ++i) {
        const float centre = (static_cast<float>(i) + 0.5f) * FeatureHistograms::kLrtBinWidth;
        m1 += static_cast<float>(h.lrt[i]) * centre;
        m2 += static_cast<float>(h.lrt[i]) * (centre * centre);
    }
    m1 *= kOneByWindow;
    m2 *= kOneByWindow;
    // A variance-like spread, except that average covers the ten lowest bins alone while m1 and m2
    // cover all of them. 500 entries in a lowest bin centred at 0.05 give 0.0025 - 0.05 * 0.05 =
    // 0, a steady ratio that sets the threshold to 1 and switches the difference feature off.
    const float fluctuation = m2 - average * m1;
    const bool lowFluctuation = fluctuation < 0.05f;
    lrtThreshold = lowFluctuation ? 1.0f : presenceLimited(1.2f * average, 0.2f, 1.0f);

    const Peak flatness = findPeak(h.spectralFlatness, FeatureHistograms::kFlatnessBinWidth);
    const Peak diff = findPeak(h.spectralDiff, FeatureHistograms::kDiffBinWidth);
    constexpr std::int32_t kMinPeakCount = 150;
    const bool useFlatness = flatness.centre >= 0.6f && flatness.count >= kMinPeakCount;
    const bool useDiff = !lowFluctuation && diff.count >= kMinPeakCount;

    diffThreshold = presenceLimited(1.2f * diff.centre, 0.16f, 1.0f);
    // The features in use share the weight equally and the total stays 1: flatness alone beside
    // the ratio gives 0.5 each, all three give a third each. This keeps the combined indicator
    // between 0 and 1.
    const float weight = 1.0f / (1.0f + static_cast<float>(useFlatness) + static_cast<float>(useDiff));
    lrtWeight = weight;
    if (useFlatness) {
        flatnessThreshold = presenceLimited(0.9f * flatness.centre, 0.1f, 0.95f);
        flatnessWeight = weight;
    } else {
        // The old threshold stays in place but has no influence while the weight is zero.
        flatnessWeight = 0.0f;
    }
    diffWeight = useDiff ? weight : 0.0f;
}

void SpeechPresenceEstimator::update(int n, const Spectrum& priorSnr, const Spectrum& postSnr,
                                     const Spectrum& conservativeNoiseSpectrum, const Spectrum& signalSpectrum,
                                     float signalSpectralSum, float signalEnergy) {
    if (n < 200) {
        // Running mean of the energy: n = 0 discards the initial value, and later frames count
        // equally unless a window update in between changes the norm.
        diffNorm_ = (diffNorm_ * static_cast<float>(n) + signalEnergy) / static_cast<float>(n + 1);
    }

    // Spectral flatness: geometric over arithmetic mean, without the DC bin.
    float logSum = 0.0f;
    for (std::size_t k = 1; k < kFftSizeBy2Plus1; ++k) logSum += logApprox(signalSpectrum[k]);
    const float arithmetic = signalSpectralSum - signalSpectrum[0];
    // Near 1 for a flat spectrum and small for a peaked one. The divisor cannot be zero, because
    // magnitudeSpectrum makes every bin at least 1.
    const float flatness = expApprox(logSum * kPresenceOneBy129) / (arithmetic * kPresenceOneBy129);
    features_.spectralFlatness += 0.3f * (flatness - features_.spectralFlatness);

    // Spectral difference: the part of the signal's variance not explained by the
    // conservative noise spectrum.
    float noiseSum = 0.0f;
    for (const float v : conservativeNoiseSpectrum) noiseSum += v;
    const float noiseAverage = noiseSum * kPresenceOneBy129;
    const float signalAverage = signalSpectralSum * kPresenceOneBy129;
    float covariance = 0.0f;
    float noiseVariance = 0.0f;
    float signalVariance = 0.0f;
    for (std::size_t k = 0; k < kFftSizeBy2Plus1; ++k) {
        const float ds = signalSpectrum[k] - signalAverage;
        const float dc = conservativeNoiseSpectrum[k] - noiseAverage;
        covariance += ds * dc;
        noiseVariance += dc * dc;
        signalVariance += ds * ds;
    }
    covariance *= kPresenceOneBy129;
    noiseVariance *= kPresenceOneBy129;
    signalVariance *= kPresenceOneBy129;
    // This is the variance left after a linear fit to the noise spectrum, so a signal of the same
    // shape scores near 0. The small constants keep the divisions finite while the noise spectrum
    // is still flat or the norm is zero.
    const float diff = (signalVariance - covariance * covariance / (noiseVariance + 0.0001f)) / (diffNorm_ + 0.0001f);
    features_.spectralDiff += 0.3f * (diff - features_.spectralDiff);

    energySum_ += signalEnergy;
    // The histograms receive the ratio of the previous call, since features_.lrt is renewed
    // further down. The frame that ends a window is not counted, but its indicators already use
    // the new thresholds.
    if (--framesToModelUpdate_ > 0) {
        histograms_.update(features_);
    } else {
        thresholds_.updateFrom(histograms_);
        histograms_.clear();
        framesToModelUpdate_ = kFeatureUpdateWindow;
        diffNorm_ = 0.5f * (diffNorm_ + energySum_ / static_cast<float>(kFeatureUpdateWindow));
        energySum_ = 0.0f;
    }

    float lrtSum = 0.0f;
    for (std::size_t k = 0; k < kFftSizeBy2Plus1; ++k) {
        const float t1 = 1.0f + 2.0f * priorSnr[k];
        const float t2 = 2.0f * priorSnr[k] / (t1 + 0.0001f);
        const float bessel = (postSnr[k] + 1.0f) * t2;
        // Moves halfway to the new log ratio. With both SNRs at 2, t1 is 5, t2 is 0.8 and bessel
        // is 2.4; less a logarithm of 1.6 that leaves 0.8, so an average of 0 becomes 0.4.
        features_.logLrtAvg[k] += 0.5f * (bessel - logApprox(t1) - features_.logLrtAvg[k]);
        lrtSum += features_.logLrtAvg[k];
    }
    features_.lrt = lrtSum * kPresenceOneBy129;

    const FeatureThresholds& t = thresholds_;
    // The curve is steeper on the noise side: 0.1 below the threshold gives about 0.17, 0.1 above
    // it about 0.69. Flatness is compared the other way round, because a flat spectrum points to
    // noise.
    const float lrtIndicator = indicator(features_.lrt - t.lrtThreshold, features_.lrt < t.lrtThreshold ? 8.0f : 4.0f);
    const float flatnessIndicator = indicator(t.flatnessThreshold - features_.spectralFlatness,
                                              features_.spectralFlatness > t.flatnessThreshold ? 8.0f : 4.0f);
    const float diffIndicator =
        indicator(features_.spectralDiff - t.diffThreshold, features_.spectralDiff < t.diffThreshold ? 8.0f : 4.0f);
    const float combined =
        t.lrtWeight * lrtIndicator + t.flatnessWeight * flatnessIndicator + t.diffWeight * diffIndicator;
    priorSpeechProbability_ += 0.1f * (combined - priorSpeechProbability_);
    // The lower limit keeps gainPrior below about 98, so a strong ratio in a single bin can still
    // raise its probability after long noise.
    priorSpeechProbability_ = presenceLimited(priorSpeechProbability_, 0.01f, 1.0f);

    const float gainPrior = (1.0f - priorSpeechProbability_) / (priorSpeechProbability_ + 0.0001f);
    for (std::size_t k = 0; k < kFftSizeBy2Plus1; ++k) {
        // Bayes' rule with the averaged log ratio: at a prior of 0.5, a ratio of 0 gives 0.5 and a
        // ratio of 2 gives about 0.88.
        speechProbability_[k] = 1.0f / (1.0f + gainPrior * expNegApprox(features_.logLrtAvg[k]));
    }
}

}  // namespace tevrin::ns
