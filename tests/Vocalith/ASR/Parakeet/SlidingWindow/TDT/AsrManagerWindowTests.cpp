/*
 * Checks how AsrManager joins a streaming window to the tokens already given out. The first half
 * calls static helpers on token pieces: what counts as punctuation, where words start and end,
 * where re-decoding begins, and what a seam between two windows withdraws. The second half runs
 * transcribeChunk on rendered windows, where these decisions show as the remaining tokens, their
 * frames and the number of previous tokens to drop. Frames passed in as history are global to the
 * stream, while the frames returned count from the start of the window.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/TDT/ParakeetFixtures.hpp"
#include "tests/support/Caught.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vocalith;
using namespace programkit::parakeet;
using M = AsrManager;
using parakeettest::localModels;
using parakeettest::optionsFor;
using testsupport::caught;
using Pieces = std::vector<std::string>;

// The marker that opens a word; a piece without it continues the word before it. Spelling it out
// in each table shows which pieces start words.
const std::string B = "\u2581";

TEST(WordHelpers, PunctuationAndWordStarts) {
    // The marker and spaces around a piece are ignored, and what is left has to be punctuation
    // throughout, so ".a" fails. A marker with nothing behind it is not punctuation.
    const std::vector<std::pair<std::string, bool>> punctuation = {
        {".", true},      {B + ".", true}, {B + ",", true}, {B, false},    {"a", false},
        {B + "a", false}, {"'", true},     {"...", true},   {".a", false}, {" . ", true},
    };
    for (const auto& [piece, expected] : punctuation) EXPECT_EQ(M::isPunctuationPiece(piece), expected) << piece;

    // A marked dash starts a word only if an unmarked letter piece follows, as in "-a". Before a
    // marked piece, before a comma or at the end it is a loose dash. A marked comma does not start
    // a word even with letters after it. A plain leading space counts like the marker, and an
    // index past the end gives false.
    const std::vector<std::tuple<Pieces, size_t, bool>> starts = {
        {{B + "a"}, 0, true},           {{"a"}, 0, false},     {{B + ",", "a"}, 0, false}, {{B + "-", "a"}, 0, true},
        {{B + "-", B + "a"}, 0, false}, {{B + "-"}, 0, false}, {{" b"}, 0, true},          {{B + "-", ","}, 0, false},
        {{B + "a"}, 1, false},
    };
    for (const auto& [pieces, index, expected] : starts)
        EXPECT_EQ(M::startsWordPiece(pieces, index), expected) << pieces[0] << " at " << index;
}

TEST(WordHelpers, ExtentsCoresAndWords) {
    // The result is the index one past the word's last piece. An apostrophe or hyphen belongs to
    // the word only when an unmarked letter piece follows it: "don", "'", "t" reaches 3, while
    // "a", "'" stops at 1. A comma ends the word at once, and an empty piece is passed over
    // without ending it.
    const std::vector<std::tuple<Pieces, size_t, size_t>> extents = {
        {{B + "don", "'", "t", B + "go"}, 0, 3},
        {{B + "a", "b", "c"}, 0, 3},
        {{B + "a", ",", "b"}, 0, 1},
        {{B + "a", "'"}, 0, 1},
        {{B + "a", "-", B + "b"}, 0, 1},
        {{B + "a", "-", ","}, 0, 1},
        {{B + "a", "", "b"}, 0, 3},
        {{B + "a", "\u2019", "s", "-", "x"}, 0, 5},
    };
    for (const auto& [pieces, start, expected] : extents) EXPECT_EQ(M::wordExtent(pieces, start), expected);

    // The core is the form in which two words are compared: lower case beyond ASCII too, the curly
    // apostrophe made straight, and punctuation stripped from the ends but kept inside. This makes
    // "Cat." equal to "cat". Punctuation alone gives an empty core.
    const std::vector<std::pair<Pieces, std::string>> cores = {
        {{B + "Don", "\u2019", "t"}, "don't"},
        {{B + "Cat", "."}, "cat"},
        {{B + "\"Hi\""}, "hi"},
        {{B, "."}, ""},
        {{B + "A", "-", "b"}, "a-b"},
        {{B + "\u00C9t\u00C9"}, "\u00e9t\u00e9"},
    };
    for (const auto& [pieces, expected] : cores) EXPECT_EQ(M::wordCore(pieces), expected);

    const Pieces sentence{B + "the", B + "Cat", ".", B + "don", "'", "t"};
    const std::vector<int64_t> frames{1, 2, 3, 4, 5, 6};
    // A word carries the frame of its first piece, so "don't" is at 4 although it runs to 6, and
    // the full stop at 3 adds no word.
    EXPECT_EQ(M::words(sentence, frames, 6), (std::vector<M::Word>{{"the", 1}, {"cat", 2}, {"don't", 4}}));
    // The count limits how many pieces are read, so a word can be cut short: with 4 pieces "don't"
    // becomes "don". With fewer frames than pieces, the words end where the frames do.
    EXPECT_EQ(M::words(sentence, frames, 4), (std::vector<M::Word>{{"the", 1}, {"cat", 2}, {"don", 4}}));
    EXPECT_EQ(M::words(sentence, {1, 2}, 6), (std::vector<M::Word>{{"the", 1}, {"cat", 2}}));

    // Leading punctuation is skipped and the result stops before the next marked word. Without a
    // word there is nothing to return.
    EXPECT_EQ(M::firstWordPieces(Pieces{",", B + "a", "b", B + "c"}), (Pieces{B + "a", "b"}));
    EXPECT_TRUE(M::firstWordPieces(Pieces{",", "."}).empty());
}

// The trailing word begins at the last marked piece, even when that piece is punctuation.
// Re-decoding starts there or at the floor, whichever is later: for four pieces with the last word
// at 2, floor 3 gives 3, and floor 4 leaves nothing to re-decode. Without any marked piece both
// answers are empty.
TEST(WordHelpers, TrailingWordAndRedecodeStart) {
    const std::vector<std::tuple<Pieces, int64_t, std::optional<size_t>, std::optional<size_t>>> cases = {
        // pieces, floor, trailingWordStartIndex, redecodeWordStart
        {{B + "a", "b", B + "c", "d"}, 0, 2, 2},
        {{B + "a", "b", B + "c", "d"}, 3, 2, 3},
        {{B + "a", "b", B + "c", "d"}, 4, 2, std::nullopt},
        {{B + "a", "b"}, 0, 0, 0},
        {{B + "a", "b"}, 1, 0, 1},
        {{"a", "b"}, 0, std::nullopt, std::nullopt},
        {{".", B + "a"}, 0, 1, 1},
        {{B + "a", B + "."}, 0, 1, 1},
    };
    for (const auto& [pieces, floor, trailing, redecode] : cases) {
        EXPECT_EQ(M::trailingWordStartIndex(pieces), trailing);
        EXPECT_EQ(M::redecodeWordStart(pieces, floor), redecode);
    }

    auto asr = M::make();
    asr->setVocabulary({{0, B + "the"}, {1, B + "hel"}, {2, "lo"}, {3, "<unk>"}});
    // The tokens before the last word are stable, as the last word may still grow: "the", "hel",
    // "lo" has one stable token. When the text is a single word, or no word start is found, the
    // count is 0.
    EXPECT_EQ(asr->stableStreamingTokenCount({0, 1, 2}), 1);
    EXPECT_EQ(asr->stableStreamingTokenCount({0, 2}), 0);
    EXPECT_EQ(asr->stableStreamingTokenCount({2, 2}), 0);
    EXPECT_EQ(asr->trailingWordText({0, 1, 2}), "hello");
    // The unmarked "lo" is glued to the word before it, even though the result is no real word.
    // The text comes back without the leading space of the marker.
    EXPECT_EQ(asr->trailingWordText({0, 2}), "thelo");
}

// A plan other than the default needs the switch on, previous tokens and their frames; the first
// three cases each lack one of these.
TEST(WordHelpers, RedecodePlans) {
    const std::vector<int64_t> frames{10, 20};
    struct Case {
        bool redecode;
        std::vector<int> tokens;
        std::optional<std::vector<int64_t>> frames;
        int64_t offset;
        std::optional<int64_t> lastWord;
        M::RedecodePlan expected;
    };
    // With the last word at global frame 20 and an offset of 3, the local frame is 17 and the plan
    // holds 12, five frames earlier. If the word's frame is not given, the last previous frame,
    // also 20, takes its place. 7 - 5 = 2 would fall below zero and is held at 0, and the extreme
    // pair has to saturate at INT64_MAX instead of overflowing.
    const std::vector<Case> cases = {
        {false, {1, 2}, frames, 0, 20, {}},
        {true, {1, 2}, std::nullopt, 0, 20, {}},
        {true, {}, frames, 0, 20, {}},
        {true, {1, 2}, frames, 3, 20, {0, 12}},
        {true, {1, 2}, frames, 3, std::nullopt, {0, 12}},
        {true, {1, 2}, std::vector<int64_t>{}, 3, std::nullopt, {0, 0}},
        {true, {1, 2}, frames, 5, 7, {0, 0}},
        {true, {1, 2}, frames, INT64_MIN, INT64_MAX, {0, INT64_MAX}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(M::redecodePlan(c.redecode, c.tokens, c.frames, c.offset, c.lastWord), c.expected);
}

// Counts the leading tokens of the window that repeat the stable beginning of the word being
// re-decoded. Positions 1 up to 3 of the previous tokens are 2 and 3, at frames 20 and 21, and
// both have to match in id and in time for the count to be 2; otherwise it is 0.
TEST(WordHelpers, ReemittedStableWordHead) {
    const std::vector<int> P{1, 2, 3, 4};
    const std::vector<int64_t> PT{10, 20, 21, 22};
    struct Case {
        int64_t s, f;
        std::vector<int> C;
        std::vector<int64_t> CT;
        int64_t expected;
    };
    // The time limit lies between two and three frames: tokens at 22 and 23 are two late and count
    // as the same audio, while 23 and 24 are three late and count as new speech. A negative start,
    // a floor beyond the four previous tokens, an empty head or frames of another length than the
    // tokens give 0.
    const std::vector<Case> cases = {
        {1, 3, {2, 3, 9}, {21, 20, 40}, 2},  // head 2, 3 re-emitted a frame off
        {1, 3, {2, 3}, {22, 23}, 2},         // two frames off: still the same audio
        {1, 3, {2, 3}, {23, 24}, 0},         // three frames later: the words said again
        {1, 3, {2, 3}, {24, 25}, 0},
        {1, 3, {2, 3}, {30, 31}, 0},
        {1, 3, {2, 9}, {20, 21}, 0},  // another token
        {1, 3, {2}, {20}, 0},         // shorter than the head
        {3, 3, {4}, {22}, 0},         // no head below the floor
        {1, 5, {2, 3, 4, 5}, {20, 21, 22, 23}, 0},
        {1, 3, {2, 3}, {20}, 0},  // frames of another length
        {-1, 1, {1, 2}, {10, 20}, 0},
    };
    // The production tolerance is passed in rather than a number of the test's own, so changing
    // that constant will move the boundary cases above.
    for (const auto& c : cases)
        EXPECT_EQ(M::reemittedStableWordHead(P, PT, c.s, c.f, c.C, c.CT, M::reemissionFrameTolerance), c.expected);
}

// Decides at the seam between two windows which tokens are one sound decoded twice and which are
// new speech. Words are matched by content and by time: one frame apart is a repeat, four or more
// apart is the word said again and has to be kept.
TEST(WordHelpers, FinalWindowSeam) {
    struct Case {
        const char* name;
        std::vector<int> P;
        std::vector<int64_t> PT;
        Pieces PP;
        int64_t W;
        std::vector<int> C;
        std::vector<int64_t> CT;
        Pieces CP;
        // Words removed from this window before the seam was looked at. If "cat" at frame 7 has
        // already been taken out as the echo of the one at 8, a further "cat" at 9 must be new.
        // Without that record the same token is withdrawn, as the case just before it in the table
        // shows.
        Pieces SP;
        std::vector<int64_t> ST;
        // Two counts: previous tokens to drop from their end, then current tokens to withdraw from
        // their start. In the first case {1, 1} drops "hel" and withdraws the second "the", which
        // leaves "the", "hello", "is".
        M::SeamDecision expected;
    };
    // Early cases cover a word that grew and a repeat with its punctuation; later ones cover the
    // same word said twice within a frame or two. There each previous token may answer for one
    // current token only: "the" at 161 is withdrawn and "the" at 162 stays. The last few cases
    // hold unusable input, for which the decision is {0, 0}.
    const std::vector<Case> cases = {
        {"hel becomes hello, output goes on",
         {0, 5},
         {2, 6},
         {B + "the", B + "hel"},
         1,
         {0, 7, 9},
         {2, 6, 12},
         {B + "the", B + "hello", B + "is"},
         {},
         {},
         {1, 1}},
        {"hel becomes hello within the old span",
         {0, 5},
         {2, 6},
         {B + "the", B + "hel"},
         1,
         {0, 7},
         {2, 6},
         {B + "the", B + "hello"},
         {},
         {},
         {0, 1}},
        {"repeated word and its punctuation",
         {0, 1, 3},
         {2, 6, 9},
         {B + "the", B + "Cat", "."},
         1,
         {0, 1, 3},
         {2, 6, 9},
         {B + "the", B + "Cat", "."},
         {},
         {},
         {0, 3}},
        {"repeated word, then a new one",
         {0, 1, 3},
         {2, 6, 9},
         {B + "the", B + "Cat", "."},
         1,
         {0, 1, 3, 2},
         {2, 6, 9, 12},
         {B + "the", B + "Cat", ".", B + "cat"},
         {},
         {},
         {0, 3}},
        {"re-emitted word a frame late",
         {0, 2},
         {2, 8},
         {B + "the", B + "cat"},
         1,
         {2},
         {9},
         {B + "cat"},
         {},
         {},
         {0, 1}},
        {"re-emitted word a frame early",
         {0, 2},
         {2, 8},
         {B + "the", B + "cat"},
         1,
         {2},
         {7},
         {B + "cat"},
         {},
         {},
         {0, 1}},
        {"the last word said again 4 frames later",
         {0, 2},
         {2, 8},
         {B + "the", B + "cat"},
         1,
         {2},
         {12},
         {B + "cat"},
         {},
         {},
         {0, 0}},
        {"the last word said again 10 frames later",
         {0, 2},
         {2, 8},
         {B + "the", B + "cat"},
         1,
         {2},
         {18},
         {B + "cat"},
         {},
         {},
         {0, 0}},
        {"an earlier word said again 4 frames later",
         {0, 2},
         {2, 8},
         {B + "the", B + "cat"},
         1,
         {0},
         {6},
         {B + "the"},
         {},
         {},
         {0, 0}},
        {"an earlier word re-emitted a frame late",
         {0, 2},
         {2, 8},
         {B + "the", B + "cat"},
         1,
         {0},
         {3},
         {B + "the"},
         {},
         {},
         {0, 1}},
        {"repeated word and its punctuation 4 frames later",
         {0, 1, 3},
         {2, 6, 7},
         {B + "the", B + "Cat", "."},
         1,
         {1, 3},
         {10, 11},
         {B + "Cat", "."},
         {},
         {},
         {0, 0}},
        {"re-emitted word and its punctuation a frame late",
         {0, 1, 3},
         {2, 6, 7},
         {B + "the", B + "Cat", "."},
         1,
         {1, 3},
         {7, 8},
         {B + "Cat", "."},
         {},
         {},
         {0, 2}},
        {"hel becomes hello a frame late",
         {0, 5},
         {2, 6},
         {B + "the", B + "hel"},
         1,
         {0, 7, 9},
         {3, 7, 12},
         {B + "the", B + "hello", B + "is"},
         {},
         {},
         {1, 1}},
        // Capitalised otherwise, so that only the word walk, not the token walk, can match it.
        {"a re-emission spelled otherwise is withdrawn",
         {0, 1},
         {2, 8},
         {B + "the", B + "Cat"},
         1,
         {2},
         {9},
         {B + "cat"},
         {},
         {},
         {0, 1}},
        {"suppressed echo keeps the new word",
         {0, 1},
         {2, 8},
         {B + "the", B + "Cat"},
         1,
         {2},
         {9},
         {B + "cat"},
         {B + "cat"},
         {7},
         {0, 0}},
        {"leading continuation withdrawn",
         {0, 5, 6},
         {2, 6, 7},
         {B + "the", B + "hel", "lo"},
         2,
         {6, 9},
         {7, 14},
         {"lo", B + "is"},
         {},
         {},
         {0, 1}},
        // The stream's output so far is one word: its start is 0.
        {"a lone word re-decoded at its frame",
         {0},
         {2},
         {B + "the"},
         0,
         {0, 2},
         {2, 9},
         {B + "the", B + "cat"},
         {},
         {},
         {0, 1}},
        // The previous window's edge cut the second of two words said a frame or two apart: the
        // window re-decodes the first and decodes the second, which no previous token answers.
        {"a lone word re-decoded, then said again a frame later",
         {0},
         {161},
         {B + "the"},
         0,
         {0, 0},
         {161, 162},
         {B + "the", B + "the"},
         {},
         {},
         {0, 1}},
        {"the last word re-decoded, then said again two frames later",
         {0, 2},
         {2, 159},
         {B + "the", B + "cat"},
         1,
         {2, 2},
         {159, 161},
         {B + "cat", B + "cat"},
         {},
         {},
         {0, 1}},
        {"an earlier word re-emitted, then said again a frame later",
         {0, 2},
         {2, 8},
         {B + "the", B + "cat"},
         1,
         {0, 0},
         {3, 4},
         {B + "the", B + "the"},
         {},
         {},
         {0, 1}},
        {"a lone word said again 5 frames later", {0}, {2}, {B + "the"}, 0, {0}, {7}, {B + "the"}, {}, {}, {0, 0}},
        {"word start below 0", {0, 5}, {2, 6}, {B + "the", B + "hel"}, -1, {0}, {2}, {B + "the"}, {}, {}, {0, 0}},
        {"no current tokens", {0, 5}, {2, 6}, {B + "the", B + "hel"}, 1, {}, {}, {}, {}, {}, {0, 0}},
        {"frames of another length", {0, 5}, {2}, {B + "the", B + "hel"}, 1, {0}, {2}, {B + "the"}, {}, {}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The arguments do not follow the order of the struct: the previous pieces come after the
        // current ones. Several parameters share a type, so a mix-up would still compile and show
        // up only as wrong decisions.
        EXPECT_EQ(M::reconcileFinalWindowSeam(c.P, c.PT, c.W, c.C, c.CT, c.CP, c.PP, c.SP, c.ST, M::seamJitterFrames,
                                              M::reemissionFrameTolerance),
                  c.expected);
    }
}

// ---- transcribeChunk on frame-coded windows -------------------------------------------------

class ChunkTest : public ::testing::Test {
protected:
    // Each engine gets a numbered folder of its own, as the version loop below builds more than
    // one within a test.
    std::shared_ptr<AsrManager> engine(AsrModelVersion version = AsrModelVersion::v3) {
        return AsrManager::make({}, localModels(root_, optionsFor(version), "m" + std::to_string(folders_++)));
    }
    harness::TempFolder root_;
    int folders_ = 0;
};

// Runs the seam rules through the real decode path. Each case gives the history with its global
// frames and a floor below which previous tokens are final, and expects just the tokens that are
// new to the stream.
TEST_F(ChunkTest, WindowsAgainstPreviousTokens) {
    auto asr = engine();
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> script;
        std::vector<int> previous;
        std::optional<std::vector<int64_t>> previousFrames;
        int64_t floor;
        std::vector<int64_t> tokens;
        std::vector<int64_t> frames;
        int64_t dropped;
    };
    // In the floor case, "hel" and "lo" are decoded again at 6 and 7, where the history has them,
    // so only "is" at 14 remains. A "cat" at 9 answers the earlier one at 8 and leaves nothing,
    // while a "cat" at 15 is seven frames later and stays. Without frames, timing cannot help and
    // the overlap is found from the tokens: "the", "Cat" are removed and the rest keeps frames 9
    // and 12.
    const std::vector<Case> cases = {
        {"first window",
         {{kSilence, 2}, {the, 3}, {kSilence, 1}, {Cat, 2}, {kSilence, 1}, {period, 1}, {kSilence, 2}, {cat, 4}},
         {},
         std::nullopt,
         0,
         {the, Cat, period, cat},
         {2, 6, 9, 12},
         0},
        {"stable head withdrawn",
         {{kSilence, 1}, {the, 2}, {kSilence, 3}, {hel, 1}, {lo, 1}, {kSilence, 6}, {is, 2}},
         {the, hel, lo},
         std::vector<int64_t>{2, 6, 7},
         2,
         {is},
         {14},
         0},
        {"hel becomes hello",
         {{kSilence, 2}, {the, 3}, {kSilence, 1}, {hello, 3}, {kSilence, 3}, {is, 2}},
         {the, hel},
         std::vector<int64_t>{2, 6},
         0,
         {hello, is},
         {6, 12},
         1},
        {"hel becomes hello within the old span",
         {{kSilence, 2}, {the, 3}, {kSilence, 1}, {hello, 3}},
         {the, hel},
         std::vector<int64_t>{2, 6},
         0,
         {hello},
         {6},
         0},
        {"repeated last word and its punctuation",
         {{kSilence, 2}, {the, 3}, {kSilence, 1}, {Cat, 2}, {kSilence, 1}, {period, 1}, {kSilence, 2}, {cat, 4}},
         {the, Cat, period},
         std::vector<int64_t>{2, 6, 9},
         0,
         {cat},
         {12},
         0},
        {"re-emitted last word", {{kSilence, 9}, {cat, 2}}, {the, cat}, std::vector<int64_t>{2, 8}, 0, {}, {}, 0},
        {"the last word said again 7 frames later",
         {{kSilence, 15}, {cat, 2}},
         {the, cat},
         std::vector<int64_t>{2, 8},
         0,
         {cat},
         {15},
         0},
        {"suppressed echo",
         {{kSilence, 1}, {cat, 2}, {kSilence, 12}, {cat, 2}},
         {the, cat},
         std::vector<int64_t>{2, 8},
         0,
         {cat},
         {15},
         0},
        {"no frames: overlap removed with tolerance 25",
         {{kSilence, 2}, {the, 3}, {kSilence, 1}, {Cat, 2}, {kSilence, 1}, {period, 1}, {kSilence, 2}, {cat, 4}},
         {the, Cat},
         std::nullopt,
         0,
         {period, cat},
         {9, 12},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state for each case, since the engine is shared by all of them and the state is
        // what a decode carries forward.
        TdtDecoderState state(2);
        // Trailing silence: a window that is not the stream's last holds back its final frames.
        auto script = c.script;
        script.emplace_back(kSilence, 10);
        const auto samples = renderFrames(frameCodes(script));
        const auto result =
            asr->transcribeChunk(samples, state, c.previous, c.previousFrames, 0, false, std::nullopt, c.floor);
        EXPECT_EQ(result.tokens, c.tokens);
        EXPECT_EQ(result.timestamps, c.frames);
        // Tokens, frames and confidences are parallel lists, so whatever is withdrawn from one has
        // to be withdrawn from the others as well.
        EXPECT_EQ(result.confidences.size(), c.tokens.size());
        EXPECT_EQ(result.droppedPreviousTokens, c.dropped);
        // The length describes the whole window, not just the tokens kept. The first script has 16
        // frames plus 10 of silence; at 1280 samples each that is 33280 samples, 209 mel frames
        // and (209 + 7) / 8 = 27 encoder frames.
        EXPECT_EQ(result.encoderSequenceLength, (int64_t(samples.size()) / 160 + 1 + 7) / 8);
    }
}

// With the window starting at 100, its local frames 2 and 6 are global 102 and 106, exactly where
// the history has "the" and "hel". Leaving out the offset would put them a hundred frames apart,
// and neither the repeat nor the correction to "hello" would be recognised.
TEST_F(ChunkTest, OffsetWindowsUseGlobalFrames) {
    auto asr = engine();
    TdtDecoderState state(2);
    // The stream's last word "hel" began at global frame 106; this window starts at frame 100.
    const auto result = asr->transcribeChunk(
        renderFrames(
            frameCodes({{kSilence, 2}, {the, 3}, {kSilence, 1}, {hello, 3}, {kSilence, 3}, {is, 2}, {kSilence, 10}})),
        state, {the, hel}, std::vector<int64_t>{102, 106}, 100, false);
    EXPECT_EQ(result.tokens, (std::vector<int64_t>{hello, is}));
    // These count from the start of the window; the caller has to add the offset of 100 to place
    // them in the stream.
    EXPECT_EQ(result.timestamps, (std::vector<int64_t>{6, 12}));
    EXPECT_EQ(result.droppedPreviousTokens, 1);
}

// Shows when a window goes on from the caller's hidden state. It is kept with no previous tokens,
// and also with tokens that come without frames. Once both are given, the word at the seam is
// decoded afresh and the state ends up with another hidden array.
TEST_F(ChunkTest, DecoderStateIsCarriedOnlyBeforeTheFirstTokens) {
    for (AsrModelVersion version : {AsrModelVersion::v3, AsrModelVersion::tdtCtc110m}) {
        SCOPED_TRACE(caseName(version));
        auto asr = engine(version);
        const auto window = renderFrames(frameCodes({{kSilence, 2}, {the, 3}, {kSilence, 10}}));
        TdtDecoderState state(decoderLayers(version));
        const auto carried = state.hiddenState;
        asr->transcribeChunk(window, state, {}, std::nullopt, 0, false);
        EXPECT_EQ(state.hiddenState, carried);
        EXPECT_EQ(state.lastToken, the);
        asr->transcribeChunk(window, state, {Cat}, std::nullopt, 0, false);
        EXPECT_EQ(state.hiddenState, carried);
        asr->transcribeChunk(window, state, {Cat}, std::vector<int64_t>{1}, 0, false);
        EXPECT_NE(state.hiddenState, carried);
        // The new array must still have one entry per decoder layer, which is why the test runs
        // with a one-layer version as well as with v3.
        EXPECT_EQ(state.hiddenState->shape()[0], decoderLayers(version));
    }
}

// The size check has to come before the check for models. On an engine without models, 240001
// samples give processingFailed, so the length was judged first; 240000 samples pass that check
// and then fail with notInitialized. The pair also pins the limit to the exact sample.
TEST_F(ChunkTest, MoreThanOneModelWindowIsRefusedBeforeAnyModelCall) {
    auto bare = AsrManager::make();  // no models: any model call would fail otherwise
    TdtDecoderState state(2);
    const auto error = caught<ASRError>(
        [&] { bare->transcribeChunk(std::vector<float>(240001, 0.0f), state, {}, std::nullopt, 0, false); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ASRError::Case::processingFailed);
    EXPECT_EQ(caught<ASRError>([&] {
                  bare->transcribeChunk(std::vector<float>(240000, 0.0f), state, {}, std::nullopt, 0, false);
              })->errorCase(),
              ASRError::Case::notInitialized);
}

}  // namespace
