/*
 * Checks how the rescorer treats spans of words that a replacement would touch. Terms already
 * recognised in the transcript are located first, and the resulting spans then decide whether a
 * candidate may replace its words and how far its search window may reach in time. Later tests
 * cover the finishing of the replacement text, which inherits possessives and punctuation from the
 * words it replaces, and the spelling checks on a candidate. Transcripts are built by small
 * helpers with known times, so expected frames can be worked out by hand. Candidates name their
 * first and last word inclusively, whereas recognised spans are half-open.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "tools/harness/vocabulary/RescorerFixtures.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

using namespace vocalith;
using Rescorer = VocabularyRescorer;
using R = IndexRange;
using Words = std::vector<Rescorer::WordTiming>;

// Word with start and end in seconds, short enough to write transcripts inline.
struct Timed {
    std::string word;
    double start, end;
};

// Sets text and times alone; the other fields of the word timing keep their defaults.
Words timed(const std::vector<Timed>& list) {
    Words out;
    for (const auto& t : list) {
        Rescorer::WordTiming w;
        w.word = t.word;
        w.startTime = t.start;
        w.endTime = t.end;
        out.push_back(std::move(w));
    }
    return out;
}

// Words of half a second each, 0.1 s apart.
Words words(const std::vector<std::string>& texts) {
    std::vector<Timed> out;
    for (size_t i = 0; i < texts.size(); ++i) out.push_back({texts[i], 0.6 * i + 0.1, 0.6 * i + 0.6});
    return timed(out);
}

// The terms get no aliases, so recognition in these tests rests on the canonical spelling.
std::vector<CustomVocabularyTerm> protectedTerms(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> out;
    for (const auto& t : texts) out.emplace_back(t);
    return out;
}

// Both first and last belong to the candidate, so a single word has the same index twice.
Rescorer::CTCMatchCandidate candidateOver(const Words& w, int64_t first, int64_t last, const std::string& term) {
    return rescorertest::candidate(w, first, last, term, {}, 0.5f);
}

// The result holds the ranges found and, per normalised term, the ranges where that term occurs. A
// range shared by two terms, as with "Smith's", is listed once but appears under both keys.
TEST(RescorerSpans, RecognisedTermsAreFoundWithTheirKeys) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> terms;
        Rescorer::RecognizedVocabularySpans spans;
    };
    // A possessive ending or a trailing mark does not hide a term, and a curly apostrophe in a
    // term is keyed as a straight one. A separate "," token does break a phrase, so "new , york"
    // is not a match. Overlapping finds are kept together: "York" is reported inside "New York".
    // An empty term finds nothing, even against a bare "'s".
    const Case cases[] = {
        {{"visit", "New", "York", "today"}, {"New York", "a b c d e"}, {{R{1, 3}}, {{"new york", {R{1, 3}}}}}},
        {{"Smith's"}, {"Smith", "Smith\u2019s"}, {{R{0, 1}}, {{"smith", {R{0, 1}}}, {"smith's", {R{0, 1}}}}}},
        {{"players'", "new", "YORK!"},
         {"players", "new york"},
         {{R{0, 1}, R{1, 3}}, {{"players", {R{0, 1}}}, {"new york", {R{1, 3}}}}}},
        {{"new", ",", "york", "new", "york"}, {"New York"}, {{R{3, 5}}, {{"new york", {R{3, 5}}}}}},
        {{"new", "york", "new", "york"},
         {"New York", "York"},
         {{R{0, 2}, R{1, 2}, R{2, 4}, R{3, 4}}, {{"york", {R{1, 2}, R{3, 4}}}, {"new york", {R{0, 2}, R{2, 4}}}}}},
        {{"s's"}, {"s"}, {{R{0, 1}}, {{"s", {R{0, 1}}}}}},
        {{"'s"}, {""}, {}},
        {{}, {"x"}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rescorer::recognizedVocabularySpans(words(c.words), protectedTerms(c.terms)), c.spans)
            << c.words.size();
}

// A recognised term that is partly covered blocks the candidate. One that is fully covered must
// reappear in the replacement at the matching place: at the start, at the end, or strictly inside.
TEST(RescorerSpans, CandidatesMayOnlySwallowRecognisedTermsTheyKeep) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::string> terms;
        int64_t first, last;
        std::string term;
        bool preserves;
    };
    // "New York" heads the span "new york city", so "New York City" passes and "Old New York"
    // fails although it contains the term. The comparison is on letters, not word boundaries:
    // "Bignew York" still ends in the term. For "a york b" the term is inner, so "NewYorkCity"
    // passes and "YorkCity", which begins with it, fails. A possessive belongs to what must be
    // kept. A term of pure punctuation normalises to nothing and protects nothing.
    const Case cases[] = {
        {"partial overlap", {"new", "york", "city"}, {"York City"}, 0, 1, "New Yorkers", false},
        {"kept at the start", {"new", "york", "city"}, {"New York", "New York City"}, 0, 2, "New York City", true},
        {"not kept", {"new", "york", "city"}, {"New York"}, 0, 2, "Big Apple", false},
        {"kept but not at the start", {"new", "york", "city"}, {"New York"}, 0, 2, "Old New York", false},
        {"kept at the end", {"big", "new", "york"}, {"New York"}, 0, 2, "Bignew York", true},
        {"whole span", {"new", "york"}, {"New York"}, 0, 1, "New-York", true},
        {"inside", {"a", "york", "b"}, {"York"}, 0, 2, "NewYorkCity", true},
        {"inside but at an end", {"a", "york", "b"}, {"York"}, 0, 2, "YorkCity", false},
        {"no overlap", {"new", "york", "city"}, {"New York"}, 2, 2, "Sitty", true},
        {"possessive dropped", {"york's", "news"}, {"York's"}, 0, 1, "York News", false},
        {"possessive kept", {"york's", "news"}, {"York's"}, 0, 1, "York's News", true},
        {"punctuation only", {"...", "x"}, {"..."}, 0, 1, "Anything", true},
    };
    for (const auto& c : cases) {
        const auto w = words(c.words);
        const auto spans = Rescorer::recognizedVocabularySpans(w, protectedTerms(c.terms));
        EXPECT_EQ(Rescorer::preservesRecognizedSpans(candidateOver(w, c.first, c.last, c.term), spans, w), c.preserves)
            << c.name;
    }
    // A candidate without word indices is refused even when there is nothing to protect.
    const auto w = words({"a"});
    auto noSpan = candidateOver(w, 0, 0, "A");
    noSpan.spanIndices.clear();
    EXPECT_FALSE(Rescorer::preservesRecognizedSpans(noSpan, {}, w));
}

// The window is the candidate's time plus a margin on both sides, cut back where the same term, or
// a recognised head or tail of it, lies nearby. Without the cut, the search could score audio that
// belongs to the neighbouring occurrence.
TEST(RescorerSpans, SearchWindowsStopShortOfOtherOccurrences) {
    constexpr double d = 0.08;
    struct Case {
        const char* name;
        std::vector<Timed> words;
        std::vector<std::string> terms;
        int64_t first, last;
        std::string term;
        // The flag is set when the occurrence that cut the window is directly next to the
        // candidate. With another word in between, the window is cut all the same but the flag
        // stays false.
        Rescorer::SearchWindow window;
    };
    // With 0.08 s frames, 1.0 s falls in frame 12 and 1.5 s in frame 18; the 0.5 s margin is 6
    // whole frames, giving 6 to 24. A "Marseille" ending at 0.8 s moves the start to frame 10, and
    // one starting at 1.7 s moves the end to 21. If the term is already recognised within the
    // candidate itself, the window is empty. Neighbours that overlap the candidate in time are
    // skipped, as no cut could separate them.
    const Case cases[] = {
        {"plain span", {{"x", 0.3, 0.8}, {"marsay", 1.0, 1.5}}, {"Marseille"}, 1, 1, "Marseille", {{6, 24}, false}},
        {"own term overlaps", {{"marseille", 1.0, 1.5}}, {"Marseille"}, 0, 0, "Marseille", {{6, 6}, false}},
        {"same term just before",
         {{"Marseille", 0.3, 0.8}, {"marsay", 1.0, 1.5}},
         {"Marseille"},
         1,
         1,
         "Marseille",
         {{10, 24}, true}},
        {"same term just after",
         {{"marsay", 1.0, 1.5}, {"Marseille", 1.7, 2.2}},
         {"Marseille"},
         0,
         0,
         "Marseille",
         {{6, 21}, true}},
        {"same term within the margin, ending on a frame edge",
         {{"Marseille", 0.1, 7 * d}, {"marsay", 1.0, 1.5}},
         {"Marseille"},
         1,
         1,
         "Marseille",
         {{7, 24}, true}},
        {"same term after, starting on a frame edge",
         {{"marsay", 1.9, 2.2}, {"Marseille", 29 * d, 2.6}},
         {"Marseille"},
         0,
         0,
         "Marseille",
         {{17, 29}, true}},
        {"same term a word away",
         {{"Marseille", 0.3, 0.8}, {"x", 0.85, 0.9}, {"marsay", 1.0, 1.5}},
         {"Marseille"},
         2,
         2,
         "Marseille",
         {{10, 24}, false}},
        {"same term beyond the margin",
         {{"Marseille", 0.0, 0.2}, {"marsay", 1.0, 1.5}},
         {"Marseille"},
         1,
         1,
         "Marseille",
         {{6, 24}, false}},
        {"recognised head of the term",
         {{"new", 0.2, 0.5}, {"york", 0.5, 0.8}, {"sity", 1.0, 1.5}},
         {"New York", "New York City"},
         2,
         2,
         "New York City",
         {{10, 24}, true}},
        {"head inside the span is no conflict",
         {{"x", 0.2, 0.5}, {"new", 0.5, 0.8}, {"york", 1.0, 1.5}, {"sity", 1.6, 1.9}},
         {"New York", "New York City"},
         1,
         3,
         "New York City",
         {{0, 29}, false}},
        {"recognised tail of the term",
         {{"knew", 1.0, 1.5}, {"york", 1.6, 1.8}, {"city", 1.8, 2.0}},
         {"York City", "New York City"},
         0,
         0,
         "New York City",
         {{6, 20}, true}},
        {"unrelated terms are ignored",
         {{"Paris", 0.3, 0.8}, {"marsay", 1.0, 1.5}},
         {"Paris"},
         1,
         1,
         "Marseille",
         {{6, 24}, false}},
        {"conflict overlapping in time is skipped",
         {{"Marseille", 0.9, 1.2}, {"marsay", 1.0, 1.5}},
         {"Marseille"},
         1,
         1,
         "Marseille",
         {{6, 24}, false}},
    };
    for (const auto& c : cases) {
        const auto w = timed(c.words);
        const auto spans = Rescorer::recognizedVocabularySpans(w, protectedTerms(c.terms));
        const auto candidate = candidateOver(w, c.first, c.last, c.term);
        // The audio has 100 frames, so no end in this table is limited by its length.
        EXPECT_EQ(Rescorer::protectedSearchWindow(candidate, w, spans, d, 100, 0.5), c.window) << c.name;
    }
}

// Values that are not finite give an empty window at frame 0, as does a frame duration that is
// zero or negative. Huge finite values are clamped to the 100 frames instead, which has to happen
// before conversion, because turning an out-of-range double into an integer is undefined
// behaviour.
TEST(RescorerSpans, SearchWindowsOfTimesOutsideTheContractAreEmptyOrClamped) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double start, end, frameDuration, margin;
        Rescorer::SearchWindow window;
    };
    // The tiny frame duration is positive, but dividing by it overflows to infinity, so it ends up
    // with the empty windows. With the end before the start, frames 18 and 12 become 18 to 18, so
    // the window is never reversed.
    const Case cases[] = {
        {"NaN start", nan, 1.5, 0.08, 0.5, {{0, 0}, false}},
        {"infinite end", 1.0, inf, 0.08, 0.5, {{0, 0}, false}},
        {"huge end", 1.0, 1e300, 0.08, 0.5, {{6, 100}, false}},
        {"huge negative start", -1e300, 1.5, 0.08, 0.5, {{0, 24}, false}},
        {"zero frame duration", 1.0, 1.5, 0.0, 0.5, {{0, 0}, false}},
        {"negative frame duration", 1.0, 1.5, -0.08, 0.5, {{0, 0}, false}},
        {"tiny frame duration", 1.0, 1.5, 1e-320, 0.5, {{0, 0}, false}},
        {"NaN margin", 1.0, 1.5, 0.08, nan, {{0, 0}, false}},
        {"huge margin", 1.0, 1.5, 0.08, 1e300, {{0, 100}, false}},
        {"end before start", 1.5, 1.0, 0.08, 0.0, {{18, 18}, false}},
    };
    for (const auto& c : cases) {
        const Words w = timed({{"marsay", c.start, c.end}});
        const auto candidate = candidateOver(w, 0, 0, "Marseille");
        EXPECT_EQ(Rescorer::protectedSearchWindow(candidate, w, {}, c.frameDuration, 100, c.margin), c.window)
            << c.name;
    }
    // A conflict whose times are not numbers counts as overlapping in time and is skipped; one that
    // starts at infinity would move the window's end to no frame at all, and closes it.
    const Words unknown = timed({{"Marseille", nan, nan}, {"marsay", 1.0, 1.5}});
    EXPECT_EQ(Rescorer::protectedSearchWindow(
                  candidateOver(unknown, 1, 1, "Marseille"), unknown,
                  Rescorer::recognizedVocabularySpans(unknown, protectedTerms({"Marseille"})), 0.08, 100, 0.5),
              (Rescorer::SearchWindow{{6, 24}, false}));
    const Words endless = timed({{"marsay", 1.0, 1.5}, {"Marseille", inf, inf}});
    // Just the emptiness is checked; the position of the empty window and its flag are left open.
    EXPECT_TRUE(Rescorer::protectedSearchWindow(
                    candidateOver(endless, 0, 0, "Marseille"), endless,
                    Rescorer::recognizedVocabularySpans(endless, protectedTerms({"Marseille"})), 0.08, 100, 0.5)
                    .frames.empty());
}

// The possessive ending of the replaced phrase moves to the replacement in the style it was
// written, straight or curly. Punctuation around the phrase is looked through to find it.
TEST(RescorerSpans, PossessivesCarryOver) {
    struct Case {
        std::string replacement, phrase, result;
    };
    // A bare trailing apostrophe carries over to "Students" but not to "Student", which has no
    // final s to attach it to. "Jones" gets no second s from "Jone's", and an existing possessive
    // is not doubled. A phrase that is just "'s" has no stem and adds nothing.
    const Case cases[] = {
        {"Marseille", "marsay's", "Marseille's"},
        {"Marseille", "marsay\u2019s", "Marseille\u2019s"},
        {"Marseille", "(marsay's).", "Marseille's"},
        {"Marseille", "'s", "Marseille"},
        {"Jones", "Jone's", "Jones"},
        {"Students", "students'", "Students'"},
        {"Student", "students'", "Student"},
        {"Marseille's", "marsay's", "Marseille's"},
        {"Marseille", "marsay", "Marseille"},
        {"New York", "new york's", "New York's"},
        {"Big", "big apple's", "Big"},  // the replacement stands for the leading word only
        {"", "marsay's", "'s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rescorer::preservingPossessive(c.replacement, c.phrase), c.result)
            << c.replacement << " / " << c.phrase;
}

// Leading marks come from the first non-empty word and trailing marks from the last one. Marks the
// replacement already carries at the seam are not added again.
TEST(RescorerSpans, BoundaryPunctuationIsKeptWithoutDoubling) {
    struct Case {
        std::string replacement;
        std::vector<std::string> span;
        std::string result;
    };
    // For the trailing ")." a replacement ending in ")" needs just the "." added. One ending in
    // "." does not overlap with the start of ")." and receives both marks, giving "Marseille.).".
    // An end word made of punctuation alone contributes nothing, and an empty replacement stays
    // empty.
    const Case cases[] = {
        {"Marseille", {"(marsay", "sail)."}, "(Marseille)."},
        {"Marseille)", {"(marsay", "sail)."}, "(Marseille)."},
        {"Marseille.", {"(marsay", "sail)."}, "(Marseille.)."},
        {"(Marseille", {"(marsay", "sail)."}, "(Marseille)."},
        {"Marseille", {"..."}, "Marseille"},
        {"Marseille", {"(", "sail"}, "Marseille"},
        {"Marseille", {"", "\u00BFsail?", ""}, "\u00BFMarseille?"},
        {"Marseille", {"\u201Csail\u201D"}, "\u201CMarseille\u201D"},
        {"Marseille", {"sail"}, "Marseille"},
        {"", {"(sail)"}, ""},
        {"Marseille", {}, "Marseille"},
        {"Marseille", {"", ""}, "Marseille"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rescorer::preservingBoundaryPunctuation(c.replacement, c.span), c.result) << c.replacement;
}

// A match is the key itself, or the key followed by "'s", or by a bare apostrophe when the key
// ends in s. So "player's" does not match "players".
TEST(RescorerSpans, CanonicalMatchesAndLexicalPhrases) {
    struct Case {
        std::string lexical, key;
        bool match;
    };
    // An empty key does match a bare "'s", so code that looks up terms has to leave empty keys out
    // beforehand.
    const Case cases[] = {
        {"new york's", "new york", true},
        {"new york's", "new york's", true},
        {"players'", "players", true},
        {"player's", "players", false},
        {"players'", "player", false},
        {"york", "new york", false},
        {"'s", "", true},
        {"s'", "s", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rescorer::isCanonicalMatch(c.lexical, c.key), c.match) << c.lexical << " / " << c.key;

    // Index 1 points at an empty word, while 7 and -1 lie outside the list. They are skipped
    // without leaving a double space, so five indices give "a b".
    const std::vector<std::string> w{"a", "", "b", "c"};
    const std::vector<int64_t> indices{0, 1, 2, 7, -1};
    EXPECT_EQ(Rescorer::lexicalPhrase(w, indices), "a b");
    EXPECT_EQ(Rescorer::lexicalPhrase(w, {}), "");
}

// Both checks accept a candidate either by its stored similarity or by comparing the phrase with
// the term and the matched alias. Close spelling is the looser of the two.
TEST(RescorerSpans, RepetitionAndCloseSpelling) {
    struct Case {
        std::string phrase, term;
        std::optional<std::string> alias;
        float similarity;
        bool repetition, close;
    };
    // At similarity 1 even "sail" passes both, and at 0.8 it is close but not a repetition. The
    // rows at 0.3 rest on spelling: one edit passes both, as in "nairob", after a possessive is
    // set aside. Two edits are close in the ten letters of "Kubernetes" but not in the seven of
    // "Nairobi". An alias can supply the match, as "Marsey" does for "marsay".
    const Case cases[] = {
        {"sail", "Marseille", std::nullopt, 1.0f, true, true},
        {"sail", "Marseille", std::nullopt, 0.8f, false, true},
        {"marseile", "Marseille", std::nullopt, 0.3f, true, true},
        {"marseille's", "Marseille", std::nullopt, 0.3f, true, true},
        {"marsay", "Marseille", std::nullopt, 0.3f, false, false},
        {"marsay", "Marseille", "Marsey", 0.3f, true, true},
        {"marseyy", "Marseille", "Marsey", 0.3f, true, true},
        {"nairob", "Nairobi", std::nullopt, 0.3f, true, true},
        {"narob", "Nairobi", std::nullopt, 0.3f, false, false},
        {"narobi", "Nairobi", std::nullopt, 0.3f, true, true},
        {"nairobie", "Nairobi", std::nullopt, 0.3f, true, true},
        {"kubernetsa", "Kubernetes", std::nullopt, 0.3f, false, true},
    };
    for (const auto& c : cases) {
        // Just the texts and the similarity are filled in; word indices stay at their defaults.
        Rescorer::CTCMatchCandidate candidate;
        candidate.originalPhrase = c.phrase;
        candidate.vocabTerm = c.term;
        candidate.matchedAlias = c.alias;
        candidate.similarity = c.similarity;
        EXPECT_EQ(Rescorer::isTextSupportedRepetition(candidate), c.repetition) << c.phrase << " " << c.similarity;
        EXPECT_EQ(Rescorer::isCloseSpelling(candidate), c.close) << c.phrase << " " << c.similarity;
    }
}

}  // namespace
