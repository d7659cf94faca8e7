/*
 * Checks the late-echo model with fixed numeric cases: how reverberant power builds up and decays,
 * how a per-bin tail level is derived from filter partitions, and how a decay rate is learned from
 * an impulse response. The table-driven tests build a fresh object for each case, because these
 * objects carry state from one update to the next. The decay estimator tests share a synthetic
 * impulse response whose true decay is known, so that the learned value can be compared with it.
 */
#include "tevrin/aec3/state/ReverbDecayEstimator.hpp"
#include "tevrin/aec3/state/ReverbFrequencyResponse.hpp"
#include "tevrin/aec3/state/ReverbModel.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace tevrin {
namespace {

TEST(Aec3ReverbModel, AccumulatesDecayingPower) {
    struct Case {
        float decay;
        float scaling;
        std::vector<float> expected;
    };
    const std::vector<float> power(kFftLengthBy2Plus1, 2.f);
    for (const Case& c : {Case{0.5f, 1.f, {1.f, 1.5f, 1.75f, 1.875f}}, Case{0.5f, 0.5f, {0.5f, 0.75f, 0.875f}},
                          Case{0.f, 1.f, {0.f, 0.f}}, Case{-0.5f, 1.f, {0.f, 0.f}}}) {
        ReverbModel model;
        for (float expected : c.expected) {
            model.updateReverbNoFreqShaping(power, c.scaling, c.decay);
            for (float r : model.reverb()) ASSERT_FLOAT_EQ(r, expected) << c.decay << " " << c.scaling;
        }
    }
}

TEST(Aec3ReverbModel, FrequencyShapingScalesPerBinAndShortSpectraLeaveTheRest) {
    ReverbModel model;
    std::vector<float> scaling(kFftLengthBy2Plus1);
    for (std::size_t k = 0; k < scaling.size(); ++k) scaling[k] = static_cast<float>(k);
    const std::vector<float> power(10, 4.f);
    // Bin k takes 4 x k x 0.5 = 2k. The power covers only 10 bins, so bins 10 and up must remain
    // 0.
    model.updateReverb(power, scaling, 0.5f);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        EXPECT_EQ(model.reverb()[k], k < 10 ? 2.f * static_cast<float>(k) : 0.f) << k;
    }
    // With an empty spectrum not even the decay is applied: bin 3 remains 6 instead of halving to
    // 3.
    model.updateReverb({}, scaling, 0.5f);
    EXPECT_EQ(model.reverb()[3], 6.f);
    model.reset();
    EXPECT_EQ(model.reverb()[3], 0.f);
}

// The expected values fit one in-place pass over rising bins that lifts a bin to the mean of its
// neighbours when that mean is larger. Bin 9 sees bin 10 and becomes 0.5, while bin 8 was passed
// when bin 9 was still 0. To the right, a bin reads its already raised left neighbour, so bin 11
// gets 0.5, bin 12 gets 0.25 and so on up to bin 63. The end bin 64 is left alone.
TEST(Aec3ReverbFrequencyResponse, NeighbourSmoothingSpreadsRightwards) {
    std::array<float, kFftLengthBy2Plus1> t{};
    t[10] = 1.f;
    smoothTailResponse(t);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        float expected = 0.f;
        if (k == 9) expected = 0.5f;
        if (k >= 10 && k <= 63) expected = std::ldexp(1.f, -static_cast<int>(k - 10));
        EXPECT_FLOAT_EQ(t[k], expected) << k;
    }
}

