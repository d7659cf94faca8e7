/*
 * Covers the small types beneath a download, from error texts and defaults to progress arithmetic.
 * Progress is tested in layers: progressFraction turns byte and file counts into a fraction,
 * ProgressReporter scales it by a weight and hands it to a handler, and ConcurrentProgress
 * combines several files on top of a reporter. The layers differ on restarts: a lone reporter lets
 * the fraction fall, while ConcurrentProgress holds it. Recorder stands in as the handler and
 * keeps the reports in the order they arrive.
 */
#include "Vocalith/Shared/Download/ConcurrentProgress.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/ProgressReporter.hpp"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <thread>

namespace {

using namespace vocalith;

TEST(DownloadErrorMessages, EachCaseHasItsUserFacingText) {
    // The same exception pointer goes into a row and into the final comparison, which shows that
    // the error hands back the cause it was given.
    const auto http503 = std::make_exception_ptr(DomainError(DomainError::httpDomain, 503));
    const struct {
        DownloadError error;
        DownloadError::Case kind;
        const char* text;
    } cases[] = {
        {DownloadError::rateLimited(429, "Rate limited while listing files (HTTP 429)"),
         DownloadError::Case::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 429)"},
        {DownloadError::downloadFailed("a/b.bin", http503), DownloadError::Case::downloadFailed,
         "Failed to download a/b.bin: The operation couldn’t be completed. (HTTP error 503.)"},
        {DownloadError::modelNotFound("m.mlmodelc"), DownloadError::Case::modelNotFound,
         "Model file not found: m.mlmodelc"},
        {DownloadError::htmlErrorResponse("sub", "<!DOCTYPE html>"), DownloadError::Case::htmlErrorResponse,
         "HuggingFace returned HTML instead of JSON for sub (rate limit or server issue): <!DOCTYPE html>"},
        {DownloadError::invalidArtifact("f", "empty file"), DownloadError::Case::invalidArtifact,
         "Downloaded artifact for f is invalid (empty file); refusing to cache it."},
        {DownloadError::stalled("f", 120), DownloadError::Case::stalled,
         "Download of f stalled (no meaningful progress for 120s); cancelled for retry."},
        {DownloadError::stalled("f", 0.5), DownloadError::Case::stalled,
         "Download of f stalled (no meaningful progress for 0s); cancelled for retry."},
        {DownloadError::stalled("f", std::numeric_limits<double>::infinity()), DownloadError::Case::stalled,
         "Download of f stalled (no meaningful progress for 9223372036854775807s); cancelled for retry."},
        {DownloadError::networkDisabled("download(a.bin)"), DownloadError::Case::networkDisabled,
         "Vocalith offline mode: download(a.bin) blocked"},
        {DownloadError::modelMissing("o/r", {"A.mlmodelc", "B.json"}), DownloadError::Case::modelMissing,
         "Vocalith offline mode: required models missing for o/r: A.mlmodelc, B.json"},
        {DownloadError::modelMissing("o/r", {}), DownloadError::Case::modelMissing,
         "Vocalith offline mode: required models missing for o/r: "},
        {DownloadError::invalidResponse(), DownloadError::Case::invalidResponse,
         "Received an invalid response from Hugging Face."},
    };
    // The stalled rows show how seconds become text: 120 stays 120, 0.5 is cut to 0, and infinity
    // becomes the largest 64-bit integer instead of an undefined conversion. The modelMissing rows
    // show names joined with a comma and a space, and nothing after the colon when there are none.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorCase(), c.kind);
        EXPECT_EQ(c.error.errorDescription(), c.text);
    }
    // These two lines index the table directly, so new rows belong after the first two.
    EXPECT_EQ(cases[0].error.as<DownloadError::RateLimited>()->statusCode, 429);
    EXPECT_EQ(cases[1].error.as<DownloadError::DownloadFailed>()->underlying, http503);
}

TEST(DownloadConfigDefaults, AreTheSpecifiedValues) {
    // Compared as a whole and by position; a new field with a default of its own would need its
    // value here too.
    EXPECT_EQ(DownloadConfig::defaults(), (DownloadConfig{1800.0, 1024 * 1024, 120.0, 4}));
}

