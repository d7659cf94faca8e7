/*
 * Checks how TextNormalizer turns spoken words into written form, and how it guards words such as
 * "period" or "dot" that can be plain words or spoken punctuation. The masking tests give their
 * own normalizer a scripted tagger: ambiguous words tagged as content words are swapped for
 * private-use characters, the library rewrites the rest, and the words are put back. The script
 * both supplies the tags and records when a tagger was made and asked. The remaining tests go
 * through the shared normalizer, so rules added there must be cleared again before other tests use
 * it.
 */
#include "Vocalith/ITN/TextNormalizer.hpp"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using vocalith::TextNormalizer;

// Answers a fixed tag per word and records every question and every tagger made.
struct TaggerScript {
    std::map<std::string, std::string> tags;  // word -> tag; other words: "OtherWord"
    // Byte offsets into the text the tagger was given, in the order asked. Neither this list nor
    // the count below is reset between calls, so a test sees the sum of its calls so far.
    std::vector<std::size_t> askedPositions;
    int taggersMade = 0;
};

// Keeps a reference to the script, not a copy, so the answers can be changed between calls and the
// records outlive the tagger, which the normalizer owns. The script must therefore live longer
// than any tagger made from it.
class ScriptedTagger final : public platform::NLTagger {
public:
    explicit ScriptedTagger(TaggerScript& script) : script_(script) {}
    void setString(std::string text) override { text_ = std::move(text); }
    std::optional<std::string> tagAt(std::size_t position, platform::NLTokenUnit, std::string_view) const override {
        // Allowed in a const method because the script is reached through a reference; the tagger
        // object itself does not change.
        script_.askedPositions.push_back(position);
        // Widens the position to the whole run of letters around it, as a tagger judges words and
        // not offsets. Asked at 0 in "periodic table", begin stays 0, end stops at 8, and the tag
        // looked up is that of "periodic". The lookup is case-sensitive, so "dot" and "DOT" need
        // separate entries.
        std::size_t begin = position;
        while (begin > 0 && std::isalpha(static_cast<unsigned char>(text_[begin - 1]))) --begin;
        std::size_t end = position;
        while (end < text_.size() && std::isalpha(static_cast<unsigned char>(text_[end]))) ++end;
        const auto it = script_.tags.find(text_.substr(begin, end - begin));
        return it == script_.tags.end() ? std::string(platform::NLTagOtherWord) : it->second;
    }

private:
    TaggerScript& script_;
    std::string text_;
};

class TextNormalizerMasking : public ::testing::Test {
protected:
    void SetUp() override {
        // Rules are cleared before and after each test, so that the three added here neither mix
        // with earlier ones nor reach the tests that expect plain library results.
        normalizer_.clearRules();
        // Stands in for the punctuation class: the library would turn these words into marks.
        normalizer_.addRule("period", ".");
        normalizer_.addRule("dot", ".");
        normalizer_.addRule("dash", "-");
    }
    void TearDown() override { normalizer_.clearRules(); }

    // Declared before the normalizer because the factory and its taggers refer to it: members are
    // built in this order and destroyed in reverse, so the script is there for as long as the
    // normalizer is.
    TaggerScript script_;
    TextNormalizer normalizer_{[this](const std::vector<std::string>& schemes) -> std::unique_ptr<platform::NLTagger> {
        // Runs at each creation, so a request for another scheme, or for more than one, fails
        // whichever test caused it.
        EXPECT_EQ(schemes, std::vector<std::string>{std::string(platform::NLTagSchemeLexicalClass)});
        ++script_.taggersMade;
        return std::make_unique<ScriptedTagger>(script_);
    }};
};

// The same sentence is run under five tags. The last one, "OtherWord", lets the rule turn "period"
// into ".", which proves that the rule is active and that masking alone kept the word in the four
// runs before.
TEST_F(TextNormalizerMasking, WordsTaggedAsContentWordsAreProtected) {
    for (const char* tag : {"Noun", "Verb", "Adjective", "Adverb"}) {
        script_.tags = {{"period", tag}};
        EXPECT_EQ(normalizer_.normalizeSentence("a period of time"), "a period of time") << tag;
    }
    script_.tags = {{"period", "OtherWord"}};
    EXPECT_EQ(normalizer_.normalizeSentence("a period of time"), "a . of time");
}