TEST(Aec3ReverbFrequencyResponse, TracksTailToDirectRatio) {
    struct Case {
        const char* name;
        float directLevel;
        bool conservative;
        bool stationary;
        std::optional<float> quality;
        float expectedDecay;  // after one update from 0
        float expectedBin5;
    };
    // Direct partition 2 at directLevel, last partition at 0.5: ratio 0.5 / directLevel.
    for (const Case& c :
         {Case{"plain", 1.f, false, false, 1.f, 0.1f, 0.1f}, Case{"conservative", 1.f, true, false, 1.f, 0.1f, 0.5f},
          Case{"half quality", 1.f, false, false, 0.5f, 0.05f, 0.05f},
          Case{"silent direct path", 0.f, false, false, 1.f, 0.f, 0.f},
          Case{"stationary", 1.f, false, true, 1.f, 0.f, 0.f},
          Case{"no quality", 1.f, false, false, std::nullopt, 0.f, 0.f}}) {
        EchoCanceller3Config config;
        config.echo_path_strength.use_conservative_tail_frequency_response = c.conservative;
        ReverbFrequencyResponse response(config);
        std::vector<PartitionResponse> H2(13);
        H2[2].fill(c.directLevel);
        H2[12].fill(0.5f);
        response.update(H2, 2, c.quality, c.stationary);
        // The decay moves 0.2 x quality of the way to the ratio: 0.2 x 1 x 0.5 = 0.1, or 0.05 at
        // half quality. Bin 5 is then the direct level times that decay, except in the
        // conservative case, where the larger level of the last partition, 0.5, wins.
        EXPECT_FLOAT_EQ(response.averageDecay(), c.expectedDecay) << c.name;
        EXPECT_FLOAT_EQ(response.tailResponse()[5], c.expectedBin5) << c.name;
    }
    // A silent direct path pulls an established decay towards 0 by 0.2 x quality.
    ReverbFrequencyResponse response(EchoCanceller3Config{});
    std::vector<PartitionResponse> H2(13);
    H2[2].fill(1.f);
    H2[12].fill(0.5f);
    response.update(H2, 2, 1.f, false);
    H2[2].fill(0.f);
    response.update(H2, 2, 0.5f, false);
    // The step is 0.2 x 0.5 = 0.1 of the gap to 0, so 0.1 falls to 0.09.
    EXPECT_FLOAT_EQ(response.averageDecay(), 0.1f * 0.9f);
}

// An impulse response peaking in block 2 and decaying by r in power per block after it.
std::vector<float> decayingResponse(float r) {
    std::vector<float> h(13 * kBlockSize, 0.f);
    for (std::size_t n = 2 * kBlockSize; n < h.size(); ++n) {
        const float blocks = static_cast<float>(n - 2 * kBlockSize) / kBlockSize;
        // The exponent is halved because h holds amplitudes: the power is the square, 25 x
        // r^blocks.
        h[n] = 5.f * std::pow(r, blocks / 2.f);
    }
    for (std::size_t n = 0; n < 2 * kBlockSize; ++n) h[n] = 0.01f;
    return h;
}

TEST(Aec3ReverbDecayEstimator, FixedDecayWithPositiveLength) {
    EchoCanceller3Config config;
    config.echo_path_strength.nearend_len = 0.5f;
    ReverbDecayEstimator estimator(config);
    const std::vector<float> h = decayingResponse(0.6f);
    // The response decays at 0.6, yet 2000 usable updates must not move the configured values,
    // because a positive length means a fixed decay.
    for (int block = 0; block < 2000; ++block) estimator.update(h, 1.f, 2, true, false);
    EXPECT_EQ(estimator.decay(false), 0.83f);
    EXPECT_EQ(estimator.decay(true), 0.5f);
}

TEST(Aec3ReverbDecayEstimator, AdaptsTowardsTheImpulseResponsesDecay) {
    struct Case {
        float trueDecay;
        bool usable;
        int delay;
        float expected;
    };
    for (const Case& c : {Case{0.8f, true, 2, 0.8f}, Case{0.6f, true, 2, 0.6f}, Case{0.6f, false, 2, 0.9f},
                          Case{0.6f, true, 0, 0.9f}, Case{0.6f, true, 10, 0.9f}}) {
        EchoCanceller3Config config;
        // The sign selects adaptation and the magnitude gives the start value, 0.9. Cases with an
        // unusable filter or an unsuitable delay must therefore end where they began.
        config.echo_path_strength.default_len = -0.9f;
        config.echo_path_strength.nearend_len = 0.3f;
        ReverbDecayEstimator estimator(config);
        const std::vector<float> h = decayingResponse(c.trueDecay);
        float previous = estimator.decay(false);
        for (int block = 0; block < 4000; ++block) {
            estimator.update(h, 1.f, c.delay, c.usable, false);
            const float d = estimator.decay(false);
            // One update may lower the decay by at most 3 %; the factor 0.9999 only absorbs
            // rounding.
            ASSERT_GE(d, 0.97f * previous * 0.9999f);
            ASSERT_LE(d, 0.95f);
            ASSERT_GE(d, 0.02f);
            previous = d;
        }
        EXPECT_NEAR(estimator.decay(false), c.expected, 0.03f) << c.trueDecay << " delay " << c.delay;
        // The adaptive decay serves mild requests too.
        EXPECT_EQ(estimator.decay(true), estimator.decay(false));
    }
}

}  // namespace
}  // namespace tevrin
