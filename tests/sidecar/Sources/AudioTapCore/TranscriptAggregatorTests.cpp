/*
 * Checks how recogniser tokens are gathered into chunks of text and when a chunk is confirmed.
 * Tokens enter through advance(), which returns the chunks it closed; takePauseHint() offers the
 * open text early during a silence, and finish() closes what is left. The main test is a table of
 * call sequences, each run on an aggregator of its own, with the result compared after each call
 * and the open chunk compared at the end. The remaining tests follow the deferred length cap from
 * call to call and check the helpers for blank text.
 */
#include "sidecar/Sources/AudioTapCore/TranscriptAggregator.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using tandu::AggregatorToken;
using tandu::TranscriptAggregator;
using tandu::TranscriptUpdate;
using Updates = std::vector<TranscriptUpdate>;

AggregatorToken t(std::string piece, double start, double end) { return {std::move(piece), start, end}; }
TranscriptUpdate confirmed(std::string text, double start, double end) { return {std::move(text), true, start, end}; }
TranscriptUpdate partial(std::string text, double start, double end) { return {std::move(text), false, start, end}; }
// Carries the same unconfirmed text and times as a partial; only the last field sets it apart.
TranscriptUpdate hint(std::string text, double start, double end) { return {std::move(text), false, start, end, true}; }

// One call on the aggregator and what it must return.
struct Step {
    enum Kind { advance, pauseHint, finish } kind;
    // Stays 0 for finish, which takes no time.
    double audioTime = 0;
    std::vector<AggregatorToken> tokens;
    Updates expected;
};
Step advance(double audioTime, std::vector<AggregatorToken> tokens, Updates expected = {}) {
    return {Step::advance, audioTime, std::move(tokens), std::move(expected)};
}
Step pauseHint(double audioTime, Updates expected = {}) {
    return {Step::pauseHint, audioTime, {}, std::move(expected)};
}
Step finish(Updates expected = {}) { return {Step::finish, 0, {}, std::move(expected)}; }

struct Case {
    const char* name;
    std::vector<Step> steps;
    // What partial() gives after the last step, empty when there is no text to show.
    std::optional<TranscriptUpdate> partialAfter;
    // Tokens still held after the last step. This can be above zero while there is no partial: a
    // lone comma stays pending but has no word content.
    size_t pendingAfter = 0;
};