// A sentence of one word is taken as spoken punctuation even when tagged as a noun, whatever its
// case or outer spaces. In "the end period." the last word includes its full stop and so does not
// match "period". Neither case needs a tag, and the count of zero shows that no tagger is made
// until one is needed.
TEST_F(TextNormalizerMasking, OneWordAndAttachedPunctuationAreNeverMasked) {
    script_.tags = {{"period", "Noun"}};
    EXPECT_EQ(normalizer_.normalizeSentence("period"), ".");
    EXPECT_EQ(normalizer_.normalizeSentence("  Period  "), ".");
    const auto masked = normalizer_.maskAmbiguousWords("the end period.");
    EXPECT_EQ(masked.text, "the end period.");
    EXPECT_TRUE(masked.map.empty());
    EXPECT_EQ(script_.taggersMade, 0);
}

// Placeholders are handed out upwards from U+E000 in word order, and the map keeps the spelling
// found, so "DOT" comes back in capitals. The double space before it shrinks to one because the
// words are rejoined.
TEST_F(TextNormalizerMasking, EveryMaskedOccurrenceHasItsOwnPlaceholder) {
    script_.tags = {{"dot", "Noun"}, {"DOT", "Noun"}};
    const auto masked = normalizer_.maskAmbiguousWords("dot com and  DOT net");
    EXPECT_EQ(masked.text, "\ue000 com and \ue001 net");
    ASSERT_EQ(masked.map.size(), 2u);
    EXPECT_EQ(masked.map.at(0xE000), "dot");
    EXPECT_EQ(masked.map.at(0xE001), "DOT");
    EXPECT_EQ(normalizer_.normalizeSentence("dot com and  DOT net"), "dot com and DOT net");
    // One tagger per call, not per word: the direct masking call made the first and
    // normalizeSentence the second, though each met two ambiguous words.
    EXPECT_EQ(script_.taggersMade, 2);
}

// Finding an ambiguous word is enough to have the text split and rejoined, even if its tag leaves
// it unmasked. Without such a word the text is returned untouched, outer and double spaces
// included.
TEST_F(TextNormalizerMasking, UntaggedAmbiguousWordStillRejoinsWithSingleSpaces) {
    const auto masked = normalizer_.maskAmbiguousWords("  a  dash  b\tc  ");
    EXPECT_EQ(masked.text, "a dash b\tc");
    EXPECT_TRUE(masked.map.empty());
    // The offset counts from the start of the original text: two spaces, "a", two more spaces,
    // then "dash" at 5. In the rejoined text it would be 2.
    EXPECT_EQ(script_.askedPositions, std::vector<std::size_t>{5});
    // Only U+0020 separates words: "dash\tb" is one word and no ambiguous one.
    EXPECT_EQ(normalizer_.maskAmbiguousWords("  a  dash\tb  ").text, "  a  dash\tb  ");
}

TEST_F(TextNormalizerMasking, TaggerIsAskedAtTheFirstOccurrence) {
    script_.tags = {{"periodic", "Noun"}, {"period", "OtherWord"}};
    // "period" first occurs inside "periodic", whose tag decides.
    EXPECT_EQ(normalizer_.normalizeSentence("periodic table period"), "periodic table period");
    // One question, at 0 and not at 15 where the separate word stands. Asked at 15, the script
    // would have answered "OtherWord" and the word would have become ".".
    EXPECT_EQ(script_.askedPositions, std::vector<std::size_t>{0});
}

// Placeholders skip characters the text already contains. U+E000 and U+E001 are taken here, so
// "period" gets U+E002; had it got U+E000, restoring would also have turned the input's own
// character into "period".
TEST_F(TextNormalizerMasking, PrivateUseCharactersInTheInputSurvive) {
    script_.tags = {{"period", "Noun"}};
    const std::string text = "a \ue000 period \ue001 of time";
    const auto masked = normalizer_.maskAmbiguousWords(text);
    EXPECT_EQ(masked.text, "a \ue000 \ue002 \ue001 of time");
    EXPECT_EQ(normalizer_.normalizeSentence(text), text);
}

TEST_F(TextNormalizerMasking, RefusedTextComesBackAsGiven) {
    script_.tags = {{"period", "Noun"}};
    // The byte FF cannot occur in UTF-8. The double space shows that the original is returned and
    // not the rejoined text, and the space after the escape ends it, since a hex escape takes in
    // all hex digits that follow.
    const std::string invalid = "a  period of \xFF time";
    EXPECT_EQ(normalizer_.normalizeSentence(invalid), invalid);
    EXPECT_EQ(normalizer_.normalizeSentence(invalid, 4), invalid);
    EXPECT_EQ(normalizer_.normalize(invalid), invalid);
    EXPECT_EQ(normalizer_.tnNormalize(invalid), invalid);
    EXPECT_EQ(normalizer_.tnNormalizeSentence(invalid), invalid);
}

