/*
 * Checks log-mel feature extraction in two ways: against a slow double-precision recomputation,
 * and against values that can be worked out by hand. The reference helper pads, windows,
 * transforms and bands a signal step by step, so a mismatch in any of these stages shows up as a
 * difference in some frame and band. The remaining tests pin the frame count, the floor for
 * silence, the response to gain, and the shared window and filterbank tables. One extractor is
 * reused across inputs of different lengths, so state left over from an earlier call would also
 * show.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsMelExtractor.hpp"
#include "tools/harness/Signals.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <vector>

namespace {

using vocalith::LuxTtsMelExtractor;

// ln(1e-7): the value of a band without energy.
constexpr double kLuxMelTestFloor = -16.11809565095832;

// The extractor's features computed independently in double: the mirror padding with clamped
// indices, the periodic Hann window, a naive DFT, magnitudes, the HTK bank, the floor and ln.
std::vector<std::vector<double>> luxMelReference(const std::vector<float>& x) {
    const auto n = static_cast<long>(x.size());
    // Out-of-range indices return the nearest edge sample. The signal must not be empty: with n =
    // 0 the upper bound would be -1, below the lower one.
    const auto at = [&](long i) { return static_cast<double>(x[static_cast<std::size_t>(std::clamp(i, 0L, n - 1))]); };
    std::vector<double> padded;
    // Runs from x[512] down to x[1], so x[0] is not repeated. With 200 samples, indices 512 to 200
    // all clamp to x[199].
    for (long k = 0; k < 512; ++k) padded.push_back(at(512 - k));
    for (long i = 0; i < n; ++i) padded.push_back(at(i));
    // Starts at n - 2, so the last sample is not repeated either. With 200 samples, k = 198
    // reaches x[0] and later steps stay there.
    for (long k = 0; k < 512; ++k) padded.push_back(at(n - 2 - k));
    const auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
    const auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    std::vector<double> edges;
    // 102 edges, evenly spaced in mel from 0 to 12000 Hz, give 100 overlapping triangles: band m
    // rises from edge m to m + 1 and falls to m + 2.
    for (int i = 0; i < 102; ++i) edges.push_back(hz(mel(12000.0) * i / 101.0));
    std::vector<std::vector<double>> rows;
    // 3000 samples give 3128 / 256 = 12 frames. The last frame starts at most at n - 128, so its
    // 1024 samples stay within the n + 1024 padded ones.
    for (long t = 0; t < (n + 128) / 256; ++t) {
        std::vector<double> magnitude(513);
        for (int k = 0; k < 513; ++k) {
            double re = 0, im = 0;
            for (int i = 0; i < 1024; ++i) {
                const double w = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / 1024.0));
                const double v = padded[static_cast<std::size_t>(t * 256 + i)] * w;
                const double angle = -2.0 * std::numbers::pi * k * i / 1024.0;
                re += v * std::cos(angle);
                im += v * std::sin(angle);
            }
            magnitude[static_cast<std::size_t>(k)] = std::hypot(re, im);
        }
        std::vector<double> row(100);
        for (int m = 0; m < 100; ++m) {
            double sum = 0;
            for (int k = 0; k < 513; ++k) {
                const double f = 12000.0 * k / 512.0;
                // The smaller of the two slopes is the triangle, 1 at the middle edge; outside it
                // one slope is negative and the weight becomes 0.
                const double weight = std::max(0.0, std::min((f - edges[m]) / (edges[m + 1] - edges[m]),
                                                             (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1])));
                sum += weight * magnitude[static_cast<std::size_t>(k)];
            }
            row[static_cast<std::size_t>(m)] = std::log(std::max(sum, 1e-7));
        }
        rows.push_back(row);
    }
    return rows;
}

// Broadband content with distinct edge samples, so that a padding that repeats or skips one shows.
std::vector<float> luxMelTestSignal(std::size_t n) {
    std::vector<float> x = harness::whiteNoise(n, 0.1, 7);
    const auto tone = harness::sine(440.0, 24000.0, n, 0.3);
    for (std::size_t i = 0; i < n; ++i) x[i] += tone[i];
    // Needs at least one sample, since front() and back() are undefined on an empty vector.
    x.front() = 0.9f;
    x.back() = -0.8f;
    return x;
}

TEST(LuxTtsMelExtractor, FrameCountsFollowTheCentredHop) {
    // Expected counts are (samples + 128) / 256 rounded down: 383 gives 511 / 256 = 1, while 384
    // gives exactly 2.
    const struct {
        long long samples;
        long long frames;
    } cases[] = {{-5, 0}, {0, 0}, {127, 0}, {128, 1}, {256, 1}, {383, 1}, {384, 2}, {24000, 94}, {120000, 469}};
    LuxTtsMelExtractor extractor;
    for (const auto& c : cases) {
        EXPECT_EQ(LuxTtsMelExtractor::frameCount(c.samples), c.frames) << c.samples;
        // A negative count only makes sense for frameCount; cast to size_t it would ask for an
        // enormous vector.
        if (c.samples < 0) continue;
        const auto rows = extractor.extract(std::vector<float>(static_cast<std::size_t>(c.samples), 0.25f));
        EXPECT_EQ(static_cast<long long>(rows.size()), c.frames) << c.samples;
        for (const auto& row : rows) ASSERT_EQ(row.size(), 100u);
    }
}

TEST(LuxTtsMelExtractor, SilenceSitsOnTheLogOfTheFloor) {
    LuxTtsMelExtractor extractor;
    const auto rows = extractor.extract(std::vector<float>(3000, 0.0f));
    ASSERT_EQ(rows.size(), 12u);
    for (const auto& row : rows)
        for (const float value : row) EXPECT_NEAR(value, -16.118095f, 1e-5f);
}

TEST(LuxTtsMelExtractor, DoublingTheSignalAddsLnTwoAboveTheFloor) {
    LuxTtsMelExtractor extractor;
    auto x = luxMelTestSignal(4000);
    const auto once = extractor.extract(x);
    // Magnitudes scale linearly with the signal, so each band's logarithm should move by ln 2,
    // about 0.693.
    for (float& v : x) v *= 2.0f;
    const auto twice = extractor.extract(x);
    ASSERT_EQ(once.size(), twice.size());
    int compared = 0;
    for (std::size_t t = 0; t < once.size(); ++t)
        for (std::size_t m = 0; m < 100; ++m) {
            // Close to the floor the clamp can hide part of the doubling, so quiet bands are left
            // out.
            if (once[t][m] < -10.0f) continue;
            EXPECT_NEAR(twice[t][m] - once[t][m], std::numbers::ln2, 1e-3) << t << " " << m;
            ++compared;
        }
    // 4000 samples give 16 frames, or 1600 values; this keeps the skip above from emptying the
    // test.
    EXPECT_GT(compared, 1000);
}

TEST(LuxTtsMelExtractor, MatchesTheDoublePrecisionReferenceWithClampedAndPlainMirrors) {
    // 200 samples: the mirror runs off both ends and is clamped; 1024: a plain mirror that repeats
    // neither edge; 3000: frames inside the signal too.
    LuxTtsMelExtractor extractor;
    for (const std::size_t n : {200u, 1024u, 3000u}) {
        const auto x = luxMelTestSignal(n);
        const auto rows = extractor.extract(x);
        const auto expected = luxMelReference(x);
        ASSERT_EQ(rows.size(), expected.size()) << n;
        for (std::size_t t = 0; t < rows.size(); ++t)
            for (std::size_t m = 0; m < 100; ++m)
                ASSERT_NEAR(rows[t][m], expected[t][m], 2e-3) << n << " frame " << t << " band " << m;
    }
}

TEST(LuxTtsMelExtractor, TheTablesAreThePeriodicWindowAndUnnormalisedTriangles) {
    const auto& window = LuxTtsMelExtractor::hannWindow();
    ASSERT_EQ(window.size(), 1024u);
    EXPECT_EQ(window[0], 0.0f);
    EXPECT_FLOAT_EQ(window[512], 1.0f);
    EXPECT_FLOAT_EQ(window[256], 0.5f);
    EXPECT_FLOAT_EQ(window[1], window[1023]);  // periodic: the cosine's period is 1024
    const auto& bank = LuxTtsMelExtractor::melFilterbankFlat();
    ASSERT_EQ(bank.size(), 100u * 513u);
    for (int m = 0; m < 100; ++m) {
        const auto row = bank.begin() + m * 513;
        const float peak = *std::max_element(row, row + 513);
        // Narrow low bands must still catch a bin: band 0 spans about 0 to 41 Hz and bins are 23.4
        // Hz apart, so bin 1 falls inside it.
        EXPECT_GT(peak, 0.0f) << m;
        EXPECT_LE(peak, 1.0f) << m;
    }
    // The top band's falling edge ends at 12 kHz, the last bin.
    EXPECT_NEAR(bank[99 * 513 + 512], 0.0f, 1e-6f);
    // Bin 0 lies at 0 Hz, exactly on the lower edge of band 0, where the rising slope is still
    // zero.
    EXPECT_EQ(bank[0], 0.0f);
}

}  // namespace
