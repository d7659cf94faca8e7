#include "Vocalith/Diarizer/Offline/Reconstruction/OfflineReconstruction.hpp"
#include "Vocalith/Diarizer/Offline/Reconstruction/ZeroVoteReembedder.hpp"
#include "tests/support/LogCapture.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <set>

namespace vocalith {
namespace {

using Rows = std::vector<std::vector<double>>;
using Clusters = std::vector<std::vector<std::int64_t>>;

// One chunk's weights: `frames` frames of `speakers` local speakers, speaker s active (at `weight`)
// on the frames [first, last] of each of its spans.
struct Span {
    std::size_t speaker;
    std::size_t first;
    std::size_t last;
    float weight = 1.0f;
};
std::vector<std::vector<float>> chunk(std::size_t frames, std::size_t speakers, const std::vector<Span>& spans) {
    std::vector<std::vector<float>> weights(frames, std::vector<float>(speakers, 0.0f));
    for (const auto& span : spans)
        for (std::size_t t = span.first; t <= span.last; ++t) weights[t][span.speaker] = span.weight;
    return weights;
}

SegmentationOutput segmentation(std::vector<std::vector<std::vector<float>>> chunks, std::vector<double> offsets,
                                double frameDuration) {
    SegmentationOutput out;
    out.numChunks = static_cast<std::int64_t>(chunks.size());
    out.numFrames = chunks.empty() ? 0 : static_cast<std::int64_t>(chunks[0].size());
    out.numSpeakers = chunks.empty() || chunks[0].empty() ? 0 : static_cast<std::int64_t>(chunks[0][0].size());
    for (const auto& rows : chunks) out.speakerWeights.push_back(FrameTable::fromRows(rows));
    out.chunkOffsets = std::move(offsets);
    out.frameDuration = frameDuration;
    return out;
}

OfflineReconstruction reconstruction(double minSegment = 0.0, bool exclusive = false) {
    OfflineDiarizerConfig config;
    config.embedding.minSegmentDurationSeconds = minSegment;
    config.postProcessing.exclusiveSegments = exclusive;
    return OfflineReconstruction{config};
}

struct Turn {
    std::string speaker;
    float start;
    float end;
    float quality;
};
std::vector<Turn> turns(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<Turn> out;
    for (const auto& s : segments) out.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds, s.qualityScore});
    return out;
}
void expectTurns(const std::vector<TimedSpeakerSegment>& segments, const std::vector<Turn>& expected) {
    const auto got = turns(segments);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].speaker, expected[i].speaker) << i;
        EXPECT_FLOAT_EQ(got[i].start, expected[i].start) << i;
        EXPECT_FLOAT_EQ(got[i].end, expected[i].end) << i;
        EXPECT_FLOAT_EQ(got[i].quality, expected[i].quality) << i;
    }
}

const Rows twoCentroids = {{1, 0}, {0, 1}};

TEST(OfflineReconstruction, DegenerateSegmentations) {
    const auto r = reconstruction();
    EXPECT_TRUE(r.buildSegments(segmentation({}, {}, 0.1), {}, twoCentroids).empty());
    EXPECT_TRUE(r.buildSegments(segmentation({chunk(5, 1, {{0, 0, 4}})}, {0}, 0.0), {{0}}, twoCentroids).empty());
    EXPECT_TRUE(
        r.buildSegments(segmentation({chunk(5, 1, {{0, 0, 4}})}, {0}, std::nan("")), {{0}}, twoCentroids).empty());
    // A timeline beyond 2^31 frames is refused rather than allocated.
    EXPECT_TRUE(r.buildSegments(segmentation({chunk(5, 1, {{0, 0, 4}})}, {1e12}, 0.1), {{0}}, twoCentroids).empty());
    EXPECT_TRUE(r.buildSpeakerDatabase({}).empty());
}

