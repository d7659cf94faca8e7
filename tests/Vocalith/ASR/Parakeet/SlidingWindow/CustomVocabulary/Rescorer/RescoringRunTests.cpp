#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerTestSupport.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vocalith;
using namespace rescorertest;
using Rescorer = VocabularyRescorer;
using Origin = Rescorer::CandidateOrigin;
using Outcome = Rescorer::LegacyApplicationOutcome;
using R = IndexRange;

constexpr float cbw = 5.0f;
constexpr double margin = 0.1;
constexpr float minSimilarity = 0.52f;

class RescoringRunTest : public ::testing::Test {
protected:
    static Rescorer::Config config(bool rescue = true) {
        Rescorer::Config c;
        c.useAdaptiveThresholds = false;
        c.spotterRescueEnabled = rescue;
        return c;
    }
    CustomVocabularyTerm term(const std::string& text, std::vector<std::string> aliases = {}) const {
        return rescorertest::term(*tokenizer_, text, std::move(aliases));
    }
    Rescorer rescorer(std::vector<CustomVocabularyTerm> terms, Rescorer::Config c = config(),
                      bool debug = false) const {
        CustomVocabularyContext vocabulary;
        vocabulary.terms = std::move(terms);
        return Rescorer(spotter(), std::move(vocabulary), c, tokenizer_, debug);
    }
    std::vector<int> encode(const std::string& text) const { return tokenizer_->encode(text); }
    int id(const std::string& piece) const { return pieceId(piece); }

    // "we flew to <word> today"; the word's frames carry `acoustic` (its own pieces when empty).
    CtcPathBuilder flight(const std::string& word, const std::vector<int>& acoustic = {}) const {
        CtcPathBuilder path(30);
        path.word("we", 2, encode("we")).word("flew", 6, encode("flew")).word("to", 12, encode("to"));
        path.word(word, 15, ctcSpelling(encode(word)));
        if (!acoustic.empty()) path.ids(15, acoustic);
        path.word("today", 24, encode("today"));
        return path;
    }

    testsupport::TempFolder folder_{"rescoring-run"};
    std::shared_ptr<const CtcTokenizer> tokenizer_ = loadTokenizer(folder_.path());
};

std::vector<std::string> rescorerLines(const platform::MemoryLogSink& sink) {
    std::vector<std::string> lines;
    for (const auto& record : sink.records())
        if (record.category == "VocabularyRescorer") lines.push_back(record.message);
    return lines;
}

TEST_F(RescoringRunTest, RecognisedWordsBecomeTheTermWhenTheMatrixFavoursIt) {
    const int blank = blankId();
    const std::vector<int> marseille{id("\u2581marseille"), blank, blank, blank, blank};
    struct Case {
        const char* name;
        std::string word;
        std::vector<int> acoustic;
        bool rescue;
        std::string expected;
    };
    const Case cases[] = {
        {"close spelling, Marseille heard", "marsaille", marseille, true, "we flew to Marseille today"},
        {"close spelling, the word heard", "marsaille", {}, true, "we flew to marsaille today"},
        {"close spelling without rescue", "marsaille", marseille, false, "we flew to Marseille today"},
        {"far spelling, Marseille heard", "marsay", marseille, true, "we flew to Marseille today"},
        {"far spelling without rescue", "marsay", marseille, false, "we flew to marsay today"},
        {"far spelling, the word heard", "marsay", {}, true, "we flew to marsay today"},
    };
    for (const auto& c : cases) {
        const auto path = flight(c.word, c.acoustic);
        const auto output = rescorer({term("Marseille")}, config(c.rescue))
                                .ctcTokenRescore("we flew to " + c.word + " today", wordTokens(path.wordTimings()),
                                                 path.logProbs(), frameDuration, cbw, margin, minSimilarity);
        EXPECT_EQ(output.text, c.expected) << c.name;
        const bool replaced = c.expected.find("Marseille") != std::string::npos;
        EXPECT_EQ(output.wasModified, replaced) << c.name;
        ASSERT_EQ(output.replacements.size(), replaced ? 1u : 0u) << c.name;
        if (replaced) {
            EXPECT_EQ(output.replacements[0].originalWord, c.word) << c.name;
            EXPECT_EQ(output.replacements[0].replacementWord, "Marseille") << c.name;
        }
        EXPECT_TRUE(output.detectedTerms.empty()) << c.name;
    }
}

