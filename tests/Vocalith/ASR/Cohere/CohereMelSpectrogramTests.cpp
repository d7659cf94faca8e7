/*
 * Checks the Cohere log-mel front end against independent double-precision calculations and at the
 * edges of its input. reference() recomputes whole feature matrices with a plain DFT but borrows
 * the extractor's own window and filter bank, so these two have tests of their own: the window by
 * its shape, the bank against slaneyBank(). The other tests cover frame counts, silence, settings
 * that must be refused, and padding to a fixed length. No test depends on another.
 */
#include "Vocalith/ASR/Cohere/CohereMelSpectrogram.hpp"
#include "tools/harness/Signals.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

namespace {

using vocalith::CohereMelSpectrogram;
using Config = CohereMelSpectrogram::Config;

// The tests share these settings and vary just the window length, the pre-emphasis or the epsilon.
Config modelConfig(int winLength = 400, float preemph = 0.97f, float cmvnEpsilon = 1e-5f) {
    return Config(16000, winLength, 160, 128, 0.0f, 8000.0f, preemph, 2.0f, 5.9604645e-8f, cmvnEpsilon);
}

// The features in double precision: naive DFT, the extractor's own window and bank.
std::vector<std::vector<double>> reference(const CohereMelSpectrogram& mel, const std::vector<float>& x) {
    const Config& c = mel.config();
    const int n = mel.nFFT();
    const std::size_t count = x.size();
    // Half a transform of zeros on either side centres frame t on sample t × hop, and keeps the
    // last valid frame inside the buffer.
    std::vector<double> padded(count + static_cast<std::size_t>(n), 0.0);
    // Each sample loses a share of the one before it. The first has no predecessor and stays as it
    // is.
    for (std::size_t i = 0; i < count; ++i)
        padded[static_cast<std::size_t>(n / 2) + i] =
            c.preemph != 0 && count >= 2 && i > 0 ? x[i] - double(c.preemph) * x[i - 1] : x[i];
    // One frame more than there are whole hops: 4000 samples give 26 frames, of which 25 are
    // valid. The last one is never computed and keeps its zeros.
    const std::size_t frames = count / static_cast<std::size_t>(c.hopLength) + 1;
    const std::size_t valid = count / static_cast<std::size_t>(c.hopLength);
    std::vector<std::vector<double>> out(static_cast<std::size_t>(c.nMels), std::vector<double>(frames, 0.0));
    for (std::size_t t = 0; t < valid; ++t) {
        std::vector<double> spectrum(static_cast<std::size_t>(n / 2 + 1));
        for (int k = 0; k <= n / 2; ++k) {
            double re = 0, im = 0;
            for (int i = 0; i < n; ++i) {
                const double v = padded[t * static_cast<std::size_t>(c.hopLength) + static_cast<std::size_t>(i)] *
                                 mel.paddedWindow()[static_cast<std::size_t>(i)];
                re += v * std::cos(2 * std::numbers::pi * k * i / n);
                im -= v * std::sin(2 * std::numbers::pi * k * i / n);
            }
            spectrum[static_cast<std::size_t>(k)] = std::pow(std::hypot(re, im), double(c.magPower));
        }
        for (int m = 0; m < c.nMels; ++m) {
            double e = 0;
            for (int k = 0; k <= n / 2; ++k)
                e += mel.filterBank()[static_cast<std::size_t>(m)][static_cast<std::size_t>(k)] *
                     spectrum[static_cast<std::size_t>(k)];
            // The guard is added before the logarithm, so silence gives a finite value and not
            // minus infinity.
            out[static_cast<std::size_t>(m)][t] = std::log(e + double(c.logZeroGuard));
        }
    }
    // Each band is normalised over its valid frames. With a single frame the divisor valid − 1
    // would be 0, so its log energies are left alone.
    if (valid > 1)
        for (auto& row : out) {
            double mean = 0;
            for (std::size_t t = 0; t < valid; ++t) mean += row[t];
            mean /= double(valid);
            double sq = 0;
            for (std::size_t t = 0; t < valid; ++t) sq += (row[t] - mean) * (row[t] - mean);
            // The epsilon is added to the deviation, not to the variance under the root; with
            // small deviations the two give different features.
            const double d = double(c.cmvnEpsilon) + std::sqrt(sq / double(valid - 1));
            for (std::size_t t = 0; t < valid; ++t) row[t] = (row[t] - mean) / d;
        }
    return out;
}

TEST(CohereMelSpectrogram, FrameCountsAndValidFrames) {
    const CohereMelSpectrogram mel(modelConfig());
    // A frame becomes valid with each full hop of 160 samples: 159 give none, 160 and 161 give
    // one. Even empty input returns one frame, filled with zeros.
    const struct {
        std::size_t samples;
        std::size_t frames;
        int valid;
    } cases[] = {{0, 1, 0}, {159, 1, 0}, {160, 2, 1}, {161, 2, 1}, {320, 3, 2}, {560000, 3501, 3500}};
    for (const auto& c : cases) {
        const auto out = mel.compute(harness::sine(440, 16000, c.samples, 0.3f));
        ASSERT_EQ(out.mel.size(), 128u);
        EXPECT_EQ(out.mel[0].size(), c.frames) << c.samples;
        EXPECT_EQ(out.validFrames, c.valid) << c.samples;
        EXPECT_EQ(mel.validFrameCount(static_cast<int64_t>(c.samples)), c.valid);
        for (const auto& row : out.mel)  // frames from the valid count on are zero
            for (std::size_t t = static_cast<std::size_t>(c.valid); t < row.size(); ++t) ASSERT_EQ(row[t], 0.0f);
    }
    // A negative sample count is taken as no audio.
    EXPECT_EQ(mel.validFrameCount(-5), 0);
}

TEST(CohereMelSpectrogram, OneValidFrameKeepsItsLogEnergy) {
    const CohereMelSpectrogram mel(modelConfig());
    const auto x = harness::sine(1000, 16000, 160, 0.5f);
    const auto out = mel.compute(x);
    const auto expected = reference(mel, x);
    for (std::size_t m = 0; m < 128; ++m) EXPECT_NEAR(out.mel[m][0], expected[m][0], 1e-3) << m;
    // Subtracting the mean of a single frame would leave 0 in every band, so a negative value
    // shows that this step was skipped.
    EXPECT_LT(out.mel[0][0], 0.0f);  // un-normalised: a log energy, not a z-score
}

TEST(CohereMelSpectrogram, MatchesADoublePrecisionReference) {
    for (const float preemph : {0.97f, 0.0f}) {
        const CohereMelSpectrogram mel(modelConfig(400, preemph));
        std::vector<float> x = harness::whiteNoise(4000, 0.2f, 7);
        const auto tone = harness::sine(700, 16000, 4000, 0.4f);
        // The tone sets in after sample 1500, so the bands change over time and the normalisation
        // has a real deviation to divide by.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += tone[i] * (i > 1500 ? 1.0f : 0.0f);
        const auto out = mel.compute(x);
        const auto expected = reference(mel, x);
        double worst = 0;
        for (std::size_t m = 0; m < 128; ++m)
            for (std::size_t t = 0; t < expected[m].size(); ++t)
                worst = std::max(worst, std::abs(out.mel[m][t] - expected[m][t]));
        EXPECT_LT(worst, 2e-3) << "preemph " << preemph;
    }
}

TEST(CohereMelSpectrogram, ConstantInputNormalisesToZero) {
    // On silence all frames are equal and the deviation is 0. With epsilon 0 the division would be
    // 0 / 0, and a NaN would fail the comparison; the extractor has to return exact zeros.
    for (const float epsilon : {1e-5f, 0.0f}) {
        const CohereMelSpectrogram mel(modelConfig(400, 0.0f, epsilon));
        const auto out = mel.compute(std::vector<float>(1600, 0.0f));
        for (const auto& row : out.mel)
            for (float v : row) ASSERT_EQ(v, 0.0f) << "epsilon " << epsilon;
    }
}

TEST(CohereMelSpectrogram, SingleSampleIsNotPreEmphasised) {
    const CohereMelSpectrogram with(modelConfig(400, 0.97f));
    const CohereMelSpectrogram without(modelConfig(400, 0.0f));
    EXPECT_EQ(with.compute(std::vector<float>{0.5f}).mel, without.compute(std::vector<float>{0.5f}).mel);
    // With 400 samples the filter does act: after the first, each 0.5 becomes 0.5 − 0.97 × 0.5 =
    // 0.015.
    EXPECT_NE(with.compute(std::vector<float>(400, 0.5f)).mel, without.compute(std::vector<float>(400, 0.5f)).mel);
}

TEST(CohereMelSpectrogram, WindowLengthSetsTheTransformAndItsOffset) {
    // The transform is the next power of two that holds the window, and the window sits in its
    // middle with the offset rounded down: (512 − 400) / 2 = 56, and (1024 − 513) / 2 = 255.5
    // gives 255.
    const struct {
        int winLength;
        int nFFT;
        int offset;
    } cases[] = {{400, 512, 56}, {512, 512, 0}, {513, 1024, 255}, {257, 512, 127}};
    for (const auto& c : cases) {
        const CohereMelSpectrogram mel(modelConfig(c.winLength));
        EXPECT_EQ(mel.nFFT(), c.nFFT);
        const auto& w = mel.paddedWindow();
        ASSERT_EQ(w.size(), static_cast<std::size_t>(c.nFFT));
        // Symmetric Hann: zero at both ends of the window, 1 in the middle (odd lengths).
        for (int i = 0; i < c.offset; ++i) EXPECT_EQ(w[static_cast<std::size_t>(i)], 0.0f);
        EXPECT_EQ(w[static_cast<std::size_t>(c.offset)], 0.0f);
        EXPECT_NEAR(w[static_cast<std::size_t>(c.offset + c.winLength - 1)], 0.0f, 1e-6f);
        EXPECT_GT(w[static_cast<std::size_t>(c.offset + 1)], 0.0f) << c.winLength;
        // An even length has its peak between two samples. For 400 the sample beside it is about
        // 0.00002 short of 1, which the tolerance covers.
        EXPECT_NEAR(w[static_cast<std::size_t>(c.offset + (c.winLength - 1) / 2)], 1.0f, 1e-4f);
    }
}

// The Slaney bank in double precision, from the scale's definition: linear 200/3 Hz per mel below
// 1 kHz, logarithmic with 27 mels per factor 6.4 above.
std::vector<std::vector<double>> slaneyBank(double rate, int nFFT, int mels, double fMin, double fMax) {
    const double step = 200.0 / 3.0;
    const double logStep = std::log(6.4) / 27.0;
    // Both branches meet at 1 kHz, which is 1000 / (200 / 3) = 15 mels.
    auto toMel = [&](double hz) { return hz < 1000 ? hz / step : 1000 / step + std::log(hz / 1000) / logStep; };
    auto toHz = [&](double mel) {
        return mel < 1000 / step ? mel * step : 1000 * std::exp((mel - 1000 / step) * logStep);
    };
    // mels + 2 points, evenly spaced in mels. Filter m rises from point m to m + 1 and falls to m
    // + 2, so neighbours overlap by half.
    std::vector<double> edges;
    for (int i = 0; i < mels + 2; ++i)
        edges.push_back(toHz(toMel(fMin) + i * (toMel(fMax) - toMel(fMin)) / (mels + 1)));
    std::vector<std::vector<double>> bank(static_cast<std::size_t>(mels), std::vector<double>(nFFT / 2 + 1, 0.0));
    for (int m = 0; m < mels; ++m) {
        const double l = edges[m], c = edges[m + 1], r = edges[m + 2];
        for (int k = 0; k <= nFFT / 2; ++k) {
            const double f = rate * k / nFFT;
            if (f < l || f > r) continue;
            // A triangle of height 2 / (r − l) over the base r − l has area 1, so wide filters do
            // not weigh more than narrow ones.
            bank[m][k] = (f <= c ? (f - l) / (c - l) : (r - f) / (r - c)) * 2 / (r - l);
        }
    }
    return bank;
}

TEST(CohereMelSpectrogram, SlaneyBankOfTheModel) {
    // A lower edge above 0 Hz also checks the linear part of the scale.
    const auto other = CohereMelSpectrogram::makeFilterBank(16000, 512, 40, 300, 7000);
    const auto otherExpected = slaneyBank(16000, 512, 40, 300, 7000);
    // The tolerance has a fixed part and one that grows with the weight: at 1/64 it is twice what
    // it is at 0. The bank is single precision, so exact equality cannot be asked for.
    for (std::size_t m = 0; m < 40; ++m)
        for (std::size_t k = 0; k < 257; ++k)
            ASSERT_NEAR(other[m][k], otherExpected[m][k], 2e-4 * (1 + otherExpected[m][k] * 64)) << m << " " << k;

    const auto expected = slaneyBank(16000, 512, 128, 0, 8000);
    const CohereMelSpectrogram mel(modelConfig());
    const auto& actual = mel.filterBank();
    for (std::size_t m = 0; m < 128; ++m)
        for (std::size_t k = 0; k < 257; ++k)
            ASSERT_NEAR(actual[m][k], expected[m][k], 2e-4 * (1 + expected[m][k] * 64)) << m << " " << k;

    const auto& bank = actual;
    ASSERT_EQ(bank.size(), 128u);
    // 512 / 2 + 1 = 257 bins, from 0 Hz up to half the sample rate.
    for (const auto& row : bank) ASSERT_EQ(row.size(), 257u);
    EXPECT_EQ(bank[0][0], 0.0f);  // the first filter's left edge is exactly 0 Hz
    // Bin 1 lies at 31.25 Hz, and the first filter reaches to about 47 Hz. It is so narrow that
    // this is the one bin with any weight in it.
    EXPECT_GT(bank[0][1], 0.0f);
    // Area normalisation: a filter's weights sum to about 2 / (r − l) × (its width in bins × bin
    // width / 2) = 1 / bin width, for filters several bins wide.
    double sum = 0;
    for (float w : bank[100]) sum += w;
    EXPECT_NEAR(sum * 16000.0 / 512.0, 1.0, 0.05);
    // The last filter's right edge is 8 kHz, bin 256: its weight there is 0, just below it not.
    EXPECT_NEAR(bank[127][256], 0.0f, 1e-6f);
    // Bin 255 lies at 7968.75 Hz on the falling side, where the weight is about 0.0009.
    EXPECT_GT(bank[127][255], 1e-4f);
}

TEST(CohereMelSpectrogram, RefusesWhatCannotBeComputed) {
    // No window, no hop or no bands leaves nothing to compute, and a hop of 0 would also be a
    // division by zero in the frame count.
    EXPECT_THROW(CohereMelSpectrogram(Config(16000, 0, 160, 128, 0, 8000, 0, 2, 1e-6f, 1e-5f)), std::invalid_argument);
    EXPECT_THROW(CohereMelSpectrogram(Config(16000, 400, 0, 128, 0, 8000, 0, 2, 1e-6f, 1e-5f)), std::invalid_argument);
    EXPECT_THROW(CohereMelSpectrogram(Config(16000, 400, -160, 128, 0, 8000, 0, 2, 1e-6f, 1e-5f)),
                 std::invalid_argument);
    EXPECT_THROW(CohereMelSpectrogram(Config(16000, 400, 160, 0, 0, 8000, 0, 2, 1e-6f, 1e-5f)), std::invalid_argument);
    try {  // one point: no real transform of odd length
        CohereMelSpectrogram(Config(16000, 1, 160, 4, 0, 8000, 0, 2, 1e-6f, 1e-5f));
        FAIL() << "a one-point window was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "vDSP.FFT setup failed for n=1");
    }
    try {
        // 1 << 22 is already a power of two, so the transform has 4194304 points. The message
        // names half of that, 2097152.
        CohereMelSpectrogram(Config(16000, 1 << 22, 160, 4, 0, 8000, 0, 2, 1e-6f, 1e-5f));
        FAIL() << "a huge window was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "vDSP.FFT setup failed for n=2097152");
    }
}

TEST(CohereMelSpectrogram, PadOrTruncateToAFixedFrameCount) {
    auto matrix = [](std::size_t frames) {
        return std::vector<std::vector<float>>(2, std::vector<float>(frames, 1.0f));
    };
    // The length returned is the valid count, held to the fixed one: 99 valid frames padded to
    // 3500 still count as 99. A fixed count of 0 or below gives rows without frames and the length
    // 0.
    const struct {
        std::size_t frames;
        int valid;
        int fixed;
        std::size_t outFrames;
        int length;
    } cases[] = {{3501, 3500, 3500, 3500, 3500},
                 {100, 99, 3500, 3500, 99},
                 {3500, 3500, 3500, 3500, 3500},
                 {10, 10, 0, 0, 0},
                 {10, 10, -3, 0, 0}};
    for (const auto& c : cases) {
        const auto [mel, length] = CohereMelSpectrogram::padOrTruncate(matrix(c.frames), c.valid, c.fixed);
        EXPECT_EQ(length, c.length);
        for (const auto& row : mel) {
            ASSERT_EQ(row.size(), c.outFrames);
            // Frames that existed keep their 1, added ones are 0. Truncation drops frames from the
            // end, not from the start.
            for (std::size_t t = 0; t < row.size(); ++t) ASSERT_EQ(row[t], t < c.frames ? 1.0f : 0.0f);
        }
    }
    // With no rows there is nothing to pad, and the length is 0 although 5 valid frames were
    // claimed.
    const auto [empty, length] = CohereMelSpectrogram::padOrTruncate({}, 5, 3500);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(length, 0);
}

}  // namespace
