/*
 * Tests the path from diarization output to one voice embedding per speaker. Interval merging and
 * subtraction find the time in which a speaker talks alone, shared weights split overlapping chunk
 * time, and a medoid step drops chunks that sound too different before the weighted average is
 * normalised. The helpers build small results by hand, so each expected number can be worked out
 * from a few seconds of speech. Tests on the fixture also read the captured log, since some
 * rejected input shows up only there. The last test compares the medoid step with a plain
 * reference that computes the whole distance matrix.
 */
#include "Vocalith/Speaker/SpeakerUtilities.hpp"
#include "tests/Vocalith/Speaker/SpeakerTestSupport.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <random>

namespace vocalith {
namespace {

namespace SU = SpeakerUtilities;
using Intervals = std::vector<SU::Interval>;
using speakertest::atDistance;
using speakertest::axis;

// Input may be unsorted; output is sorted. Empty {6, 6} and reversed {2, 1} vanish, touching
// intervals join, and a nested one is swallowed by its container.
TEST(SpeakerIntervals, Merged) {
    const std::pair<Intervals, Intervals> cases[] = {
        {{{3, 5}, {1, 2}, {2, 4}, {6, 6}}, {{1, 5}}},
        {{}, {}},
        {{{2, 1}}, {}},
        {{{0, 1}, {1, 2}}, {{0, 2}}},
        {{{0, 10}, {2, 3}}, {{0, 10}}},
        {{{5, 6}, {0, 1}}, {{0, 1}, {5, 6}}},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(SU::merged(input), expected);
}

// One interval of b may cut several of a: {1, 5} shortens {0, 2} to {0, 1} and {4, 6} to {5, 6}.
// What is removed completely leaves no empty interval behind.
TEST(SpeakerIntervals, Subtract) {
    struct Case {
        Intervals a, b, expected;
    };
    const Case cases[] = {
        {{{0, 10}}, {{2, 3}, {5, 12}}, {{0, 2}, {3, 5}}},
        {{{3, 7}}, {{5, 6}}, {{3, 5}, {6, 7}}},
        {{{0, 1}}, {}, {{0, 1}}},
        {{{0, 1}}, {{0, 1}}, {}},
        {{{2, 4}}, {{0, 1}, {5, 6}}, {{2, 4}}},
        {{{0, 2}, {4, 6}}, {{1, 5}}, {{0, 1}, {5, 6}}},
    };
    for (const auto& c : cases) EXPECT_EQ(SU::subtract(c.a, c.b), c.expected);
}

// Each stretch of time is divided equally among the chunks active in it, so the weights add up to
// the length of the union. For (0, 4) and (2, 6), each has 2 s alone plus half of the shared 2 s,
// which gives 3. With three chunks, the second 1…2 gives each a third.
TEST(SpeakerIntervals, SharedWeights) {
    struct Case {
        std::vector<Intervals> chunks;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {{{{0, 4}}, {{2, 6}}}, {3, 3}},
        {{{{0, 1}}, {}}, {1, 0}},
        {{}, {}},
        // Touching chunks share nothing.
        {{{{0, 2}}, {{2, 3}}}, {2, 1}},
        {{{{0, 3}}, {{0, 3}}, {{1, 2}}}, {4.0f / 3, 4.0f / 3, 1.0f / 3}},
        {{{{0, 1}, {2, 3}}, {{0.5, 2.5}}}, {1.5f, 1.5f}},
        // A chunk whose own intervals touch stays active across the seam.
        {{{{0, 1}, {1, 2}}, {{0, 2}}}, {1, 1}},
    };
    for (const auto& c : cases) {
        const auto weights = SU::sharedWeights(c.chunks);
        // Stops the test here on a wrong count, because the loop below indexes both vectors by the
        // same position.
        ASSERT_EQ(weights.size(), c.expected.size());
        for (std::size_t i = 0; i < weights.size(); ++i) EXPECT_FLOAT_EQ(weights[i], c.expected[i]);
    }
}

TimedSpeakerSegment segment(const char* speaker, float start, float end) { return {speaker, {}, start, end, 1}; }

ChunkEmbedding chunk(const char* speaker, double start, double end, std::vector<float> embedding) {
    return {speaker, 0, 0, start, end, std::move(embedding), {}};
}

// Sets chunkEmbeddings even when the list is empty. That differs from leaving it unset: only the
// unset case makes cleanEmbeddingsBySpeaker log its complaint.
DiarizationResult result(std::vector<TimedSpeakerSegment> segments, std::vector<ChunkEmbedding> chunks) {
    DiarizationResult r;
    r.segments = std::move(segments);
    r.chunkEmbeddings = std::move(chunks);
    return r;
}

std::vector<float> scaled(std::vector<float> v, float factor) {
    for (auto& x : v) x *= factor;
    return v;
}

class CleanEmbeddingsTest : public ::testing::Test {
protected:
    std::vector<std::string> lines() const { return log.all("SpeakerUtilities"); }
    testsupport::LogCapture log;
};

TEST_F(CleanEmbeddingsTest, NeedsChunkEmbeddings) {
    DiarizationResult none;
    none.segments.push_back(segment("A", 0, 5));
    // The numbers after the result are, in order: least clean seconds per chunk, least clean
    // seconds per speaker, largest distance from the medoid, least kept share of the time, and
    // least number of kept chunks. The values 0, 0, 1, 0, 1 leave the thresholds loose.
    EXPECT_TRUE(SU::cleanEmbeddingsBySpeaker(none, 0, 0, 1, 0, 1).empty());
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "cleanEmbeddingsBySpeaker needs chunk embeddings; set exposeChunkEmbeddings = true"});
    log.clear();
    EXPECT_TRUE(SU::cleanEmbeddingsBySpeaker(result({segment("A", 0, 5)}, {}), 0, 0, 1, 0, 1).empty());
    EXPECT_TRUE(lines().empty());
}

TEST_F(CleanEmbeddingsTest, CleanSpeechExcludesOtherSpeakers) {
    // A speaks 3…7 s, B 5…6 s: A's clean speech is (3, 5) and (6, 7). A chunk over 4…8 s holds 2 s of it.
    const auto r = result({segment("A", 3, 7), segment("B", 5, 6)}, {chunk("A", 4, 8, scaled(axis(0), 3))});
    // Limits are inclusive, so exactly 2 s passes and 2.01 does not. The chunk's vector was scaled
    // by 3, so getting axis(0) back shows that length does not survive into the result.
    EXPECT_EQ(SU::cleanEmbeddingsBySpeaker(r, 2.0, 0, 1, 0, 1).at("A"), axis(0));
    EXPECT_TRUE(SU::cleanEmbeddingsBySpeaker(r, 2.01, 0, 1, 0, 1).empty());
    // Total and consensus thresholds compare the kept clean time.
    EXPECT_EQ(SU::cleanEmbeddingsBySpeaker(r, 0, 2.0, 1, 0, 1).size(), 1u);
    EXPECT_TRUE(SU::cleanEmbeddingsBySpeaker(r, 0, 2.01, 1, 0, 1).empty());
    // A speaker without chunk embeddings still takes speech away from the others.
    const auto c = result({segment("A", 0, 4), segment("C", 0, 3)}, {chunk("A", 0, 4, axis(0))});
    // C talks during 0…3 s, which leaves A one clean second of its four. If C were ignored for
    // having no chunks, the 1.01 limit on the next line would still pass.
    EXPECT_EQ(SU::cleanEmbeddingsBySpeaker(c, 1.0, 0, 1, 0, 1).size(), 1u);
    EXPECT_TRUE(SU::cleanEmbeddingsBySpeaker(c, 1.01, 0, 1, 0, 1).empty());
}

TEST_F(CleanEmbeddingsTest, UnusableChunksAreSkipped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto r = result({segment("A", 0, 10)},
                          {chunk("A", 0, 10, {nan, 1}), chunk("A", 0, 10, {}), chunk("A", 0, 10, {0.05f, 0}),
                           chunk("", 0, 10, {1, 0}), chunk("A", 0, 10, {0, 1})});
    // Only the last chunk counts: one slot, so it holds all ten seconds and passes minConsensus 1.
    const auto cleaned = SU::cleanEmbeddingsBySpeaker(r, 0, 10, 1, 1.0, 1);
    ASSERT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(cleaned.at("A"), (std::vector<float>{0, 1}));
    // The chunk holding NaN and the one with an empty speaker id are dropped without a line; only
    // the empty and the short vector are reported, in chunk order.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Empty embedding", "Low magnitude embedding: 0.05"}));
}

TEST_F(CleanEmbeddingsTest, MedoidChunksAndConsensus) {
    struct Case {
        const char* name;
        std::vector<ChunkEmbedding> chunks;
        // Inclusive limit on the cosine distance to the medoid. With just two chunks there is no
        // medoid to prefer, so their mutual distance decides whether both stay or the speaker is
        // left out.
        float maxDistance;
        // Share of the speaker's clean time that the kept chunks must hold. With 4 of 6 seconds
        // kept the share is 0.667, so 0.66 passes and 0.67 fails.
        double minConsensus;
        // Compared with the chunks left after outliers are dropped: three chunks with one outlier
        // do not satisfy 3.
        std::int64_t minChunks;
        bool present;
    };
    const auto far = atDistance(0.5f);
    const Case cases[] = {
        {"two within reach", {chunk("A", 0, 2, axis(0)), chunk("A", 2, 4, far)}, 0.5f, 0, 1, true},
        {"two apart", {chunk("A", 0, 2, axis(0)), chunk("A", 2, 4, far)}, 0.4f, 0, 1, false},
        {"one chunk, two needed", {chunk("A", 0, 2, axis(0))}, 1, 0, 2, false},
        {"two chunks, two needed", {chunk("A", 0, 2, axis(0)), chunk("A", 2, 4, axis(0))}, 1, 0, 2, true},
        // The outlier is dropped; the two kept chunks hold 4 of 6 seconds.
        {"outlier dropped",
         {chunk("A", 0, 2, axis(0)), chunk("A", 2, 4, axis(0)), chunk("A", 4, 6, axis(1))},
         0.4f,
         0.66,
         1,
         true},
        {"outlier, too little consensus",
         {chunk("A", 0, 2, axis(0)), chunk("A", 2, 4, axis(0)), chunk("A", 4, 6, axis(1))},
         0.4f,
         0.67,
         1,
         false},
        {"outlier, too few kept",
         {chunk("A", 0, 2, axis(0)), chunk("A", 2, 4, axis(0)), chunk("A", 4, 6, axis(1))},
         0.4f,
         0,
         3,
         false},
        // With maxDistance 0 the medoid alone stays.
        {"medoid alone",
         {chunk("A", 0, 2, axis(0)), chunk("A", 2, 4, axis(1)), chunk("A", 4, 6, axis(2))},
         0,
         0,
         1,
         true},
        {"mixed sizes", {chunk("A", 0, 2, axis(0)), chunk("A", 2, 4, axis(0, 192))}, 1, 0, 1, false},
    };
    for (const auto& c : cases) {
        // A talks alone through all six seconds, so each chunk's whole length is clean and only
        // the last three thresholds decide the outcome.
        const auto cleaned = SU::cleanEmbeddingsBySpeaker(result({segment("A", 0, 6)}, c.chunks), 0, 0, c.maxDistance,
                                                          c.minConsensus, c.minChunks);
        EXPECT_EQ(cleaned.count("A") == 1, c.present) << c.name;
    }
    // The first of the three equidistant axes is the medoid.
    const auto medoid = SU::cleanEmbeddingsBySpeaker(
        result({segment("A", 0, 6)}, {chunk("A", 0, 2, axis(1)), chunk("A", 2, 4, axis(0)), chunk("A", 4, 6, axis(2))}),
        0, 0, 0, 0, 1);
    // At maxDistance 0 only the medoid is averaged, so the output reveals which chunk was picked.
    // Each axis has distance sum 2, and the tie goes to the one listed first.
    EXPECT_EQ(medoid.at("A"), axis(1));
    // The "mixed sizes" case above already logged this same line, so it must be cleared for the
    // check to count one call.
    log.clear();
    SU::cleanEmbeddingsBySpeaker(
        result({segment("A", 0, 6)}, {chunk("A", 0, 2, axis(0)), chunk("A", 2, 4, axis(0, 192))}), 0, 0, 1, 0, 1);
    EXPECT_EQ(lines(), std::vector<std::string>{"Mixed embedding sizes for speaker A; skipping"});
}

TEST_F(CleanEmbeddingsTest, WeightsFollowSharedCleanTime) {
    // Chunks over (0, 4) and (2, 6) share 2…4 s: 3 s each. A third over (5, 6) shares 5…6 s with the
    // second, leaving weights 3, 2.5, 0.5.
    std::vector<float> a(256, 0.0f), b(256, 0.0f), c(256, 0.0f);
    // All three are unit vectors. Their distances are 0.2, 0.2 and 0.36, well under the limit of
    // 1, so none is dropped. Components 1 and 2 belong to b and c alone, which makes each weight
    // visible in the result.
    a[0] = 1;
    b[0] = 0.8f, b[1] = 0.6f;
    c[0] = 0.8f, c[2] = 0.6f;
    const auto r = result({segment("A", 0, 6)}, {chunk("A", 0, 4, a), chunk("A", 2, 6, b), chunk("A", 5, 6, c)});
    const auto cleaned = SU::cleanEmbeddingsBySpeaker(r, 0, 0, 1, 0, 1).at("A");
    std::vector<float> expected(256, 0.0f);
    // Before normalising, the sum is (5.4, 1.5, 0.3). Equal weights would give a different
    // direction, so the comparison really tests the weights.
    expected[0] = 3 * 1 + 2.5f * 0.8f + 0.5f * 0.8f;
    expected[1] = 2.5f * 0.6f;
    expected[2] = 0.5f * 0.6f;
    expected = VDSPOperations::l2Normalize(expected);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(cleaned[i], expected[i]) << i;
    // A chunk too short to keep still holds its share of the overlap: the first two chunks are
    // kept with 3 + 2.5 of 6 seconds.
    EXPECT_EQ(SU::cleanEmbeddingsBySpeaker(r, 1.5, 0, 1, 5.4 / 6, 1).size(), 1u);
    // The kept share is 5.5 / 6, between the two limits. Had the weights been worked out again
    // without the dropped chunk, the share would be 1 and this call would return A.
    EXPECT_TRUE(SU::cleanEmbeddingsBySpeaker(r, 1.5, 0, 1, 5.6 / 6, 1).empty());
}

// The medoid and kept set as a full distance matrix gives them: every row summed j ascending in float, the first
// smallest row the medoid.
std::optional<std::vector<std::size_t>> keptByFullMatrix(const std::vector<std::vector<float>>& embeddings,
                                                         float maxDistance) {
    const std::size_t n = embeddings.size();
    // The diagonal stays exactly 0 and is never computed, so rounding cannot push the medoid out
    // of its own kept set when maxDistance is 0.
    std::vector<float> matrix(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (i != j) matrix[i * n + j] = SU::cosineDistance(embeddings[i], embeddings[j]);
    // Both rows of a two-vector matrix have the same sum, so no medoid is chosen: the pair is kept
    // whole or refused. Refusal is nullopt, which is distinct from an empty set.
    if (n == 2) {
        if (matrix[1] <= maxDistance) return std::vector<std::size_t>{0, 1};
        return std::nullopt;
    }
    std::size_t medoid = 0;
    float best = 0;
    for (std::size_t i = 0; i < n; ++i) {
        float sum = 0;
        for (std::size_t j = 0; j < n; ++j) sum += matrix[i * n + j];
        // The strict comparison leaves ties with the earlier row; using <= would pick the last
        // one.
        if (i == 0 || sum < best) {
            best = sum;
            medoid = i;
        }
    }
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < n; ++i)
        if (matrix[medoid * n + i] <= maxDistance) kept.push_back(i);
    return kept;
}

TEST(SpeakerMedoid, KeptSetEqualsTheFullMatrix) {
    std::mt19937 random(7);
    // Few distinct directions, so that equal rows and equal distances are common; some vectors normalised as the
    // caller does, some left off unit length, some exactly repeated.
    std::uniform_int_distribution<int> component(-1, 1);
    int sets = 0;
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 8u, 13u, 40u}) {
        for (std::size_t dimension : {2u, 3u, 16u}) {
            for (int round = 0; round < 6; ++round) {
                std::vector<std::vector<float>> embeddings;
                // Counts vectors actually added, not draws, because an all-zero draw is thrown
                // away and tried again.
                while (embeddings.size() < n) {
                    // About one draw in four repeats an earlier vector exactly, which produces the
                    // tied rows that test the first-smallest rule.
                    if (!embeddings.empty() && random() % 4 == 0) {
                        embeddings.push_back(embeddings[random() % embeddings.size()]);
                        continue;
                    }
                    std::vector<float> v(dimension);
                    for (float& x : v) x = static_cast<float>(component(random)) * (round % 2 ? 1.0f : 0.37f);
                    // A zero vector has no direction, and dividing by its norm would fill it with
                    // NaN.
                    if (std::all_of(v.begin(), v.end(), [](float x) { return x == 0; })) continue;
                    // Rounds 0 and 3 use unit vectors; the others keep lengths that differ from
                    // one, scaled by 0.37 in even rounds.
                    if (round % 3 == 0) {
                        float norm = 0;
                        for (float x : v) norm += x * x;
                        for (float& x : v) x /= std::sqrt(norm);
                    }
                    embeddings.push_back(std::move(v));
                }
                // Cosine distance runs from 0 to 2, so the limits go from identical directions
                // only up to vectors more than a right angle apart.
                for (float maxDistance : {0.0f, 0.2f, 0.5f, 1.0f, 1.5f}) {
                    const auto expected =
                        n == 1 ? std::optional(std::vector<std::size_t>{0}) : keptByFullMatrix(embeddings, maxDistance);
                    EXPECT_EQ(SU::keptAroundMedoid(embeddings, maxDistance), expected)
                        << "n " << n << " dimension " << dimension << " round " << round << " max " << maxDistance;
                }
                ++sets;
            }
        }
    }
    // Guards against a loop that silently runs fewer sets than intended: 144 in all.
    EXPECT_EQ(sets, 8 * 3 * 6);
    // Three equidistant axes, the middle one first on the list: the first smallest row wins.
    EXPECT_EQ(SU::keptAroundMedoid({axis(1), axis(0), axis(2)}, 0), (std::vector<std::size_t>{0}));
    // 2 is the largest possible cosine distance, so the refusal comes from the differing sizes and
    // not from the limit. An empty list, by contrast, gives an empty set.
    EXPECT_EQ(SU::keptAroundMedoid({axis(0), axis(0, 192)}, 2), std::nullopt);
    EXPECT_EQ(SU::keptAroundMedoid({}, 2), std::vector<std::size_t>{});
}

}  // namespace
}  // namespace vocalith
