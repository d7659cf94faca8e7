/*
 * Checks how words of a transcript are matched against vocabulary terms by spelling, and when such
 * a match changes the text. The first two tests call the candidate search directly, once as a scan
 * over the term list and once through a term tree, and compare term, span, score and order. The
 * middle tests run the walk over a whole sentence and look at which candidates reach the
 * evaluation, with nothing spoken in the acoustic path. The last test adds acoustics and checks
 * the final text for both kinds of search. Expected scores come from the rescorer's own similarity
 * function, so the tables fix the length factor, the thresholds and the ranking rather than the
 * edit distance itself.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/harness/vocabulary/RescorerFixtures.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <tuple>

namespace {

using namespace vocalith;
using namespace rescorertest;
using Rescorer = VocabularyRescorer;

// Shared by the sentence-level tests. The two candidate search tests bring their own threshold in
// each case.
constexpr float wordCbw = 5.0f;
constexpr double wordMargin = 0.1;
constexpr float wordMinSimilarity = 0.52f;

// (term, span, similarity) in ranking order.
using Match = std::tuple<std::string, int64_t, float>;

// The score is one minus the edit distance over the longer length: "cat" and "cute" are 2 edits
// apart over 4 characters, which gives 0.5.
float sim(const std::string& a, const std::string& b) { return Rescorer::stringSimilarity(a, b); }
// A joined word's similarity times the square root of the shorter over the longer length.
float joined(const std::string& a, const std::string& b, float shorter, float longer) {
    // For "kubernetties" and "kubernetes" there are 2 edits over 12 characters, so 0.833, times
    // sqrt(10 / 12) = 0.913, which makes about 0.761. Callers pass the two lengths by hand, so
    // they must be kept in step with the strings.
    return sim(a, b) * std::sqrt(shorter / longer);
}

// Gives the term a dummy token id, so no tokenizer is involved; the search tests compare spelling
// only. The last parameter hides the file constant of the same name, and leaving it out means that
// the threshold passed to the search decides.
CustomVocabularyTerm plainTerm(const std::string& text, std::optional<float> wordMinSimilarity = std::nullopt) {
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::vector<int>{1}, wordMinSimilarity);
}

class WordCentricTest : public ::testing::Test {
protected:
    static Rescorer::Config config() {
        Rescorer::Config c;
        // The expected results in the tables hold for this setting: the thresholds they trace are
        // the plain numbers passed in.
        c.useAdaptiveThresholds = false;
        return c;
    }
    // Builds a rescorer that scans the term list. Tests that want the tree call withBKTree() on
    // the result. Debug is switched on by the one test that reads a log line.
    Rescorer rescorer(std::vector<CustomVocabularyTerm> terms, bool debug = false) const {
        CustomVocabularyContext vocabulary;
        vocabulary.terms = std::move(terms);
        return Rescorer(spotter(), std::move(vocabulary), config(), tokenizer_, debug);
    }
    CustomVocabularyTerm term(const std::string& text) const { return rescorertest::term(*tokenizer_, text); }
    std::vector<int> encode(const std::string& text) const { return tokenizer_->encode(text); }

    // With no acoustic ids the path stands for the word itself being heard; with ids, the
    // transcript word and the sound can disagree, which the last test relies on.
    CtcPathBuilder flight(const std::string& word, const std::vector<int>& acoustic = {}) const {
        return rescorertest::flight(*tokenizer_, word, acoustic);
    }

    harness::TempFolder folder_{"word-centric"};
    // Has to stay below folder_: members are initialised in order of declaration, and loading the
    // tokenizer needs the folder's path.
    std::shared_ptr<const CtcTokenizer> tokenizer_ = loadTokenizer(folder_.path());
};

// Keeps the order of the search result, so comparing the lists checks the ranking as well as the
// contents. The similarities are compared exactly, not within a tolerance.
std::vector<Match> matches(const std::vector<Rescorer::CandidateMatch>& found) {
    std::vector<Match> out;
    for (const auto& m : found) out.emplace_back(m.term.text, m.spanLength, m.similarity);
    return out;
}

// Without withBKTree() the search goes through the terms one by one. Results come back by falling
// similarity, and a longer span wins a tie.
TEST_F(WordCentricTest, CandidateTermsOnTheScanOfAllTerms) {
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::string word;
        std::vector<std::string> following;
        float threshold;
        std::vector<Match> expected;
    };
    // Some cases traced: "a", "b", "c" would join to a perfect "abc", but three words need 6
    // characters, so "ab" remains with 2/3 × sqrt(2/3) = 0.54. "marsaille" is 1 edit in 9 from
    // "marseille", 0.89, which misses that term's own 0.9, while "marseilles" at 0.8 passes the
    // general 0.5. In the tie, "abcdef" has 2 edits in 6 and "abc" has 1 in 3, both 0.667, and the
    // joined word has no length penalty because both sides have 6 characters.
    const Case cases[] = {
        {"empty word", {plainTerm("Marseille")}, "", {}, 0.0f, {}},
        {"no terms", {}, "marsaille", {}, 0.0f, {}},
        {"a term that normalises to nothing", {plainTerm("!?!")}, "a", {}, 0.0f, {}},
        {"one word",
         {plainTerm("Marseille")},
         "marsaille",
         {},
         0.5f,
         {{"Marseille", 1, sim("marsaille", "marseille")}}},
        {"a joined word beats the word alone",
         {plainTerm("Kubernetes")},
         "kuber",
         {"netties"},
         0.5f,
         {{"Kubernetes", 2, joined("kubernetties", "kubernetes", 10, 12)}, {"Kubernetes", 1, 0.5f}}},
        {"the joined word alone reaches a higher threshold",
         {plainTerm("Kubernetes")},
         "kuber",
         {"netties"},
         0.6f,
         {{"Kubernetes", 2, joined("kubernetties", "kubernetes", 10, 12)}}},
        {"no three-word join under 6 characters",
         {plainTerm("abc")},
         "a",
         {"b", "c"},
         0.5f,
         {{"abc", 2, joined("ab", "abc", 2, 3)}}},
        {"a three-word join of 6 characters", {plainTerm("abcdef")}, "ab", {"cd", "ef"}, 0.9f, {{"abcdef", 3, 1.0f}}},
        {"no join over an empty following word",
         {plainTerm("abcdef")},
         "ab",
         {"", "ef"},
         0.0f,
         {{"abcdef", 1, sim("ab", "abcdef")}}},
        {"a multi-word term against 2-, 3- and 4-word phrases",
         {plainTerm("New York City")},
         "new",
         {"york", "city", "today", "again"},
         0.5f,
         {{"New York City", 3, 1.0f},
          {"New York City", 4, sim("new york city today", "new york city")},
          {"New York City", 2, sim("new york", "new york city")}}},
        {"one following word: the 2-word phrase only",
         {plainTerm("New York City")},
         "new",
         {"york"},
         0.0f,
         {{"New York City", 2, sim("new york", "new york city")}}},
        {"a term's own threshold",
         {plainTerm("Marseille", 0.9f), plainTerm("Marseilles")},
         "marsaille",
         {},
         0.5f,
         {{"Marseilles", 1, sim("marsaille", "marseilles")}}},
        {"ties: the longer span first",
         {plainTerm("abq"), plainTerm("abcdxy")},
         "abc",
         {"def"},
         0.6f,
         {{"abcdxy", 2, sim("abcdef", "abcdxy")}, {"abq", 1, sim("abc", "abq")}}},
        {"a normalised term text",
         {plainTerm("Café-Bar!")},
         "cafe-bar",
         {},
         0.8f,
         {{"Café-Bar!", 1, sim("cafe-bar", "café-bar")}}},
    };
    for (const auto& c : cases) {
        const auto found = rescorer(c.terms).findCandidateTermsForWord(c.word, c.following, c.threshold);
        EXPECT_EQ(matches(found), c.expected) << c.name;
    }
    // The ties case must be a real tie.
    EXPECT_EQ(sim("abcdef", "abcdxy"), sim("abc", "abq"));
}

// The tree reaches terms within an edit radius first, and the similarity decides afterwards. A
// term that would score well enough can therefore still be missed if it lies outside the radius.
TEST_F(WordCentricTest, CandidateTermsThroughTheTermTree) {
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::string word;
        std::vector<std::string> following;
        float threshold;
        std::optional<float> floor;
        std::vector<Match> expected;
    };
    // "cute" is 2 edits from "cat" and scores exactly 0.5, yet radius 1 does not reach it. In the
    // capped case 4 edits in 10 would score 0.6 against a threshold of 0.5 and are still not
    // found. The accented term keeps its "!" here, so 2 edits in 9 give 0.78 and the case uses
    // 0.7, where the scan test could use 0.8. "kuber netties" as a phrase has 3 edits in 13,
    // 0.769, and so ranks just above the joined word at 0.761. With a threshold that is not a
    // number even an exact match is dropped.
    const Case cases[] = {
        {"empty word", {plainTerm("Marseille")}, "", {}, 0.0f, std::nullopt, {}},
        {"one word",
         {plainTerm("Marseille")},
         "marsaille",
         {},
         0.5f,
         std::nullopt,
         {{"Marseille", 1, sim("marsaille", "marseille")}}},
        // "cat": radius trunc(0.5 × 3) = 1; the floor 0.3 widens it to trunc(0.7 × 3) = 2.
        {"radius from the threshold",
         {plainTerm("cut"), plainTerm("cute")},
         "cat",
         {},
         0.5f,
         std::nullopt,
         {{"cut", 1, sim("cat", "cut")}}},
        {"the floor widens the radius",
         {plainTerm("cut"), plainTerm("cute")},
         "cat",
         {},
         0.5f,
         0.3f,
         {{"cut", 1, sim("cat", "cut")}, {"cute", 1, 0.5f}}},
        // "ab" counts as 3 characters: trunc(0.7 × 3) = 2 reaches "abcd".
        {"short words count as three characters", {plainTerm("abcd")}, "ab", {}, 0.5f, 0.3f, {{"abcd", 1, 0.5f}}},
        // Four edits are within 0.5 × 10 but beyond the cap of 3.
        {"the radius is capped", {plainTerm("abcdefwxyz")}, "abcdefghij", {}, 0.5f, std::nullopt, {}},
        {"the tree scores the lower-cased text, not the normalised one",
         {plainTerm("Café-Bar!")},
         "cafe-bar",
         {},
         0.7f,
         std::nullopt,
         {{"Café-Bar!", 1, sim("cafe-bar", "café-bar!")}}},
        {"a joined word",
         {plainTerm("Kubernetes")},
         "kuber",
         {"netties"},
         0.6f,
         std::nullopt,
         // The phrase search meets single-word terms too, without the length factor.
         {{"Kubernetes", 2, sim("kuber netties", "kubernetes")},
          {"Kubernetes", 2, joined("kubernetties", "kubernetes", 10, 12)}}},
        // Four edits: phrases search one further than the cap.
        {"phrases search one edit further",
         {plainTerm("New York City")},
         "new",
         {"yolk", "sitti"},
         0.5f,
         std::nullopt,
         {{"New York City", 3, sim("new yolk sitti", "new york city")}}},
        {"a term's own threshold",
         {plainTerm("Marseille", 0.9f), plainTerm("Marseilles")},
         "marsaille",
         {},
         0.5f,
         std::nullopt,
         {{"Marseilles", 1, sim("marsaille", "marseilles")}}},
        {"a threshold that is not a number keeps nothing",
         {plainTerm("Marseille")},
         "marseille",
         {},
         std::nanf(""),
         std::nullopt,
         {}},
    };
    for (const auto& c : cases) {
        const auto tree = rescorer(c.terms).withBKTree();
        // Stops the test if the tree is missing, since the search below would then not be
        // exercising it.
        ASSERT_TRUE(tree.useBKTree() && tree.bkTree()) << c.name;
        EXPECT_EQ(matches(tree.findCandidateTermsForWord(c.word, c.following, c.threshold, c.floor)), c.expected)
            << c.name;
    }
    // Confirms that the phrase case really lies 4 edits away, one past the cap for single words. A
    // smaller distance would leave the wider phrase radius untested.
    EXPECT_EQ(sim("new yolk sitti", "new york city"), 1.0f - 4.0f / 14.0f);
}

// What a word-centric run evaluates: (term, recognised phrase) per evidence entry, and the text.
TEST_F(WordCentricTest, TheWalkProposesWhatTheRulesLeave) {
    struct Case {
        const char* name;
        std::string words;
        std::vector<std::string> terms;
        std::vector<std::pair<std::string, std::string>> evaluated;
    };
    // "aix" against "Ai" scores 2/3, above the 0.52 used here, so the length rule is what holds it
    // back. The possessives are left out because the text already has the term. "kuber netties" is
    // found in two ways and both entries are kept, while "kuber" alone scores 0.5 and falls short
    // of 0.52.
    const Case cases[] = {
        {"a close word", "we flew to marsaille today", {"Marseille"}, {{"Marseille", "marsaille"}}},
        {"a possessive of the term", "acme's profits", {"Acme"}, {}},
        {"a plural possessive of the term", "jones' house", {"Jones"}, {}},
        {"too short a term", "aix said", {"Ai"}, {}},
        {"a joined pair, as a joined word and as a phrase",
         "kuber netties rocks",
         {"Kubernetes"},
         {{"Kubernetes", "kuber netties"}, {"Kubernetes", "kuber netties"}}},
        {"nothing alike", "cat dog", {"Marseille", "Kubernetes"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<CustomVocabularyTerm> terms;
        for (const auto& t : c.terms) terms.push_back(term(t));
        const auto words = spacedWords(c.words);
        // Nothing is added to the path: the test asks which candidates are evaluated, not which of
        // them win.
        CtcPathBuilder path(120);
        const auto evidence = rescorer(terms).withBKTree().ctcTokenEvaluateCandidates(
            c.words, wordTokens(words), path.logProbs(), frameDuration, wordCbw, wordMargin, wordMinSimilarity);
        std::vector<std::pair<std::string, std::string>> evaluated;
        for (const auto& e : evidence.candidates) {
            evaluated.emplace_back(e.canonicalTerm, e.basePhrase);
            EXPECT_EQ(e.origin, Rescorer::CandidateOrigin::wordCentric) << c.name;
        }
        EXPECT_EQ(evaluated, c.evaluated) << c.name;
    }
}

// Spans of two or more words need 0.55 whatever the term's own threshold.
TEST_F(WordCentricTest, SpansOfTwoWordsNeedAtLeast055) {
    struct Case {
        const char* name;
        std::string words;
        float similarity;  // of the span-2 candidate
        size_t evaluated;
    };
    // "kubness" is 4 edits from "kubernetes" over 10 characters: 0.6 × sqrt(7 / 10) = 0.502,
    // between the term's 0.4 and the 0.55 for two words. "kub" alone scores 0.3 and is no
    // candidate either, so nothing is evaluated. In the second case the pair scores 0.761 and
    // "kuber" alone 0.5, which the term's 0.4 lets through, hence two.
    const Case cases[] = {
        {"below 0.55", "kub ness", joined("kubness", "kubernetes", 7, 10), 0},
        {"above, and the word alone", "kuber netties", joined("kubernetties", "kubernetes", 10, 12), 2},
    };
    auto kubernetes = term("Kubernetes");
    // A term's own threshold can also lower the bar: 0.4 replaces the 0.52 passed to the search.
    kubernetes.minSimilarity = 0.4f;
    for (const auto& c : cases) {
        const auto words = spacedWords(c.words);
        const auto found = rescorer({kubernetes})
                               .findCandidateTermsForWord(Rescorer::normalizeForSimilarity(words[0].word),
                                                          {words[1].word}, wordMinSimilarity);
        // The search itself still returns the pair in both cases. The 0.55 rule is applied later,
        // in the walk, which is why the two stages are checked separately.
        ASSERT_FALSE(found.empty()) << c.name;
        EXPECT_EQ(found[0].spanLength, 2) << c.name;
        EXPECT_EQ(found[0].similarity, c.similarity) << c.name;
        // Shows that the term's own threshold is met, so a count of 0 can't be blamed on it.
        EXPECT_GE(c.similarity, 0.4f) << c.name;
        // The caller fills in the text, the words and their ranges before the run; the ranges come
        // last because they are computed from the other two. The run then adds the candidates it
        // evaluated.
        Rescorer::CandidateEvidenceCollector trail;
        trail.baseText = c.words;
        for (const auto& w : words) trail.baseWords.push_back(w.word);
        trail.alignedWordRanges = Rescorer::alignBaseWordsToUTF8Ranges(trail.baseText, trail.baseWords);
        CtcPathBuilder path(120);
        rescorer({kubernetes})
            .rescoreWithConstrainedCTCWordCentric(c.words, words, path.logProbs(), frameDuration, wordCbw, wordMargin,
                                                  wordMinSimilarity, &trail);
        EXPECT_EQ(trail.candidates.size(), c.evaluated) << c.name;
    }
}

TEST_F(WordCentricTest, TokensAndAnotherTermsPhrase) {
    const auto words = spacedWords("visit new york today");
    CtcPathBuilder path(120);
    auto yorker = term("New Yorker");
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        size_t evaluated;
    };
    // A list that is present but empty counts as the answer, so the plain token ids are not
    // consulted. They step in when the CTC ids are absent altogether, as in the next variant.
    auto emptyCtc = yorker;
    emptyCtc.ctcTokenIds = std::vector<int>{};
    emptyCtc.tokenIds = std::vector<int>{1, 2};
    auto tokenIdsOnly = yorker;
    tokenIdsOnly.ctcTokenIds.reset();
    tokenIdsOnly.tokenIds = std::vector<int>{1, 2};
    auto none = yorker;
    none.ctcTokenIds.reset();
    const Case cases[] = {
        {"the term alone", {yorker}, 2},
        {"empty CTC ids skip even with token ids", {emptyCtc}, 0},
        {"token ids when no CTC ids", {tokenIdsOnly}, 2},
        {"no ids", {none}, 0},
    };
    for (const auto& c : cases) {
        const auto evidence = rescorer(c.terms).withBKTree().ctcTokenEvaluateCandidates(
            "visit new york today", wordTokens(words), path.logProbs(), frameDuration, wordCbw, wordMargin,
            wordMinSimilarity);
        EXPECT_EQ(evidence.candidates.size(), c.evaluated) << c.name;
    }
    // "new york" is New York's own form: New Yorker is not put in its place.
    const auto sink = platform::MemoryLogSink::install();
    CustomVocabularyTerm newYork = term("New York");
    // "new york" is 2 edits in 10 from "new yorker", 0.8, so spelling alone would propose it. With
    // New York in the vocabulary too, the phrase is taken. It also keeps its lower case in the
    // output: an exact match is not rewritten to the term's spelling.
    const auto tree = rescorer({yorker, newYork}, true).withBKTree();
    const auto output = tree.rescoreWithConstrainedCTCWordCentric(
        "visit new york today", words, path.logProbs(), frameDuration, wordCbw, wordMargin, wordMinSimilarity);
    EXPECT_EQ(output.text, "visit new york today");
    std::vector<std::string> lines;
    for (const auto& r : sink->records()) lines.push_back(r.message);
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "  Skipping 'New Yorker': phrase 'new york' matches another vocab term"),
        lines.end());
}

TEST_F(WordCentricTest, EndToEndOverTheTermTree) {
    const int blank = blankId();
    // Blanks emit nothing in CTC, so this sequence spells the single piece for the term.
    const std::vector<int> marseille{pieceId("\u2581marseille"), blank, blank, blank, blank};
    struct Case {
        const char* name;
        std::string word;
        std::vector<int> acoustic;
        std::string expected;
    };
    // "marsaille" scores 0.89, so the sound decides between the first two cases. "marsay" is 5
    // edits in 9 away, 0.44, below 0.52, and stays even though the term is heard.
    const Case cases[] = {
        {"close spelling, Marseille heard", "marsaille", marseille, "we flew to Marseille today"},
        {"close spelling, the word heard", "marsaille", {}, "we flew to marsaille today"},
        // No spotter rescue in this mode: a far spelling is never proposed.
        {"far spelling, Marseille heard", "marsay", marseille, "we flew to marsay today"},
    };
    for (const auto& c : cases) {
        const auto path = flight(c.word, c.acoustic);
        // Both searches have to lead to the same text.
        for (const bool tree : {false, true}) {
            const auto r = rescorer({term("Marseille")});
            const auto output = (tree ? r.withBKTree() : r)
                                    .rescoreWithConstrainedCTCWordCentric(
                                        "we flew to " + c.word + " today", path.wordTimings(), path.logProbs(),
                                        frameDuration, wordCbw, wordMargin, wordMinSimilarity);
            EXPECT_EQ(output.text, c.expected) << c.name << tree;
            // The list of replacements is empty when the text is unchanged and has one entry when
            // the term was put in.
            EXPECT_EQ(output.replacements.size(), output.wasModified ? 1u : 0u) << c.name << tree;
        }
    }
    const auto r = rescorer({term("Marseille")});
    EXPECT_FALSE(r.useBKTree());
    EXPECT_FALSE(r.bkTree());
    // The tree belongs to the rescorer returned here; r was built without one, as the two checks
    // above show.
    const auto tree = r.withBKTree();
    // This question takes no log probabilities, so it is answered from the words alone, before any
    // acoustic evidence is needed.
    EXPECT_TRUE(tree.hasCTCRescoringCandidates("we flew to marsaille", wordTokens(spacedWords("we flew to marsaille")),
                                               wordMinSimilarity));
    EXPECT_FALSE(tree.hasCTCRescoringCandidates("cat dog", wordTokens(spacedWords("cat dog")), wordMinSimilarity));
}

}  // namespace
