/*
 * Checks the text side of the vocabulary rescorer, from cleaning up words to locating them in a
 * transcript. Normalised text is the common ground: the term forms, the term search and the match
 * between a candidate phrase and its stretch of transcript rest on it. A second strand maps words
 * to half-open UTF-8 byte ranges, from which candidate ranges are then put together. The cases sit
 * in tables of literals fed mainly to static functions, so the tests share no state, and those
 * that need a rescorer object build their own from the fixture spotter.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoringRun.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "tools/harness/vocabulary/RescorerFixtures.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using namespace vocalith;
using Rescorer = VocabularyRescorer;
using R = IndexRange;

// Space, tab and newline separate words, with runs collapsed and ends trimmed, while dropped
// characters vanish without leaving a gap. So "at&t" becomes "att", but "Rock & Roll" becomes
// "rock roll" because the spaces around the lost ampersand collapse into one. Carriage return and
// no-break space are dropped, not treated as separators. The straight apostrophe and the hyphen
// survive; the curly apostrophe does not, so the same word can normalise in two ways.
TEST(RescorerSimilarity, NormalisationKeepsWordCharactersAndJoinsAcrossPunctuation) {
    struct Case {
        std::string text;
        std::string normalized;
    };
    const Case cases[] = {
        {"  Hello,   World! ", "hello world"},
        {"Rock & Roll", "rock roll"},
        {"e-mail", "e-mail"},
        {"don't", "don't"},
        {"don\u2019t", "dont"},
        {"Caf\u00E9", "caf\u00E9"},
        {"?!...", ""},
        {"", ""},
        {"a\rb", "ab"},
        {"a\tb", "a b"},
        {"a\nb", "a b"},
        {"a\u00A0b", "ab"},
        {"at&t", "att"},
        {"\t\n a \t\n b \n", "a b"},
        {"STRASSE \u00C9T\u00C9", "strasse \u00E9t\u00E9"},
        {"\u0130x", "i\u0307x"},                 // full lower-casing: a letter and a combining mark
        {"\u00BD price\u2026", "\u00BD price"},  // a number of its own kind; the ellipsis joins
        {"x\u2003y", "xy"},                      // other spaces join
        {"\u041F\u0420\u0418\u0412\u0415\u0422,\u043C\u0438\u0440",
         "\u043F\u0440\u0438\u0432\u0435\u0442\u043C\u0438\u0440"},
    };
    for (const auto& c : cases) EXPECT_EQ(Rescorer::normalizeForSimilarity(c.text), c.normalized) << c.text;
}

// The score is one minus the edit distance divided by the length of the longer text, and two empty
// texts score 1. Punctuation still counts here, as nothing is normalised beyond letter case.
TEST(RescorerSimilarity, SimilarityCountsLowerCasedCharacters) {
    struct Case {
        std::string a, b;
        float similarity;
    };
    // "kitten" to "sitting" takes 3 edits over 7 characters, and "marsay" to "marseille" takes 5
    // over 9. Lengths count user-perceived characters, not bytes or code points: a thumb with a
    // skin tone is one character, so one of two differs and the score is 0.5. Composed and
    // decomposed accents compare equal.
    const Case cases[] = {
        {"", "", 1.0f},
        {"flaw", "lawn", 0.5f},
        {"ABC", "abc", 1.0f},
        {"abc.", "abc", 0.75f},
        {"", "abcd", 0.0f},
        {"kitten", "sitting", 1.0f - 3.0f / 7.0f},
        {"caf\u00E9", "CAFE\u0301", 1.0f},
        {"marsay", "Marseille", 1.0f - 5.0f / 9.0f},
        {"\U0001F44D\U0001F3FD!", "\U0001F44D!", 0.5f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(Rescorer::stringSimilarity(c.a, c.b), c.similarity) << c.a << " / " << c.b;
        // The swapped call pins symmetry, so callers need not care which text is the term.
        EXPECT_FLOAT_EQ(Rescorer::stringSimilarity(c.b, c.a), c.similarity) << c.b << " / " << c.a;
    }
}

TEST(RescorerSimilarity, RequiredSimilarityRisesForPhrases) {
    const Rescorer rescorer(rescorertest::spotter(), {}, {}, nullptr);
    struct Case {
        float min;
        int64_t span;
        float required;
    };
    // A two-word span lifts a minimum of 0.5 to 0.55, while a minimum of 0.7 already lies above
    // that floor and stays. Spans of one word or none keep the minimum as given.
    const Case cases[] = {{0.5f, 2, 0.55f}, {0.5f, 1, 0.5f}, {0.5f, 0, 0.5f}, {0.7f, 1, 0.7f}, {0.7f, 3, 0.7f}};
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(rescorer.requiredSimilarity(c.min, c.span), c.required) << c.min << " " << c.span;
}

// A form holds the normalised text, its word count and the alias it came from, which is empty for
// the term itself. The term comes first, so it wins over an alias that normalises to the same
// text.
TEST(RescorerSimilarity, FormsKeepTheFirstOfEqualNormalisations) {
    using F = Rescorer::NormalizedForm;
    EXPECT_EQ(Rescorer::normalizedForms("Dr. Smith", {"dr smith", "Doctor Smith"}),
              (std::vector<F>{{"dr smith", 2, std::nullopt}, {"doctor smith", 2, "Doctor Smith"}}));
    // Texts that normalise to nothing give no form, so the list can start with an alias. The alias
    // keeps its raw spelling, double space included.
    EXPECT_EQ(Rescorer::normalizedForms("...", {"!!", "Kube  Net"}), (std::vector<F>{{"kube net", 2, "Kube  Net"}}));
    EXPECT_EQ(Rescorer::normalizedForms("x", {"y", "Y", "x"}), (std::vector<F>{{"x", 1, std::nullopt}, {"y", 1, "y"}}));
}

// Terms that differ just in letter case pool their aliases in vocabulary order, so each spelling
// can be reached through the aliases of the other.
TEST(RescorerSimilarity, TermsEqualInLetterCaseShareAliases) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {CustomVocabularyTerm("Ferrante", std::nullopt, std::vector<std::string>{"Ferante"}),
                        CustomVocabularyTerm("FERRANTE", std::nullopt, std::vector<std::string>{"Feranty"}),
                        CustomVocabularyTerm("Nairobi")};
    const Rescorer rescorer(rescorertest::spotter(), vocabulary, {}, nullptr);
    using F = Rescorer::NormalizedForm;
    const std::vector<F> shared{{"ferrante", 1, std::nullopt}, {"ferante", 1, "Ferante"}, {"feranty", 1, "Feranty"}};
    const auto& forms = rescorer.normalizedTermForms();
    ASSERT_EQ(forms.size(), 3u);
    // The key is the term's own text plus its own aliases, not the pooled ones. The two spellings
    // therefore stay separate entries even though their values are equal.
    EXPECT_EQ(forms.at({"Ferrante", {"Ferante"}}), shared);
    EXPECT_EQ(forms.at({"FERRANTE", {"Feranty"}}), shared);
    EXPECT_EQ(forms.at({"Nairobi", {}}), (std::vector<F>{{"nairobi", 1, std::nullopt}}));
    EXPECT_EQ(rescorer.vocabularyNormalizedSet(),
              (std::unordered_set<std::string>{"ferrante", "ferante", "feranty", "nairobi"}));
    // A term outside the precomputed keys gets the same treatment at run time.
    const CustomVocabularyTerm stranger("ferrante", std::nullopt, std::vector<std::string>{"Ferrant"});
    // Pooled aliases come before the stranger's own "Ferrant", which is appended last.
    EXPECT_EQ(rescorer.buildNormalizedForms(stranger), (std::vector<F>{{"ferrante", 1, std::nullopt},
                                                                       {"ferante", 1, "Ferante"},
                                                                       {"feranty", 1, "Feranty"},
                                                                       {"ferrant", 1, "Ferrant"}}));
    EXPECT_EQ(rescorer.buildNormalizedForms(vocabulary.terms[1]), shared);
}

// A word starts with U+2581 or a plain space, and just the leading position counts. Stripping
// removes one leading marker and leaves unmarked text alone, so a lone marker becomes empty.
TEST(RescorerSimilarity, WordMarkers) {
    EXPECT_TRUE(isWordBoundary("\u2581a"));
    EXPECT_TRUE(isWordBoundary(" a"));
    EXPECT_FALSE(isWordBoundary("a\u2581"));
    EXPECT_FALSE(isWordBoundary(""));
    EXPECT_EQ(stripWordBoundaryPrefix("\u2581abc"), "abc");
    EXPECT_EQ(stripWordBoundaryPrefix(" abc"), "abc");
    EXPECT_EQ(stripWordBoundaryPrefix("abc"), "abc");
    EXPECT_EQ(stripWordBoundaryPrefix("\u2581"), "");
    EXPECT_EQ(stripWordBoundaryPrefix(" \u0301x"), "x");  // the mark belongs to the first character
}

// The words must fit the text in order and in exactly one way, with case respected; otherwise the
// whole result is empty entries, one per word. A single misfit such as "paris", an empty word or
// invalid UTF-8 therefore voids its neighbours too. Leftover punctuation such as "!!" is
// tolerated. In a successful alignment, a word of pure punctuation has no range of its own, as
// with the parentheses around "hi".
TEST(RescorerAlignment, PlacesWordsOnlyWhenThePlacementIsUnique) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
        std::vector<std::optional<R>> ranges;
    };
    const std::optional<R> none;
    const Case cases[] = {
        {"the the", {"the", "the"}, {R{0, 3}, R{4, 7}}},
        {"a a", {"a"}, {none}},
        {"\u201Chello,\u201D she said", {"\u201Chello,\u201D", "she", "said"}, {R{3, 8}, R{13, 16}, R{17, 21}}},
        {"visit new york", {"visit", "paris"}, {none, none}},
        {"( hi )", {"(", "hi", ")"}, {none, R{2, 4}, none}},
        {"..a", {".", "a"}, {none, none}},  // the dot fits at 0 and at 1: ambiguous
        {"hello world.", {"hello", "world."}, {R{0, 5}, R{6, 11}}},
        {"hello world!!", {"hello", "world"}, {R{0, 5}, R{6, 11}}},
        {"Hello", {"hello"}, {none}},
        {"ab", {"a", "b"}, {R{0, 1}, R{1, 2}}},
        {"x", {"x", ""}, {none, none}},
        {"", {}, {}},
        {"\xFF abc", {"abc"}, {none}},
    };
    for (const auto& c : cases) EXPECT_EQ(Rescorer::alignBaseWordsToUTF8Ranges(c.text, c.words), c.ranges) << c.text;
}

// The closing "y" can't match "x", so a plain backtracking search would try each placement of the
// hyphens before giving up. Remembering which pairs of word and text position have failed leaves
// about 31 times 61 states. There is no time limit here; a regression shows up as a test that does
// not finish.
TEST(RescorerAlignment, DeadStatesAreNotSearchedAgain) {
    // Thirty hyphens can sit in sixty in very many ways, and none of them leaves the text matched.
    const std::vector<std::string> words(30, "-");
    std::vector<std::string> withLetter = words;
    withLetter.push_back("x");
    EXPECT_EQ(Rescorer::alignBaseWordsToUTF8Ranges(std::string(60, '-') + "y", withLetter),
              std::vector<std::optional<R>>(31));
}

// Here the placements succeed, so remembering failures prunes nothing. Two alignments already
// prove ambiguity, and the search has to end there instead of counting the rest.
TEST(RescorerAlignment, SearchStopsAtTheSecondAlignment) {
    // Thirty hyphens and a letter fit sixty hyphens and the letter in very many ways.
    std::vector<std::string> words(30, "-");
    words.push_back("a");
    EXPECT_EQ(Rescorer::alignBaseWordsToUTF8Ranges(std::string(60, '-') + "a", words),
              std::vector<std::optional<R>>(31));
}

// Quotes and trailing punctuation are trimmed by bytes: in the corner-bracket case the bracket
// takes 3 bytes, so the "x" sits at 3 to 4. Parentheses are not trimmed, and "(hi)" is refused as
// a whole. Empty ranges and ranges past the end of the text give nothing.
TEST(RescorerAlignment, LexicalRangesDropWrappersAndTrailingPunctuation) {
    struct Case {
        std::string text;
        R range;
        std::optional<R> lexical;
    };
    const Case cases[] = {
        {"\"hi.\"", {0, 5}, R{1, 3}},  {"\u00AB\u00BB", {0, 4}, std::nullopt},
        {"...", {0, 3}, std::nullopt}, {"(hi)", {0, 4}, std::nullopt},
        {"$5", {0, 2}, R{0, 2}},       {"hi", {1, 1}, std::nullopt},
        {"hi", {0, 3}, std::nullopt},  {"\u300Cx\u3002\u300D", {0, 10}, R{3, 4}},
        {"a;", {0, 2}, R{0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(Rescorer::lexicalUTF8Range(c.range, c.text), c.lexical) << c.text;
}

// The question is asked of one whole character, so a base letter with a combining mark passes
// while the mark alone does not. The curly apostrophe passes although curly double quotes fail,
// and symbols are split: the euro sign is accepted, the degree sign is not.
TEST(RescorerAlignment, SafeBoundaries) {
    struct Case {
        std::string character;
        bool safe;
    };
    const Case cases[] = {
        {"a", true},       {"5", true},  {"\u00E9", true},  {"e\u0301", true}, {"\u0663", true},
        {"\u00BD", true},  {"#", true},  {"@", true},       {"\u2019", true},  {"^", true},
        {"`", true},       {"+", true},  {"$", true},       {"+\u0301", true}, {"\u20AC", true},
        {"(", false},      {"!", false}, {"\u0301", false}, {"", false},       {" ", false},
        {"\u201C", false}, {"~", true},  {"=", true},       {"\u2022", false}, {"\u00B0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Rescorer::isSafeLexicalBoundary(c.character), c.safe) << c.character;
}

// Offsets are bytes, but a cut must fall between whole characters. In "cafe" plus a combining
// accent, offset 4 lies between two code points and is still refused, since it would part the "e"
// from its accent. An empty range at the end is valid and gives an empty string, not a missing
// one.
TEST(RescorerAlignment, SubstringsOnlyBetweenCharacters) {
    struct Case {
        std::string text;
        R range;
        std::optional<std::string> substring;
    };
    const Case cases[] = {
        {"\u00E9t\u00E9", {0, 2}, "\u00E9"},     {"\u00E9t\u00E9", {0, 1}, std::nullopt},
        {"\u00E9t\u00E9", {1, 3}, std::nullopt}, {"\u00E9t\u00E9", {2, 5}, "t\u00E9"},
        {"abc", {0, 4}, std::nullopt},           {"abc", {2, 1}, std::nullopt},
        {"abc", {-1, 2}, std::nullopt},          {"abc", {3, 3}, ""},
        {"cafe\u0301", {0, 4}, std::nullopt},    {"cafe\u0301", {0, 6}, "cafe\u0301"},
    };
    for (const auto& c : cases) {
        const auto got = Rescorer::substring(c.text, c.range);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.substring)
            << c.text << " " << c.range.lower << ".." << c.range.upper;
    }
}

// The range runs from the first word's start to the last word's end, and is returned if the text
// in between normalises like the phrase. Words 1 to 3 give 6 to 14, leaving out the comma after
// "York". Empty, negative or overlong word ranges give nothing.
TEST(RescorerAlignment, CandidateRangesMatchTheirPhrase) {
    const std::string text = "visit New York, today";
    const std::vector<std::string> words{"visit", "New", "York,", "today"};
    const auto aligned = Rescorer::alignBaseWordsToUTF8Ranges(text, words);
    // An assertion, because the cases below mean nothing if these ranges are off.
    ASSERT_EQ(aligned, (std::vector<std::optional<R>>{R{0, 5}, R{6, 9}, R{10, 14}, R{16, 21}}));
    struct Case {
        R words;
        std::string phrase;
        std::optional<R> range;
    };
    const Case cases[] = {
        {{1, 3}, "New York", R{6, 14}},
        {{1, 3}, "new  york!", R{6, 14}},
        {{1, 3}, "New Yorks", std::nullopt},
        {{1, 1}, "", std::nullopt},
        {{3, 5}, "today", std::nullopt},
        {{-1, 1}, "visit", std::nullopt},
        {{0, 4}, "visit new york today", R{0, 21}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rescorer::candidateBaseTextUTF8Range(c.words, aligned, text, c.phrase), c.range) << c.phrase;
    auto gap = aligned;
    // One unplaced word inside the span is enough to lose the range.
    gap[2].reset();
    EXPECT_EQ(Rescorer::candidateBaseTextUTF8Range({1, 3}, gap, text, "New York"), std::nullopt);
}

}  // namespace

namespace {

// The term search compares normalised texts without lower-casing them again.
TEST(RescorerSimilarity, NormalisedTextsCompareAsTheirSimilarity) {
    const std::pair<const char*, const char*> pairs[] = {
        {"Marseille", "MARSAILLE"},
        {"Stra\u00DFe", "STRASSE"},
        {"\u039F\u0394\u039F\u03A3", "odos"},
        {"\u0130stanbul", "istanbul"},
        {"Caf\u00E9", "cafe\u0301"},
        {"\u01C5emal", "d\u017Eemal"},
        {"New  York-City", "new york city"},
        {"", "x"},
        {"\u1E9E", "\u00DF"},
    };
    for (const auto& [a, b] : pairs) {
        const auto x = vocalith::VocabularyRescorer::normalizeForSimilarity(a);
        const auto y = vocalith::VocabularyRescorer::normalizeForSimilarity(b);
        // Compared exactly, not within a tolerance, since both paths must produce the same float.
        EXPECT_EQ(vocalith::normalizedTextSimilarity(x, y), vocalith::VocabularyRescorer::stringSimilarity(x, y))
            << a << " / " << b;
        // The joined text gives a pair with a shared ending and, where x is not empty, unequal
        // lengths.
        EXPECT_EQ(vocalith::normalizedTextSimilarity(x + y, y),
                  vocalith::VocabularyRescorer::stringSimilarity(x + y, y))
            << a << " / " << b;
    }
}

}  // namespace
