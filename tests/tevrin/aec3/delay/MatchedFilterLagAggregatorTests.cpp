/*
 * Feeds sequences of lag estimates to an aggregator and checks when it reports a delay, which one,
 * and with what quality. The aggregator counts lags in a histogram over a sliding window, and a
 * delay is reported once the peak's count exceeds a threshold. Each test therefore repeats lags a
 * chosen number of times to land just below or just above a limit. The reported delay is the lag
 * minus a headroom, 8 with the default configuration. The last two tests turn on pre-echo
 * detection, where the reported delay comes from a second, coarser histogram.
 */
#include "tevrin/aec3/delay/MatchedFilterLagAggregator.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace tevrin {
namespace {

constexpr std::size_t kMaxLag = 2432;

EchoCanceller3Config::Delay delayConfig(bool preEcho = false) {
    EchoCanceller3Config::Delay config;
    config.detect_pre_echo = preEcho;
    return config;
}

// A preEcho of 0 means "same as the lag", so a pre-echo lag of 0 cannot be requested together with
// a non-zero lag.
std::optional<LagEstimate> lag(std::size_t value, std::size_t preEcho = 0) {
    return LagEstimate{value, preEcho == 0 ? value : preEcho};
}

TEST(Aec3LagAggregator, NoEstimateChangesNothing) {
    MatchedFilterLagAggregator aggregator(kMaxLag, delayConfig());
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(aggregator.aggregate(std::nullopt));
    EXPECT_EQ(aggregator.histogramPeak(), -1);
    EXPECT_FALSE(aggregator.reliableDelayFound());
}

TEST(Aec3LagAggregator, FirstEstimateWithInitialThresholdZero) {
    auto config = delayConfig();
    config.delay_selection_thresholds.initial = 0;
    MatchedFilterLagAggregator nonZero(kMaxLag, config);
    // A single count already exceeds a threshold of 0, and the lag of 108 minus the headroom of 8
    // gives 100.
    const auto estimate = nonZero.aggregate(lag(8 + 100));
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->delay, 100u);
    EXPECT_EQ(estimate->quality, DelayEstimate::Quality::Coarse);

    // The replaced ring entry is an uncounted lag 0: lag 0 only returns to a count of 0.
    MatchedFilterLagAggregator zero(kMaxLag, config);
    EXPECT_FALSE(zero.aggregate(lag(0)));
    // All counts are then equal at 0, and since ties go to the larger lag the peak lands on the
    // last bin.
    EXPECT_EQ(zero.histogramPeak(), static_cast<int>(kMaxLag));
}

TEST(Aec3LagAggregator, RunOfIdenticalLagsBecomesCoarseThenRefined) {
    MatchedFilterLagAggregator aggregator(kMaxLag, delayConfig());
    const std::size_t headroom = 32 / 4;
    for (int i = 1; i <= 30; ++i) {
        const auto estimate = aggregator.aggregate(lag(headroom + 40));
        // The count must exceed the threshold: 5 identical lags are not enough, the 6th gives a
        // coarse estimate and the 21st, above 20, a refined one.
        if (i <= 5) {
            EXPECT_FALSE(estimate) << i;
        } else if (i <= 20) {
            ASSERT_TRUE(estimate) << i;
            EXPECT_EQ(estimate->quality, DelayEstimate::Quality::Coarse) << i;
        } else {
            ASSERT_TRUE(estimate) << i;
            EXPECT_EQ(estimate->quality, DelayEstimate::Quality::Refined) << i;
            EXPECT_EQ(estimate->delay, 40u);
        }
    }
    EXPECT_TRUE(aggregator.reliableDelayFound());

    // After a soft reset only the converged threshold counts.
    aggregator.reset(false);
    // The 30 earlier lags would have produced estimates at once had they survived, so the soft
    // reset also empties the histogram. It keeps the knowledge that a reliable delay was found,
    // which is why the 6th update no longer suffices.
    for (int i = 1; i <= 21; ++i) {
        const auto estimate = aggregator.aggregate(lag(headroom + 70));
        EXPECT_EQ(estimate.has_value(), i == 21) << i;
    }
    // After a hard reset the initial threshold applies again.
    aggregator.reset(true);
    EXPECT_FALSE(aggregator.reliableDelayFound());
    for (int i = 1; i <= 6; ++i) {
        const auto estimate = aggregator.aggregate(lag(headroom + 70));
        EXPECT_EQ(estimate.has_value(), i == 6) << i;
    }
}

