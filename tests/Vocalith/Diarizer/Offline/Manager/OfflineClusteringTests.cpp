/*
 * Tests the clustering stage of the offline diarizer on hand-built input in place of real model
 * output. Two helpers make embeddings and window activity, prepared() joins them into the
 * PreparedDiarization that cluster() takes, and the rows check the segments, timings, logs and
 * exported JSON that come out. Two rows call the static buildPublicChunkEmbeddings and exportJSON
 * directly, without a manager. An embedding finds its activity by window and local speaker index,
 * so both helpers have to be given the same pair.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Manager/OfflineDiarizerManager.hpp"
#include "tests/Vocalith/Diarizer/Offline/Manager/OfflineManagerFixture.hpp"
#include "tests/Vocalith/Diarizer/Offline/OfflineStandIns.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testsupport::caught;

// An embedding of voice v as the stand-in models make it, with its rho.
TimedEmbedding voiceEmbedding(int64_t chunk, int64_t speaker, int voice, float scale = 0.15f) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = speaker;
    // Windows start 2 s apart and last 10 s, so chunk 2 covers 4 s to 14 s. segmentation() uses
    // the same step for its offsets, and the two have to agree.
    e.startTime = 2.0 * static_cast<double>(chunk);
    e.endTime = e.startTime + 10.0;
    e.endFrame = 588;
    e.embedding256.assign(256, 0.0f);
    // Every third value carries the scale, so embeddings of different voices share no index and
    // are orthogonal: voice 1 fills 1, 4, 7 and so on.
    for (std::size_t j = 0; j < 256; ++j)
        if (static_cast<int>(j % 3) == voice) e.embedding256[j] = scale;
    e.rho128.resize(128);
    // Each rho value is 50 times the sum of a neighbouring pair. For voice 0 at the default scale,
    // indexes 0 and 3 hold 0.15, so rho starts 7.5, 7.5, 0.
    for (std::size_t j = 0; j < 128; ++j) e.rho128[j] = 50.0 * (e.embedding256[2 * j] + e.embedding256[2 * j + 1]);
    return e;
}

// `chunks` windows of 589 frames in which local speaker s is active over frames [first, end).
SegmentationOutput segmentation(int64_t chunks, const std::vector<std::tuple<int64_t, int64_t, int, int>>& active) {
    SegmentationOutput out;
    out.numChunks = chunks;
    out.numFrames = 589;
    out.numSpeakers = 3;
    out.frameDuration = 10.0 / 589.0;
    std::vector<std::vector<std::vector<float>>> weights(static_cast<std::size_t>(chunks),
                                                         std::vector<std::vector<float>>(589, std::vector<float>(3)));
    // Frames not listed stay 0: {0, 2, 0, 300} sets frames 0 to 299 of slot 2 in window 0.
    for (const auto& [chunk, speaker, first, end] : active)
        for (int f = first; f < end; ++f)
            weights[static_cast<std::size_t>(chunk)][static_cast<std::size_t>(f)][static_cast<std::size_t>(speaker)] =
                1.0f;
    for (int64_t c = 0; c < chunks; ++c) {
        out.chunkOffsets.push_back(2.0 * static_cast<double>(c));
        out.speakerWeights.push_back(FrameTable::fromRows(weights[static_cast<std::size_t>(c)]));
        out.logProbs.push_back(FrameTable(7, std::vector<float>(589 * 7, 0.0f)));
    }
    return out;
}

class OfflineClusteringTest : public offlinetest::OfflineManagerFixture {
protected:
    static PreparedDiarization prepared(SegmentationOutput seg, std::vector<TimedEmbedding> embeddings) {
        PreparedDiarization p;
        // 12 s of silence at 16 kHz: who speaks is told by the segmentation, so the samples need
        // not hold a voice.
        p.audioSource = std::make_shared<ArrayAudioSampleSource>(std::vector<float>(16000 * 12, 0.0f));
        p.segmentation = std::move(seg);
        p.timedEmbeddings = std::move(embeddings);
        // The two stages add up to 1.25 s, more than the 0.8 s of wall time, as they can when they
        // run side by side.
        p.segmentationSeconds = 0.5;
        p.embeddingExtractionSeconds = 0.75;
        p.prepareWallSeconds = 0.8;
        return p;
    }
};

TEST_F(OfflineClusteringTest, OneEmbeddingFillsOnlyItsSlot) {
    auto config = OfflineDiarizerConfig{};
    config.exportConfig.embeddingsPath = (folder_ / "one.json").string();
    const auto result = manager(config).cluster(prepared(segmentation(1, {{0, 2, 0, 300}}), {voiceEmbedding(0, 2, 0)}));
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].speakerId, "S1");
    EXPECT_NEAR(result.segments[0].startTimeSeconds, 0.0, 1e-6);
    // Frame 300 is the exclusive end and a frame lasts 10/589 s, so the segment ends near 5.093 s.
    EXPECT_NEAR(result.segments[0].endTimeSeconds, 300 * 10.0 / 589.0, 1e-4);
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 1u);
    // The export holds zero-based clusters: cluster 0 here is the speaker S1 above.
    EXPECT_NE(harness::TempFolder::read(folder_ / "one.json").find("\"cluster\":0}"), std::string::npos);
    ASSERT_TRUE(result.timings);
    EXPECT_EQ(result.timings->modelCompilationSeconds, 0.25);
    EXPECT_EQ(result.timings->segmentationSeconds, 0.5);
    // 0.8 + W − 0.5 − 0.75 − clustering would be negative.
    EXPECT_EQ(result.timings->postProcessingSeconds, 0.0);
    // exposeChunkEmbeddings is left at its default here, and without it no chunk embeddings are
    // handed out.
    EXPECT_FALSE(result.chunkEmbeddings);
}

TEST_F(OfflineClusteringTest, ANaNEmbeddingStaysOutOfTrainingButIsAssigned) {
    auto config = OfflineDiarizerConfig{};
    config.clustering.numSpeakers = 1;  // forces a re-count: best-similarity assignment
    config.exposeChunkEmbeddings = true;
    auto nan = voiceEmbedding(2, 0, 1);
    // Planted after rho128 was worked out, so rho stays finite and only the 256 values hold the
    // NaN.
    nan.embedding256[7] = std::numeric_limits<float>::quiet_NaN();
    const testsupport::LogCapture logs;
    const auto result =
        manager(config).cluster(prepared(segmentation(3, {{0, 0, 0, 300}, {1, 0, 0, 300}, {2, 0, 0, 300}}),
                                         {voiceEmbedding(0, 0, 0), voiceEmbedding(1, 0, 2), nan}));
    const auto lines = logs.all("OfflineDiarizer");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Clustering will use 2/3 embeddings (NaN filtered)"), lines.end());
    ASSERT_TRUE(result.chunkEmbeddings);
    ASSERT_EQ(result.chunkEmbeddings->size(), 3u);
    EXPECT_EQ((*result.chunkEmbeddings)[2].speakerId, "S1");
    EXPECT_EQ((*result.chunkEmbeddings)[2].chunkIndex, 2);
    // The NaN is passed on as it came. It needs isnan because a NaN compares unequal even to
    // itself.
    EXPECT_TRUE(std::isnan((*result.chunkEmbeddings)[2].embedding256[7]));
}

TEST_F(OfflineClusteringTest, PublicChunkEmbeddings) {
    const AppLogger logger("OfflineDiarizer");
    const std::vector<TimedEmbedding> embeddings = {voiceEmbedding(0, 0, 0), voiceEmbedding(0, 1, 1),
                                                    voiceEmbedding(1, 2, 2)};
    // Assignments pair with embeddings by position: cluster 1 becomes S2, -2 an empty label and
    // cluster 0 becomes S1.
    const auto chunks = OfflineDiarizerManager::buildPublicChunkEmbeddings(embeddings, {1, -2, 0}, logger);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].speakerId, "S2");
    EXPECT_EQ(chunks[1].speakerId, "");  // left unassigned: no speaker
    EXPECT_EQ(chunks[2].speakerId, "S1");
    // speakerIndex remains the slot inside the window; the cluster of this embedding is 0.
    EXPECT_EQ(chunks[2].speakerIndex, 2);
    EXPECT_EQ(chunks[2].startTimeSeconds, 2.0);
    EXPECT_EQ(chunks[2].rho128, embeddings[2].rho128);
    // Capturing starts after the first call, so the exact comparison below sees only the
    // mismatched one, which gives an empty list and a log line but no exception.
    const testsupport::LogCapture logs;
    EXPECT_TRUE(OfflineDiarizerManager::buildPublicChunkEmbeddings(embeddings, {0, 0}, logger).empty());
    EXPECT_EQ(
        logs.all("OfflineDiarizer"),
        (std::vector<std::string>{"buildPublicChunkEmbeddings: timedEmbeddings.count (3) != assignments.count (2); "
                                  "chunkEmbeddings will be empty"}));
}

TEST_F(OfflineClusteringTest, ExportWithThreeAndWithTwoAssignments) {
    TimedEmbedding e;
    e.chunkIndex = 4;
    e.speakerIndex = 2;
    e.startFrame = 10;
    e.endFrame = 20;
    e.startTime = 8.25;
    e.endTime = 9.0;
    e.embedding256 = {0.1f, -2.0f};
    e.rho128 = {0.1, 1e-20};
    // Set here yet absent from the expected text: the export leaves the frame weights out.
    e.frameWeights = {1.0f};
    // Numbers are expected in a short form that reads back to the same value: 0.1f is written as
    // 0.1 and not as its double value 0.10000000149, and -2 keeps its ".0".
    const std::string one =
        R"({"chunkIndex":4,"speakerIndex":2,"startFrame":10,"endFrame":20,"startTime":8.25,"endTime":9.0,)"
        R"("embedding256":[0.1,-2.0],"rho128":[0.1,1e-20],"cluster":)";
    EXPECT_EQ(OfflineDiarizerManager::exportJSON({e, e, e}, {1, -2, 0}),
              "[" + one + "1}," + one + "-2}," + one + "0}]");
    // An embedding past the end of the assignments is exported with cluster -1, so it can be told
    // from the -2 above, which is written unchanged.
    EXPECT_EQ(OfflineDiarizerManager::exportJSON({e, e, e}, {1, 0}), "[" + one + "1}," + one + "0}," + one + "-1}]");
    EXPECT_EQ(OfflineDiarizerManager::exportJSON({}, {}), "[]");
    // JSON has no number for an infinity, so the export has to fail rather than write text that a
    // parser would reject.
    e.rho128[1] = std::numeric_limits<double>::infinity();
    EXPECT_THROW(OfflineDiarizerManager::exportJSON({e}, {0}), OfflineDiarizationError);
}

TEST_F(OfflineClusteringTest, AnExportIntoAMissingFolderThrowsAfterClustering) {
    auto config = OfflineDiarizerConfig{};
    config.exportConfig.embeddingsPath = (folder_ / "missing" / "export.json").string();
    const testsupport::LogCapture logs;
    // The error comes out of cluster() itself, so the caller gets no result although the log shows
    // that clustering had finished.
    EXPECT_THROW(manager(config).cluster(prepared(segmentation(1, {{0, 0, 0, 300}}), {voiceEmbedding(0, 0, 0)})),
                 fs::filesystem_error);
    const auto lines = logs.all("OfflineDiarizer");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("Clustering completed in "); }));
    EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

TEST_F(OfflineClusteringTest, WithoutModelsOrEmbeddings) {
    OfflineDiarizerManager bare;
    // Both calls get the same empty input and differ only in the loaded models, so the two
    // messages show that the model check comes before the one for embeddings.
    const auto none = caught<OfflineDiarizationError>([&] { bare.cluster(prepared(segmentation(1, {}), {})); });
    ASSERT_TRUE(none);
    EXPECT_STREQ(none->what(), "Model not loaded: offline-diarizer");
    const auto empty = caught<OfflineDiarizationError>([&] { manager().cluster(prepared(segmentation(1, {}), {})); });
    ASSERT_TRUE(empty);
    EXPECT_STREQ(empty->what(), "No speech detected in audio");
}

}  // namespace
}  // namespace vocalith
