/*
 * Checks AudioMelSpectrogram against a slow reference computed in double precision straight from
 * the definitions, and against results worked out by hand. A repeatable test signal goes through
 * both; the reference pads and pre-emphasises it in centredSignal, then Reference::features
 * windows, transforms, weighs and takes logs. Further tests pin down frame counts, padding, floor
 * modes, supplied tables and refused configurations. The transposed layout stores frame after
 * frame, at t × nMels + m, while computeFlat stores band after band, at m × numFrames + t.
 */
#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"

#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <numbers>

namespace {

using vocalith::AudioMelSpectrogram;
using Padding = AudioMelSpectrogram::PaddingMode;
using Floor = AudioMelSpectrogram::LogFloorMode;

// Two tones with a little noise, the same for the same seed, so failures repeat. The tones assume
// 16 kHz whatever rate a test uses.
std::vector<float> testSignal(std::size_t n, uint32_t seed = 12345) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps at 32 bits, which serves as the generator's modulus.
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits divided by 2^24 lie in [0, 1), so the noise stays between −0.025 and
        // 0.025.
        const double noise = (double(seed >> 8) / double(1u << 24) - 0.5) * 0.05;
        x[i] = float(0.3 * std::sin(2 * std::numbers::pi * 440 * double(i) / 16000) +
                     0.2 * std::sin(2 * std::numbers::pi * 3100 * double(i) / 16000) + noise);
    }
    return x;
}

// Double-precision features from the definitions: Hann window, naive DFT, Slaney mel bank.
struct Reference {
    // win may be shorter than nFFT; features then leaves the rest of the frame at zero.
    int64_t rate, nMels, nFFT, hop, win;
    bool periodic = false;

    // The symmetric window divides by win − 1, which makes both ends zero; the periodic one
    // divides by win, so its next zero would fall one sample past the end. The symmetric form
    // needs win above 1, or the divisor is zero.
    std::vector<double> window() const {
        std::vector<double> w(static_cast<std::size_t>(win));
        const double d = double(periodic ? win : win - 1);
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.5 * (1 - std::cos(2 * std::numbers::pi * double(i) / d));
        return w;
    }
    // The scale's constants as the features define them (single-precision values), in double arithmetic.
    static constexpr double fSp = double(66.666664f), minLogMel = double(15.000001f), logStep = double(0.068751775f);
    // Linear below 1000 Hz and logarithmic from there on. The two parts meet at 1000 Hz, where
    // 1000 / 66.666664 is about 15, the value of minLogMel.
    static double hzToMel(double hz) { return hz < 1000 ? hz / fSp : minLogMel + std::log(hz / 1000) / logStep; }
    // Inverse of hzToMel; the branch is chosen at the same meeting point, expressed in mels.
    static double melToHz(double mel) {
        return mel < minLogMel ? mel * fSp : 1000 * std::exp(logStep * (mel - minLogMel));
    }
    // Places nMels + 2 points at even mel distances from 0 to half the rate. Band b rises from
    // point b to b + 1 and falls to b + 2, so neighbouring triangles overlap and the two extra
    // points close the first and last band.
    std::vector<std::vector<double>> filterbank() const {
        const std::size_t bins = std::size_t(nFFT / 2 + 1);
        const double top = hzToMel(double(rate) / 2);
        std::vector<double> hz(std::size_t(nMels + 2));
        for (std::size_t i = 0; i < hz.size(); ++i) hz[i] = melToHz(top * double(i) / double(nMels + 1));
        std::vector<std::vector<double>> bank(static_cast<std::size_t>(nMels), std::vector<double>(bins));
        for (std::size_t b = 0; b < bank.size(); ++b) {
            for (std::size_t k = 0; k < bins; ++k) {
                const double f = double(rate) * double(k) / double(nFFT);
                const double rise = (f - hz[b]) / (hz[b + 1] - hz[b]);
                const double fall = (hz[b + 2] - f) / (hz[b + 2] - hz[b + 1]);
                // The smaller of the two slopes is the triangle, and it is negative outside the
                // band, hence the clip at zero. The factor 2 / width gives the triangle an area of
                // 1 in hertz, so wide high bands do not outweigh narrow low ones.
                bank[b][k] = std::max(0.0, std::min(rise, fall)) * 2 / (hz[b + 2] - hz[b]);
            }
        }
        return bank;
    }
    // Frame t holds signal[t·hop + offset + k] × w[k] at frame position offset + k.
    std::vector<std::vector<double>> features(const std::vector<double>& signal, int64_t frames, int64_t offset,
                                              double floor) const {
        const auto w = window();
        const auto bank = filterbank();
        const std::size_t bins = std::size_t(nFFT / 2 + 1);
        std::vector<std::vector<double>> out;
        // Frames start hop samples apart, and the window begins offset samples into the frame. For
        // a transform of 512 and a window of 400, an offset of 56 centres it.
        for (int64_t t = 0; t < frames; ++t) {
            std::vector<double> frame(std::size_t(nFFT), 0.0);
            for (int64_t k = 0; k < win; ++k) {
                const int64_t at = t * hop + offset + k;
                // Positions past the end of the signal keep the zero they were created with, so a
                // late frame may be partly or wholly silent.
                if (at < int64_t(signal.size()))
                    frame[std::size_t(offset + k)] = signal[std::size_t(at)] * w[std::size_t(k)];
            }
            std::vector<double> power(bins);
            for (std::size_t k = 0; k < bins; ++k) {
                std::complex<double> sum = 0;
                // A direct sum works for any length, power of two or not. Reducing j × k modulo
                // the length keeps the angle within one turn, so the sine and cosine do not lose
                // accuracy as the product grows.
                for (std::size_t j = 0; j < frame.size(); ++j)
                    sum += frame[j] * std::polar(1.0, -2 * std::numbers::pi * double((j * k) % frame.size()) /
                                                          double(frame.size()));
                power[k] = std::norm(sum);
            }
            std::vector<double> row(static_cast<std::size_t>(nMels));
            for (std::size_t m = 0; m < row.size(); ++m) {
                double e = 0;
                for (std::size_t k = 0; k < bins; ++k) e += bank[m][k] * power[k];
                // The floor goes inside the logarithm, which turns an empty band into ln(floor)
                // and not minus infinity.
                row[m] = std::log(e + floor);
            }
            out.push_back(row);
        }
        return out;
    }
};