TEST(Aec3LagAggregator, EqualCountsPickTheLargerLag) {
    MatchedFilterLagAggregator aggregator(kMaxLag, delayConfig());
    for (int i = 0; i < 7; ++i) {
        aggregator.aggregate(lag(300));
        aggregator.aggregate(lag(200));
    }
    // Both lags stand at 7 counts here; one more lag of 200 makes it 8 against 7 and moves the
    // peak.
    EXPECT_EQ(aggregator.histogramPeak(), 300 - 8);
    const auto estimate = aggregator.aggregate(lag(200));
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->delay, 200u - 8u);
}

TEST(Aec3LagAggregator, LagBelowHeadroomCountsAsZero) {
    MatchedFilterLagAggregator belowHeadroom(kMaxLag, delayConfig());
    MatchedFilterLagAggregator atZero(kMaxLag, delayConfig());
    // In every 12 updates the small lag and each of the three others occur three times, so the
    // bins stay close in count. Running past 250 updates also compares how old entries leave the
    // window.
    for (int i = 0; i < 300; ++i) {
        const std::size_t other = 100 + static_cast<std::size_t>(i % 3);
        const bool small = i % 4 == 0;
        const auto a = belowHeadroom.aggregate(lag(small ? 5 : other));
        const auto b = atZero.aggregate(lag(small ? 0 : other));
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) {
            ASSERT_EQ(a->delay, b->delay);
        }
        ASSERT_EQ(belowHeadroom.histogramPeak(), atZero.histogramPeak());
    }
}

TEST(Aec3LagAggregator, WindowOfTheLast250Lags) {
    MatchedFilterLagAggregator aggregator(kMaxLag, delayConfig());
    for (int i = 0; i < 30; ++i) aggregator.aggregate(lag(508));
    // These 228 lags are all different, so each adds a count of 1 and only pushes old entries out.
    for (int i = 0; i < 228; ++i) aggregator.aggregate(lag(2000 + static_cast<std::size_t>(i)));
    // 21 of the 30 old lags remain in the window of 250.
    auto estimate = aggregator.aggregate(lag(2300));
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->delay, 500u);
    // One more old lag leaves the window, and 20 counts no longer exceed 20. Since a reliable
    // delay was found earlier, the lower initial threshold does not step in.
    EXPECT_FALSE(aggregator.aggregate(lag(2301)));
    EXPECT_TRUE(aggregator.reliableDelayFound());
}

// Pre-echo histogram of blocks of 16 decimated samples: 64 bins for a maximum lag of 1023.
TEST(Aec3LagAggregator, PreEchoLaterWindowNeedsMoreThanOneOverPointSeven) {
    auto config = delayConfig(true);
    config.delay_headroom_samples = 0;
    MatchedFilterLagAggregator aggregator(1023, config);
    std::optional<DelayEstimate> estimate;
    // The main lag stays at 500 throughout, so a change in the reported delay can only come from
    // the pre-echo lags.
    for (int i = 0; i < 10; ++i) estimate = aggregator.aggregate(lag(500, 5 * 16));
    for (int i = 0; i < 14; ++i) estimate = aggregator.aggregate(lag(500, 40 * 16));
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->quality, DelayEstimate::Quality::Refined);
    EXPECT_EQ(estimate->delay, 5u * 16u);  // 14 x 0.7 = 9.8 does not beat 10
    estimate = aggregator.aggregate(lag(500, 40 * 16));
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->delay, 40u * 16u);  // 15 x 0.7 = 10.5 does
}

TEST(Aec3LagAggregator, PreEchoAfterInitialPhaseTakesTheGlobalPeak) {
    auto config = delayConfig(true);
    config.delay_headroom_samples = 0;
    MatchedFilterLagAggregator aggregator(1023, config);
    std::optional<DelayEstimate> estimate;
    for (int i = 0; i < 500; ++i) estimate = aggregator.aggregate(lag(500, 5 * 16));
    // With the 0.7 weight still applied, 126 x 0.7 = 88.2 would lose to 124; the later bin wins
    // only because counts are compared unweighted by now.
    for (int i = 0; i < 126; ++i) estimate = aggregator.aggregate(lag(500, 40 * 16));
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->delay, 40u * 16u);  // 126 against 124 in the last 250
}

}  // namespace
}  // namespace tevrin
