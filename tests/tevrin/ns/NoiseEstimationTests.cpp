/*
 * Tests the parts of the noise suppressor one at a time: the approximate math and analysis window,
 * the quantile tracker, the noise estimate, and the histograms and thresholds of the speech
 * features. Inputs are flat or hand-filled spectra, so expected values can be worked out on paper.
 * The estimators keep state between calls, so the order and number of calls in a test are part of
 * what it expects.
 */
#include "tevrin/ns/NoiseSpectrumEstimator.hpp"
#include "tevrin/ns/NsCommon.hpp"
#include "tevrin/ns/QuantileNoiseEstimator.hpp"
#include "tevrin/ns/SpeechPresenceEstimator.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace tevrin::ns;

TEST(NoiseSuppressorCommon, ApproximationsAndWindow) {
    // The bits of 5.0f read as an integer and divided by 2^23 give 129.25; subtracting 126.9426956
    // leaves 2.3073044, against a true log2 of about 2.3219.
    EXPECT_EQ(log2Approx(5.0f), 2.3073044f);
    EXPECT_EQ(log2Approx(1.0f), 127.0f - 126.9426956f);
    EXPECT_NEAR(logApprox(100.0f), std::log(100.0f), 0.1f);
    EXPECT_NEAR(expApprox(2.0f), std::exp(2.0f), 0.1f);
    EXPECT_NEAR(expNegApprox(2.0f), std::exp(-2.0f), 0.002f);
    const auto& w = analysisWindow();
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[32], 0.5f);
    EXPECT_EQ(w[48], std::sqrt(0.5f));
    EXPECT_EQ(w[96], 1.0f);
    EXPECT_EQ(w[160], 1.0f);
    EXPECT_FLOAT_EQ(w[95], 0.9998661f);
    EXPECT_EQ(w[161], w[95]);
    // Perfect reconstruction of the squared window over the overlap.
    for (std::size_t i = 0; i < kOverlapSize; ++i) EXPECT_NEAR(w[i] * w[i] + w[i + 160] * w[i + 160], 1.0f, 1e-6f);
}

TEST(NoiseSuppressorQuantile, PublicationFrames) {
    QuantileNoiseEstimator estimator;
    Spectrum signal;
    signal.fill(100.0f);
    Spectrum noise{};
    // Tracker 2 is published on each of the first 199 frames. After that a tracker publishes only
    // when its 200-frame cycle ends, and the cycles are staggered: tracker 1 at frame 268, 0 at
    // 335, 2 at 401. On frame 200 none does, and noise keeps the last quantile.
    for (int frame = 1; frame <= 700; ++frame) {
        estimator.estimate(signal, noise);
        int expected = -1;
        if (frame < 200 || frame % 200 == 1)
            expected = 2;
        else if (frame % 200 == 68)
            expected = 1;
        else if (frame % 200 == 135)
            expected = 0;
        ASSERT_EQ(estimator.lastPublished(), expected) << "frame " << frame;
        ASSERT_EQ(noise, estimator.quantile());
    }
}

TEST(NoiseSuppressorQuantile, FirstFrameMovesTheQuantileAQuarterUpOrThreeQuartersDown) {
    QuantileNoiseEstimator estimator;
    Spectrum signal;
    signal.fill(1.0f);             // log-magnitude about 0, below 8
    signal[10] = 100000.0f;        // log-magnitude about 11.5, above 8
    signal[20] = expApprox(8.0f);  // the comparison is on logApprox, checked below
    Spectrum noise{};
    estimator.estimate(signal, noise);
    // Tracker 2 starts with its counter at 200, so the step is 40/201, about 0.199: a bin at 8
    // goes to about 7.851 or 8.050. The product is written with the reciprocal because EXPECT_EQ
    // depends on the same float rounding.
    const float m = 40.0f * (1.0f / 201.0f);
    EXPECT_EQ(estimator.logQuantile()[2][0], 8.0f - 0.75f * m);
    EXPECT_EQ(estimator.logQuantile()[2][10], 8.0f + 0.25f * m);
    EXPECT_EQ(noise[0], expApprox(8.0f - 0.75f * m));
    EXPECT_EQ(estimator.counter()[2], 1);
    EXPECT_EQ(estimator.counter()[0], 67);
}

TEST(NoiseSuppressorNoiseEstimate, PostUpdateSmoothsWhereSpeechIsUnlikely) {
    const NsLevelParams& params = nsLevelParams(NsLevel::Moderate);
    NoiseSpectrumEstimator estimator(params);
    Spectrum signal;
    signal.fill(10.0f);
    Spectrum probability;
    probability.fill(0.2f);  // exactly 0.2: the fast constant, no conservative update
    estimator.prepareAnalysis();
    estimator.postUpdate(probability, signal);
    for (std::size_t k = 0; k < kFftSizeBy2Plus1; ++k) {
        EXPECT_FLOAT_EQ(estimator.noiseSpectrum()[k], 0.1f * (0.8f * 10.0f));
        EXPECT_EQ(estimator.conservativeNoiseSpectrum()[k], 0.0f);
    }
    probability.fill(0.1f);
    estimator.postUpdate(probability, signal);
    EXPECT_FLOAT_EQ(estimator.conservativeNoiseSpectrum()[5], 0.5f);

    // A switch from the fast to the slow constant keeps the smaller of the two updates.
    estimator.prepareAnalysis();
    probability.fill(0.1f);
    probability[7] = 0.9f;
    estimator.postUpdate(probability, signal);
    // previous is 0.9, left by the update before. Bin 6 used the fast constant and bin 7 uses the
    // slow one: mix is 1.81, the candidates are 0.9091 and 0.991, and the smaller wins.
    const float previous = estimator.prevNoiseSpectrum()[7];
    const float mix = 0.1f * 10.0f + 0.9f * previous;
    EXPECT_FLOAT_EQ(estimator.noiseSpectrum()[7],
                    std::min(0.99f * previous + 0.01f * mix, 0.9f * previous + 0.1f * mix));
}