// Centre padding and pre-emphasis, in double precision.
std::vector<double> centredSignal(const std::vector<float>& x, int64_t nFFT, double preemph, double last) {
    // Half a transform of zeros goes on each side, with the division rounding down: for nFFT 401
    // that is 200 and 200. The first sample has no predecessor in x, so last stands in for it; the
    // padding itself is not pre-emphasised.
    std::vector<double> padded(std::size_t(nFFT / 2), 0.0);
    for (std::size_t i = 0; i < x.size(); ++i)
        padded.push_back(double(x[i]) - preemph * (i == 0 ? last : double(x[i - 1])));
    padded.resize(padded.size() + std::size_t(nFFT / 2), 0.0);
    return padded;
}

// The five cases cover both window kinds, a window as long as the transform, shorter ones, and an
// odd transform length.
TEST(AudioMelSpectrogramReference, MatchesADoublePrecisionComputation) {
    struct Case {
        int64_t nMels, nFFT, hop, win;
        bool periodic;
    };
    // 400 is no power of two: every DFT length is computed exactly.
    for (const Case c : {Case{80, 512, 160, 400, false}, Case{128, 512, 160, 400, true}, Case{40, 400, 160, 400, false},
                         Case{64, 480, 100, 300, false}, Case{40, 401, 160, 400, false}}) {
        const std::vector<float> audio = testSignal(4000);
        AudioMelSpectrogram mel(16000, c.nMels, c.nFFT, c.hop, c.win, 0.97f, 1, AudioMelSpectrogram::defaultLogFloor,
                                Floor::additive, c.periodic);
        const auto result = mel.computeFlatTransposed(audio, 0.2f);
        const Reference ref{16000, c.nMels, c.nFFT, c.hop, c.win, c.periodic};
        // The reference must get the same settings as the object under test: coefficient 0.97,
        // previous sample 0.2, a centred window and a floor of 2^−24.
        const auto expected = ref.features(centredSignal(audio, c.nFFT, double(0.97f), 0.2), result.melLength,
                                           (c.nFFT - c.win) / 2, std::ldexp(1.0, -24));
        // For nFFT 512, hop 160 and window 400: (4000 + 512 − 400) / 160 is 25 after rounding
        // down, plus 1 gives 26 frames.
        ASSERT_EQ(result.melLength, (4000 + 2 * (c.nFFT / 2) - c.win) / c.hop + 1);
        // Bands that catch a bin only at the very edge of their triangle have tiny weights whose
        // single-precision rounding shows; everything else agrees far more closely.
        double worst = 0;
        double sum = 0;
        for (std::size_t t = 0; t < expected.size(); ++t) {
            for (std::size_t m = 0; m < std::size_t(c.nMels); ++m) {
                const double error = std::fabs(result.mel[t * std::size_t(c.nMels) + m] - expected[t][m]);
                worst = std::max(worst, error);
                sum += error;
            }
        }
        EXPECT_LT(worst, 5e-4) << "nFFT " << c.nFFT << " nMels " << c.nMels;
        // The mean has a bound fifty times tighter than the worst value, so a small error spread
        // over many bands still fails although a few edge bands may stray.
        const double mean = sum / double(expected.size() * std::size_t(c.nMels));
        EXPECT_LT(mean, 1e-5) << "nFFT " << c.nFFT;

        // The mel-major layout holds the same numbers.
        const auto flat = mel.computeFlat(audio, 0.2f);
        // The stride of the mel-major layout is numFrames, padding included, so the counts must
        // agree before the values are compared. The comparison is exact.
        ASSERT_EQ(flat.numFrames, result.numFrames);
        for (std::size_t t = 0; t < std::size_t(result.numFrames); ++t)
            for (std::size_t m = 0; m < std::size_t(c.nMels); ++m)
                ASSERT_EQ(flat.mel[m * std::size_t(flat.numFrames) + t], result.mel[t * std::size_t(c.nMels) + m]);
    }
}

