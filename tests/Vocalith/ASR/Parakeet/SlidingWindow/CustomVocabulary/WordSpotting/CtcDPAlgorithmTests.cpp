/*
 * Runs the CTC word-spotting searches on small hand-made matrices and checks the score and frame
 * range of what they report. Rows hold ten classes with class 0 as the blank, and helpers fill in
 * the rest, so each case lists only the entries that matter. End frames are exclusive, and a score
 * is the path's sum divided by the number of tokens that are not wildcards. The cases cover the
 * free search, the merging of its reports, the search within a range and forced alignment.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <vector>

namespace vocalith {

// Lets the merge rules be tested on hand-written reports, without finding log probabilities that
// would produce them.
struct CtcDPAlgorithmTestAccess {
    static std::vector<CtcWordSpot> merge(std::vector<CtcWordSpot> reports) {
        return CtcDPAlgorithm::mergeOverlapping(std::move(reports));
    }
};

// GoogleTest finds this overload by argument-dependent lookup, so it stays outside the unnamed
// namespace below. Failures then show score, start and end instead of raw bytes.
void PrintTo(const CtcWordSpot& s, std::ostream* os) {
    *os << "(" << s.score << ", " << s.startFrame << ", " << s.endFrame << ")";
}

namespace {

constexpr int blank = 0;
constexpr float low = -10.0f;
// The score when no path exists, as with an empty range or too few frames for the tokens.
constexpr float lowest = -std::numeric_limits<float>::infinity();

// Frames of ten classes, every class `low` except the given ones; a frame without entries has the
// blank at -0.1.
CtcLogProbs frames(const std::vector<std::map<int, float>>& entries) {
    CtcLogProbs out;
    for (const auto& entry : entries) {
        std::vector<float> row(10, low);
        // A frame that names some class but not the blank leaves the blank at -10, so a path
        // resting on the blank there pays the full price.
        if (entry.empty()) row[blank] = -0.1f;
        for (const auto& [cls, value] : entry) row[static_cast<size_t>(cls)] = value;
        out.push_back(row);
    }
    return out;
}

// The default threshold lies far below the sum of any path through these few frames, so it filters
// out no path that exists.
std::vector<CtcWordSpot> spot(const CtcLogProbs& logProbs, std::vector<int> tokens, float minScore = -1e9f) {
    return CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, tokens, minScore, true, blank);
}

// Token 5 costs -0.1 in frames 3 and 4, so ends 4 and 5 tie. One report comes out, for the later
// end, and its path starts in frame 4, because covering both frames would cost -0.2. The threshold
// is inclusive: -0.1 still reports.
TEST(CtcDPAlgorithmTest, SevenFrameExamplePeaksOnceAtThePlateausEnd) {
    const auto logProbs = frames({{}, {}, {}, {{5, -0.1f}, {blank, -10.0f}}, {{5, -0.1f}, {blank, -10.0f}}, {}, {}});
    for (const float minScore : {-1e9f, -1.0f, -0.1f}) {
        EXPECT_EQ(spot(logProbs, {5}, minScore), (std::vector<CtcWordSpot>{{-0.1f, 4, 5}})) << minScore;
        EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, std::vector<int>{5}, minScore, false, blank),
                  (std::vector<CtcWordSpot>{{-0.1f, 4, 5}}));
    }
    // Above the peak the best end frame is no report either.
    EXPECT_TRUE(spot(logProbs, {5}, -0.05f).empty());
}

// Scores are averaged over tokens: -1 and -3 give -4 / 2 = -2. The id -1 matches any class for
// free and is left out of the divisor, so {-1, 9} scores -0.5, not -0.25. Two wildcards in a row
// count as equal tokens and need the blank as well, whose -0.1 is then the whole score. More
// tokens than frames gives no report.
TEST(CtcDPAlgorithmTest, EqualNeighbouringTokensNeedABlankBetween) {
    const struct {
        std::vector<std::map<int, float>> frames;
        std::vector<int> tokens;
        std::vector<CtcWordSpot> reports;
    } cases[] = {
        {{{{7, 0.0f}}, {{7, 0.0f}}}, {7, 7}, {}},
        {{{{7, 0.0f}}, {{blank, 0.0f}}, {{7, 0.0f}}}, {7, 7}, {{0.0f, 0, 3}}},
        {{{{7, 0.0f}}, {{8, 0.0f}}}, {7, 8}, {{0.0f, 0, 2}}},
        {{{{7, -1.0f}}, {{8, -3.0f}}}, {7, 8}, {{-2.0f, 0, 2}}},
        {{{{3, 0.0f}}, {{9, -0.5f}}}, {-1, 9}, {{-0.5f, 0, 2}}},
        {{{{3, 0.0f}}, {{4, 0.0f}}}, {-1, -1}, {}},
        {{{{3, 0.0f}}, {}, {{4, 0.0f}}}, {-1, -1}, {{-0.1f, 0, 3}}},
        {{{{3, 0.0f}}, {{9, -0.5f}}}, {-1, 42}, {}},
        {{{{7, 0.0f}}, {{8, 0.0f}}}, {1, 2, 3}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spot(frames(c.frames), c.tokens, -1e30f), c.reports) << ::testing::PrintToString(c.tokens);
    }
}

TEST(CtcDPAlgorithmTest, WithoutAPeakTheBestEndFrameIsReported) {
    // A not-a-number frame is never a peak and hides its neighbour's peak too.
    auto logProbs = frames({{{4, -1.0f}}, {}});
    logProbs[1].assign(10, std::nanf(""));
    EXPECT_EQ(spot(logProbs, {4}), (std::vector<CtcWordSpot>{{-1.0f, 0, 1}}));
    // The fallback report has to meet the threshold too, and -1.0 is below -0.5.
    EXPECT_TRUE(spot(logProbs, {4}, -0.5f).empty());
}

// Reports that only touch count as overlapping: 10..20 and 20..25 merge, while a start at 21 stays
// separate. If the later one scores higher, it replaces the earlier one, range included;
// otherwise, ties included, the earlier one stays and its end grows to the larger of the two.
// Input order does not matter, as the case starting with 20..25 shows.
TEST(CtcDPAlgorithmTest, OverlappingReportsMerge) {
    using Reports = std::vector<CtcWordSpot>;
    const struct {
        Reports in;
        Reports out;
    } cases[] = {
        {{{-2.0f, 10, 20}, {-1.0f, 20, 25}}, {{-1.0f, 20, 25}}},
        {{{-1.0f, 10, 20}, {-2.0f, 20, 25}}, {{-1.0f, 10, 25}}},
        {{{-1.0f, 10, 20}, {-1.0f, 20, 25}}, {{-1.0f, 10, 25}}},
        {{{-1.0f, 10, 20}, {-2.0f, 21, 25}}, {{-1.0f, 10, 20}, {-2.0f, 21, 25}}},
        {{{-3.0f, 20, 25}, {-1.0f, 10, 30}}, {{-1.0f, 10, 30}}},
        {{{-1.0f, 5, 8}, {-2.0f, 5, 6}, {-0.5f, 7, 9}}, {{-0.5f, 7, 9}}},
    };
    for (const auto& c : cases) EXPECT_EQ(CtcDPAlgorithmTestAccess::merge(c.in), c.out);
}

// The range is clamped to the ten frames, so -5..100 searches 0..10. An empty or reversed range
// gives minus infinity at its start, for example 9..4 at frame 9. In 7..10 token 3 costs -10 in
// each frame, and the first of the equal ends is kept, giving 7..8 counted from the start of the
// audio.
TEST(CtcDPAlgorithmTest, ConstrainedSearchClampsAndReportsAbsoluteFrames) {
    std::vector<std::map<int, float>> entries(10);
    entries[6] = {{3, -0.2f}, {blank, low}};
    const auto logProbs = frames(entries);
    const struct {
        int from, to;
        CtcWordSpot result;
    } cases[] = {
        {-5, 100, {-0.2f, 6, 7}}, {5, 8, {-0.2f, 6, 7}},   {8, 8, {lowest, 8, 8}},
        {9, 4, {lowest, 9, 9}},   {-3, 0, {lowest, 0, 0}}, {7, 10, {low, 7, 8}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, std::vector<int>{3}, c.from, c.to, blank), c.result)
            << c.from << ".." << c.to;
    }
    // Two tokens cannot fit into one frame, so the result looks the same as for an empty range.
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, std::vector<int>{3, 4}, 9, 10, blank),
              (CtcWordSpot{lowest, 9, 9}));
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, std::vector<int>{}, 0, 10, blank),
              (CtcWordSpot{lowest, 0, 0}));
}

TEST(CtcDPAlgorithmTest, ForcedAlignmentCoversEveryFrameOfTheRange) {
    // Frames 2..5: token 3, token 3 again after a blank, then token 4; blank frames at -0.1 around.
    std::vector<std::map<int, float>> entries(8);
    entries[2] = {{3, -0.5f}};
    entries[3] = {{blank, -0.2f}};
    entries[4] = {{3, -0.5f}};
    entries[5] = {{4, -1.0f}};
    const auto logProbs = frames(entries);
    // The sum over all frames of the range is divided by the token count: in the first case -2.2 /
    // 3, about -0.73. With the single token 3 on 2..6, the blank has to cover frames 4 and 5 at
    // -10 each, for a total of -20.7. A start of -4 is clamped to 0 and so adds two blank frames
    // at -0.1.
    const struct {
        std::vector<int> tokens;
        int from, to;
        float score;
    } cases[] = {
        {{3, 3, 4}, 2, 6, (-0.5f - 0.2f - 0.5f - 1.0f) / 3},
        // Leading and trailing blank frames are paid for, not skipped.
        {{3, 3, 4}, 1, 7, (-0.1f - 0.5f - 0.2f - 0.5f - 1.0f - 0.1f) / 3},
        // Only a prefix in the audio: the rest of the range costs what it costs.
        {{3}, 2, 6, -0.5f - 0.2f + low + low},
        {{3, 3}, 2, 4, lowest},  // no room for the blank that parts equal tokens
        {{3, 3, 4}, 2, 4, lowest},
        {{3}, 5, 5, lowest},
        {{}, 0, 8, lowest},
        {{3, 3, 4}, -4, 6, (-0.1f - 0.1f - 0.5f - 0.2f - 0.5f - 1.0f) / 3},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(CtcDPAlgorithm::ctcForcedAlignmentScore(logProbs, c.tokens, c.from, c.to, blank), c.score)
            << c.tokens.size() << " tokens, " << c.from << ".." << c.to;
}

// Ids 12 and -7 lie outside the ten classes and are not treated as wildcards, so even a threshold
// of -1e30 yields nothing. With the blank at 99, ends 1, 2 and 3 all score 0.0 with no drop after
// them, and the first end is the one reported.
TEST(CtcDPAlgorithmTest, OutOfRangeIdsNeverMatchAndAnOutOfRangeBlankIsFree) {
    const auto logProbs = frames({{{2, 0.0f}}, {}, {}});
    EXPECT_TRUE(spot(logProbs, {12}, -1e30f).empty());
    EXPECT_TRUE(spot(logProbs, {-7}, -1e30f).empty());
    // The blank costs nothing, so the trailing frames keep the score.
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, std::vector<int>{2}, -1.0f, true, 99),
              (std::vector<CtcWordSpot>{{0.0f, 0, 1}}));
}

// Having no frames or no tokens gives an empty list, with no fallback report, whereas the
// constrained search answers with a minus infinity result.
TEST(CtcDPAlgorithmTest, EmptyInputsGiveNoReports) {
    EXPECT_TRUE(spot({}, {1}).empty());
    EXPECT_TRUE(spot(frames({{}}), {}).empty());
}

}  // namespace
}  // namespace vocalith