// A positive byte total decides alone: 5 of 100 gives 0.05 although 9 of 10 files are done. With a
// total of 0 or less the files decide, as in 1 of 4 for 0.25. Results stop at 1.0, both for 150 of
// 100 bytes and for 3 of 2 files, and with nothing to do at all the answer is 1.0, not a division
// by zero.
TEST(DownloadProgressRule, FractionFromBytesOrFiles) {
    const struct {
        std::int64_t b, T, f, F;
        double fraction;
    } cases[] = {
        {0, 0, 0, 0, 1.0},  {5, 100, 9, 10, 0.05}, {150, 100, 1, 2, 1.0},
        {7, 0, 1, 4, 0.25}, {7, -3, 3, 2, 1.0},    {0, 100, 0, 1, 0.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(progressFraction(c.b, c.T, c.f, c.F), c.fraction);
}

// Collects reports under a mutex, since worker threads may call the handler at the same time.
// Tests read the list without the lock, which holds only because the workers have been joined by
// then.
struct Recorder {
    std::mutex mutex;
    std::vector<DownloadProgress> reports;
    // The handler captures this, so the Recorder must outlive the reporters that hold it and must
    // not be moved.
    DownloadProgressHandler handler() {
        return [this](const DownloadProgress& p) {
            std::lock_guard lock(mutex);
            reports.push_back(p);
        };
    }
};

TEST(DownloadProgressReporter, ReportsWeightedFractionsAndUnsmoothedLiveBytes) {
    Recorder recorder;
    const ProgressReporter reporter{recorder.handler(), 0.5};
    // All 100 bytes are in, yet the weight of 0.5 makes this 0.5: the reporter covers only its
    // share of a larger task.
    reporter.report(100, 100, 2, 2);
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_EQ(recorder.reports[0], (DownloadProgress{0.5, DownloadPhase::downloading(2, 2)}));

    // 40 bytes were finished before this file. With 30 more the fraction is 70 / 100 × 0.5 = 0.35,
    // and after the restart 40 / 100 × 0.5 = 0.2, lower than before.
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
    // Without a handler the callback itself is empty, so a caller can test it before use.
    EXPECT_FALSE(ProgressReporter{}.liveBytesCallback(0, 100, 0, 1));
    ProgressReporter{}.report(1, 1, 1, 1);  // no handler: nothing happens
}

// Raw sums of 50, 100 and 50 out of 200 become 0.25, 0.5 and again 0.5: the highest fraction so
// far is repeated rather than lowered.
TEST(DownloadConcurrentProgress, NeverGoesBackAndCountsUnknownSizesAsNothing) {
    Recorder recorder;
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
    // The unknown size still finishes the file, which is why the phase reaches 2 of 3 with only
    // 100 bytes completed.
    progress.markFileCompleted(2, -1);
    EXPECT_EQ(progress.counters().completedBytes, 100);
    EXPECT_EQ(recorder.reports.back().phase, DownloadPhase::downloading(2, 3));
    first(500, 100);  // larger than listed
    EXPECT_DOUBLE_EQ(recorder.reports.back().fractionCompleted, 1.0);

    Recorder unsized;
    ConcurrentProgress noSizes(ProgressReporter{unsized.handler(), 0.5}, 0, 4);
    // Neither the overall total nor this file's size is known, so live bytes cannot form a
    // fraction and nothing is reported.
    noSizes.liveBytesCallback(0)(10, -1);
    EXPECT_TRUE(unsized.reports.empty());
    // Now a file count exists to go by: 1 / 4 × 0.5 = 0.125.
    noSizes.markFileCompleted(0, -1);
    EXPECT_DOUBLE_EQ(unsized.reports.back().fractionCompleted, 0.125);
    EXPECT_FALSE(ConcurrentProgress(ProgressReporter{}, 10, 1).liveBytesCallback(0));
}

TEST(DownloadConcurrentProgress, ConcurrentReportsReachTheHandlerInNonDecreasingOrder) {
    Recorder recorder;
    ConcurrentProgress progress(ProgressReporter{recorder.handler(), 1.0}, 4 * 1000, 4);
    std::array<int, 4> completedCounts{};
    {
        // The jthreads join at the end of this block, before anything reads the results they
        // share.
        std::vector<std::jthread> workers;
        for (int file = 0; file < 4; ++file)
            workers.emplace_back([&, file] {
                auto callback = progress.liveBytesCallback(file);
                // Every 300th count is sent as 0, so the raw sum falls several times in each
                // thread while the order of reports is checked below.
                for (int bytes = 1; bytes <= 1000; ++bytes) callback(bytes % 300 == 0 ? 0 : bytes, 1000);
                completedCounts[file] = progress.markFileCompleted(file, 1000);
            });
    }
    // Each completion sees its own count, however the threads interleave.
    std::sort(completedCounts.begin(), completedCounts.end());
    EXPECT_EQ(completedCounts, (std::array<int, 4>{1, 2, 3, 4}));
    // 1000 live calls plus one completion per file make 4004 reports, none merged or dropped.
    ASSERT_EQ(recorder.reports.size(), 4u * 1001u);
    for (size_t i = 1; i < recorder.reports.size(); ++i)
        ASSERT_LE(recorder.reports[i - 1].fractionCompleted, recorder.reports[i].fractionCompleted) << i;
    EXPECT_DOUBLE_EQ(recorder.reports.back().fractionCompleted, 1.0);
}

TEST(DownloadConcurrentProgress, HugeByteCountsSaturateInsteadOfOverflowing) {
    Recorder recorder;
    ConcurrentProgress progress(ProgressReporter{recorder.handler(), 1.0}, 100, 2);
    // The largest 64-bit value comes first as live bytes and then as a completed size; adding the
    // two plainly would be signed overflow, which is undefined.
    progress.liveBytesCallback(0)(std::numeric_limits<std::int64_t>::max(), -1);
    progress.markFileCompleted(1, std::numeric_limits<std::int64_t>::max());
    EXPECT_DOUBLE_EQ(recorder.reports.back().fractionCompleted, 1.0);
}

}  // namespace
