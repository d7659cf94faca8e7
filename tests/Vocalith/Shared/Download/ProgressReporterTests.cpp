/*
 * Checks how download progress becomes one fraction and how a reporter scales it by its weight
 * before the recorder sees it. Bytes decide when their total is positive, then file counts; with
 * neither total the result is 1.0.
 */
#include "Vocalith/Shared/Download/ProgressReporter.hpp"
#include "tests/Vocalith/Shared/Download/ProgressRecorder.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vocalith;
using vocalith::testing::ProgressRecorder;

TEST(DownloadProgressRule, FractionFromBytesOrFiles) {
    const struct {
        std::int64_t b, T, f, F;
        double fraction;
    } cases[] = {
        {0, 0, 0, 0, 1.0},  {5, 100, 9, 10, 0.05}, {150, 100, 1, 2, 1.0},
        {7, 0, 1, 4, 0.25}, {7, -3, 3, 2, 1.0},    {0, 100, 0, 1, 0.0},
    };
    // Both kinds are capped: 150 of 100 bytes and 3 of 2 files give 1.0.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(progressFraction(c.b, c.T, c.f, c.F), c.fraction);
}

TEST(DownloadProgressReporter, ReportsWeightedFractionsAndUnsmoothedLiveBytes) {
    ProgressRecorder recorder;
    const ProgressReporter reporter{recorder.handler(), 0.5};
    reporter.report(100, 100, 2, 2);
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_EQ(recorder.reports[0], (DownloadProgress{0.5, DownloadPhase::downloading(2, 2)}));

    // With 40 bytes already done, 30 live ones give (40 + 30) / 100 × 0.5 = 0.35, and falling back
    // to 0 gives 0.2.
    const auto live = reporter.liveBytesCallback(40, 100, 1, 2);
    ASSERT_TRUE(live);
    live(30, 60);
    live(0, 60);  // the transfer restarted
    ASSERT_EQ(recorder.reports.size(), 3u);
    EXPECT_DOUBLE_EQ(recorder.reports[1].fractionCompleted, 0.35);
    EXPECT_DOUBLE_EQ(recorder.reports[2].fractionCompleted, 0.2);
    EXPECT_EQ(recorder.reports[2].phase, DownloadPhase::downloading(1, 2));

    reporter.liveBytesCallback(0, 0, 0, 2)(50, -1);  // no sizes known: no byte progress
    EXPECT_EQ(recorder.reports.size(), 3u);
    EXPECT_FALSE(ProgressReporter{}.liveBytesCallback(0, 100, 0, 1));
    ProgressReporter{}.report(1, 1, 1, 1);  // no handler: nothing happens
}

}  // namespace
