#include "Vocalith/ASR/Parakeet/ASRResult.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace {

using vocalith::ASRResult;

ASRResult timed(double duration, double processingTime) {
    ASRResult result;
    result.text = "x";
    result.confidence = 0.5f;
    result.duration = duration;
    result.processingTime = processingTime;
    return result;
}

TEST(ParakeetASRResult, RealTimeFactorInSinglePrecision) {
    EXPECT_EQ(timed(10.0, 2.0).rtfx(), 5.0f);
    EXPECT_TRUE(std::isinf(timed(10.0, 0.0).rtfx()));
    EXPECT_TRUE(std::isnan(timed(0.0, 0.0).rtfx()));
}

TEST(ParakeetASRResult, WithRescoringReplacesTextAndTermsOnly) {
    ASRResult result = timed(3.0, 0.5);
    result.text = "hello wrld";
    result.tokenTimings = std::vector<vocalith::TokenTiming>{{"▁hello", 11, 0.0, 0.3, 0.9f}};
    result.performanceMetrics = vocalith::ASRPerformanceMetrics{};
    result.performanceMetrics->decoderTime = 0.25;
    result.ctcDetectedTerms = std::vector<std::string>{"old"};
    result.ctcAppliedTerms = std::vector<std::string>{"old"};

    const ASRResult rescored =
        result.withRescoring("hello world", std::vector<std::string>{"world"}, std::nullopt,
                             std::vector<vocalith::RescoringResult>{{"wrld", 0.2f, "world", 0.7f, true, "similar"}});
    EXPECT_EQ(rescored.text, "hello world");
    EXPECT_EQ(rescored.confidence, 0.5f);
    EXPECT_EQ(rescored.duration, 3.0);
    EXPECT_EQ(rescored.processingTime, 0.5);
    ASSERT_TRUE(rescored.tokenTimings.has_value());
    EXPECT_EQ(rescored.tokenTimings->front().tokenId, 11);
    ASSERT_TRUE(rescored.performanceMetrics.has_value());
    EXPECT_EQ(rescored.performanceMetrics->decoderTime, 0.25);
    EXPECT_EQ(rescored.ctcDetectedTerms, std::vector<std::string>{"world"});
    EXPECT_FALSE(rescored.ctcAppliedTerms.has_value());
    ASSERT_TRUE(rescored.ctcReplacements.has_value());
    EXPECT_EQ(rescored.ctcReplacements->front().replacementWord, "world");
    EXPECT_EQ(result.text, "hello wrld");
}

}  // namespace