// Bands are summed over their non-zero bins only: a band with a gap, one at both edges of the
// spectrum, an empty one and a full one must still give the sums over all their weights. The
// first rows pick single bins and so give the power spectrum the others are checked against.
TEST(AudioMelSpectrogramReference, SuppliedBandsWithGapsEdgesAndNoWeights) {
    // Sixteen points give 9 bins. With 9 single-bin rows and 4 special ones, the bank has 13
    // bands.
    constexpr int64_t nFFT = 16, bins = nFFT / 2 + 1;
    std::vector<std::vector<float>> rows;
    // Row k has its one weight at bin k, so feature k is ln(power[k] + floor).
    for (int64_t k = 0; k < bins; ++k) {
        rows.emplace_back(std::size_t(bins), 0.0f);
        rows.back()[std::size_t(k)] = 1.0f;
    }
    std::vector<float> gap(bins, 0.0f), edges(bins, 0.0f), none(bins, 0.0f), all(bins, 1.0f);
    gap[1] = 0.5f;
    gap[6] = 2.0f;
    edges[0] = 3.0f;
    edges[bins - 1] = 0.25f;
    for (const auto& row : {gap, edges, none, all}) rows.push_back(row);
    std::vector<float> flat;
    // The constructor takes the bank as one vector, band after band: 13 × 9 = 117 weights.
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    const auto nMels = int64_t(rows.size());
    const float floor = 1e-3f;
    AudioMelSpectrogram mel(16000, nMels, nFFT, nFFT, nFFT, 0.0f, 1, floor, Floor::additive, false, std::nullopt, flat);
    // The hop equals the transform length, so 64 samples make (64 − 16) / 16 + 1 = 4 frames that
    // do not overlap. Pre-emphasis is off.
    const auto result = mel.computeFlatTransposed(testSignal(64), 0, Padding::prePadded);
    ASSERT_EQ(result.melLength, 4);
    for (std::size_t t = 0; t < 4; ++t) {
        const float* feature = result.mel.data() + t * std::size_t(nMels);
        std::vector<double> power(bins);
        // Undoes the logarithm and the additive floor to get the bin's power back from its
        // single-bin band.
        for (std::size_t k = 0; k < std::size_t(bins); ++k) power[k] = std::exp(double(feature[k])) - floor;
        // The special rows follow the 9 single-bin ones, so special band b is row and feature 9 +
        // b. For the gap band the sum is 0.5 × power[1] + 2 × power[6]; for the empty band it is
        // 0, which leaves ln(floor).
        for (std::size_t b = 0; b < 4; ++b) {
            double sum = 0;
            for (std::size_t k = 0; k < std::size_t(bins); ++k)
                sum += double(rows[std::size_t(bins) + b][k]) * power[k];
            EXPECT_NEAR(feature[std::size_t(bins) + b], std::log(sum + floor), 1e-4) << "frame " << t << " band " << b;
        }
    }
}