TEST(OfflineReconstruction, OneClusterBecomesOneTurn) {
    const auto r = reconstruction(1.0);
    const auto segments =
        r.buildSegments(segmentation({chunk(40, 1, {{0, 10, 29}})}, {0}, 0.1), Clusters{{1}}, twoCentroids);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].speakerId, "S2");
    EXPECT_EQ(segments[0].startTimeSeconds, 1.0f);
    EXPECT_EQ(segments[0].endTimeSeconds, 3.0f);
    EXPECT_EQ(segments[0].qualityScore, 1.0f);
    EXPECT_EQ(segments[0].embedding, (std::vector<float>{0, 1}));
    // A missing offset: the chunk starts at its index × the window duration (10 s).
    const auto late = r.buildSegments(segmentation({chunk(40, 1, {}), chunk(40, 1, {{0, 10, 29}})}, {0}, 0.1),
                                      Clusters{{0}, {1}}, twoCentroids);
    expectTurns(late, {{"S2", 11.0f, 13.0f, 1.0f}});
}

TEST(OfflineReconstruction, SpeakerCountsRoundHalfToEven) {
    const auto r = reconstruction();
    // Two chunks over the same frames; one maps its active speaker to cluster 1, the other is silent:
    // 1 activation over 2 chunk frames rounds to 0 speakers.
    const auto half = r.buildSegments(segmentation({chunk(4, 1, {{0, 0, 3}}), chunk(4, 1, {})}, {0, 0}, 0.5),
                                      Clusters{{1}, {1}}, twoCentroids);
    EXPECT_TRUE(half.empty());
    const auto both = r.buildSegments(segmentation({chunk(4, 1, {{0, 0, 3}}), chunk(4, 1, {{0, 0, 3}})}, {0, 0}, 0.5),
                                      Clusters{{1}, {1}}, twoCentroids);
    expectTurns(both, {{"S2", 0.0f, 2.0f, 1.0f}});
    // 1.5 rounds to 2: a frame with 3 activations over 2 chunk frames speaks with both clusters.
    const auto three =
        r.buildSegments(segmentation({chunk(2, 2, {{0, 0, 1}, {1, 0, 1}}), chunk(2, 2, {{0, 0, 1}})}, {0, 0}, 0.5),
                        Clusters{{0, 1}, {0, 1}}, twoCentroids);
    expectTurns(three, {{"S1", 0.0f, 1.0f, 1.0f}, {"S2", 0.0f, 1.0f, 1.0f}});
    // Frames that land on the same global frame (chunk offset 0.25 s at 0.5 s frames rounds 0.5 away
    // from zero, to frame 1).
    const auto shifted =
        r.buildSegments(segmentation({chunk(2, 1, {{0, 0, 1}}), chunk(2, 1, {{0, 0, 1}})}, {0, 0.25}, 0.5),
                        Clusters{{0}, {0}}, twoCentroids);
    expectTurns(shifted, {{"S1", 0.0f, 1.5f, 1.0f}});
}

