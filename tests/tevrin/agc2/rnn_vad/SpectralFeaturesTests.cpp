#include "tevrin/agc2/rnn_vad/RingBuffer.hpp"
#include "tevrin/agc2/rnn_vad/SequenceBuffer.hpp"
#include "tevrin/agc2/rnn_vad/SpectralFeatures.hpp"
#include "tevrin/agc2/rnn_vad/SpectralFeaturesInternal.hpp"
#include "tevrin/agc2/rnn_vad/SymmetricMatrixBuffer.hpp"

#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <vector>

namespace {

using namespace tevrin::rnn_vad;

TEST(RnnVadBuffers, SequenceRingAndSymmetricMatrix) {
    SequenceBuffer<6, 2> sequence;
    sequence.push(std::vector<float>{1, 2});
    sequence.push(std::vector<float>{3, 4});
    const auto view = sequence.getBufferView();
    EXPECT_EQ(std::vector<float>(view.begin(), view.end()), (std::vector<float>{0, 0, 1, 2, 3, 4}));
    const auto recent = sequence.getMostRecentValuesView<3>();
    EXPECT_EQ(std::vector<float>(recent.begin(), recent.end()), (std::vector<float>{2, 3, 4}));

    RingBuffer<2, 3> ring;
    for (float v = 1; v <= 4; ++v) ring.push(std::array<float, 2>{v, -v});
    EXPECT_EQ(ring.getArrayView(0)[0], 4.0f);
    EXPECT_EQ(ring.getArrayView(1)[1], -3.0f);
    EXPECT_EQ(ring.getArrayView(2)[0], 2.0f);

    // Items pushed as numbers 1..5; the value between items a and b is 10·a + b (a newer).
    SymmetricMatrixBuffer<4> matrix;
    for (int item = 1; item <= 5; ++item) {
        std::array<float, 3> values{};
        for (int k = 0; k < 3; ++k) values[static_cast<std::size_t>(k)] = static_cast<float>(10 * item + item - k - 1);
        matrix.push(values);
    }
    for (std::size_t d1 = 0; d1 < 4; ++d1) {
        for (std::size_t d2 = 0; d2 < 4; ++d2) {
            if (d1 == d2) continue;
            const int newer = 5 - static_cast<int>(std::min(d1, d2));
            const int older = 5 - static_cast<int>(std::max(d1, d2));
            EXPECT_EQ(matrix.getValue(d1, d2), static_cast<float>(10 * newer + older)) << d1 << " " << d2;
        }
    }
}

TEST(RnnVadSpectral, BandWeightsAndCorrelation) {
    const SpectralCorrelator correlator;
    const auto w = correlator.weights();
    ASSERT_EQ(w.size(), 240u);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[1], 0.25f);
    EXPECT_EQ(w[4], 0.0f);
    EXPECT_EQ(w[33], 0.125f);
    EXPECT_EQ(w[239], 47.0f / 48.0f);
    // One bin of unit power halfway into a band splits between its two bands; bin 0 lands in
    // band 0 only and is doubled.
    struct Case {
        std::size_t bin;
        std::vector<std::pair<std::size_t, float>> bands;
    };
    for (const Case& c : {Case{0, {{0, 2.0f}}}, Case{2, {{0, 1.0f}, {1, 0.5f}}}, Case{36, {{8, 0.5f}, {9, 0.5f}}},
                          Case{239, {{18, 1.0f / 48.0f}, {19, 47.0f / 48.0f}}}}) {
        std::vector<float> x(480, 0.0f);
        x[2 * c.bin] = 1.0f;
        if (c.bin == 0) x[1] = 5.0f;  // the Nyquist slot must not leak into bin 0's power
        std::array<float, kOpsBands> bands{};
        correlator.computeAutoCorrelation(x, bands);
        std::array<float, kOpsBands> expected{};
        for (const auto& [band, value] : c.bands) expected[band] = value;
        if (c.bin == 0) expected[0] = 2.0f * (1.0f + 25.0f);
        for (std::size_t b = 0; b < kOpsBands; ++b) EXPECT_NEAR(bands[b], expected[b], 1e-6f) << c.bin << " " << b;
    }
}