TEST(AudioMelSpectrogramReference, NestedFormHasNoPaddingAndNoPreemphasis) {
    // 400 + 320 + 50 = 770 samples hold three whole windows; the last 50 samples are too few for a
    // fourth.
    const std::vector<float> audio = testSignal(400 + 160 * 2 + 50);
    AudioMelSpectrogram mel(16000, 64, 512, 160, 400);
    const auto result = mel.compute(audio);
    ASSERT_EQ(result.melLength, 3);
    ASSERT_EQ(result.mel.size(), 1u);
    ASSERT_EQ(result.mel[0].size(), 64u);
    ASSERT_EQ(result.mel[0][0].size(), 3u);
    // The raw samples go in with offset 0: the window lies at the start of the frame and not in
    // its middle as in the flat forms. The constructor's default coefficient plays no part in
    // compute.
    const auto expected = Reference{16000, 64, 512, 160, 400}.features(std::vector<double>(audio.begin(), audio.end()),
                                                                       3, 0, std::ldexp(1.0, -24));
    // The nested result is indexed batch, band, frame, while the reference is indexed frame, band.
    for (std::size_t t = 0; t < 3; ++t)
        for (std::size_t m = 0; m < 64; ++m) EXPECT_NEAR(result.mel[0][m][t], expected[t][m], 2e-4);
    EXPECT_EQ(mel.compute(std::vector<float>(239)).melLength, 0);  // (239 − 400) / 160 + 1 ≤ 0
    EXPECT_TRUE(mel.compute({}).mel.empty());
}

TEST(AudioMelSpectrogramFrames, CountsPaddingAndEmptyResults) {
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400);
    // expected, when set, replaces the computed frame count. The rows also show its limits: empty
    // audio gives no frames although 5 are asked for, and an expected count of 0 gives none
    // although audio is there.
    struct Case {
        std::size_t samples;
        Padding padding;
        std::optional<int64_t> expected;
        int64_t melLength;
    };
    // With centre padding, 16050 samples give (16050 + 512 − 400) / 160 + 1 = 102. The pre-padded
    // rows fit (samples − 512) / 160 + 1 with the division cut towards zero: 412 gives 0 + 1, and
    // 312 gives −1 + 1.
    const Case cases[] = {
        {16000, Padding::center, std::nullopt, 101},
        {16050, Padding::center, std::nullopt, 102},
        {412, Padding::prePadded, std::nullopt, 1},
        {312, Padding::prePadded, std::nullopt, 0},
        {0, Padding::center, 5, 0},
        {1000, Padding::prePadded, 10, 10},
        {1000, Padding::center, 0, 0},
    };
    for (const auto& c : cases) {
        const auto r = mel.computeFlatTransposed(testSignal(c.samples), 0, c.padding, c.expected);
        EXPECT_EQ(r.melLength, c.melLength) << c.samples;
        // An empty result still carries one frame of zeros, so numFrames is 1 while melLength is
        // 0. Callers have to look at melLength to tell it from real audio.
        if (c.melLength == 0) {
            EXPECT_EQ(r.numFrames, 1);
            EXPECT_EQ(r.mel, std::vector<float>(128, 0.0f));
        } else {
            EXPECT_EQ(r.numFrames, r.melLength);
            EXPECT_EQ(r.mel.size(), std::size_t(128 * r.numFrames));
        }
    }
    // Frames that start past the signal read nothing: ln(0 + floor), not 0.
    const auto r = mel.computeFlatTransposed(testSignal(1000), 0, Padding::prePadded, 10);
    // Frame 6 starts at sample 960 and its window 56 later, at 1016, past the 1000 samples.
    for (std::size_t t = 6; t < 10; ++t)
        for (std::size_t m = 0; m < 128; ++m)
            ASSERT_EQ(r.mel[t * 128 + m], std::log(0.0f + AudioMelSpectrogram::defaultLogFloor));
    // Frame 5 has its window at 856 and still reads 144 samples, so it must differ from the floor.
    EXPECT_NE(r.mel[5 * 128 + 10], std::log(AudioMelSpectrogram::defaultLogFloor));
}

