#include "tests/tevrin/aec3/linear/AlignedRender.hpp"
#include "tevrin/aec3/erle/ErleConstants.hpp"
#include "tevrin/aec3/erle/ErleEstimator.hpp"
#include "tevrin/aec3/erle/FastApproxLog2.hpp"

#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace tevrin {
namespace {

using testing::AlignedRender;

struct Log2Case {
    float x;
    float expected;
};

class Aec3FastApproxLog2 : public ::testing::TestWithParam<Log2Case> {};

// Exact at powers of two up to the constant offset 127 - 126.942696.
TEST_P(Aec3FastApproxLog2, ReadsTheBitPattern) {
    EXPECT_NEAR(fastApproxLog2(GetParam().x), GetParam().expected, 2e-6f);
}

INSTANTIATE_TEST_SUITE_P(Aec3, Aec3FastApproxLog2,
                         ::testing::Values(Log2Case{1.f, 0.057304f}, Log2Case{2.f, 1.057304f},
                                           Log2Case{0.5f, -0.942696f}, Log2Case{1.5f, 0.557304f},
                                           Log2Case{1.001f, 0.058304f}, Log2Case{1024.f, 10.057304f}));

ErleSpectrum constantErleSpectrum(float value) {
    ErleSpectrum s;
    s.fill(value);
    return s;
}

// One capture channel; render well above the threshold unless a test says otherwise.
struct ErleScene {
    explicit ErleScene(EchoCanceller3Config config = {}) : estimator(500, config, 1), render(SimdBackend::Neon) {
        render.push(Block(1, 1));
    }

    void update(int times = 1) {
        for (int i = 0; i < times; ++i) estimator.update(render.view(), responses, X2, Y2, E2, converged);
    }
    float erle(std::size_t k) const { return estimator.erle(false)[0][k]; }
    float onset(std::size_t k) const { return estimator.erle(true)[0][k]; }

