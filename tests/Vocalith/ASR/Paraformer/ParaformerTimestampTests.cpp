#include "Vocalith/ASR/Paraformer/ParaformerManager.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace {

using namespace vocalith;
using Span = ParaformerManager::Span;

TEST(ParaformerTimestamps, FireIndicesOncePerWeightAtTheThreshold) {
    const struct {
        std::vector<float> alphas;
        std::vector<int> fires;
    } cases[] = {
        {{0.5f, 0.49995f, 0.5f, 0.5f}, {1, 3}},  // 0.9999 is enough
        {{0.5f, 0.4998f, 0.5f}, {2}},
        {{2.5f, 0.0f, 0.0f}, {0, 1}},  // one index per value, the rest carries on
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParaformerManager::cifWoHiddenFireIndices(c.alphas, 0.9999f), c.fires);
}

TEST(ParaformerTimestamps, EnvelopeSmoothingAndPercentile) {
    std::vector<float> audio(160 * 2 + 100, 0.0f);
    for (int i = 0; i < 160; ++i) audio[size_t(i)] = i % 2 ? 0.5f : -0.5f;
    for (int i = 320; i < 420; ++i) audio[size_t(i)] = 1.0f;  // a partial window: dropped
    EXPECT_EQ(ParaformerManager::energyEnvelope(audio, 16000, 0.01), (std::vector<float>{0.5f, 0.0f}));
    EXPECT_TRUE(ParaformerManager::energyEnvelope(std::vector<float>(160, 1.0f), 16000, 0.01).empty());
    EXPECT_EQ(ParaformerManager::energyEnvelope(std::vector<float>(161, 1.0f), 16000, 0.01).size(), 1u);

    EXPECT_EQ(ParaformerManager::smooth({3, 0, 0, 3}, 3), (std::vector<float>{1.5f, 1, 1, 1.5f}));
    EXPECT_EQ(ParaformerManager::smooth({3, 0, 0, 3}, 1), (std::vector<float>{3, 0, 0, 3}));
    EXPECT_EQ(ParaformerManager::smooth({3, 0, 6}, 3), (std::vector<float>{3, 0, 6}));

    const struct {
        std::vector<float> values;
        float q;
        float expected;
    } cases[] = {
        {{3, 1, 2}, 0.5f, 2},    {{5, 4, 3, 2, 1, 6, 7, 8, 9, 10}, 0.1f, 1},  // ⌊9 × 0.1⌋ = 0
        {{4, 1, 3, 2}, 0.5f, 2},                                              // ⌊1.5⌋
        {{4, 1}, 1.0f, 4},       {{}, 0.5f, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ParaformerManager::percentile(c.values, c.q), c.expected);
}

TEST(ParaformerTimestamps, EnergySpanTakesTheRunNearestTheCentre) {
    //                               0  1  2  3  4  5  6  7  8  9  10 11
    const std::vector<float> env{0, 0, 5, 5, 5, 0, 0, 0, 5, 5, 5, 0};
    const struct {
        std::string name;
        double from, to, centre;
        std::optional<Span> span;
    } cases[] = {
        {"nearer the first", 0.0, 0.115, 0.025, Span{0.02, 0.04}},
        {"nearer the second", 0.0, 0.115, 0.085, Span{0.08, 0.10}},
        {"a tie: the earlier", 0.0, 0.115, 0.065, Span{0.02, 0.04}},
        {"cut at the last frame", 0.055, 0.095, 0.085, std::nullopt},  // frames 8–9 only: too short
        {"from before zero", -1.0, 0.045, 0.0, Span{0.02, 0.04}},
        {"start not before end", 0.05, 0.05, 0.05, std::nullopt},
        {"first frame past the end", 0.125, 0.3, 0.2, std::nullopt},
        {"end past the envelope", 0.075, 5.0, 0.1, Span{0.08, 0.10}},
    };
    for (const auto& c : cases) {
        const auto span = ParaformerManager::energySpan(c.from, c.to, c.centre, env, 0.01, 1.0f, 3);
        ASSERT_EQ(span.has_value(), c.span.has_value()) << c.name;
        if (!span) continue;
        EXPECT_NEAR(span->start, c.span->start, 1e-9) << c.name;
        EXPECT_NEAR(span->end, c.span->end, 1e-9) << c.name;
    }
    EXPECT_FALSE(ParaformerManager::energySpan(0, 1, 0.5, {}, 0.01, 1.0f, 3));
    EXPECT_FALSE(ParaformerManager::energySpan(0, 1, 0.5, env, 0.0, 1.0f, 3));
    EXPECT_FALSE(ParaformerManager::energySpan(0, 1, 0.5, env, 0.01, 1.0f, 0));
    // A run of exactly the minimum length counts; the threshold is exceeded strictly.
    EXPECT_TRUE(ParaformerManager::energySpan(0, 1, 0.5, env, 0.01, 4.99f, 3));
    EXPECT_FALSE(ParaformerManager::energySpan(0, 1, 0.5, env, 0.01, 5.0f, 3));
    EXPECT_FALSE(ParaformerManager::energySpan(0, 1, 0.5, env, 0.01, 1.0f, 4));
}

// Weights whose fine pass fires at 2, 14, 26 and 38 (0.04, 0.28, 0.52 and 0.76 s) without rescaling.
std::vector<float> fourFires() {
    std::vector<float> alphas(14, 0.0f);
    for (size_t i : {0, 4, 8, 12}) alphas[i] = 0.34f;
    return alphas;
}

TEST(ParaformerTimestamps, SilenceFallsBackToSpansFromThePreviousEnd) {
    const struct {
        std::string name;
        size_t samples;
        std::vector<std::pair<double, double>> times;
    } cases[] = {
        // Spans of 0.24 s; the last one 2 × the median gap (0.48 s).
        {"one second", 16000, {{0, 0.24}, {0.24, 0.48}, {0.48, 0.96}}},
        // The last span, 0.08 s to the end, counts as 0.1 s.
        {"0.6 s", 9600, {{0, 0.24}, {0.24, 0.48}, {0.48, 0.58}}},
        // The last span, 0.04 s to the end, counts as 0.1 s and is cut at the duration.
        {"0.56 s", 8960, {{0, 0.24}, {0.24, 0.48}, {0.48, 0.56}}},
    };
    for (const auto& c : cases) {
        const std::vector<float> silence(c.samples, 0.0f);
        const auto timed = ParaformerManager::timeTokens({"你", "\xE2\x96\x81", "好"}, fourFires(), silence);
        ASSERT_EQ(timed.size(), c.times.size()) << c.name;
        for (size_t j = 0; j < timed.size(); ++j) {
            EXPECT_NEAR(timed[j].start, c.times[j].first, 1e-6) << c.name << " " << j;
            EXPECT_NEAR(timed[j].end, c.times[j].second, 1e-6) << c.name << " " << j;
        }
        // The mark-only token gives no segment, but the next starts where it ended.
        const auto segments = ParaformerManager::mergePieces(timed);
        ASSERT_EQ(segments.size(), 2u) << c.name;
        EXPECT_EQ(segments[0].text, "你");
        EXPECT_EQ(segments[1].text, "好");
        EXPECT_NEAR(segments[1].startTime, 0.48, 1e-6);
    }
}

TEST(ParaformerTimestamps, ALoneTokenSpansTheTypicalDefault) {
    // Fires at 0.04 and 0.28 s time one token; with no gap to measure, its span is 0.6 s.
    std::vector<float> alphas(5, 0.0f);
    alphas[0] = alphas[4] = 0.34f;
    const auto timed = ParaformerManager::timeTokens({"你"}, alphas, std::vector<float>(16000, 0.0f));
    ASSERT_EQ(timed.size(), 1u);
    EXPECT_NEAR(timed[0].start, 0.0, 1e-9);
    EXPECT_NEAR(timed[0].end, 0.6, 1e-9);
}

// Alternating ±level samples over [from, to) seconds.
void sound(std::vector<float>& audio, double from, double to, float level) {
    for (auto i = size_t(from * 16000); i < size_t(to * 16000) && i < audio.size(); ++i)
        audio[i] = i % 2 ? level : -level;
}

TEST(ParaformerTimestamps, SearchWindowMinimumRunAndShortSpans) {
    std::vector<float> lone(5, 0.0f);  // one token: fires at 0.04 and 0.28 s
    lone[0] = lone[4] = 0.34f;
    std::vector<float> close{0.34f, 0.34f, 0.34f};  // two tokens: fires at 0.04, 0.10 and 0.16 s
    std::vector<float> lateRun(32000, 0.0f);
    sound(lateRun, 1.0, 1.06, 0.3f);
    std::vector<float> twoFrames(16000, 0.0f);
    sound(twoFrames, 0.0, 1.0, 0.01f);
    sound(twoFrames, 0.5, 0.52, 0.05f);  // smoothed, only 0.50 and 0.51 stay above 2.5 × 0.01
    const struct {
        std::string name;
        std::vector<float> alphas;
        std::vector<std::string> tokens;
        std::vector<float> audio;
        std::vector<std::pair<double, double>> times;
    } cases[] = {
        // The lone token searches up to 0.04 + 1.5 × 0.6 + 0.15 s and finds the run there.
        {"search reaches 1.09 s", lone, {"a"}, lateRun, {{0.99, 1.06}}},
        // A run of two frames is too short: the token falls back to 0.6 s from 0.
        {"run of two", lone, {"a"}, twoFrames, {{0, 0.6}}},
        // A 0.06 s span counts as 0.1 s; the last token spans max(2 × 0.06, 0.4) s.
        {"short spans", close, {"a", "b"}, std::vector<float>(16000, 0.0f), {{0, 0.1}, {0.1, 0.5}}},
    };
    for (const auto& c : cases) {
        const auto timed = ParaformerManager::timeTokens(c.tokens, c.alphas, c.audio);
        ASSERT_EQ(timed.size(), c.times.size()) << c.name;
        for (size_t j = 0; j < timed.size(); ++j) {
            EXPECT_NEAR(timed[j].start, c.times[j].first, 1e-6) << c.name << " " << j;
            EXPECT_NEAR(timed[j].end, c.times[j].second, 1e-6) << c.name << " " << j;
        }
    }
}

TEST(ParaformerTimestamps, TokensBeyondTheFiresAreDroppedAndMisfitWeightsRescaled) {
    const std::vector<float> silence(16000, 0.0f);
    // Four fires time three tokens.
    EXPECT_EQ(ParaformerManager::timeTokens({"a", "b", "c"}, fourFires(), silence).size(), 3u);
    // One frame of 0.34 fires once; rescaled it fires three times, which times two of three tokens.
    EXPECT_EQ(ParaformerManager::timeTokens({"a", "b", "c"}, {0.34f}, silence).size(), 2u);
    // Weights of 1 fire three times per frame; one rescale leaves tokens + 1 fires.
    const std::vector<float> ones{1, 0, 0, 1, 0, 0};
    const auto timed = ParaformerManager::timeTokens({"a", "b"}, ones, silence);
    ASSERT_EQ(timed.size(), 2u);
    EXPECT_LT(timed[0].end, timed[1].end);
    // Fewer than two fires: nothing; weights that are not numbers or overflow end there too.
    EXPECT_TRUE(ParaformerManager::timeTokens({"a"}, {0.0f}, silence).empty());
    EXPECT_TRUE(ParaformerManager::timeTokens({"a"}, {NAN, 1.0f}, silence).empty());
    EXPECT_TRUE(ParaformerManager::timeTokens({"a"}, {INFINITY}, silence).empty());
    EXPECT_EQ(ParaformerManager::timeTokens({"a", "b"}, {1e30f}, silence).size(), 2u);
}

TEST(ParaformerTimestamps, EnergyRunsGiveTheTokenTimes) {
    // Loud from 0.10 to 0.19 s and from 0.30 to 0.49 s, silent elsewhere.
    std::vector<float> audio(16000, 0.0f);
    for (size_t i = 1600; i < 3200; ++i) audio[i] = i % 2 ? 0.3f : -0.3f;
    for (size_t i = 4800; i < 8000; ++i) audio[i] = i % 2 ? 0.3f : -0.3f;
    std::vector<float> alphas(14, 0.0f);  // fires at 0.16, 0.40 and 0.64 s
    for (size_t i : {2, 6, 10}) alphas[i] = 0.34f;
    const auto timed = ParaformerManager::timeTokens({"你", "好"}, alphas, audio);
    ASSERT_EQ(timed.size(), 2u);
    // Smoothing widens each run by one frame on either side; a span ends at its last frame's start.
    EXPECT_NEAR(timed[0].start, 0.09, 1e-9);
    EXPECT_NEAR(timed[0].end, 0.20, 1e-9);
    EXPECT_NEAR(timed[1].start, 0.29, 1e-9);
    EXPECT_NEAR(timed[1].end, 0.50, 1e-9);
}

TEST(ParaformerTimestamps, ContinuationMarksJoinPieces) {
    using Token = ParaformerManager::TimedToken;
    const struct {
        std::string name;
        std::vector<Token> tokens;
        std::vector<TimestampedSegment> segments;
    } cases[] = {
        {"joined then alone",
         {{"hel@@", 0.1, 0.2}, {"lo", 0.2, 0.3}, {"你", 0.3, 0.5}},
         {{0.1, 0.3, "hello"}, {0.3, 0.5, "你"}}},
        {"mark of the next piece dropped",
         {{"\xE2\x96\x81"
           "a@@",
           0.0, 0.1},
          {"\xE2\x96\x81"
           "b@@",
           0.1, 0.2},
          {"c", 0.2, 0.4}},
         {{0.0, 0.4, "abc"}}},
        {"dangling mark", {{"x", 0.0, 0.1}, {"y@@", 0.1, 0.2}}, {{0.0, 0.1, "x"}, {0.1, 0.2, "y"}}},
        {"negative start clamped", {{"z", -0.5, 0.1}}, {{0.0, 0.1, "z"}}},
        {"only marks", {{"\xE2\x96\x81", 0.0, 0.1}, {"@@", 0.1, 0.2}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParaformerManager::mergePieces(c.tokens), c.segments) << c.name;
}

}  // namespace
