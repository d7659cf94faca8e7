/*
 * Feeds a residual echo detector frames of constant level and reads back its queue length,
 * reliability and likelihood. Render frames queue up until a capture frame consumes one, and the
 * first capture of a new detector only empties the queue. Tests that need later captures to pair
 * up therefore spend that first one on an empty frame. The last test drives the decaying maximum
 * on its own.
 */
#include "tevrin/pipeline/ResidualEchoDetector.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using tevrin::ResidualEchoDetector;
using tevrin::echo_detector::DecayingMax;

std::vector<float> frameWithLevel(float level) { return std::vector<float>(160, level); }

TEST(PipelineResidualEchoDetector, FirstCaptureOnlyDropsTheRenderBacklog) {
    ResidualEchoDetector detector;
    detector.analyzeCaptureAudio(frameWithLevel(1.0f));
    EXPECT_EQ(detector.echoLikelihood(), 0.0f);
    EXPECT_EQ(detector.reliability(), 0.0f);

    ResidualEchoDetector second;
    for (int i = 0; i < 5; ++i) second.analyzeRenderAudio(frameWithLevel(1.0f));
    second.analyzeCaptureAudio(frameWithLevel(1.0f));
    EXPECT_EQ(second.pendingRenderFrames(), 0u);
    EXPECT_EQ(second.reliability(), 0.0f);
    second.analyzeCaptureAudio(frameWithLevel(1.0f));  // nothing to consume
    EXPECT_EQ(second.reliability(), 0.0f);
}

TEST(PipelineResidualEchoDetector, RenderRingIsBounded) {
    ResidualEchoDetector detector;
    detector.analyzeCaptureAudio({});
    for (int i = 0; i < 30; ++i) detector.analyzeRenderAudio(frameWithLevel(1.0f));
    EXPECT_EQ(detector.pendingRenderFrames(), 30u);
    detector.analyzeRenderAudio(frameWithLevel(1.0f));
    EXPECT_EQ(detector.pendingRenderFrames(), 30u);
    // With the 31 before, 60 frames go in, twice the capacity, so the count must also hold once
    // the ring has wrapped.
    for (int i = 0; i < 29; ++i) detector.analyzeRenderAudio(frameWithLevel(1.0f));
    EXPECT_EQ(detector.pendingRenderFrames(), 30u);
}

TEST(PipelineResidualEchoDetector, LikelihoodRisesForCorrelatedPowersOnly) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> level(10.0f, 1000.0f);
    ResidualEchoDetector echo;
    ResidualEchoDetector independent;
    echo.analyzeCaptureAudio({});
    independent.analyzeCaptureAudio({});
    for (int frame = 0; frame < 1500; ++frame) {
        const std::vector<float> render = frameWithLevel(level(rng));
        echo.analyzeRenderAudio(render);
        echo.analyzeCaptureAudio(render);
        independent.analyzeRenderAudio(render);
        independent.analyzeCaptureAudio(frameWithLevel(level(rng)));
    }
    // Each consumed pair closes 0.001 of the gap to 1, so 1500 pairs give about 0.777. The limits
    // below scale with it: above 0.70 for the echo, below 0.23 for unrelated levels.
    const float reliability = 1.0f - std::pow(0.999f, 1500.0f);
    EXPECT_NEAR(echo.reliability(), reliability, 1e-3f);
    EXPECT_GT(echo.echoLikelihood(), 0.9f * reliability);
    EXPECT_LE(echo.echoLikelihood(), 1.0f);
    EXPECT_GE(echo.echoLikelihoodRecentMax(), echo.echoLikelihood());
    EXPECT_LT(independent.echoLikelihood(), 0.3f * reliability);
}

TEST(PipelineResidualEchoDetector, InitializeKeepsTheWarningCountAndFirstCaptureFlag) {
    ResidualEchoDetector detector;
    detector.analyzeCaptureAudio({});
    for (int frame = 0; frame < 20; ++frame) {
        // The level must vary, since a constant power has no variance to correlate.
        const std::vector<float> render = frameWithLevel(frame % 2 == 0 ? 1.0f : 100.0f);
        detector.analyzeRenderAudio(render);
        detector.analyzeCaptureAudio(render);
    }
    EXPECT_GT(detector.reliability(), 0.0f);
    detector.initialize();
    EXPECT_EQ(detector.reliability(), 0.0f);
    EXPECT_EQ(detector.echoLikelihood(), 0.0f);
    // The first capture after initialize consumes a render power at once.
    detector.analyzeRenderAudio(frameWithLevel(3.0f));
    detector.analyzeCaptureAudio(frameWithLevel(3.0f));
    EXPECT_EQ(detector.pendingRenderFrames(), 0u);
    // A dropped backlog would leave the queue empty too; the nonzero reliability shows that the
    // frame was compared, so initialize did not bring back the first-capture step.
    EXPECT_GT(detector.reliability(), 0.0f);
}

TEST(PipelineResidualEchoDetector, RecentMaximumHoldsThenDecays) {
    DecayingMax max;
    max.update(1.0f);
    // The peak survives 999 lower values; the 1000th applies the first factor 0.99 and the next
    // one a second.
    for (int i = 0; i < 999; ++i) max.update(0.0f);
    EXPECT_EQ(max.value, 1.0f);
    max.update(0.0f);
    EXPECT_EQ(max.value, 0.99f);
    max.update(0.0f);
    EXPECT_EQ(max.value, 0.99f * 0.99f);
    max.update(2.0f);
    EXPECT_EQ(max.value, 2.0f);
}

}  // namespace
