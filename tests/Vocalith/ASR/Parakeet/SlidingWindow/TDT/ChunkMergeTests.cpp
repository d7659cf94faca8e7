/*
 * Checks how the token lists of two overlapping windows are joined into one, using hand-written
 * tokens and a small vocabulary instead of audio. The vocabulary first yields two tables, the ids
 * where a splice may fall and a map that gives case variants one common id; mergeChunks takes
 * both, plus optional seam windows. The collapse of doubled words at a seam is tested apart from
 * the merge, on single lists. The builders of the two tables get their own tests at the end, with
 * smaller vocabularies.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkTokens.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vocalith;
using Tokens = ChunkProcessor::Tokens;

// The enum is unscoped, so the ids convert by themselves to the int64_t values that vocabulary
// keys and token lists need. Each id has its piece in kVocabulary.
enum : int64_t {
    the,
    Cat,
    cat,
    sat,
    cal,
    cul,
    ation,
    period,
    comma,
    So,
    so,
    we,
    Apple,
    apple,
    second,
    SECOND,
    x,
    y,
    colon
};

// U+2581 at the front marks a piece that starts a word. The pieces of cul and ation lack it, so
// they continue a word such as the one begun by cal.
const ChunkProcessor::Vocabulary kVocabulary{
    {the, "\u2581the"},
    {Cat, "\u2581Cat"},
    {cat, "\u2581cat"},
    {sat, "\u2581sat"},
    {cal, "\u2581cal"},
    {cul, "cul"},
    {ation, "ation"},
    {period, "."},
    {comma, ","},
    {colon, ":"},
    {So, "\u2581So"},
    {so, "\u2581so"},
    {we, "\u2581we"},
    {Apple, "\u2581Apple"},
    {apple, "\u2581apple"},
    {second,
     "\u2581"
     "2nd"},
    {SECOND,
     "\u2581"
     "2ND"},
    {x, "\u2581x"},
    {y, "\u2581y"},
};

using chunktokens::list;
using chunktokens::pairsOf;

// The source is empty and the sample count 0, because these tests hand over finished tokens.
// source must stay declared before processor: members are initialised in declaration order, and
// the processor is built from it.
struct Merging : ::testing::Test {
    ArrayAudioSampleSource source{{}};
    ChunkProcessor processor{source, 0, AppLogger("ChunkProcessor")};
    // By the rules pinned down in SpliceSafeIds this holds each id but cul and ation, the two
    // pieces that continue a word.
    std::optional<std::set<int64_t>> safe = ChunkProcessor::spliceSafeTokenIds(kVocabulary);
    std::optional<std::unordered_map<int64_t, int64_t>> variants = ChunkProcessor::caseVariantCanonicalIds(kVocabulary);
};

TEST_F(Merging, Table) {
    struct Case {
        const char* name;
        Tokens left, right;
        bool useSafe;
        std::optional<SeamWindows> seam;
        Tokens merged;
    };
    // The left window covers frames 0 to 200, the right one is decoded from 99 to 300. With these
    // windows the gap token at 109 is pulled back to 108, the frame of the matched cat after it;
    // without them it stays at 109, later than its successor.
    const SeamWindows leftTimings{{0, 200}, {99, 300}};
    // With nothing to match, the cut falls halfway: between the left's last token at 52 and the
    // right's first at 48 it is near frame 50, which drops both of them. Between 55 and 50 it
    // would split cal, cul, ation; the safe set keeps that word whole, while without the set only
    // cal at 50 survives.
    const Case cases[] = {
        {"no overlap in time", list({{the, 99}}), list({{cat, 100}}), true, {}, list({{the, 99}, {cat, 100}})},
        {"empty left", {}, list({{cat, 100}}), true, {}, list({{cat, 100}})},
        {"empty right", list({{cat, 100}}), {}, true, {}, list({{cat, 100}})},
        {"midpoint", list({{the, 10}, {cat, 52}}), list({{sat, 48}, {we, 80}}), false, {}, list({{the, 10}, {we, 80}})},
        {"midpoint inside a word keeps the left word",
         list({{the, 10}, {cal, 50}, {cul, 54}, {ation, 55}}),
         list({{cul, 50}, {sat, 90}}),
         true,
         {},
         list({{the, 10}, {cal, 50}, {cul, 54}, {ation, 55}, {sat, 90}})},
        {"midpoint inside a word without a set",
         list({{the, 10}, {cal, 50}, {cul, 54}, {ation, 55}}),
         list({{cul, 50}, {sat, 90}}),
         false,
         {},
         list({{the, 10}, {cal, 50}, {sat, 90}})},
        {"case variants match",
         list({{the, 100}, {Cat, 103}}),
         list({{the, 100}, {cat, 103}, {sat, 106}}),
         true,
         {},
         list({{the, 100}, {Cat, 103}, {sat, 106}})},
        {"gap from the right, clamped to the next match", list({{the, 100}, {we, 103}, {cat, 108}, {sat, 112}}),
         list({{the, 100}, {x, 102}, {y, 109}, {cat, 108}, {so, 113}}), true, leftTimings,
         list({{the, 100}, {x, 102}, {y, 108}, {cat, 108}, {so, 113}})},
        {"gap without seam windows keeps its frames",
         list({{the, 100}, {we, 103}, {cat, 108}, {sat, 112}}),
         list({{the, 100}, {x, 102}, {y, 109}, {cat, 108}, {so, 113}}),
         true,
         {},
         list({{the, 100}, {x, 102}, {y, 109}, {cat, 108}, {so, 113}})},
        {"partial word taken whole from the right",
         list({{the, 100}, {cal, 104}, {cul, 106}}),
         list({{the, 100}, {cal, 104}, {cul, 106}, {ation, 108}, {sat, 112}}),
         true,
         {},
         list({{the, 100}, {cal, 104}, {cul, 106}, {ation, 108}, {sat, 112}})},
        {"partial word without a set",
         list({{the, 100}, {cal, 104}, {cul, 106}}),
         list({{the, 100}, {cal, 104}, {cul, 106}, {ation, 108}, {sat, 112}}),
         false,
         {},
         list({{the, 100}, {cal, 104}, {cul, 106}, {ation, 108}, {sat, 112}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pairsOf(processor.mergeChunks(c.left, c.right, c.useSafe ? safe : std::nullopt, variants, c.seam)),
                  pairsOf(c.merged));
    }
}

TEST_F(Merging, MatchedTimingFollowsTheWindowEdges) {
    // In the last two rows the right's token at 101 lies 6 frames after a decode start of 95, so
    // its timing is taken, and 5 after 96, so it is not. The left edge counts too: with a left end
    // of 102 the left's token is 2 frames from its edge and loses to the right's, 3 frames in;
    // with 103 both distances are 3 and the left's stays.
    struct Case {
        int64_t rightDecodeStart;
        int64_t leftEnd;
        int64_t timestamp;
        int64_t duration;
    };
    // The right window decoded "the" at frame 101 for 3 frames, the left at 100 for 1.
    // From 6 frames into the right window its timing counts; at 5 the left's still does.
    for (const Case& c : {Case{91, 300, 101, 3}, Case{98, 300, 100, 1}, Case{98, 102, 101, 3}, Case{98, 103, 100, 1},
                          Case{95, 300, 101, 3}, Case{96, 300, 100, 1}}) {
        SCOPED_TRACE(std::to_string(c.rightDecodeStart) + " " + std::to_string(c.leftEnd));
        Tokens left = list({{the, 100}, {cat, 104}});
        // The right's confidence of 0.5 differs from the left's on purpose: a merged 0.9 can then
        // only come from the left, even where the timing comes from the right.
        Tokens right{{the, 101, 0.5f, 3}, {cat, 104, 0.5f, 1}, {sat, 108, 0.5f, 1}};
        const Tokens merged =
            processor.mergeChunks(left, right, safe, variants, SeamWindows{{0, c.leftEnd}, {c.rightDecodeStart, 300}});
        // Must be an ASSERT, since the lines below index into the result.
        ASSERT_EQ(merged.size(), 3u);
        EXPECT_EQ(merged[0].timestamp, c.timestamp);
        EXPECT_EQ(merged[0].duration, c.duration);
        EXPECT_EQ(merged[0].confidence, 0.9f);  // always the left's
        EXPECT_EQ(processor.mergeChunks(left, right, safe, variants, std::nullopt)[0].timestamp, 100);
    }
}

TEST_F(Merging, SeamCollapse) {
    struct Case {
        const char* name;
        Tokens in;
        Tokens out;
    };
    // Of two case variants close together the lower-case one survives with its own frame,
    // whichever came first. The limit is inclusive: 35 - 10 = 25 collapses, 40 - 10 = 30 does not.
    // A comma between the two is dropped along with the capitalised word, whereas a period or
    // colon keeps both, as a new sentence may rightly repeat the word.
    const Case cases[] = {
        {"lower case wins", list({{So, 10}, {so, 12}, {we, 14}}), list({{so, 12}, {we, 14}})},
        {"upper case after", list({{cat, 10}, {Cat, 12}}), list({{cat, 10}})},
        {"sentence end", list({{So, 10}, {period, 11}, {so, 12}}), list({{So, 10}, {period, 11}, {so, 12}})},
        {"a colon ends it too", list({{So, 10}, {colon, 11}, {so, 12}}), list({{So, 10}, {colon, 11}, {so, 12}})},
        {"a comma does not", list({{So, 10}, {comma, 11}, {so, 12}}), list({{so, 12}})},
        {"too far apart", list({{Apple, 10}, {apple, 40}}), list({{Apple, 10}, {apple, 40}})},
        {"25 frames apart", list({{Apple, 10}, {apple, 35}}), list({{apple, 35}})},
        {"equal repeats", list({{the, 10}, {the, 12}}), list({{the, 10}, {the, 12}})},
        {"not a letter", list({{second, 10}, {SECOND, 12}}), list({{second, 10}, {SECOND, 12}})},
        {"one token", list({{So, 10}}), list({{So, 10}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pairsOf(processor.collapseSeamWordDuplicates(c.in, kVocabulary)), pairsOf(c.out));
    }
    // Without pieces there is no text to compare, so the same pair that collapses above is left
    // alone.
    EXPECT_EQ(pairsOf(processor.collapseSeamWordDuplicates(list({{So, 10}, {so, 12}}), {})),
              pairsOf(list({{So, 10}, {so, 12}})));
}

TEST(MergeTables, SpliceSafeIds) {
    struct Case {
        ChunkProcessor::Vocabulary vocabulary;
        std::optional<std::set<int64_t>> ids;
    };
    // An empty vocabulary gives no set at all, but one without a safe piece gives an empty set;
    // callers can tell the two apart. A leading space counts as a word start like U+2581, and "a,"
    // fails because it holds a letter without such a start.
    const Case cases[] = {
        {{{0, "\u2581a"}, {1, "b"}, {2, ","}, {3, "\u2026"}}, std::set<int64_t>{0, 2, 3}},
        {{}, std::nullopt},
        {{{0, "b"}, {1, ""}}, std::set<int64_t>{}},
        {{{4, " a"}, {5, "\u2581"}, {6, "+"}, {7, "a,"}}, std::set<int64_t>{4, 5, 6}},
    };
    for (const Case& c : cases) EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds(c.vocabulary), c.ids);
    EXPECT_TRUE(ChunkProcessor::isSpliceSafePiece("\u2581"));
    EXPECT_TRUE(ChunkProcessor::isSpliceSafePiece("?!"));
    // The same piece is in the id set above as id 0. So this check covers only pieces without
    // letters or digits, and the set accepts word starts by a separate test.
    EXPECT_FALSE(ChunkProcessor::isSpliceSafePiece("\u2581a"));
}

TEST(MergeTables, CaseVariants) {
    using Map = std::unordered_map<int64_t, int64_t>;
    struct Case {
        ChunkProcessor::Vocabulary vocabulary;
        std::optional<Map> map;
    };
    // Ids 5, 9 and 12 differ only in case and map to 9, the lower-case piece, which also maps to
    // itself. Cat has no partner and is left out, and a vocabulary without such a group gives no
    // map instead of an empty one.
    const Case cases[] = {
        {{{5, "\u2581The"}, {9, "\u2581the"}, {12, "\u2581THE"}, {20, "\u2581Cat"}}, Map{{5, 9}, {9, 9}, {12, 9}}},
        {{{1, "\u2581a"}, {2, "\u2581b"}}, std::nullopt},
        {{}, std::nullopt},
        // No all-lower-case piece: the smallest id.
        {{{7, "\u2581Ab"}, {3, "\u2581AB"}}, Map{{7, 3}, {3, 3}}},
    };
    for (const Case& c : cases) EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds(c.vocabulary), c.map);
}

}  // namespace
