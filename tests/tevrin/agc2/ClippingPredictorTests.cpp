/*
 * Checks the prediction of clipping from recent frame levels, first the level history itself and
 * then the predictors built on it. The predictors compare a window of the newest frames with an
 * older reference, so a test feeds the reference frames first, then the window frames, and only
 * then asks for a volume step. Without enough history there is no answer, and resetting a
 * predictor brings that state back.
 */
#include "tevrin/agc2/ClippingPredictor.hpp"
#include "tevrin/agc2/ClippingPredictorLevelBuffer.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace {

using tevrin::ClippingPredictor;
using tevrin::ClippingPredictorConfig;
using tevrin::ClippingPredictorLevelBuffer;
using Level = ClippingPredictorLevelBuffer::Level;

// With room for four levels, the six pushes leave 3, 4, 5 and 6. The delay skips the newest
// entries and the count reaches back from there: delay 1 and count 3 take 5, 4 and 3, with mean 4
// and largest peak 50. Delay 1 with count 4 would need five entries and gives nothing, as do a
// zero count and a negative delay.
TEST(Agc2ClippingPredictorLevelBuffer, PartialMetricsOverTheRecentLevels) {
    ClippingPredictorLevelBuffer buffer(4);
    EXPECT_EQ(buffer.computePartialMetrics(0, 1), std::nullopt);
    for (int i = 1; i <= 6; ++i) buffer.push({static_cast<float>(i), static_cast<float>(10 * i)});
    EXPECT_EQ(buffer.size(), 4);
    struct Case {
        int delay;
        int count;
        std::optional<std::pair<float, float>> expected;  // mean of mean squares, peak
    };
    for (const Case& c :
         {Case{0, 1, std::pair{6.0f, 60.0f}}, Case{0, 4, std::pair{4.5f, 60.0f}}, Case{1, 3, std::pair{4.0f, 50.0f}},
          Case{3, 1, std::pair{3.0f, 30.0f}}, Case{1, 4, std::nullopt}, Case{4, 1, std::nullopt},
          Case{0, 0, std::nullopt}, Case{-1, 2, std::nullopt}}) {
        const std::optional<Level> m = buffer.computePartialMetrics(c.delay, c.count);
        ASSERT_EQ(m.has_value(), c.expected.has_value()) << c.delay << " " << c.count;
        if (m) {
            EXPECT_EQ(m->mean_square, c.expected->first);
            EXPECT_EQ(m->peak, c.expected->second);
        }
    }
    buffer.reset();
    EXPECT_EQ(buffer.computePartialMetrics(0, 1), std::nullopt);
}

TEST(Agc2ClippingPredictorLevelBuffer, CapacityWarningIsCounted) {
    struct Case {
        int capacity;
        int effective;
        int warnings;
    };
    // Capacities below 1 are raised to 1 without a warning. Capacities above 100 are honoured but
    // counted as a warning.
    for (const Case& c : {Case{0, 1, 0}, Case{-5, 1, 0}, Case{100, 100, 0}, Case{101, 101, 1}}) {
        const ClippingPredictorLevelBuffer buffer(c.capacity);
        EXPECT_EQ(buffer.capacity(), c.effective);
        EXPECT_EQ(buffer.warningsLogged(), c.warnings);
    }
    ClippingPredictorConfig config;
    config.enabled = true;
    // Neither value passes 100 alone, but together they span 110 frames. One buffer per channel
    // then gives three warnings for three channels.
    config.reference_window_frames = 60;
    config.reference_delay_frames = 50;
    const auto predictor = tevrin::createClippingPredictor(3, config);
    EXPECT_EQ(predictor->warningsLogged(), 3);
}

// Feeds frames of a given peak and RMS: `peak` at one sample, the rest at a level that gives the
// RMS (approximately; the test works with the measured values).
void push(ClippingPredictor& predictor, float peak, float rest, int frames) {
    std::vector<float> x(160, rest);
    x[0] = peak;
    // The view refers to the local samples, which outlive the calls below. The outer span of
    // length 1 makes it a single-channel frame.
    const std::span<const float> view(x);
    for (int i = 0; i < frames; ++i) predictor.analyze(std::span(&view, 1));
}

std::unique_ptr<ClippingPredictor> predictorFor(std::uint8_t mode) {
    ClippingPredictorConfig config;
    config.enabled = true;
    // Not checked here, so that tests can pass values outside the known modes.
    config.mode = mode;
    return tevrin::createClippingPredictor(1, config);
}