// The argument after the coefficient is the multiple to round up to: 17 frames become 32.
// melLength keeps the true count.
TEST(AudioMelSpectrogramFrames, PadToRoundsUpWithZeroFrames) {
    AudioMelSpectrogram mel(16000, 32, 512, 160, 400, 0.97f, 16);
    const std::vector<float> audio = testSignal(2448);  // (2448 + 512 − 400) / 160 + 1 = 17 frames
    for (const auto& r : {mel.computeFlatTransposed(audio), mel.computeFlat(audio)}) {
        EXPECT_EQ(r.melLength, 17);
        EXPECT_EQ(r.numFrames, 32);
        ASSERT_EQ(r.mel.size(), 32u * 32u);
    }
    const auto t = mel.computeFlatTransposed(audio);
    // In the transposed layout the padding is one run at the end. It holds plain zeros, not the
    // log of the floor.
    for (std::size_t i = 17 * 32; i < t.mel.size(); ++i) ASSERT_EQ(t.mel[i], 0.0f);
    const auto f = mel.computeFlat(audio);
    // In the mel-major layout the same padding is split up: the last 15 places of each band's row.
    for (std::size_t m = 0; m < 32; ++m)
        for (std::size_t frame = 17; frame < 32; ++frame) ASSERT_EQ(f.mel[m * 32 + frame], 0.0f);
    // A multiple of 0 turns rounding off, so the 17 frames stay as they are.
    AudioMelSpectrogram unpadded(16000, 32, 512, 160, 400, 0.97f, 0);
    EXPECT_EQ(unpadded.computeFlat(audio).numFrames, 17);
}

TEST(AudioMelSpectrogramLog, FloorModes) {
    const std::vector<float> silence(1600, 0.0f);
    AudioMelSpectrogram additive(16000, 16, 512, 160, 400, 0.97f, 1, 1e-3f, Floor::additive);
    AudioMelSpectrogram clamped(16000, 16, 512, 160, 400, 0.97f, 1, 1e-3f, Floor::clamped);
    // On silence both modes give the same value, the log of the floor.
    EXPECT_EQ(additive.computeFlatTransposed(silence).mel[0], std::log(0.0f + 1e-3f));
    EXPECT_EQ(clamped.computeFlatTransposed(silence).mel[0], std::log(1e-3f));
    // With energy well above the floor, additive mode adds it and clamped mode does not.
    const std::vector<float> loud = testSignal(1600);
    const auto a = additive.computeFlatTransposed(loud).mel;
    const auto c = clamped.computeFlatTransposed(loud).mel;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Where the clamp did not act, the exponential of the clamped feature is the band's
        // energy.
        const float e = std::exp(c[i]);
        // Energies above 1 lie far above the floor of 0.001, so the clamp had no effect on them.
        // Just above 1 the added floor moves the log by about 0.001, ten times the tolerance, so a
        // missing floor shows.
        if (e > 1.0f) {
            ASSERT_NEAR(a[i], std::log(e + 1e-3f), 1e-4) << i;
        }
    }
}

TEST(AudioMelSpectrogramPreemphasis, UsesTheLastSampleOnlyWhenEnabled) {
    AudioMelSpectrogram emphasised(16000, 32, 512, 160, 400, 0.97f);
    AudioMelSpectrogram plain(16000, 32, 512, 160, 400, 0.0f);
    // A single sample: y[0] = x[0] − 0.97 × last.
    const auto single = emphasised.computeFlatTransposed(std::vector<float>{0.5f}, 1.0f);
    EXPECT_EQ(single.melLength, 1);
    EXPECT_EQ(single.mel, plain.computeFlatTransposed(std::vector<float>{0.5f - 0.97f * 1.0f}).mel);
    const std::vector<float> audio = testSignal(3200);
    // With a coefficient of 0 the previous sample is multiplied away, so 0 and 0.9 give equal
    // results.
    EXPECT_EQ(plain.computeFlatTransposed(audio, 0.0f).mel, plain.computeFlatTransposed(audio, 0.9f).mel);
    const auto a = plain.computeFlatTransposed(audio).mel;
    const auto b = emphasised.computeFlatTransposed(audio).mel;
    // The first 32 values are the first frame's bands; they differ if the coefficient takes
    // effect.
    EXPECT_NE(std::vector<float>(a.begin(), a.begin() + 32), std::vector<float>(b.begin(), b.begin() + 32));
}