    ErleEstimator estimator;
    AlignedRender render;
    std::vector<std::vector<PartitionResponse>> responses{std::vector<PartitionResponse>(12)};
    ErleSpectrum X2 = constantErleSpectrum(1e8f);
    std::vector<ErleSpectrum> Y2{constantErleSpectrum(4e6f)};
    std::vector<ErleSpectrum> E2{constantErleSpectrum(1e6f)};
    std::vector<bool> converged{true};
};

// 499 updates of startup; accumulation starts with the 500th and the sixth converged block,
// the 505th update, gives the first estimate.
TEST(Aec3ErleEstimator, FirstChangeInThe505thUpdateAfterAReset) {
    for (const bool viaReset : {false, true}) {
        ErleScene scene;
        if (viaReset) {
            scene.update(700);
            scene.estimator.reset(true);
            ASSERT_EQ(scene.erle(10), 1.f);
        }
        for (int update = 1; update <= 504; ++update) {
            scene.update();
            ASSERT_EQ(scene.erle(10), 1.f) << update;
            ASSERT_FALSE(scene.estimator.linearFiltersQualities()[0].has_value()) << update;
        }
        scene.update();
        EXPECT_FLOAT_EQ(scene.erle(10), 1.f + 0.05f * 3.f);
        EXPECT_TRUE(scene.estimator.linearFiltersQualities()[0].has_value());
    }
}

TEST(Aec3ErleEstimator, ResetWithoutEchoPathChangeKeepsTheStartupOver) {
    ErleScene scene;
    scene.update(600);
    scene.estimator.reset(false);
    EXPECT_EQ(scene.erle(10), 1.f);
    scene.update(5);
    EXPECT_EQ(scene.erle(10), 1.f);
    scene.update();
    EXPECT_GT(scene.erle(10), 1.f);
}

// Y2 = 4·E2: the bounded ERLE reaches 4 where the low-band limit is 4 and stops at exactly 1.5
// from bin 32; the unbounded one reaches 4 everywhere.
TEST(Aec3ErleEstimator, ConvergesToTheCaptureOverErrorRatioWithinItsLimits) {
    ErleScene scene;
    scene.update(500 + 6 * 400);
    const auto& erle = scene.estimator.erle(false)[0];
    const auto& unbounded = scene.estimator.erleUnbounded()[0];
    for (std::size_t k = 1; k < 64; ++k) {
        if (k < 32) {
            EXPECT_NEAR(erle[k], 4.f, 1e-4f) << k;
        } else {
            EXPECT_EQ(erle[k], 1.5f) << k;
        }
        EXPECT_NEAR(unbounded[k], 4.f, 1e-4f) << k;
    }
    EXPECT_EQ(erle[0], erle[1]);
    EXPECT_EQ(erle[64], erle[63]);
    EXPECT_EQ(unbounded[64], unbounded[63]);
}

// A weakly excited bin does not let a smaller ratio lower its ERLE, but a larger one raises it.
TEST(Aec3ErleEstimator, LowRenderOnlyRaises) {
    ErleScene scene;
    scene.update(505 + 6 * 10);  // ends with an estimate
    const float before10 = scene.erle(10);
    const float before11 = scene.erle(11);
    const float before20 = scene.erle(20);
    scene.Y2 = {constantErleSpectrum(1e6f)};  // ratio 1
    scene.Y2[0][20] = 8e6f;                   // ratio 8
    scene.X2[10] = kErleRenderPowerThreshold * 0.99f;
    scene.X2[20] = kErleRenderPowerThreshold * 0.99f;
    scene.update(6);
    EXPECT_EQ(scene.erle(10), before10);
    EXPECT_FLOAT_EQ(scene.erle(11), before11 + 0.1f * (1.f - before11));
    EXPECT_FLOAT_EQ(scene.erle(20), before20 + 0.05f * (8.f - before20));
}

// After a well-excited estimate the onset-compensated ERLE is held for 98 updates, then decays
// by 3 % per update down to the minimum; the plain ERLE keeps its value.
TEST(Aec3ErleEstimator, OnsetCompensatedErleDecaysFromThe99thUpdate) {
    ErleScene scene;
    scene.update(505 + 6 * 99);  // ends with an estimate
    const float learnt = scene.onset(10);
    ASSERT_GT(learnt, 3.f);
    EXPECT_EQ(learnt, scene.erle(10));
    scene.converged = {false};
    for (int update = 1; update <= 98; ++update) {
        scene.update();
        ASSERT_EQ(scene.onset(10), learnt) << update;
    }
    float expected = learnt;
    for (int update = 99; update <= 200; ++update) {
        scene.update();
        expected = std::max(1.f, 0.97f * expected);
        ASSERT_FLOAT_EQ(scene.onset(10), expected) << update;
    }
    EXPECT_EQ(scene.onset(10), 1.f);
    EXPECT_EQ(scene.erle(10), learnt);
    EXPECT_EQ(scene.onset(0), scene.onset(1));
}

TEST(Aec3ErleEstimator, WithoutOnsetDetectionTheOnsetRequestGivesThePlainErle) {
    EchoCanceller3Config config;
    config.erle.onset_detection = false;
    ErleScene scene(config);
    scene.update(500 + 6 * 20);
    scene.converged = {false};
    scene.update(200);
    EXPECT_GT(scene.onset(10), 2.f);
    EXPECT_EQ(scene.onset(10), scene.erle(10));
}

TEST(Aec3ErleInstantaneous, SixEqualBlocksGiveTheLogOfOnePlusAThousandth) {
    ErleInstantaneous instantaneous(EchoCanceller3Config{}.erle);
    for (int block = 1; block <= 5; ++block) EXPECT_FALSE(instantaneous.update(1e9f, 1e9f));
    EXPECT_TRUE(instantaneous.update(1e9f, 1e9f));
    EXPECT_NEAR(*instantaneous.erleLog2(), 0.0583f, 1e-4f);
    EXPECT_EQ(*instantaneous.erleLog2(), fastApproxLog2(1.001f));
    // One value only: the tracked maximum does not exceed the tracked minimum.
    EXPECT_EQ(*instantaneous.qualityEstimate(), 0.f);
    // No error energy: no update, and the accumulation restarts.
    for (int block = 1; block <= 6; ++block) EXPECT_FALSE(instantaneous.update(1e9f, 0.f));
    EXPECT_EQ(*instantaneous.erleLog2(), fastApproxLog2(1.001f));
}

TEST(Aec3ErleInstantaneous, QualityIsThePositionBetweenTheTrackedExtremes) {
    ErleInstantaneous instantaneous(EchoCanceller3Config{}.erle);
    const auto group = [&](float y2, float e2) {
        for (int block = 0; block < 6; ++block) instantaneous.update(y2, e2);
    };
    group(1e9f, 1e9f);   // log ≈ 0.058: min = max
    group(16e9f, 1e9f);  // log ≈ 4.06: the new maximum, quality 1
    EXPECT_FLOAT_EQ(*instantaneous.qualityEstimate(), 1.f);
    group(1e9f, 1e9f);  // the minimum again: quality 0, but it falls with smoothing 0.07
    const float low = fastApproxLog2(1.001f);
    const float max = fastApproxLog2(16.001f) - 0.0004f;
    const float min = low;
    EXPECT_FLOAT_EQ(*instantaneous.qualityEstimate(), 1.f + 0.07f * ((low - min) / (max - min) - 1.f));
}

// The quality exists from the first successful group until the 99th update after the last one.
TEST(Aec3ErleEstimator, QualityDisappears99UpdatesAfterTheLastSuccess) {
    ErleScene scene;
    scene.Y2 = {constantErleSpectrum(1e6f)};
    scene.update(505);
    ASSERT_EQ(scene.estimator.linearFiltersQualities()[0], 0.f);
    EXPECT_NEAR(scene.estimator.fullbandErleLog2(), fastApproxLog2(1.001f), 1e-6f);
    scene.converged = {false};
    for (int update = 1; update <= 98; ++update) {
        scene.update();
        ASSERT_TRUE(scene.estimator.linearFiltersQualities()[0].has_value()) << update;
    }
    scene.update();
    EXPECT_FALSE(scene.estimator.linearFiltersQualities()[0].has_value());
    scene.update(300);
    EXPECT_FALSE(scene.estimator.linearFiltersQualities()[0].has_value());
}

TEST(Aec3ErleEstimator, FullbandErleFollowsWithSmoothingAndNeedsBroadbandRender) {
    ErleScene scene;
    const float start = scene.estimator.fullbandErleLog2();
    EXPECT_EQ(start, fastApproxLog2(1.001f));
    scene.X2 = constantErleSpectrum(0.f);
    scene.X2[3] = kErleFullbandRenderPowerThreshold;  // not above the threshold
    scene.update(600);
    EXPECT_EQ(scene.estimator.fullbandErleLog2(), start);
    scene.X2[3] = std::nextafter(kErleFullbandRenderPowerThreshold, 1e10f);
    scene.update(6);
    EXPECT_FLOAT_EQ(scene.estimator.fullbandErleLog2(), start + 0.05f * (fastApproxLog2(4.001f) - start));
}

}  // namespace
}  // namespace tevrin