TEST(Agc2ClippingPredictor, AbsentUnlessEnabled) {
    EXPECT_EQ(tevrin::createClippingPredictor(1, ClippingPredictorConfig::defaults()), nullptr);
    EXPECT_NE(dynamic_cast<tevrin::ClippingEventPredictor*>(predictorFor(0).get()), nullptr);
    EXPECT_NE(dynamic_cast<tevrin::ClippingPeakPredictor*>(predictorFor(1).get()), nullptr);
    // An unknown mode such as 7 falls back to the peak predictor instead of failing.
    EXPECT_NE(dynamic_cast<tevrin::ClippingPeakPredictor*>(predictorFor(7).get()), nullptr);
}

// A step needs both a window peak above −1 dBFS and a clear fall of the crest factor. 32000 is
// about −0.2 dBFS and passes, 25000 is about −2.4 dBFS and does not. The step of 15 is cut so that
// the volume never goes below 70: from 80 only 10 is left, and from 70 nothing.
TEST(Agc2ClippingPredictor, ClippingEventsFromAFallingCrestFactor) {
    struct Case {
        float referencePeak, referenceRest, windowPeak, windowRest;
        int volume;
        std::optional<int> step;
    };
    // Reference: a spike over quiet audio (crest factor ~ 30 dB); window: a loud flat signal at
    // the top (crest factor ~ 0 dB, peak above −1 dBFS).
    for (const Case& c :
         {Case{20000, 500, 32000, 32000, 255, 15}, Case{20000, 500, 32000, 32000, 80, 10},  // down to the floor
          Case{20000, 500, 32000, 32000, 70, std::nullopt},                                 // at the floor
          Case{20000, 500, 25000, 25000, 255, std::nullopt},                                // peak below −1 dBFS
          Case{32000, 31000, 32000, 32000, 255, std::nullopt},                              // crest factor did not fall
          Case{20000, 500, 32000, 20000, 255, 15}}) {
        auto predictor = predictorFor(0);
        // Five frames fill the window but leave no older reference to compare with. The next five
        // push these back into the reference position, so the order of the two calls decides which
        // signal plays which part.
        push(*predictor, c.referencePeak, c.referenceRest, 5);
        EXPECT_EQ(predictor->estimateClippedLevelStep(0, c.volume, 15, 70, 255), std::nullopt);  // window only
        push(*predictor, c.windowPeak, c.windowRest, 5);
        EXPECT_EQ(predictor->estimateClippedLevelStep(0, c.volume, 15, 70, 255), c.step)
            << c.windowPeak << " " << c.windowRest << " " << c.volume;
        // The predictor has a single channel, so index 1 is out of range and yields no step rather
        // than an error.
        EXPECT_EQ(predictor->estimateClippedLevelStep(1, c.volume, 15, 70, 255), std::nullopt);
        predictor->reset();
        EXPECT_EQ(predictor->estimateClippedLevelStep(0, c.volume, 15, 70, 255), std::nullopt);
    }
}

// The peak is projected from the window RMS plus the reference crest factor. That is why a window
// of 500 gives no step although its own peak is 32000: its RMS is only about −22 dBFS.
TEST(Agc2ClippingPredictor, PeakPredictionFixedAndAdaptiveStep) {
    struct Case {
        std::uint8_t mode;
        float windowRest;
        int volume;
        std::optional<int> step;
    };
    // Reference crest factor ≈ 20·log10(20000/~1600) ≈ 22 dB; a window RMS of −3 dBFS projects a
    // peak of ≈ +19 dBFS: the adaptive step walks the gain map down 15 dB.
    for (const Case& c : {Case{2, 23000, 255, 15}, Case{1, 23000, 255, 57}, Case{1, 23000, 200, 56},
                          Case{1, 23000, 100, 30}, Case{2, 500, 255, std::nullopt}, Case{1, 23000, 70, std::nullopt}}) {
        auto predictor = predictorFor(c.mode);
        push(*predictor, 20000, 1600, 5);
        push(*predictor, 32000, c.windowRest, 5);
        EXPECT_EQ(predictor->estimateClippedLevelStep(0, c.volume, 15, 70, 255), c.step)
            << int(c.mode) << " " << c.windowRest << " " << c.volume;
    }
}

}  // namespace
