// The pure parts of seam-gap repair and of dual-decode arbitration.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkTokens.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace {
// Token names and helpers of these tests alone (the merge tests have their own).
namespace chunk_repair {

using namespace vocalith;
using Tokens = ChunkProcessor::Tokens;
using Word = ChunkProcessor::NeighborWord;

// Ids follow the declaration order, the = 0 up to y = 9. The enum is unscoped, so the names
// convert to int64_t token ids by themselves; inserting a name renumbers those after it. The tests
// use 50, 99 and -7 as ids outside this table, so it must not grow to cover them.
enum : int64_t { the, cal, cul, period, comma, cafe, Cafe, wide, x, y };

// A leading U+2581 marks a token that begins a word. cul, period and comma lack it, so they
// continue the word before them. Cafe differs from cafe in case and accent, and wide spells Cat in
// full-width letters, which gives comparableWord something to fold.
const ChunkProcessor::Vocabulary kVocabulary{
    {the, "\u2581the"},
    {cal, "\u2581cal"},
    {cul, "cul"},
    {period, "."},
    {comma, ","},
    {cafe, "\u2581cafe"},
    {Cafe, "\u2581Caf\u00e9"},
    {wide, "\u2581\uff23\uff41\uff54"},
    {x, "\u2581x"},
    {y, "\u2581y"},
};
// Built from kVocabulary during static initialisation, so it has to stay below it in this file.
// Tests that want the behaviour without a set pass std::nullopt instead.
const std::optional<std::set<int64_t>> kSafe = ChunkProcessor::spliceSafeTokenIds(kVocabulary);

using chunktokens::list;
using chunktokens::pairsOf;

// Builds the parallel-list form that spliceCandidate reads, where index i of all four lists
// describes one token. Confidence and duration match those of chunktokens::list, so both forms
// describe the same tokens.
ChunkProcessor::ChunkTokens window(std::initializer_list<std::pair<int64_t, int64_t>> pairs) {
    ChunkProcessor::ChunkTokens lists;
    for (const auto& [token, frame] : pairs) {
        lists.tokens.push_back(int(token));
        lists.timestamps.push_back(frame);
        lists.confidences.push_back(0.9f);
        lists.durations.push_back(1);
    }
    return lists;
}

TEST(SeamRepair, Constants) {
    // The same 0.5 gives 6 frames with a set and 18 without one. The 18 is no fixed answer for the
    // case without a set, since 2.0 gives 25 there.
    EXPECT_EQ(ChunkProcessor::seamGapMinGapFrames(0.5, kSafe), 6);
    EXPECT_EQ(ChunkProcessor::seamGapMinGapFrames(0.5, std::nullopt), 18);
    EXPECT_EQ(ChunkProcessor::seamGapMinGapFrames(0.1, kSafe), 2);
    EXPECT_EQ(ChunkProcessor::seamGapMinGapFrames(2.0, std::nullopt), 25);
    using S = ChunkProcessor::SampleSpan;
    // Spans are start and length in samples. For the gap 128000 to 153600 they come in this order:
    // a full window from the gap's start, a full window centred on its middle 140800 (start 140800
    // - 79680 = 61120), and the gap widened by 12800 on both sides, 115200 to 166400, which is
    // 51200 long. With the flag false just the widened gap remains.
    EXPECT_EQ(ChunkProcessor::seamGapProbePlacements(128000, 153600, true, 159360, 12800),
              (std::vector<S>{{128000, 159360}, {140800 - 79680, 159360}, {115200, 51200}}));
    EXPECT_EQ(ChunkProcessor::seamGapProbePlacements(128000, 140800, false, 159360, 12800),
              (std::vector<S>{{115200, 38400}}));
}

TEST(SeamRepair, ConfidenceAndMonotonicTimestamps) {
    // The mean cannot be what decides: the second list averages 0.73 and is refused, while a lone
    // 0.7 passes. The middle value fits the answers, being 0.7 for the first list and 0.69 for the
    // second. An empty splice is refused.
    const auto confidences = [](std::vector<float> values) {
        Tokens tokens;
        for (float v : values) tokens.push_back({x, 0, v, 1});
        return ChunkProcessor::isConfidentSplice(tokens);
    };
    EXPECT_TRUE(confidences({0.9f, 0.5f}));
    EXPECT_FALSE(confidences({0.69f, 0.9f, 0.6f}));
    EXPECT_TRUE(confidences({0.7f}));
    EXPECT_FALSE(confidences({}));
    // Frames are raised to the highest one seen so far, and no token is dropped or moved. Frame 4
    // becomes 5 although it follows a 3, because the comparison is with the raised value.
    Tokens in = list({{x, 5}, {x, 3}, {x, 4}, {x, 9}});
    EXPECT_EQ(pairsOf(ChunkProcessor::enforceMonotonicTimestamps(in)), pairsOf(list({{x, 5}, {x, 5}, {x, 5}, {x, 9}})));
}

TEST(SeamRepair, ComparableWords) {
    // Case and accents are folded before comparing, and the next check shows full-width letters
    // folded too, so two decodes of one word match despite their spelling.
    EXPECT_EQ(ChunkProcessor::comparableWord({Cafe}, kVocabulary), ChunkProcessor::comparableWord({cafe}, kVocabulary));
    EXPECT_EQ(ChunkProcessor::comparableWord({wide}, kVocabulary), "cat");
    EXPECT_EQ(ChunkProcessor::comparableWord({cal, cul, period}, kVocabulary), "calcul");
    // An id missing from the vocabulary becomes a # and its number, so two different unknown
    // tokens do not compare equal as empty words would.
    EXPECT_EQ(ChunkProcessor::comparableWord({99}, kVocabulary), "#99");
    // Bytes that are not UTF-8 read as U+FFFD, a symbol, and drop out.
    EXPECT_EQ(ChunkProcessor::comparableWord({50}, {{50, "\xff\xfe"}}), "");
    EXPECT_EQ(ChunkProcessor::comparableWord({-7}, kVocabulary), "#-7");
}

TEST(SeamRepair, NeighbourWords) {
    // The search begins at the given index itself. The period at index 3 has no letters, so going
    // backwards it is passed over and the word's pieces at 15 and 14 are joined, with the frame of
    // the first piece reported.
    const Tokens tokens = list({{the, 10}, {cal, 14}, {cul, 15}, {period, 16}, {x, 30}});
    // Backwards from the period: the word "calcul" beginning at frame 14.
    EXPECT_EQ(ChunkProcessor::neighborWord(tokens, 3, -1, kSafe, kVocabulary), (Word{"calcul", 14}));
    EXPECT_EQ(ChunkProcessor::neighborWord(tokens, 4, +1, kSafe, kVocabulary), (Word{"x", 30}));
    // Without a set every token is a word.
    EXPECT_EQ(ChunkProcessor::neighborWord(tokens, 3, -1, std::nullopt, kVocabulary), (Word{"cul", 15}));
    EXPECT_EQ(ChunkProcessor::wordNeighbor(tokens, 3, +1, kVocabulary).token, x);
}

TEST(SeamRepair, SpliceCandidates) {
    struct Case {
        const char* name;
        ChunkProcessor::ChunkTokens window;
        // Empty when no word precedes the gap. Then a token on the gap's first frame is kept; with
        // a lead word that frame is excluded, so x at 100 is dropped after a lead at 90.
        std::optional<Word> lead;
        Word tail;
        // False passes no set, so a piece such as cul at 110 counts as a word of its own instead
        // of a headless continuation to be trimmed.
        bool useSafe;
        // What should be left of the window. A final word is kept or dropped whole: cal at 117
        // with cul on the gap end 120 loses both pieces, while cal at 116 with cul at 118 keeps
        // both. After a lead at 100, y at 102 goes although its letters differ, y at 105 stays,
        // and a repeated "the" goes up to 106 and stays from 107.
        Tokens out;
    };
    // Gap from frame 100 to frame 120.
    const Case cases[] = {
        {"inside the gap", window({{the, 96}, {x, 105}, {y, 110}, {the, 120}}), Word{"the", 96}, Word{"the", 120}, true,
         list({{x, 105}, {y, 110}})},
        {"no lead word keeps the gap start", window({{x, 100}, {y, 110}}), std::nullopt, Word{"the", 120}, true,
         list({{x, 100}, {y, 110}})},
        {"a lead word excludes the gap start", window({{x, 100}, {y, 110}}), Word{"the", 90}, Word{"the", 120}, true,
         list({{y, 110}})},
        {"period then comma keeps the period", window({{x, 105}, {period, 106}, {comma, 107}}), Word{"the", 96},
         Word{"the", 120}, true, list({{x, 105}, {period, 106}})},
        {"last word running past the gap end", window({{x, 105}, {cal, 117}, {cul, 120}, {the, 125}}), Word{"the", 96},
         Word{"the", 130}, true, list({{x, 105}})},
        {"word completed within the gap", window({{x, 105}, {cal, 116}, {cul, 118}, {the, 125}}), Word{"the", 96},
         Word{"the", 130}, true, list({{x, 105}, {cal, 116}, {cul, 118}})},
        {"head without a word start is trimmed", window({{cul, 104}, {x, 108}}), Word{"the", 96}, Word{"the", 120},
         true, list({{x, 108}})},
        {"lead duplicate within 2 frames", window({{y, 102}, {x, 110}}), Word{"the", 100}, Word{"the", 120}, true,
         list({{x, 110}})},
        {"lead duplicate within 6 frames with the same letters", window({{the, 105}, {x, 110}}), Word{"the", 100},
         Word{"the", 120}, true, list({{x, 110}})},
        {"the lead's text 6 frames after it is its duplicate", window({{the, 106}, {x, 110}}), Word{"the", 100},
         Word{"the", 120}, true, list({{x, 110}})},
        {"the lead's text 7 frames after it is spliced", window({{the, 107}, {x, 110}}), Word{"the", 100},
         Word{"the", 120}, true, list({{the, 107}, {x, 110}})},
        {"other word 5 frames after the lead", window({{y, 105}, {x, 110}}), Word{"the", 100}, Word{"the", 120}, true,
         list({{y, 105}, {x, 110}})},
        {"tail duplicate", window({{x, 105}, {the, 116}}), Word{"the", 96}, Word{"the", 120}, true, list({{x, 105}})},
        {"without a set each token is a word", window({{x, 105}, {cul, 110}}), Word{"the", 96}, Word{"the", 120}, false,
         list({{x, 105}, {cul, 110}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares tokens and frames alone, so confidences and durations of the candidate are not
        // covered here.
        EXPECT_EQ(pairsOf(ChunkProcessor::spliceCandidate(c.window, 100, 120, c.lead, c.tail,
                                                          c.useSafe ? kSafe : std::nullopt, kVocabulary)),
                  pairsOf(c.out));
    }
}

TEST(DualDecode, Arbitration) {
    struct Case {
        const char* name;
        // Token counts of the three layouts. C needs clearly more than A: 120 against 100 wins,
        // 114 does not. B wins with moderately fewer: 70 against 100 is accepted, but 50 and 95
        // both leave A in place however confident B is.
        int64_t kA, kB, kC;
        // Confidences of the layouts, then C's agreement with A. C must be near A's confidence,
        // not above it: 0.92 against 0.90 passes and 0.94 fails. Agreement of 0.80 passes and 0.70
        // fails. An A without tokens has confidence minus infinity and is still chosen.
        float mA, mB, mC, agree;
        char layout;
    };
    const Case cases[] = {
        {"C: more tokens, agreeing, same confidence", 100, 100, 120, 0.90f, 0.90f, 0.92f, 0.80f, 'C'},
        {"C outside the confidence band", 100, 100, 120, 0.90f, 0.90f, 0.94f, 0.80f, 'A'},
        {"C disagreeing", 100, 100, 120, 0.90f, 0.90f, 0.92f, 0.70f, 'A'},
        {"C not enough more", 100, 100, 114, 0.90f, 0.90f, 0.90f, 1.0f, 'A'},
        {"B: fewer, more confident", 100, 70, 100, 0.90f, 0.95f, 0.90f, 1.0f, 'B'},
        {"B far fewer", 100, 50, 100, 0.90f, 0.99f, 0.90f, 1.0f, 'A'},
        {"B hardly fewer", 100, 95, 100, 0.90f, 0.99f, 0.90f, 1.0f, 'A'},
        {"B at the margin", 100, 70, 100, 0.5f, 0.5f + 0.001f, 0.5f, 1.0f, 'A'},
        {"no A tokens", 0, 10, 10, -INFINITY, 0.9f, 0.9f, 1.0f, 'A'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChunkProcessor::arbitrateLayout(c.kA, c.kB, c.kC, c.mA, c.mB, c.mC, c.agree), c.layout);
    }
    // A token agrees with a C token of the same window and id at most 12 frames away.
    const std::vector<Tokens> a{list({{x, 100}, {y, 200}}), list({{x, 300}})};
    // x is 12 frames away and agrees, y is 13 away and does not, and the x of the second window
    // matches exactly, which makes 2 of 3. Swapping the windows gives 0, since matches are not
    // sought across windows. With no tokens at all the answer is 1, not a division by zero.
    EXPECT_EQ(ChunkProcessor::probeAgreement(a, {list({{x, 112}, {y, 213}}), list({{x, 300}})}, 12), 2.0f / 3.0f);
    EXPECT_EQ(ChunkProcessor::probeAgreement(a, {list({{x, 300}}), list({{x, 100}})}, 12), 0.0f);
    EXPECT_EQ(ChunkProcessor::probeAgreement({}, {}, 12), 1.0f);
}

}  // namespace chunk_repair
}  // namespace