// Neighbouring placeholders are restored separately, and one that occurs twice is replaced both
// times. With an empty map the text passes through unchanged.
TEST_F(TextNormalizerMasking, RestoreReplacesEveryOccurrence) {
    const TextNormalizer::MaskMap map = {{0xE000, "dot"}, {0xE001, "Dash"}};
    EXPECT_EQ(TextNormalizer::restoreMaskedWords("\ue000\ue001 x \ue000", map), "dotDash x dot");
    EXPECT_EQ(TextNormalizer::restoreMaskedWords("plain", {}), "plain");
}

TEST(TextNormalizerCalls, PassThroughToTheLibrary) {
    TextNormalizer& normalizer = TextNormalizer::shared();
    EXPECT_TRUE(normalizer.isNativeAvailable);
    EXPECT_TRUE(normalizer.isTnAvailable());
    EXPECT_EQ(normalizer.version(), "0.3.0");
    EXPECT_EQ(normalizer.normalize("  two thousand and five "), "2005");
    // The explicit length of 8 keeps the zero byte and "six" in the string; without it the literal
    // would end at "five". The result "5" shows that normalizing stops at the zero byte.
    EXPECT_EQ(normalizer.normalize(std::string("five\0six", 8)), "5");
    EXPECT_EQ(normalizer.normalizeSentence("we need twenty one chairs"), "we need 21 chairs");
    // The second argument limits how many words are read as one number. With 1, "twenty" and "one"
    // are converted separately to "20 1"; 0 does not mean no words, but gives the joined "21".
    EXPECT_EQ(normalizer.normalizeSentence("twenty one", 1), "20 1");
    EXPECT_EQ(normalizer.normalizeSentence("twenty one", 0), "21");
    // The whole-text call trims the ends and keeps the inner double space, while the sentence call
    // below reduces it to one.
    EXPECT_EQ(normalizer.tnNormalize("  Dr.  Smith "), "Dr.  Smith");
    EXPECT_EQ(normalizer.tnNormalizeSentence("a  b"), "a b");
}

// Transcript sentences as the sidecar passes them: what a reader of meeting notes expects written.
TEST(TextNormalizerCalls, TranscriptSentencesReadAsWritten) {
    TextNormalizer& normalizer = TextNormalizer::shared();
    // Each row holds the spoken text and the expected writing. Many rows are contrasts that must
    // be kept together: "nineteen ninety nine" stays in words as a price but becomes 1999 after
    // "in", and "minus" is a sign before a lone number but a word between two.
    const std::pair<const char*, const char*> rows[] = {
        // The lone "second" is a word of time, in both sentence calls.
        {"I can do it in a second.", "I can do it in a second."},
        // A lone "one" ending a noun phrase is a pronoun; a count before a noun is a number.
        {"The second one is done.", "The second one is done."},
        {"I prefer the last one", "I prefer the last one"},
        {"the red one is mine", "the red one is mine"},
        {"four engineers and one designer", "4 engineers and 1 designer"},
        {"the red one designer", "the red 1 designer"},
        // Sayings with "one".
        {"a one time cost", "a one time cost"},
        {"one step at a time", "one step at a time"},
        {"One more thing.", "One more thing."},
        // Ordinals that order what is said, and shares.
        {"First, let's review the plan.", "First, let's review the plan."},
        {"Done. Third, we ship.", "Done. Third, we ship."},
        {"We came third, sadly.", "We came 3rd, sadly."},
        {"a third of the team", "a third of the team"},
        {"The first thing", "The 1st thing"},
        {"the first half", "the 1st half"},
        // Clock times need a cue; numbers said with "oh" otherwise are numbers.
        {"Room two oh four", "Room 204"},
        {"it returns a four oh four", "it returns a 404"},
        {"See you at twelve oh five.", "See you at 12:05."},
        {"at a quarter to five", "at 04:45"},
        {"at half past five", "at 05:30"},
        {"in Q three", "in Q3"},
        // Prices are one well-formed number or stay words.
        {"It costs nineteen ninety nine per month.", "It costs nineteen ninety nine per month."},
        {"It costs nineteen ninety nine dollars.", "It costs nineteen ninety nine dollars."},
        {"It costs ninety nine dollars.", "It costs $99."},
        {"in nineteen ninety nine", "in 1999"},
        // Bytes in capitals, bits apart.
        {"sixty four gigabytes", "64 GB"},
        {"sixty four kilobytes and eight kilobits", "64 KB and 8 kbit"},
        // Spoken symbols.
        {"a polka dot dress", "a polka dot dress"},
        {"visit example dot com today", "visit example.com today"},
        {"five minus three", "5 minus 3"},
        {"minus three degrees", "-3 degrees"},
    };
    // Both overloads must give the same writing for each row, with the default span and with a
    // span of 16. The sentence is added to the failure message, as the line number alone would not
    // tell the rows apart.
    for (const auto& [said, written] : rows) {
        EXPECT_EQ(normalizer.normalizeSentence(said), written) << said;
        EXPECT_EQ(normalizer.normalizeSentence(said, 16), written) << said;
    }
}