TEST(OfflineReconstruction, MergesAcrossShortGapsOnlyBetweenNeighbours) {
    const auto r = reconstruction();
    // Cluster 0 on 0 … 1.0 s and 1.05 … 2.05 s at 0.05 s frames: 0.05 s apart, within the 0.1 s gap.
    const auto merged = r.buildSegments(segmentation({chunk(42, 2, {{0, 0, 19}, {0, 21, 40}})}, {0}, 0.05),
                                        Clusters{{0, 1}}, twoCentroids);
    expectTurns(merged, {{"S1", 0.0f, 2.05f, 1.0f}});
    EXPECT_EQ(merged[0].embedding, (std::vector<float>{1, 0}));
    // Cluster 1 from 0.5 s to 1.05 s sorts between the two and keeps them apart.
    const auto apart = r.buildSegments(segmentation({chunk(42, 2, {{0, 0, 19}, {0, 21, 40}, {1, 10, 20}})}, {0}, 0.05),
                                       Clusters{{0, 1}}, twoCentroids);
    expectTurns(apart, {{"S1", 0.0f, 1.0f, 1.0f}, {"S2", 0.5f, 1.05f, 1.0f}, {"S1", 1.05f, 2.05f, 1.0f}});
    std::set<std::string> ids;
    for (const auto& s : apart) ids.insert(s.id);
    EXPECT_EQ(ids.size(), 3u);
    // A wider gap than the larger of minGapDuration and minDurationOff keeps them apart too.
    auto strict = reconstruction();
    strict.config.postProcessing.minGapDurationSeconds = 0.01;
    expectTurns(strict.buildSegments(segmentation({chunk(42, 2, {{0, 0, 19}, {0, 21, 40}})}, {0}, 0.05),
                                     Clusters{{0, 1}}, twoCentroids),
                {{"S1", 0.0f, 1.0f, 1.0f}, {"S1", 1.05f, 2.05f, 1.0f}});
    strict.config.segmentation.minDurationOff = 0.06;
    EXPECT_EQ(strict
                  .buildSegments(segmentation({chunk(42, 2, {{0, 0, 19}, {0, 21, 40}})}, {0}, 0.05), Clusters{{0, 1}},
                                 twoCentroids)
                  .size(),
              1u);
}

TEST(OfflineReconstruction, ShortTurnsDropAndOverlapsCanBeCut) {
    // Cluster 0 on 0 … 5 s, cluster 1 at 0.8 on 4 … 8 s (0.5 s frames).
    const auto overlapping = segmentation({chunk(16, 2, {{0, 0, 9}, {1, 8, 15, 0.8f}})}, {0}, 0.5);
    expectTurns(reconstruction(1.0).buildSegments(overlapping, Clusters{{0, 1}}, twoCentroids),
                {{"S1", 0.0f, 5.0f, 1.0f}, {"S2", 4.0f, 8.0f, 0.8f}});
    expectTurns(reconstruction(1.0, true).buildSegments(overlapping, Clusters{{0, 1}}, twoCentroids),
                {{"S1", 0.0f, 5.0f, 1.0f}, {"S2", 5.0f, 8.0f, 0.6f}});
    // Cluster 1 on 4 … 5.5 s keeps 0.5 s after the cut: below the 1 s floor, dropped.
    const auto shortOverlap = segmentation({chunk(16, 2, {{0, 0, 9}, {1, 8, 10, 0.8f}})}, {0}, 0.5);
    expectTurns(reconstruction(1.0, true).buildSegments(shortOverlap, Clusters{{0, 1}}, twoCentroids),
                {{"S1", 0.0f, 5.0f, 1.0f}});
    // The length floor is the larger of minSegmentDuration and minDurationOn.
    auto floor = reconstruction(1.0);
    floor.config.segmentation.minDurationOn = 4.5;
    expectTurns(floor.buildSegments(overlapping, Clusters{{0, 1}}, twoCentroids), {{"S1", 0.0f, 5.0f, 1.0f}});
}