TEST(RnnVadSpectral, LogSpectrumFloorFollowsTheRunningMaximum) {
    std::vector<float> energies(20, 0.0f);
    energies[2] = 1e4f;  // log 4
    std::array<float, kNumBands> y{};
    computeSmoothedLogMagnitudeSpectrum(energies, y);
    EXPECT_FLOAT_EQ(y[0], -2.0f);
    EXPECT_FLOAT_EQ(y[1], -2.0f);
    EXPECT_NEAR(y[2], 4.0f, 1e-5f);
    // Every later band, and the two extra outputs, sit 1.5 below the maximum: no decay.
    for (std::size_t i = 3; i < kNumBands; ++i) EXPECT_NEAR(y[i], 2.5f, 1e-5f) << i;
}

TEST(RnnVadSpectral, DctTable) {
    const CosineTable table = computeDctTable();
    EXPECT_FLOAT_EQ(table[0][0], 0.70710677f);
    EXPECT_FLOAT_EQ(table[3][1], static_cast<float>(std::cos(3.5 * std::numbers::pi / 22.0)));
    // Orthogonality of the scaled transform: a DCT of a unit impulse has energy 2/22·(...)
    std::array<float, kNumBands> in{};
    in[5] = 1.0f;
    std::array<float, kNumBands> out{};
    computeDct(in, table, out);
    double energy = 0.0;
    for (const float v : out) energy += static_cast<double>(v) * v;
    EXPECT_NEAR(energy, 1.0, 1e-5);
    std::array<float, 6> empty{};
    computeDct(std::span<const float>(), table, empty);
    EXPECT_EQ(empty, (std::array<float, 6>{}));
}

std::array<float, kFrameSize20ms24kHz> noiseFrame(std::mt19937& rng, float sigma) {
    std::normal_distribution<float> dist(0.0f, sigma);
    std::array<float, kFrameSize20ms24kHz> x{};
    for (float& v : x) v = dist(rng);
    return x;
}

TEST(RnnVadSpectral, SilenceAndFeatureLayout) {
    SpectralFeaturesExtractor extractor;
    std::array<float, kFeatureVectorSize> features;
    features.fill(-99.0f);
    const std::array<float, kFrameSize20ms24kHz> zeros{};
    EXPECT_TRUE(extractor.checkSilenceComputeFeatures(zeros, zeros, features));
    for (const float f : features) EXPECT_EQ(f, -99.0f);

    std::mt19937 rng(5);
    std::array<float, kFrameSize20ms24kHz> frame = noiseFrame(rng, 1000.0f);
    // Three equal frames: the derivatives vanish and the sums are three times the cepstrum.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(extractor.checkSilenceComputeFeatures(frame, frame, features));
    for (std::size_t j = 0; j < 6; ++j) {
        EXPECT_NEAR(features[22 + j], 0.0f, 1e-5f);
        EXPECT_NEAR(features[28 + j], 0.0f, 1e-5f);
    }
    EXPECT_EQ(features[40], -99.0f);  // the pitch feature is not this extractor's
    // A perfectly correlated lagged frame: every band correlation is ≈ 1, so the pitch cepstrum is
    // the DCT of ones minus the offsets.
    const CosineTable table = computeDctTable();
    std::array<float, 20> ones;
    ones.fill(1.0f);
    std::array<float, 6> expected{};
    computeDct(ones, table, expected);
    EXPECT_NEAR(features[34], expected[0] - 1.3f, 1e-3f);
    EXPECT_NEAR(features[35], expected[1] - 0.9f, 1e-3f);
    for (std::size_t j = 2; j < 6; ++j) EXPECT_NEAR(features[34 + j], expected[j], 1e-3f);
}

TEST(RnnVadSpectral, QuietFrameJustAboveSilence) {
    // The window scales by 1/480: band energies of a constant frame of c total about c²·(Σw)²·2.
    SpectralFeaturesExtractor extractor;
    std::array<float, kFeatureVectorSize> features{};
    std::array<float, kFrameSize20ms24kHz> frame;
    frame.fill(0.1f);
    EXPECT_TRUE(extractor.checkSilenceComputeFeatures(frame, frame, features));
    frame.fill(1.0f);
    EXPECT_FALSE(extractor.checkSilenceComputeFeatures(frame, frame, features));
}

}  // namespace
