/*
 * Checks how competing vocabulary replacements are settled, using hand-made candidates instead of
 * real audio scores. Arbitration ranks the pending replacements and accepts those whose words and
 * audio are still free; finalization then writes the accepted ones into the word list and joins
 * the text. Alongside, an evidence trail holds one entry per compared candidate, and
 * reconciliation corrects the entries' outcomes once it is known which replacements were applied.
 * The trail and the pending replacements are tied together by candidateID, so a test has to record
 * candidates in the order of the ids it hands out.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tools/harness/vocabulary/RescorerFixtures.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace vocalith;
using namespace rescorertest;
using Rescorer = VocabularyRescorer;
using Pending = Rescorer::PendingReplacement;
using Outcome = Rescorer::LegacyApplicationOutcome;
using R = IndexRange;

// A replacement of the words by `term`, named by `phrase` so tests can tell them apart.
Pending pending(const std::string& phrase, const std::string& term, std::vector<int64_t> indices, float similarity,
                std::optional<R> acoustic = std::nullopt, std::optional<R> source = std::nullopt) {
    Pending p;
    p.candidate.originalPhrase = phrase;
    p.candidate.vocabTerm = term;
    // Read the size before the next line moves the vector away.
    p.candidate.spanLength = static_cast<int64_t>(indices.size());
    p.candidate.spanIndices = std::move(indices);
    p.candidate.similarity = similarity;
    p.similarity = similarity;
    // Marks the comparison as done and won, which is the state of a replacement that reaches
    // arbitration. The candidateID is left for the caller to set where a trail is used.
    p.result.shouldReplace = true;
    p.result.comparisonWasPerformed = true;
    p.result.replacement = term;
    p.result.acousticFrameRange = acoustic;
    p.result.sourceFrameRange = source;
    return p;
}

// Keeps the order of the accepted list, which follows rank and not word position: in the
// not-a-number case "high" over word 2 comes before "low" over word 1.
std::vector<std::string> names(const Rescorer::ReplacementArbitration& arbitration) {
    std::vector<std::string> out;
    for (const auto& p : arbitration.accepted) out.push_back(p.candidate.originalPhrase);
    return out;
}

// Rank goes by similarity step, then shorter span, then exact similarity, then collection order.
// So 0.93 beats 0.91 despite its longer span, while 0.92 and 0.91 share a step and the shorter
// span wins.
TEST(ReplacementArbitration, RankingAndOverlaps) {
    // Ranges exclude their end. "inside" lies within "around", and "elsewhere" starts where
    // "around" ends, so those two touch without overlapping.
    const R inside{45, 55};
    const R around{40, 60};
    const R elsewhere{60, 70};
    // "occupied" holds word indices taken before arbitration starts; "accepted" lists the expected
    // phrases in order.
    struct Case {
        const char* name;
        std::vector<Pending> pending;
        std::set<int64_t> occupied;
        std::vector<std::string> accepted;
    };
    // Displacement, traced: "a" (0.95) is accepted first with audio 40-50, outside its own source
    // range 60-70. "b" has the same term and colliding audio 45-55, but that lies within its
    // source range 40-60, so it pushes "a" out. This needs a known source range, the same term and
    // no shared word. The freed words can then go to a lower-ranked candidate, and one replacement
    // can push out several: 45-55 collides with both 40-48 and 48-52.
    const Case cases[] = {
        {"0.93 before 0.91 whatever the spans",
         {pending("short", "T", {2}, 0.91f), pending("long", "U", {1, 2, 3}, 0.93f)},
         {},
         {"long"}},
        {"0.92 and 0.91: the shorter span",
         {pending("two", "T", {1, 2}, 0.92f), pending("one", "U", {2}, 0.91f)},
         {},
         {"one"}},
        {"same step and span: the higher similarity",
         {pending("lower", "T", {1}, 0.91f), pending("higher", "U", {1}, 0.92f)},
         {},
         {"higher"}},
        {"all equal: collection order",
         {pending("first", "T", {1}, 0.9f), pending("second", "U", {1}, 0.9f)},
         {},
         {"first"}},
        {"a shared word index",
         {pending("a", "T", {5, 6}, 0.95f, inside, around), pending("b", "T", {6, 7}, 0.9f, R{70, 80}, R{60, 90})},
         {},
         {"a"}},
        {"displaced by a contained replacement of the same term",
         {pending("a", "T", {5, 6}, 0.95f, R{40, 50}, elsewhere), pending("b", "T", {8, 9}, 0.9f, inside, around)},
         {},
         {"b"}},
        {"the source range absent: no displacement",
         {pending("a", "T", {5, 6}, 0.95f, R{40, 50}, elsewhere), pending("b", "T", {8, 9}, 0.9f, inside)},
         {},
         {"a"}},
        {"a displacing replacement over the same words",
         {pending("a", "T", {5, 6}, 0.95f, R{40, 50}, elsewhere), pending("b", "T", {6, 7}, 0.9f, inside, around)},
         {},
         {"a"}},
        {"another term's audio is not displaced",
         {pending("a", "T", {5, 6}, 0.95f, R{40, 50}, elsewhere), pending("b", "U", {8, 9}, 0.9f, inside, around)},
         {},
         {"a", "b"}},
        {"a contained replacement is not displaced",
         {pending("a", "T", {5, 6}, 0.95f, R{40, 50}, R{40, 50}), pending("b", "T", {8, 9}, 0.9f, inside, around)},
         {},
         {"a", "b"}},
        {"same term, colliding audio, no contained evidence",
         {pending("a", "T", {5, 6}, 0.95f, R{40, 50}, R{40, 50}), pending("b", "T", {8, 9}, 0.9f, inside)},
         {},
         {"a"}},
        {"the key ignores case and typographic apostrophes",
         {pending("a", "O\u2019Brien", {5}, 0.95f, R{40, 50}), pending("b", "o'brien", {8}, 0.9f, inside)},
         {},
         {"a"}},
        {"touching audio does not collide",
         {pending("a", "T", {5}, 0.95f, R{40, 50}), pending("b", "T", {8}, 0.9f, R{50, 60})},
         {},
         {"a", "b"}},
        {"no audio, no collision",
         {pending("a", "T", {5}, 0.95f, R{40, 50}), pending("b", "T", {8}, 0.9f)},
         {},
         {"a", "b"}},
        {"a similarity that is not a number ranks last",
         {pending("nan", "T", {1}, std::numeric_limits<float>::quiet_NaN()), pending("low", "U", {1}, 0.1f),
          pending("high", "V", {2}, 0.9f), pending("nan2", "W", {2}, std::numeric_limits<float>::quiet_NaN())},
         {},
         {"high", "low"}},
        {"words occupied before", {pending("a", "T", {5}, 0.95f), pending("b", "U", {6}, 0.9f)}, {5}, {"b"}},
        {"displaced words are free again",
         {pending("a", "T", {5, 6}, 0.95f, R{40, 50}, elsewhere), pending("b", "T", {8, 9}, 0.9f, inside, around),
          pending("c", "U", {5}, 0.85f)},
         {},
         {"b", "c"}},
        {"several displaced at once",
         {pending("a", "T", {1}, 0.95f, R{40, 48}, elsewhere), pending("b", "T", {3}, 0.95f, R{48, 52}, elsewhere),
          pending("c", "U", {4}, 0.9f), pending("d", "T", {8, 9}, 0.85f, inside, around)},
         {},
         {"c", "d"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(Rescorer::arbitratePendingReplacements(c.pending, c.occupied)), c.accepted) << c.name;
}

TEST(ReplacementArbitration, EvidenceRecordsWordAndByteRanges) {
    // Without a collector nothing is recorded and no id is given, so callers can pass null when no
    // trail is wanted.
    EXPECT_EQ(Rescorer::recordCandidateEvidence({}, {}, nullptr), std::nullopt);
    Rescorer::CandidateEvidenceCollector trail;
    // In bytes the words lie at 0-2, 3-7, 8-10, 11-20 and 21-26, so words 2 to 4 cover bytes 8 to
    // 26, as the second case expects.
    trail.baseText = "we flew to marsaille today";
    trail.baseWords = {"we", "flew", "to", "marsaille", "today"};
    trail.alignedWordRanges = Rescorer::alignBaseWordsToUTF8Ranges(trail.baseText, trail.baseWords);
    // The largest index has no exclusive end that fits in int64_t, so computing index + 1 for it
    // would overflow.
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    struct Case {
        std::vector<int64_t> indices;
        std::string phrase;
        R wordRange;
        std::optional<R> bytes;
    };
    // Indices that are empty, have gaps, run backwards or reach the integer limit give the empty
    // word range 0-0 and no byte range. The last case keeps its word range but loses the bytes,
    // because the phrase differs from the text at that place.
    const Case cases[] = {
        {{3}, "marsaille", R{3, 4}, R{11, 20}},
        {{2, 3, 4}, "to marsaille today", R{2, 5}, R{8, 26}},
        {{2, 4}, "to today", R{0, 0}, std::nullopt},
        {{4, 3}, "today marsaille", R{0, 0}, std::nullopt},
        {{}, "", R{0, 0}, std::nullopt},
        {{max}, "x", R{0, 0}, std::nullopt},
        {{max - 1, max}, "x y", R{0, 0}, std::nullopt},
        {{3}, "marsay", R{3, 4}, std::nullopt},  // the phrase must read as the words
    };
    // All cases share one trail, so the ids count up from 0 across them.
    int64_t expectedID = 0;
    for (const auto& c : cases) {
        Rescorer::CTCMatchCandidate candidate;
        candidate.spanIndices = c.indices;
        candidate.originalPhrase = c.phrase;
        Rescorer::CTCMatchResult result;
        // The comparison ran but shouldReplace is not set, which is what makes the recorded
        // outcome a rejection.
        result.comparisonWasPerformed = true;
        EXPECT_EQ(Rescorer::recordCandidateEvidence(candidate, result, &trail), expectedID);
        const auto& entry = trail.candidates.back();
        EXPECT_EQ(entry.candidateID, expectedID) << c.phrase;
        EXPECT_EQ(entry.wordRange, c.wordRange) << c.phrase;
        EXPECT_EQ(entry.baseTextUTF8Range, c.bytes) << c.phrase;
        EXPECT_EQ(entry.legacyOutcome, Outcome::rejectedByComparison) << c.phrase;
        ++expectedID;
    }
}

// Entry 0 passed but is not among the applied ids, so it becomes superseded. Entries 2 and 3 are
// listed as applied, yet they never passed a comparison and must keep the outcome they had.
TEST(ReplacementArbitration, ReconciliationTouchesPassedComparisonsOnly) {
    std::vector<Rescorer::CandidateEvidence> entries(4);
    for (int64_t i = 0; i < 4; ++i) entries[static_cast<size_t>(i)].candidateID = i;
    entries[0].comparisonPassed = true;
    entries[0].legacyOutcome = Outcome::applied;
    entries[1].comparisonPassed = true;
    entries[1].legacyOutcome = Outcome::applied;
    entries[2].legacyOutcome = Outcome::rejectedByComparison;
    entries[3].legacyOutcome = Outcome::unavailableEvidence;
    Rescorer::reconcileLegacyOutcomes(entries, {1, 2, 3});
    EXPECT_EQ(entries[0].legacyOutcome, Outcome::supersededByOverlap);
    EXPECT_EQ(entries[1].legacyOutcome, Outcome::applied);
    EXPECT_EQ(entries[2].legacyOutcome, Outcome::rejectedByComparison);
    EXPECT_EQ(entries[3].legacyOutcome, Outcome::unavailableEvidence);
}

// Supplies word lists with made-up times and a rescorer without a vocabulary, since finalization
// gets its replacements as arguments.
class FinalizationTest : public ::testing::Test {
protected:
    // Word i runs from 0.4 * i to 0.4 * (i + 1), so the words follow one another without gaps.
    static std::vector<Rescorer::WorkingWord> working(const std::vector<std::string>& words) {
        std::vector<Rescorer::WorkingWord> out;
        for (size_t i = 0; i < words.size(); ++i)
            out.push_back({words[i], 0.4 * static_cast<double>(i), 0.4 * static_cast<double>(i + 1)});
        return out;
    }
    // With debug set, finalization also logs its result, which one test below reads back.
    Rescorer rescorer(bool debug = false) const { return Rescorer(spotter(), {}, {}, nullptr, debug); }
};

// Empty words are skipped when joining, so no double space appears between "visit" and "new". The
// output must also report itself as unmodified.
TEST_F(FinalizationTest, WithoutReplacementsTheWordsAreJoined) {
    auto words = working({"visit", "", "new", "york"});
    std::set<int64_t> replaced;
    std::vector<RescoringResult> replacements;
    const auto output = rescorer().finalizeReplacements({}, words, replaced, replacements, nullptr);
    EXPECT_EQ(output, (Rescorer::RescoreOutput{"visit new york", {}, false, {}}));
}

TEST_F(FinalizationTest, AcceptedReplacementsRewriteTheirWords) {
    // Installed before the rescorer runs, so that its messages are captured.
    const auto sink = platform::MemoryLogSink::install();
    auto words = working({"visit", "new", "york", "sitty", "today", "at", "marsay"});
    std::set<int64_t> replaced;
    std::vector<RescoringResult> replacements;
    // "city" and "lost" compete for words 2 and 3, and the higher similarity, 0.86 against 0.8,
    // wins them.
    auto city = pending("new york sitty", "New York City", {1, 2, 3}, 0.86f);
    city.candidateID = 0;
    auto lost = pending("york sitty", "York City", {2, 3}, 0.8f);
    lost.candidateID = 1;
    auto marseille = pending("marsay", "Marseille", {6}, 0.44f);
    // Id 3, not 2: the rejected candidate recorded below takes id 2 although it never becomes
    // pending.
    marseille.candidateID = 3;
    auto outside = pending("nowhere", "Nowhere", {9}, 0.9f);  // past the last word: never written
    outside.candidateID = 4;

    Rescorer::CandidateEvidenceCollector trail;
    // Recording order sets the ids: city 0, lost 1, the rejected one 2, marseille 3 and outside 4.
    // Changing it would attach outcomes to the wrong entries.
    for (const auto* p : {&city, &lost}) Rescorer::recordCandidateEvidence(p->candidate, p->result, &trail);
    Rescorer::CTCMatchResult rejected;
    rejected.comparisonWasPerformed = true;
    Rescorer::recordCandidateEvidence(pending("at", "At", {5}, 0.5f).candidate, rejected, &trail);
    for (const auto* p : {&marseille, &outside}) Rescorer::recordCandidateEvidence(p->candidate, p->result, &trail);

    // The replacements are passed out of rank and word order, so the result cannot depend on how
    // the caller sorted them.
    const auto output =
        rescorer(true).finalizeReplacements({lost, marseille, city, outside}, words, replaced, replacements, &trail);
    EXPECT_EQ(output.text, "visit New York City today at Marseille");
    EXPECT_TRUE(output.wasModified);
    // Guards the two indexed reads below; "outside" must not be counted, as it changed no word.
    ASSERT_EQ(output.replacements.size(), 2u);
    EXPECT_EQ(output.replacements[0].originalWord, "new york sitty");
    EXPECT_EQ(output.replacements[0].replacementWord, "New York City");
    EXPECT_EQ(output.replacements[1].originalWord, "marsay");
    EXPECT_EQ(output.replacements, replacements);
    // Holds each word index covered by an applied replacement, and so not 9.
    EXPECT_EQ(replaced, (std::set<int64_t>{1, 2, 3, 6}));
    // The whole replacement goes into the first word of the span and the others are emptied, which
    // keeps the indices of later words valid.
    EXPECT_EQ(words[1].word, "New York City");
    EXPECT_EQ(words[2].word, "");
    EXPECT_EQ(words[3].word, "");

    // The last entry ends as superseded although nothing overlaps it: a candidate that passed its
    // comparison but was not applied gets that outcome.
    std::vector<Outcome> outcomes;
    for (const auto& e : trail.candidates) outcomes.push_back(e.legacyOutcome);
    EXPECT_EQ(outcomes,
              (std::vector<Outcome>{Outcome::applied, Outcome::supersededByOverlap, Outcome::rejectedByComparison,
                                    Outcome::applied, Outcome::supersededByOverlap}));
    // Filters by category, since the sink may hold records from other parts of the program.
    std::vector<std::string> lines;
    for (const auto& record : sink->records())
        if (record.category == "VocabularyRescorer") lines.push_back(record.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"Final: visit New York City today at Marseille", "Replacements: 2",
                                               std::string(43, '=')}));
}

// The same displacement carried through to the text: "first" ranks higher but its audio 40-50 lies
// outside its source range 60-70, so "second" pushes it out. The words "t1 t2" must then stay as
// they were.
TEST_F(FinalizationTest, ADisplacedReplacementLeavesItsWords) {
    auto words = working({"a", "b", "c", "d", "e", "t1", "t2", "f", "t3", "t4"});
    std::set<int64_t> replaced;
    std::vector<RescoringResult> replacements;
    auto first = pending("t1 t2", "Term", {5, 6}, 0.95f, R{40, 50}, R{60, 70});
    first.candidateID = 0;
    auto second = pending("t3 t4", "Term", {8, 9}, 0.9f, R{45, 55}, R{40, 60});
    second.candidateID = 1;
    Rescorer::CandidateEvidenceCollector trail;
    for (const auto* p : {&first, &second}) Rescorer::recordCandidateEvidence(p->candidate, p->result, &trail);
    const auto output = rescorer().finalizeReplacements({first, second}, words, replaced, replacements, &trail);
    EXPECT_EQ(output.text, "a b c d e t1 t2 f Term");
    // The loser's entry is corrected through its id, although its comparison had passed.
    EXPECT_EQ(trail.candidates[0].legacyOutcome, Outcome::supersededByOverlap);
    EXPECT_EQ(trail.candidates[1].legacyOutcome, Outcome::applied);
}

}  // namespace