TEST(TranscriptAggregator, ClosesChunksAtSilencesSentenceEndsAndTheCap) {
    // In front of a piece this mark starts a new word and becomes a space in the text. A piece
    // without it continues the word before, so "un" and "believ" give "unbeliev", even after 1.3 s
    // of silence.
    const std::string w = "\u2581";
    // Most cases sit on a limit or just beside it. Silence runs from the end of the last token to
    // the next word start or the end of audio: from 1.2 to 2.0 closes, from 1.2 to 1.99 does not.
    // For the cap, a chunk from 10.0 to 15.0 waits for the next word start, so "c" still joins and
    // "d" closes it, while one reaching 16.0 closes at once. Hints start at 0.4 s: with the last
    // end at 0.5, a call at 0.89 gives nothing and one at 0.9 gives the hint, once until a later
    // end or finish().
    const Case cases[] = {
        {"a sentence end closes the chunk it ends",
         {advance(0.75, {t(w + "Hello", 0.0, 0.3), t(w + "world", 0.4, 0.7), t(".", 0.7, 0.75)},
                  {confirmed("Hello world.", 0.0, 0.75)})},
         std::nullopt,
         0},
        {"a gap of exactly 0.8 s in front of a word start closes",
         {advance(1.2, {t(w + "yes", 1.0, 1.2)}), advance(2.2, {t(w + "and", 2.0, 2.2)}, {confirmed("yes", 1.0, 1.2)})},
         partial("and", 2.0, 2.2),
         1},
        {"a gap of 0.79 s does not close",
         {advance(1.2, {t(w + "yes", 1.0, 1.2)}), advance(2.1, {t(w + "and", 1.99, 2.1)})},
         partial("yes and", 1.0, 2.1),
         2},
        {"a continuation piece after a long silence joins its word",
         {advance(1.2, {t(w + "un", 1.0, 1.2)}), advance(2.7, {t("believ", 2.5, 2.7)})},
         partial("unbeliev", 1.0, 2.7),
         2},
        {"a span of exactly 5 s defers the close to the next word start",
         {advance(15.0, {t(w + "a", 10.0, 10.5), t(w + "b", 11.0, 15.0)}), advance(15.3, {t("c", 15.0, 15.2)}),
          advance(15.5, {t(w + "d", 15.3, 15.5)}, {confirmed("a bc", 10.0, 15.2)})},
         partial("d", 15.3, 15.5),
         1},
        {"a span of exactly 6 s closes after the token that reached it",
         {advance(16.0, {t(w + "a", 10.0, 10.5), t("b", 11.0, 16.0)}, {confirmed("ab", 10.0, 16.0)})},
         std::nullopt,
         0},
        {"a sentence end closes before the cap would defer",
         {advance(15.5, {t(w + "a", 10.0, 10.5), t(w + "b.", 11.0, 15.5)}, {confirmed("a b.", 10.0, 15.5)}),
          advance(15.9, {t(w + "c", 15.7, 15.9)})},
         partial("c", 15.7, 15.9),
         1},
        {"end of audio 0.8 s after the last token closes",
         {advance(1.2, {t(w + "yes", 1.0, 1.2)}), advance(2.0, {}, {confirmed("yes", 1.0, 1.2)})},
         std::nullopt,
         0},
        {"end of audio 0.79 s after the last token does not close",
         {advance(1.2, {t(w + "yes", 1.0, 1.2)}), advance(1.99, {})},
         partial("yes", 1.0, 1.2),
         1},
        {"a chunk of punctuation only vanishes", {advance(0.1, {t(".", 0.0, 0.1)}), finish()}, std::nullopt, 0},
        {"a chunk of word markers only vanishes",
         {advance(0.1, {t(w, 0.0, 0.1), t(w + w, 0.1, 0.2)}), finish()},
         std::nullopt,
         0},
        {"a full stop closes a chunk with a digit even inside a number",
         {advance(0.4, {t(w + "3", 0.0, 0.2), t(".", 0.2, 0.3), t("5", 0.3, 0.4)}, {confirmed("3.", 0.0, 0.3)})},
         partial("5", 0.3, 0.4),
         1},
        {"letters of any script are word content",
         {advance(0.3, {t(w + "\u00e9t\u00e9", 0.0, 0.2), t("\u3002?", 0.2, 0.3)},
                  {confirmed("\u00e9t\u00e9\u3002?", 0.0, 0.3)})},
         std::nullopt,
         0},
        {"one pause hint per last end, from 0.4 s of silence",
         {advance(0.5, {t(w + "hi", 0.0, 0.5)}), pauseHint(0.89), pauseHint(0.9, {hint("hi", 0.0, 0.5)}),
          pauseHint(1.2), advance(1.2, {t(w + "there", 1.0, 1.5)}), pauseHint(2.0, {hint("hi there", 0.0, 1.5)})},
         partial("hi there", 0.0, 1.5),
         2},
        {"no pause hint without word content", {advance(0.1, {t(",", 0.0, 0.1)}), pauseHint(5.0)}, std::nullopt, 1},
        {"finish closes whatever is open and clears the hint",
         {advance(0.5, {t(w + "hi", 0.0, 0.5)}), pauseHint(0.9, {hint("hi", 0.0, 0.5)}),
          finish({confirmed("hi", 0.0, 0.5)}), finish(), advance(0.5, {t(w + "hi", 0.0, 0.5)}),
          pauseHint(0.9, {hint("hi", 0.0, 0.5)})},
         partial("hi", 0.0, 0.5),
         1},
        {"text keeps inner spaces and loses outer ones",
         {advance(0.5, {t(w + "a" + w + w + "b", 0.0, 0.5), t(w + "\t", 0.5, 0.5)})},
         partial("a  b", 0.0, 0.5),
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new aggregator for each case, shared by its steps, because later steps depend on the
        // tokens, hint and deferral that earlier ones left.
        TranscriptAggregator aggregator;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            // takePauseHint() and finish() give at most one update and advance() a list. Gathering
            // them all in one list lets a step that must return nothing be checked against an
            // empty one.
            Updates got;
            if (step.kind == Step::advance) {
                got = aggregator.advance(step.audioTime, step.tokens);
            } else if (step.kind == Step::pauseHint) {
                if (auto h = aggregator.takePauseHint(step.audioTime)) got.push_back(*h);
            } else if (auto f = aggregator.finish()) {
                got.push_back(*f);
            }
            EXPECT_EQ(got, step.expected);
        }
        EXPECT_EQ(aggregator.partial(), c.partialAfter);
        EXPECT_EQ(aggregator.pending().size(), c.pendingAfter);
    }
}

// The span reaches exactly 5 s in the first call, which only notes that a close is due. The note
// must outlast the call, since the word start that acts on it may come in a later one.
TEST(TranscriptAggregator, TheDeferredCapSurvivesCallsUntilAClose) {
    const std::string w = "\u2581";
    TranscriptAggregator aggregator;
    EXPECT_TRUE(aggregator.advance(15.0, {t(w + "a", 10.0, 15.0)}).empty());
    EXPECT_TRUE(aggregator.capDeferred());
    // "x" has no word mark, so it joins the chunk and the close remains due.
    EXPECT_TRUE(aggregator.advance(15.1, {t("x", 15.0, 15.1)}).empty());
    EXPECT_TRUE(aggregator.capDeferred());
    // The gap before "b" is only 0.1 s, so the deferred cap closes the chunk here, not silence.
    // "b" opens the next chunk, which starts with nothing deferred.
    EXPECT_EQ(aggregator.advance(15.3, {t(w + "b", 15.2, 15.3)}), Updates{confirmed("ax", 10.0, 15.1)});
    EXPECT_FALSE(aggregator.capDeferred());
}

// Empty text is blank, and so are the no-break space and the ideographic space, not just ASCII
// ones. Line breaks, a byte that is not valid UTF-8 and the word mark are content.
TEST(TranscriptUpdate, BlankMeansOnlyHorizontalWhiteSpace) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},     {" ", true},   {"\t \t", true}, {"\u00a0\u3000", true}, {"\n", false},
        {" a ", false}, {"\r", false}, {"\xff", false}, {"\u2581", false},
    };
    for (const auto& [text, blank] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tandu::isBlank(text), blank);
    }
    // Only the ends are trimmed and the space between the letters stays. The ideographic space at
    // the end takes three bytes in UTF-8 and must go as a whole.
    EXPECT_EQ(tandu::trimmingHorizontalWhitespace("\t a b\u3000"), "a b");
}

}  // namespace
