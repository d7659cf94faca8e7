/*
 * Drives a metrics collector through its cycle of 2500 updates and checks what it holds at each
 * stage. Every update passes two values and a saturation flag; the collector keeps the latest
 * value and the extremes of each, then returns to its starting values when it reports.
 */
#include "tevrin/aec3/erle/EchoRemoverMetrics.hpp"

#include <gtest/gtest.h>

namespace tevrin {
namespace {

TEST(Aec3EchoRemoverMetrics, ReportsEvery2500thUpdate) {
    EchoRemoverMetrics metrics;
    for (int update = 1; update <= 7500; ++update) {
        metrics.update(1.f, 2.f, false);
        ASSERT_EQ(metrics.metricsReported(), update % 2500 == 0) << update;
    }
}

// The collection runs through update 2497; the next two change nothing, the 2500th starts over.
TEST(Aec3EchoRemoverMetrics, CollectsLatestValueAndExtremesUntil2497) {
    EchoRemoverMetrics metrics;
    EXPECT_EQ(metrics.erlTimeDomainMetric().floor, 10000.f);
    EXPECT_EQ(metrics.erleTimeDomainMetric().ceil, 1000.f);
    for (int update = 1; update <= 2497; ++update) {
        // The outliers come early and are followed by ordinary values, so the later checks tell a
        // kept extreme from the latest value. The saturation flag is likewise set by one update
        // only and has to stick.
        const float erl = update == 100 ? 0.5f : (update == 200 ? 20000.f : 7.f);
        metrics.update(erl, update == 300 ? 3000.f : -1.f, update == 400);
    }
    // Despite its name, sum holds the latest value here, not a total over the 2497 updates.
    EXPECT_EQ(metrics.erlTimeDomainMetric().sum, 7.f);
    EXPECT_EQ(metrics.erlTimeDomainMetric().floor, 0.5f);
    EXPECT_EQ(metrics.erlTimeDomainMetric().ceil, 20000.f);
    EXPECT_EQ(metrics.erleTimeDomainMetric().sum, -1.f);
    EXPECT_EQ(metrics.erleTimeDomainMetric().floor, -1.f);
    EXPECT_EQ(metrics.erleTimeDomainMetric().ceil, 3000.f);
    EXPECT_TRUE(metrics.saturatedCapture());

    // Updates 2498 and 2499 carry values that would lower both floors if they were still
    // collected.
    metrics.update(0.1f, -5000.f, false);
    metrics.update(0.1f, -5000.f, false);
    EXPECT_EQ(metrics.erlTimeDomainMetric().sum, 7.f);
    EXPECT_EQ(metrics.erlTimeDomainMetric().floor, 0.5f);
    EXPECT_FALSE(metrics.metricsReported());
    metrics.update(0.1f, -5000.f, false);
    EXPECT_TRUE(metrics.metricsReported());
    EXPECT_EQ(metrics.erlTimeDomainMetric().sum, 0.f);
    // The reporting update discards its own input as well: a collected 0.1 would have replaced the
    // floor of 10000.
    EXPECT_EQ(metrics.erlTimeDomainMetric().floor, 10000.f);
    EXPECT_EQ(metrics.erlTimeDomainMetric().ceil, 0.f);
    EXPECT_EQ(metrics.erleTimeDomainMetric().floor, 0.f);
    EXPECT_EQ(metrics.erleTimeDomainMetric().ceil, 1000.f);
    EXPECT_FALSE(metrics.saturatedCapture());
    metrics.update(3.f, 4.f, false);
    EXPECT_EQ(metrics.erlTimeDomainMetric().floor, 3.f);
    // The ceiling restarts at 1000, so a value of 4 does not move it.
    EXPECT_EQ(metrics.erleTimeDomainMetric().ceil, 1000.f);
}

}  // namespace
}  // namespace tevrin