TEST(OfflineReconstruction, ZeroVoteRunsAreReembedded) {
    // Local speaker 1 has no cluster (−2): its speech from 2.0 to 3.0 s and from 3.5 to 3.7 s chooses
    // cluster 0 by the tie-break alone.
    const auto seg = segmentation({chunk(40, 2, {{0, 0, 9}, {1, 20, 29}, {1, 35, 36}})}, {0}, 0.1);
    auto r = reconstruction();
    expectTurns(r.buildSegments(seg, Clusters{{0, -2}}, twoCentroids),
                {{"S1", 0.0f, 1.0f, 1.0f}, {"S1", 2.0f, 3.0f, 0.0f}, {"S1", 3.5f, 3.7f, 0.0f}});

    r.config.zeroVoteReembed.enabled = true;
    std::vector<std::pair<double, double>> spans;
    testsupport::LogCapture logs;
    const auto segments = r.buildSegments(seg, Clusters{{0, -2}}, twoCentroids, [&](double start, double end) {
        spans.emplace_back(start, end);
        return std::optional<std::vector<float>>(std::vector<float>{0.1f, 0.9f});
    });
    // Only the run of at least 0.4 s moves; the 0.2 s run keeps cluster 0.
    expectTurns(segments, {{"S1", 0.0f, 1.0f, 1.0f}, {"S2", 2.0f, 3.0f, 0.0f}, {"S1", 3.5f, 3.7f, 0.0f}});
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_DOUBLE_EQ(spans[0].first, 2.0);
    EXPECT_DOUBLE_EQ(spans[0].second, 3.0);
    EXPECT_EQ(logs.lines("OfflineReconstruction", platform::LogType::info),
              std::vector<std::string>{"Zero-vote re-embed [2.00s\u20133.00s]: assigned S2 (cosines [0.110, 0.994])"});

    // A failed embedding, or one of another length, keeps the tie-break and warns.
    for (auto answer :
         {std::optional<std::vector<float>>(), std::optional<std::vector<float>>(std::vector<float>(256, 1))}) {
        logs.clear();
        const auto kept = r.buildSegments(seg, Clusters{{0, -2}}, twoCentroids, [&](double, double) { return answer; });
        expectTurns(kept, {{"S1", 0.0f, 1.0f, 1.0f}, {"S1", 2.0f, 3.0f, 0.0f}, {"S1", 3.5f, 3.7f, 0.0f}});
        EXPECT_EQ(logs.lines("OfflineReconstruction", platform::LogType::error),
                  std::vector<std::string>{
                      "Zero-vote re-embed [2.00s\u20133.00s]: embedding failed; keeping tie-break assignment"});
    }
}

TEST(ZeroVoteReembedder, DetectRunsAndAssignment) {
    using ZeroVoteReembedder::FrameRange;
    const std::vector<std::int64_t> counts = {1, 1, 0, 1, 1, 1, 2, 1};
    const Rows sums = {{0, 0}, {}, {0, 0}, {0, 0}, {0, 0}, {0.5, 0}, {0, 0}, {0, 0}};
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, sums, 0.1, 0.0),
              (std::vector<FrameRange>{{0, 2}, {3, 5}, {7, 8}}));
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, sums, 0.1, 0.15), (std::vector<FrameRange>{{0, 2}, {3, 5}}));
    EXPECT_TRUE(ZeroVoteReembedder::detectRuns(counts, sums, 0.0, 0.0).empty());
    // Only frames with both a count and a row.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, Rows(1, std::vector<double>{}), 0.1, 0.0),
              (std::vector<FrameRange>{{0, 1}}));

    const auto a = ZeroVoteReembedder::assignment({1, 1}, {{1, 0}, {0, 1}, {2, 2}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->cluster, 2);
    EXPECT_EQ(a->cosines.size(), 3u);
    const auto tie = ZeroVoteReembedder::assignment({1, 1}, {{1, 0}, {0, 1}});
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->cluster, 0);
    EXPECT_FALSE(ZeroVoteReembedder::assignment({}, {{1}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0}, {}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, std::nan("")}, {{1, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0}, {{1, 0}, {0, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment(std::vector<double>(256, 1), {std::vector<double>(128, 1)}));
}

TEST(OfflineReconstruction, SpeakerDatabaseAveragesEmbeddings) {
    const auto r = reconstruction();
    const std::vector<TimedSpeakerSegment> segments = {
        {"S1", {1, 0}, 0, 1, 1}, {"S2", {0, 4}, 1, 2, 1}, {"S1", {0, 1}, 2, 3, 1}};
    const auto database = r.buildSpeakerDatabase(segments);
    ASSERT_EQ(database.size(), 2u);
    EXPECT_EQ(database.at("S1"), (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(database.at("S2"), (std::vector<float>{0, 4}));
}

}  // namespace
}  // namespace vocalith