TEST(AudioMelSpectrogramTables, HannWindowsAndFilterBank) {
    const auto symmetric = AudioMelSpectrogram::createHannWindow(400, false);
    EXPECT_EQ(symmetric.front(), 0.0f);
    EXPECT_EQ(symmetric.back(), 0.0f);
    // The symmetric peak lies at 199.5, so samples 199 and 200 share the maximum and max_element
    // returns the first.
    EXPECT_EQ(std::max_element(symmetric.begin(), symmetric.end()) - symmetric.begin(), 199);
    const auto periodic = AudioMelSpectrogram::createHannWindow(400, true);
    EXPECT_EQ(periodic[0], 0.0f);
    // With a divisor of 400, sample 200 is exactly half a turn, where the window reaches 1.
    EXPECT_EQ(periodic[200], 1.0f);
    EXPECT_TRUE(AudioMelSpectrogram::createHannWindow(0, false).empty());
    // A symmetric window of one sample would divide by zero, so it is a case of its own with the
    // value 1.
    EXPECT_EQ(AudioMelSpectrogram::createHannWindow(1, false), std::vector<float>{1.0f});

    AudioMelSpectrogram mel(16000, 40, 512, 160, 400);
    const auto& bank = mel.getFilterbank();
    const auto expected = Reference{16000, 40, 512, 160, 400}.filterbank();
    ASSERT_EQ(bank.size(), 40u);
    for (std::size_t m = 0; m < 40; ++m) {
        ASSERT_EQ(bank[m].size(), 257u);
        // The absolute part of the tolerance serves weights at or near zero, the relative part the
        // larger ones.
        for (std::size_t k = 0; k < 257; ++k)
            ASSERT_NEAR(bank[m][k], expected[m][k], 1e-6 + 1e-5 * expected[m][k]) << m << "," << k;
    }
    EXPECT_EQ(mel.getHannWindow(), symmetric);
}

TEST(AudioMelSpectrogramTables, SuppliedTablesAndInvalidConfigurations) {
    // One band that sums the whole power spectrum, and a rectangular window.
    AudioMelSpectrogram mel(16000, 1, 8, 4, 8, 0.0f, 1, 1e-10f, Floor::clamped, false, std::vector<float>(8, 1.0f),
                            std::vector<float>(5, 1.0f));
    // DC input of 1: X[0] = 8, power 64; all other bins 0.
    const auto r = mel.computeFlatTransposed(std::vector<float>(8, 1.0f), 0, Padding::prePadded);
    // Eight samples fill one transform of length 8, so there is one frame despite the hop of 4.
    ASSERT_EQ(r.melLength, 1);
    EXPECT_FLOAT_EQ(r.mel[0], std::log(64.0f));

    // A window of 400 does not fit a transform of 256.
    EXPECT_THROW(AudioMelSpectrogram(16000, 8, 256, 160, 400), std::invalid_argument);
    // A supplied window must have win values; 399 is one short.
    EXPECT_THROW(AudioMelSpectrogram(16000, 8, 512, 160, 400, 0.97f, 1, 1e-5f, Floor::additive, false,
                                     std::vector<float>(399, 1.0f)),
                 std::invalid_argument);
    // A supplied bank needs nFFT / 2 + 1 = 257 weights per band, and this one has 256.
    EXPECT_THROW(AudioMelSpectrogram(16000, 8, 512, 160, 400, 0.97f, 1, 1e-5f, Floor::additive, false, std::nullopt,
                                     std::vector<float>(8 * 256, 1.0f)),
                 std::invalid_argument);
    EXPECT_THROW(AudioMelSpectrogram(16000, 8, 512, 0, 400), std::invalid_argument);
    EXPECT_THROW(AudioMelSpectrogram(0, 8, 512, 160, 400), std::invalid_argument);
    // A filter bank of 4,096 × 524,289 values (17 GB) is refused before it is built.
    EXPECT_THROW(AudioMelSpectrogram(16000, 4096, 1 << 20, 160, 400), std::invalid_argument);
}

}  // namespace