// Rules are keyed without regard to case: the second add replaces the first, so the count stays 1,
// and "OPEN AI" removes it. Removing reports whether a rule was there. The checks are not fatal,
// so the final clear still runs after a failed one and leaves the shared normalizer without rules.
TEST(TextNormalizerCalls, Rules) {
    TextNormalizer& normalizer = TextNormalizer::shared();
    normalizer.clearRules();
    EXPECT_EQ(normalizer.ruleCount(), 0);
    normalizer.addRule("Open AI", "OpenAI");
    normalizer.addRule("open ai", "OpenAI Inc.");
    EXPECT_EQ(normalizer.ruleCount(), 1);
    EXPECT_EQ(normalizer.normalizeSentence("we met open ai"), "we met OpenAI Inc.");
    EXPECT_FALSE(normalizer.removeRule("closed ai"));
    EXPECT_TRUE(normalizer.removeRule("OPEN AI"));
    EXPECT_FALSE(normalizer.removeRule("open ai"));
    normalizer.addRule("x", "y");
    normalizer.clearRules();
    EXPECT_EQ(normalizer.ruleCount(), 0);
}

// Builds a result with its optional fields filled, so that a field lost in normalizing shows up.
// The numbers are exact in binary, which allows plain equality checks.
vocalith::ASRResult resultWithText(std::string text) {
    vocalith::ASRResult result;
    result.text = std::move(text);
    result.confidence = 0.75f;
    result.duration = 3.5;
    result.processingTime = 0.25;
    result.tokenTimings = std::vector<vocalith::TokenTiming>{{"▁twenty", 7, 0.0, 0.4, 0.9f}};
    result.performanceMetrics = vocalith::ASRPerformanceMetrics{};
    result.performanceMetrics->encoderTime = 0.125;
    result.ctcDetectedTerms = std::vector<std::string>{"Quorvane"};
    // Present but empty, which differs from absent: the comparison fails if copying turns one into
    // the other.
    result.ctcAppliedTerms = std::vector<std::string>{};
    result.ctcReplacements =
        std::vector<vocalith::RescoringResult>{{"quorvain", 0.5f, "Quorvane", 0.8f, true, "similar"}};
    return result;
}

// When normalizing leaves the text as it was, the metrics stay, which sets this case apart from
// the next.
TEST(TextNormalizerResults, UnchangedTextKeepsTheResultWhole) {
    const vocalith::ASRResult result = resultWithText("hello there");
    const vocalith::ASRResult normalized = TextNormalizer::shared().normalize(result);
    EXPECT_EQ(normalized.text, "hello there");
    ASSERT_TRUE(normalized.performanceMetrics.has_value());
    EXPECT_EQ(normalized.performanceMetrics->encoderTime, 0.125);
}

TEST(TextNormalizerResults, ChangedTextDropsOnlyThePerformanceMetrics) {
    const vocalith::ASRResult result = resultWithText("twenty one guests");
    const vocalith::ASRResult normalized = TextNormalizer::shared().normalize(result);
    EXPECT_EQ(normalized.text, "21 guests");
    EXPECT_FALSE(normalized.performanceMetrics.has_value());
    EXPECT_EQ(normalized.confidence, 0.75f);
    EXPECT_EQ(normalized.duration, 3.5);
    EXPECT_EQ(normalized.processingTime, 0.25);
    ASSERT_TRUE(normalized.tokenTimings.has_value());
    ASSERT_EQ(normalized.tokenTimings->size(), 1u);
    // The timings keep the tokens as recognized, so after the change they still spell "twenty"
    // while the text reads "21".
    EXPECT_EQ(normalized.tokenTimings->front().token, "▁twenty");
    EXPECT_EQ(normalized.ctcDetectedTerms, result.ctcDetectedTerms);
    EXPECT_EQ(normalized.ctcAppliedTerms, result.ctcAppliedTerms);
    ASSERT_TRUE(normalized.ctcReplacements.has_value());
    EXPECT_EQ(normalized.ctcReplacements->front().replacementWord, "Quorvane");
    // Spacing alone is a change as well.
    EXPECT_EQ(TextNormalizer::shared().normalize(resultWithText("a  b")).performanceMetrics, std::nullopt);
}

}  // namespace
