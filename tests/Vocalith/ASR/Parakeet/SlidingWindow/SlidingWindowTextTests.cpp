/*
 * Checks the recogniser's static text helpers on plain strings, with no engine or audio involved.
 * They cover one path: a window that begins inside a word is joined to the earlier text, the last
 * word as shown is found again after rescoring, and volatile text and frame numbers are carried
 * forward. The joining and last-word tests are tables whose case name is traced, so a failure
 * names its row.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include <gtest/gtest.h>

namespace {

using vocalith::RescoringResult;
using Manager = vocalith::SlidingWindowAsrManager;

TEST(SlidingWindowText, JoiningAWindowThatStartsInsideAWord) {
    // window is the text after rescoring and raw the text before it; previousRawWord is the
    // unrescored last word of previous. joined and rest are the two halves of the expected result.
    struct Case {
        const char* name;
        std::string previous, window, raw, previousRawWord;
        std::string joined, rest;
    };
    // In the fourth row the shown word is already "Transcript", not the raw "transcri", so adding
    // "ption" would spoil it and just the full stop is carried over. In the sixth row window and
    // raw disagree on the first word, so nothing is joined and the whole window is left as rest.
    const Case cases[] = {
        {"fragment completes the word", "the transcri", "ption of the meeting", "ption of the meeting", "transcri",
         "the transcription", "of the meeting"},
        {"spaces around the fragment", "the transcri", "  ption   of", "  ption   of", "transcri", "the transcription",
         "of"},
        {"earlier word compared without case or punctuation", "the \"Transcri", "ption", "ption", "transcri",
         "the \"Transcription", ""},
        {"earlier word replaced by rescoring: only the tail", "the Transcript", "ption.", "ption.", "transcri",
         "the Transcript.", ""},
        {"fragment of punctuation only", "the transcri", ", and", ", and", "transcri", "the transcri,", "and"},
        {"rescoring changed the first word", "the transcri", "Option of", "ption of", "transcri", "the transcri",
         "Option of"},
        {"empty window", "the transcri", "", "", "transcri", "the transcri", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [joined, rest] = Manager::joiningMidWordStart(c.previous, c.window, c.raw, c.previousRawWord);
        EXPECT_EQ(joined, c.joined);
        EXPECT_EQ(rest, c.rest);
    }
}

TEST(SlidingWindowText, RenderedLastWord) {
    // The original carries a capital and a comma, yet must match the raw word "cat".
    const RescoringResult kitty{"Cat,", 0.1f, "Kitty", 0.9f, true, "term"};
    const RescoringResult refused{"cat", 0.1f, "Tom", 0.2f, false, "low"};
    const RescoringResult emptyWord{"cat", 0.1f, "", 0.9f, true, "term"};
    const RescoringResult other{"dog", 0.1f, "Rex", 0.9f, true, "term"};
    const RescoringResult kat{"cat", 0.1f, "Kat", 0.9f, true, "term"};
    struct Case {
        const char* name;
        std::string raw, rendered;
        std::vector<RescoringResult> replacements;
        std::optional<std::string> word;
    };
    // In the third row "Cat," and "cat" both match the raw word while "dog" does not, so the later
    // "Kat" is returned and the rendered "x" is ignored. Without an accepted, non-empty match the
    // last rendered word is used.
    const Case cases[] = {
        {"no replacements", "the cat", "the kat", {}, "kat"},
        {"replaced word, compared lower-cased and trimmed", "the cat", "the Kitty", {kitty}, "Kitty"},
        {"the last matching replacement wins", "the cat", "x", {kitty, other, kat}, "Kat"},
        {"refused replacement", "the cat", "the kat", {refused}, "kat"},
        {"empty replacement word", "the cat", "the kat", {emptyWord}, "kat"},
        {"no raw word", "  ", "the kat", {kitty}, std::nullopt},
        {"no rendered word", "the cat", "", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Manager::renderedLastWord(c.raw, c.rendered, c.replacements), c.word);
    }
}

TEST(SlidingWindowText, AppendingAndFrameOffsets) {
    // A space is added just between two non-empty parts, so an empty side leaves no stray blank.
    EXPECT_EQ(Manager::appendingVolatile("", "x"), "x");
    EXPECT_EQ(Manager::appendingVolatile("x", ""), "x");
    EXPECT_EQ(Manager::appendingVolatile("", ""), "");
    EXPECT_EQ(Manager::appendingVolatile("a b", "c"), "a b c");
    // The offset is in samples and is divided by 1280 per frame: 2560 adds 2, while 1279 adds 0.
    // Together the two rows pin the divisor.
    EXPECT_EQ(Manager::applyGlobalFrameOffset({1, 2}, 2560), (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(Manager::applyGlobalFrameOffset({1, 2}, 1279), (std::vector<int64_t>{1, 2}));  // truncating
    EXPECT_EQ(Manager::applyGlobalFrameOffset({}, 12800), (std::vector<int64_t>{}));
}

}  // namespace