TEST_F(RescoringRunTest, ThreeWordsBecomeTheLongerTermOnly) {
    const int blank = blankId();
    struct Case {
        const char* name;
        std::vector<std::string> terms;
        bool rescue;
        std::string expected;
    };
    const Case cases[] = {
        {"both terms", {"New York", "New York City"}, true, "visit New York City today"},
        {"both terms without rescue", {"New York", "New York City"}, false, "visit New York City today"},
        {"the longer term first", {"New York City", "New York"}, true, "visit New York City today"},
        {"New York alone", {"New York"}, true, "visit new york sitty today"},
    };
    for (const auto& c : cases) {
        CtcPathBuilder path(25);
        path.word("visit", 2, encode("visit")).word("new", 5, encode("new")).word("york", 7, encode("york"));
        path.word("sitty", 9, encode("sitty")).ids(9, {id("\u2581city"), blank, blank, blank, blank});
        path.word("today", 16, encode("today"));
        std::vector<CustomVocabularyTerm> terms;
        for (const auto& t : c.terms) terms.push_back(term(t));
        const auto output = rescorer(terms, config(c.rescue))
                                .ctcTokenRescore("visit new york sitty today", wordTokens(path.wordTimings()),
                                                 path.logProbs(), frameDuration, cbw, margin, minSimilarity);
        EXPECT_EQ(output.text, c.expected) << c.name;
        EXPECT_EQ(output.replacements.size(), output.wasModified ? 1u : 0u) << c.name;
    }
}
}  // namespace
namespace {

// What a term-centric run over plain words evaluates: "M:" for a window compared with multi-word
// forms, "S:" for a word (or words run together) compared with single-word forms.
TEST_F(RescoringRunTest, TermCentricWindowsAndWords) {
    struct Term {
        std::string text;
        std::vector<std::string> aliases;
    };
    struct Case {
        const char* name;
        std::string words;
        std::vector<Term> terms;
        float minSimilarity;
        std::vector<std::string> evaluated;
    };
    const Case cases[] = {
        {"two- and three-word windows, then single words",
         "acme corps said acmee",
         {{"Acme Corp", {"Acme"}}},
         minSimilarity,
         {"M:acme corps", "M:acme corps said", "S:acme", "S:acmee"}},
        {"3- and 4-word forms: windows of 3 and 4 words",
         "won two tree for five",
         {{"One Two Three", {"One Two Three Four"}}},
         minSimilarity,
         {"M:won two tree", "M:two tree for", "M:won two tree for"}},
        {"a 5-word form skips its term, single-word alias too",
         "lorrem ipsun",
         {{"Lorem Ipsum Dolor Sit Amet", {"Lorem"}}},
         minSimilarity,
         {}},
        {"a 4-word form leaves the alias scan",
         "lorrem ipsun",
         {{"Lorem Ipsum Dolor Sit", {"Lorem"}}},
         minSimilarity,
         {"S:lorrem"}},
        {"a hyphenated word is a one-word window", "the co-pilot landed", {{"Co Pilot", {}}}, minSimilarity,
         {"M:co-pilot", "M:the co-pilot"}},
        {"no hyphen, no one-word window", "the copilot landed", {{"Co Pilot", {}}}, minSimilarity, {}},
        {"two words run together", "ash ley said", {{"Ashley", {}}}, minSimilarity, {"S:ash ley"}},
        {"a 3-character term never joins words", "as h", {{"Ash", {}}}, minSimilarity, {}},
        {"a following word at 0.9 stands alone", "kube kubernetis", {{"Kubernetes", {}}}, minSimilarity,
         {"S:kubernetis"}},
        {"a following word at 0.8 joins", "kube kubernatis", {{"Kubernetes", {}}}, minSimilarity,
         {"S:kube kubernatis", "S:kubernatis"}},
        {"three words where two did not improve", "kubernet xx es", {{"Kubernetes", {}}}, minSimilarity,
         {"S:kubernet xx es"}},
        {"a stop word in the span needs 0.85", "mar so illy", {{"Marseille", {}}}, minSimilarity, {}},
        {"the same span without a stop word", "mar sa illy", {{"Marseille", {}}}, minSimilarity,
         {"S:mar sa illy"}},
        {"another term's word is left alone", "marsay", {{"Marseille", {}}, {"Marsay", {}}}, 0.4f, {}},
        {"the same word without the other term", "marsay", {{"Marseille", {}}}, 0.4f, {"S:marsay"}},
        {"possessive of the term", "acme's", {{"Acme", {}}}, minSimilarity, {}},
        {"plural possessive of the term", "jones'", {{"Jones", {}}}, minSimilarity, {}},
        {"a window that reads as the term", "new york", {{"New York", {}}}, minSimilarity, {}},
        {"a term shorter than the vocabulary minimum", "ai", {{"Ai", {}}}, 0.0f, {}},
    };
    CtcPathBuilder blank(80);
    for (const auto& c : cases) {
        std::vector<CustomVocabularyTerm> terms;
        for (const auto& t : c.terms) terms.push_back(term(t.text, t.aliases));
        const auto words = spacedWords(c.words);
        Rescorer::CandidateEvidenceCollector trail;
        rescorer(terms, config(false))
            .rescoreWithConstrainedCTCTermCentric(c.words, words, blank.logProbs(), frameDuration, cbw, margin,
                                                  c.minSimilarity, &trail);
        std::vector<std::string> evaluated;
        for (const auto& e : trail.candidates) {
            ASSERT_NE(e.origin, Origin::spotterRescue) << c.name;
            evaluated.push_back((e.origin == Origin::termCentricMultiWord ? "M:" : "S:") + e.basePhrase);
            EXPECT_EQ(e.wordRange.upper - e.wordRange.lower,
                      static_cast<int64_t>(std::count(e.basePhrase.begin(), e.basePhrase.end(), ' ') + 1))
                << c.name;
        }
        EXPECT_EQ(evaluated, c.evaluated) << c.name;
    }
}

}  // namespace