TEST(NoiseSuppressorNoiseEstimate, RisingSpectraUseTheWhiteModel) {
    NoiseSpectrumEstimator estimator(nsLevelParams(NsLevel::High));
    Spectrum signal;
    for (std::size_t k = 0; k < kFftSizeBy2Plus1; ++k) signal[k] = 10.0f + static_cast<float>(k);
    float spectralSum = 0.0f;
    for (const float v : signal) spectralSum += v;
    // A rising spectrum slopes the opposite way to pink noise, so the fitted slope is cut to zero.
    // The white level is the mean magnitude, 9546/129 = 74, times 1.1.
    estimator.preUpdate(0, signal, spectralSum);
    EXPECT_EQ(estimator.pinkSlopeSum(), 0.0f);
    EXPECT_EQ(estimator.modelNoiseSpectrum()[3], estimator.whiteLevelSum());
    EXPECT_FLOAT_EQ(estimator.whiteLevelSum(), spectralSum * 0.007751938f * 1.1f);
}

FeatureHistograms histogramsWith(int lrtBin, int lrtCount, int flatBin, int flatCount, int diffBin, int diffCount) {
    FeatureHistograms h;
    h.lrt[lrtBin] = lrtCount;
    h.spectralFlatness[flatBin] = flatCount;
    h.spectralDiff[diffBin] = diffCount;
    return h;
}

TEST(NoiseSuppressorSpeechPresence, ThresholdUpdates) {
    // No counts in the ten lowest LRT bins, a wide LRT spread: threshold 0.2. Flatness peak at
    // 0.55 stays unused; a difference peak of 400 enables that feature.
    FeatureThresholds t;
    t.updateFrom(histogramsWith(50, 400, 10, 400, 4, 400));
    EXPECT_EQ(t.lrtThreshold, 0.2f);
    EXPECT_EQ(t.flatnessWeight, 0.0f);
    EXPECT_EQ(t.flatnessThreshold, 0.5f);
    EXPECT_EQ(t.lrtWeight, 0.5f);
    EXPECT_EQ(t.diffWeight, 0.5f);
    EXPECT_FLOAT_EQ(t.diffThreshold, 1.2f * 0.45f);

    // Narrow LRT spread: low fluctuation, threshold 1, difference feature off; flatness peak
    // at 0.725 enabled.
    FeatureThresholds narrow;
    // The LRT counts share one bin, so their spread is zero; the difference feature then stays off
    // even with 400 counts.
    narrow.updateFrom(histogramsWith(2, 400, 14, 400, 4, 400));
    EXPECT_EQ(narrow.lrtThreshold, 1.0f);
    EXPECT_EQ(narrow.diffWeight, 0.0f);
    EXPECT_EQ(narrow.lrtWeight, 0.5f);
    EXPECT_EQ(narrow.flatnessWeight, 0.5f);
    EXPECT_FLOAT_EQ(narrow.flatnessThreshold, 0.9f * 0.725f);
}

TEST(NoiseSuppressorSpeechPresence, EqualPeaksMergeWhenClose) {
    FeatureHistograms h;
    h.spectralFlatness[20] = 200;
    h.spectralFlatness[21] = 200;  // merged: count 400 at 1.05
    FeatureThresholds t;
    t.updateFrom(h);
    EXPECT_EQ(t.flatnessWeight, t.lrtWeight);
    // Unmerged, the lower bin would win at 1.025 and give 0.9225 rather than 0.945.
    EXPECT_FLOAT_EQ(t.flatnessThreshold, 0.9f * 1.05f);

    FeatureHistograms apart;
    apart.spectralFlatness[20] = 140;
    apart.spectralFlatness[40] = 140;  // not merged, peak count below 150
    FeatureThresholds u;
    u.updateFrom(apart);
    EXPECT_EQ(u.flatnessWeight, 0.0f);
}

TEST(NoiseSuppressorSpeechPresence, HistogramRanges) {
    FeatureHistograms h;
    SignalFeatures f;
    // Flatness bins cover [0, 50): 50 is dropped, while 49.99 · 20 truncates to bin 999. The LRT
    // value fits both times, the negative difference neither time.
    f.spectralFlatness = 50.0f;
    f.lrt = 99.99f;
    f.spectralDiff = -0.1f;
    h.update(f);
    f.spectralFlatness = 49.99f;
    h.update(f);
    EXPECT_EQ(h.spectralFlatness[999], 1);
    EXPECT_EQ(h.lrt[999], 2);
    int diffCount = 0;
    for (const int c : h.spectralDiff) diffCount += c;
    EXPECT_EQ(diffCount, 0);
}

}  // namespace
