/*
 * Tests how ConcurrentProgress merges the byte counts of several files in transfer into one stream
 * of overall reports. A test takes a callback per file index from liveBytesCallback, feeds it byte
 * counts, and ends a file with markFileCompleted; the recorder keeps what reaches the handler. The
 * reporter's second argument scales the fraction, and the byte total and file count given to the
 * constructor are what it is measured against.
 */
#include "Vocalith/Shared/Download/ConcurrentProgress.hpp"
#include "tests/Vocalith/Shared/Download/ProgressRecorder.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>
#include <thread>
#include <vector>

namespace {

using namespace vocalith;
using vocalith::testing::ProgressRecorder;

// Of 200 bytes in all, 50 and then 50 more give 0.25 and 0.5. The restart drops the raw sum to 50,
// yet the report stays at 0.5.
TEST(DownloadConcurrentProgress, NeverGoesBackAndCountsUnknownSizesAsNothing) {
    ProgressRecorder recorder;
    ConcurrentProgress progress(ProgressReporter{recorder.handler(), 1.0}, 200, 3);
    auto first = progress.liveBytesCallback(0);
    auto second = progress.liveBytesCallback(1);
    first(50, 100);
    second(50, 100);
    first(0, 100);  // restart from byte 0
    ASSERT_EQ(recorder.reports.size(), 3u);
    EXPECT_DOUBLE_EQ(recorder.reports[1].fractionCompleted, 0.5);
    EXPECT_DOUBLE_EQ(recorder.reports[2].fractionCompleted, 0.5);
    EXPECT_EQ(recorder.reports[2].phase, DownloadPhase::downloading(0, 3));

    progress.markFileCompleted(1, 100);
    // A size of -1 raises the file count but adds no bytes, so completedBytes stays at 100 while
    // the phase says 2 of 3.
    progress.markFileCompleted(2, -1);
    EXPECT_EQ(progress.counters().completedBytes, 100);
    EXPECT_EQ(recorder.reports.back().phase, DownloadPhase::downloading(2, 3));
    first(500, 100);  // larger than listed
    EXPECT_DOUBLE_EQ(recorder.reports.back().fractionCompleted, 1.0);

    ProgressRecorder unsized;
    ConcurrentProgress noSizes(ProgressReporter{unsized.handler(), 0.5}, 0, 4);
    noSizes.liveBytesCallback(0)(10, -1);
    EXPECT_TRUE(unsized.reports.empty());
    // With a byte total of 0 only finished files count: 1 of 4, scaled by 0.5, is 0.125.
    noSizes.markFileCompleted(0, -1);
    EXPECT_DOUBLE_EQ(unsized.reports.back().fractionCompleted, 0.125);
    EXPECT_FALSE(ConcurrentProgress(ProgressReporter{}, 10, 1).liveBytesCallback(0));
}

TEST(DownloadConcurrentProgress, ConcurrentReportsReachTheHandlerInNonDecreasingOrder) {
    ProgressRecorder recorder;
    ConcurrentProgress progress(ProgressReporter{recorder.handler(), 1.0}, 4 * 1000, 4);
    std::array<int, 4> completedCounts{};
    {
        // The scope joins the threads, so the checks below read the recorder and the counts after
        // all writing has ended.
        std::vector<std::jthread> workers;
        for (int file = 0; file < 4; ++file)
            workers.emplace_back([&, file] {
                auto callback = progress.liveBytesCallback(file);
                // Bytes 300, 600 and 900 are sent as 0, which mimics restarts while the other
                // threads go on.
                for (int bytes = 1; bytes <= 1000; ++bytes) callback(bytes % 300 == 0 ? 0 : bytes, 1000);
                completedCounts[file] = progress.markFileCompleted(file, 1000);
            });
    }
    // Each completion sees its own count, however the threads interleave.
    std::sort(completedCounts.begin(), completedCounts.end());
    EXPECT_EQ(completedCounts, (std::array<int, 4>{1, 2, 3, 4}));
    // Each file makes 1000 live reports and one completion; a report is passed on even if the
    // fraction has not moved.
    ASSERT_EQ(recorder.reports.size(), 4u * 1001u);
    for (size_t i = 1; i < recorder.reports.size(); ++i)
        ASSERT_LE(recorder.reports[i - 1].fractionCompleted, recorder.reports[i].fractionCompleted) << i;
    EXPECT_DOUBLE_EQ(recorder.reports.back().fractionCompleted, 1.0);
}

TEST(DownloadConcurrentProgress, HugeByteCountsSaturateInsteadOfOverflowing) {
    ProgressRecorder recorder;
    ConcurrentProgress progress(ProgressReporter{recorder.handler(), 1.0}, 100, 2);
    progress.liveBytesCallback(0)(std::numeric_limits<std::int64_t>::max(), -1);
    // Added to the live count of the first file, this would exceed 64 bits; the sum must clamp and
    // read as 1.0.
    progress.markFileCompleted(1, std::numeric_limits<std::int64_t>::max());
    EXPECT_DOUBLE_EQ(recorder.reports.back().fractionCompleted, 1.0);
}

}  // namespace
