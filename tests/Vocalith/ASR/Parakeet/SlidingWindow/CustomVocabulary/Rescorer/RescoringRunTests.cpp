/*
 * Runs complete rescoring passes over short transcripts and checks what comes out: the text, the
 * replacements, the trail of compared candidates and the log lines. The fixture turns term texts
 * into tokenized vocabulary, and a painted path supplies both the word timings and the
 * log-probability matrix. Most tests enter through ctcTokenRescore or through the term-centric and
 * word-centric passes behind it. Others cover the evaluation that reports candidates with their
 * outcomes, and the probe that tells beforehand whether a pass could find any. The last test feeds
 * damaged matrices and timings and requires the run to keep its words.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/harness/vocabulary/RescorerFixtures.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace vocalith;
using namespace rescorertest;
using Rescorer = VocabularyRescorer;
using Origin = Rescorer::CandidateOrigin;
using Outcome = Rescorer::LegacyApplicationOutcome;
using R = IndexRange;

// With adaptive thresholds off, this is added unchanged to the score of each term that keeps its
// boost.
constexpr float cbw = 5.0f;
constexpr double margin = 0.1;
// Divides the two misspellings used below: "marsaille" is one letter off, 1 - 1/9 = 0.89, and
// passes, while "marsay" needs five edits, 1 - 5/9 = 0.44, and can be reached only through the
// spotter rescue.
constexpr float minSimilarity = 0.52f;

class RescoringRunTest : public ::testing::Test {
protected:
    // The rescue is a parameter because it adds candidates found in the audio; switching it off
    // leaves those found by comparing text.
    static Rescorer::Config config(bool rescue = true) {
        Rescorer::Config c;
        c.useAdaptiveThresholds = false;
        c.spotterRescueEnabled = rescue;
        return c;
    }
    // Encodes the text with the fixture's tokenizer, so the term's tokens use the same ids as the
    // painted matrix.
    CustomVocabularyTerm term(const std::string& text, std::vector<std::string> aliases = {}) const {
        return rescorertest::term(*tokenizer_, text, std::move(aliases));
    }
    // The vocabulary is given per call, since most cases differ in which terms compete. The terms
    // are taken by value and moved into the context.
    Rescorer rescorer(std::vector<CustomVocabularyTerm> terms, Rescorer::Config c = config(),
                      bool debug = false) const {
        CustomVocabularyContext vocabulary;
        vocabulary.terms = std::move(terms);
        return Rescorer(spotter(), std::move(vocabulary), c, tokenizer_, debug);
    }
    std::vector<int> encode(const std::string& text) const { return tokenizer_->encode(text); }
    int id(const std::string& piece) const { return pieceId(piece); }

    // A path for "we flew to <word> today". The optional acoustic tokens let the audio say
    // something other than the recognised word.
    CtcPathBuilder flight(const std::string& word, const std::vector<int>& acoustic = {}) const {
        return rescorertest::flight(*tokenizer_, word, acoustic);
    }

    // Has to come before tokenizer_, which is loaded from this path while the members are being
    // initialised.
    harness::TempFolder folder_{"rescoring-run"};
    std::shared_ptr<const CtcTokenizer> tokenizer_ = loadTokenizer(folder_.path());
};

// Keeps only the rescorer's own category, so messages logged by other components cannot upset the
// exact comparisons.
std::vector<std::string> rescorerLines(const platform::MemoryLogSink& sink) {
    std::vector<std::string> lines;
    for (const auto& record : sink.records())
        if (record.category == "VocabularyRescorer") lines.push_back(record.message);
    return lines;
}

// Text similarity or the rescue can propose the term, but the matrix decides. The same misspelling
// is replaced when the frames spell "Marseille" and kept when they spell the word itself.
TEST_F(RescoringRunTest, RecognisedWordsBecomeTheTermWhenTheMatrixFavoursIt) {
    const int blank = blankId();
    // One token for the whole term followed by four blanks, so the term explains a stretch of
    // frames and not just one.
    const std::vector<int> marseille{id("\u2581marseille"), blank, blank, blank, blank};
    struct Case {
        const char* name;
        std::string word;
        std::vector<int> acoustic;
        bool rescue;
        std::string expected;
    };
    // "marsaille" is proposed with the rescue on or off. "marsay" is too far from the term in
    // spelling, so with the rescue off the clear audio goes unused and the text stays.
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
        // The expectation follows from the expected text. The search is case-sensitive, and
        // neither misspelling contains "Marseille".
        const bool replaced = c.expected.find("Marseille") != std::string::npos;
        EXPECT_EQ(output.wasModified, replaced) << c.name;
        // Stops the case before element 0 is read from an empty list.
        ASSERT_EQ(output.replacements.size(), replaced ? 1u : 0u) << c.name;
        if (replaced) {
            EXPECT_EQ(output.replacements[0].originalWord, c.word) << c.name;
            EXPECT_EQ(output.replacements[0].replacementWord, "Marseille") << c.name;
        }
        // The list of detected terms stays empty even when a replacement was made.
        EXPECT_TRUE(output.detectedTerms.empty()) << c.name;
    }
}

// When one term is the beginning of another, the longer one must win over the whole three-word
// span, whichever is listed first and with or without the rescue.
TEST_F(RescoringRunTest, ThreeWordsBecomeTheLongerTermOnly) {
    const int blank = blankId();
    struct Case {
        const char* name;
        std::vector<std::string> terms;
        bool rescue;
        std::string expected;
    };
    // With "New York" as the sole term nothing changes, not even the letter case: "new york"
    // already reads as the term and is not a candidate for replacement.
    const Case cases[] = {
        {"both terms", {"New York", "New York City"}, true, "visit New York City today"},
        {"both terms without rescue", {"New York", "New York City"}, false, "visit New York City today"},
        {"the longer term first", {"New York City", "New York"}, true, "visit New York City today"},
        {"New York alone", {"New York"}, true, "visit new york sitty today"},
    };
    for (const auto& c : cases) {
        CtcPathBuilder path(25);
        path.word("visit", 2, encode("visit")).word("new", 5, encode("new")).word("york", 7, encode("york"));
        // Paints "city" and four blanks from the frame where "sitty" starts, so the audio supports
        // the third word of the longer term.
        path.word("sitty", 9, encode("sitty")).ids(9, {id("\u2581city"), blank, blank, blank, blank});
        path.word("today", 16, encode("today"));
        std::vector<CustomVocabularyTerm> terms;
        for (const auto& t : c.terms) terms.push_back(term(t));
        const auto output = rescorer(terms, config(c.rescue))
                                .ctcTokenRescore("visit new york sitty today", wordTokens(path.wordTimings()),
                                                 path.logProbs(), frameDuration, cbw, margin, minSimilarity);
        EXPECT_EQ(output.text, c.expected) << c.name;
        // Three words turn into one term in a single replacement, not one for each word.
        EXPECT_EQ(output.replacements.size(), output.wasModified ? 1u : 0u) << c.name;
    }
}
}  // namespace
namespace {

// What a term-centric run over plain words evaluates: "M:" for a window compared with multi-word
// forms, "S:" for a word (or words run together) compared with single-word forms.
TEST_F(RescoringRunTest, TermCentricWindowsAndWords) {
    // Text and aliases are both forms of one term, and the number of words in each form decides
    // whether it is compared with windows or with single words.
    struct Term {
        std::string text;
        std::vector<std::string> aliases;
    };
    struct Case {
        const char* name;
        std::string words;
        std::vector<Term> terms;
        // Set to 0.4 for "marsay" so that its similarity of 0.44 passes. The case that evaluates
        // nothing then shows the effect of the other term and not of the threshold.
        float minSimilarity;
        // Compared in order: windows come before single words, shorter windows before longer ones,
        // and within a size they run from left to right.
        std::vector<std::string> evaluated;
    };
    // A two-word form is tried on two and three words, and on one word only if that word is
    // hyphenated. Forms of three and four words set windows of exactly those sizes. For joined
    // words the next word matters: "kubernetis" is one letter off in ten (0.9) and is left to
    // stand alone, while "kubernatis" is two off (0.8) and is also tried together with "kube". A
    // word that already reads as a term, possessive or not, is skipped.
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
        {"a hyphenated word is a one-word window",
         "the co-pilot landed",
         {{"Co Pilot", {}}},
         minSimilarity,
         {"M:co-pilot", "M:the co-pilot"}},
        {"no hyphen, no one-word window", "the copilot landed", {{"Co Pilot", {}}}, minSimilarity, {}},
        {"a one-word window needs the form's pieces",
         "co-pilot copilots",
         {{"Co Pilot", {}}},
         minSimilarity,
         {"M:co-pilot"}},
        {"a one-word window needs 0.55", "the xo-pilotxyz landed", {{"Co Pilot", {}}}, minSimilarity, {}},
        {"two words run together", "ash ley said", {{"Ashley", {}}}, minSimilarity, {"S:ash ley"}},
        {"a 3-character term never joins words", "as h", {{"Ash", {}}}, minSimilarity, {}},
        {"a 4-character term joins two words", "zu lu said", {{"Zulu", {}}}, minSimilarity, {"S:zu lu"}},
        {"a following word at 0.9 stands alone",
         "kube kubernetis",
         {{"Kubernetes", {}}},
         minSimilarity,
         {"S:kubernetis"}},
        {"a following word at 0.8 joins",
         "kube kubernatis",
         {{"Kubernetes", {}}},
         minSimilarity,
         {"S:kube kubernatis", "S:kubernatis"}},
        {"three words where two did not improve",
         "kubernet xx es",
         {{"Kubernetes", {}}},
         minSimilarity,
         {"S:kubernet xx es"}},
        {"a stop word in the span needs 0.85", "mar so illy", {{"Marseille", {}}}, minSimilarity, {}},
        {"the same span without a stop word", "mar sa illy", {{"Marseille", {}}}, minSimilarity, {"S:mar sa illy"}},
        {"another term's word is left alone", "marsay", {{"Marseille", {}}, {"Marsay", {}}}, 0.4f, {}},
        {"the same word without the other term", "marsay", {{"Marseille", {}}}, 0.4f, {"S:marsay"}},
        {"possessive of the term", "acme's", {{"Acme", {}}}, minSimilarity, {}},
        {"plural possessive of the term", "jones'", {{"Jones", {}}}, minSimilarity, {}},
        {"a window that reads as the term", "new york", {{"New York", {}}}, minSimilarity, {}},
        {"a term shorter than the vocabulary minimum", "ai", {{"Ai", {}}}, 0.0f, {}},
    };
    // Nothing is painted on this path, so the audio favours no phrase. The table is about which
    // comparisons take place, not about who wins them.
    CtcPathBuilder blank(80);
    for (const auto& c : cases) {
        std::vector<CustomVocabularyTerm> terms;
        for (const auto& t : c.terms) terms.push_back(term(t.text, t.aliases));
        const auto words = spacedWords(c.words);
        Rescorer::CandidateEvidenceCollector trail;
        // The rescue is off so that the trail holds only candidates found through the text; the
        // assertion on the origin below relies on this.
        rescorer(terms, config(false))
            .rescoreWithConstrainedCTCTermCentric(c.words, words, blank.logProbs(), frameDuration, cbw, margin,
                                                  c.minSimilarity, &trail);
        std::vector<std::string> evaluated;
        for (const auto& e : trail.candidates) {
            ASSERT_NE(e.origin, Origin::spotterRescue) << c.name;
            evaluated.push_back((e.origin == Origin::termCentricMultiWord ? "M:" : "S:") + e.basePhrase);
            // The range counts transcript words, so it must match the spaces in the phrase: "two
            // tree for" covers three words and "co-pilot" one.
            EXPECT_EQ(e.wordRange.upper - e.wordRange.lower,
                      static_cast<int64_t>(std::count(e.basePhrase.begin(), e.basePhrase.end(), ' ') + 1))
                << c.name;
        }
        EXPECT_EQ(evaluated, c.evaluated) << c.name;
    }
}

// Candidates are reported with their place in the original transcript and the outcome after
// overlaps were settled, so each can be traced to exact bytes of the input.
TEST_F(RescoringRunTest, EvidenceNamesBytesOfTheTranscriptAndFinalOutcomes) {
    const int blank = blankId();
    // Curly quotation marks take three bytes each in UTF-8, so a range counted in characters would
    // give different numbers from one counted in bytes.
    const std::string word = "\u201Cmarsaille\u201D";
    const auto path = flight(word, {id("\u2581marseille"), blank, blank, blank, blank});
    const std::string transcript = "we flew to " + word + " today";
    const auto rescorer = this->rescorer({term("Marseille")});
    const auto output = rescorer.ctcTokenEvaluateCandidates(transcript, wordTokens(path.wordTimings()), path.logProbs(),
                                                            frameDuration, cbw, margin, minSimilarity);
    EXPECT_EQ(output.baseText, transcript);
    EXPECT_EQ(output.baseWords, (std::vector<std::string>{"we", "flew", "to", word, "today"}));
    struct Expected {
        Origin origin;
        std::string phrase;
        std::optional<R> bytes;
        Outcome outcome;
    };
    // The quotation marks stay outside the byte range: "we flew to " is 11 bytes, the opening mark 3.
    const Expected expected[] = {
        {Origin::termCentricSingleWord, word, R{14, 23}, Outcome::applied},
        {Origin::spotterRescue, word, R{14, 23}, Outcome::supersededByOverlap},
        {Origin::spotterRescue, "today", R{27, 32}, Outcome::rejectedByComparison},
    };
    // The loop indexes both lists together, so their sizes must agree before it starts.
    ASSERT_EQ(output.candidates.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& e = output.candidates[i];
        // Ids follow the order of the list, starting at 0.
        EXPECT_EQ(e.candidateID, static_cast<int64_t>(i));
        EXPECT_EQ(e.origin, expected[i].origin) << i;
        EXPECT_EQ(e.basePhrase, expected[i].phrase) << i;
        EXPECT_EQ(e.canonicalTerm, "Marseille") << i;
        EXPECT_EQ(e.baseTextUTF8Range, expected[i].bytes) << i;
        EXPECT_EQ(e.legacyOutcome, expected[i].outcome) << i;
    }
    // The applying call gets the same inputs and must agree with the reported outcomes: one
    // replacement, with the quotation marks left around it.
    EXPECT_EQ(rescorer
                  .ctcTokenRescore(transcript, wordTokens(path.wordTimings()), path.logProbs(), frameDuration, cbw,
                                   margin, minSimilarity)
                  .text,
              "we flew to \u201CMarseille\u201D today");
}

// Without words or without frames the input text must come back byte for byte, not rebuilt from
// words.
TEST_F(RescoringRunTest, MissingInputsGiveTheTranscriptBack) {
    const auto path = flight("marsaille", {id("\u2581marseille")});
    const std::string transcript = "we  flew to marsaille today ";  // not what the words would join to
    const auto rescorer = this->rescorer({term("Marseille")});
    const CtcLogProbs none;
    const Rescorer::RescoreOutput unchanged{transcript, {}, false, {}};
    EXPECT_EQ(rescorer.ctcTokenRescore(transcript, {}, path.logProbs(), frameDuration, cbw, margin, minSimilarity),
              unchanged);
    EXPECT_EQ(rescorer.ctcTokenRescore(transcript, wordTokens(path.wordTimings()), none, frameDuration, cbw, margin,
                                       minSimilarity),
              unchanged);
    // Both passes are also called directly, because each needs its own check for missing input and
    // does not depend on the entry point above it.
    for (const bool wordCentric : {false, true}) {
        const auto run = [&](const std::vector<Rescorer::WordTiming>& words, const CtcLogProbs& logProbs) {
            Rescorer::CandidateEvidenceCollector trail;
            const auto output =
                wordCentric ? rescorer.rescoreWithConstrainedCTCWordCentric(transcript, words, logProbs, frameDuration,
                                                                            cbw, margin, minSimilarity, &trail)
                            : rescorer.rescoreWithConstrainedCTCTermCentric(transcript, words, logProbs, frameDuration,
                                                                            cbw, margin, minSimilarity, &trail);
            // The early return comes before any candidate is recorded, so the trail stays empty as
            // well.
            EXPECT_TRUE(trail.candidates.empty());
            return output;
        };
        EXPECT_EQ(run({}, path.logProbs()), unchanged) << wordCentric;
        EXPECT_EQ(run(path.wordTimings(), none), unchanged) << wordCentric;
    }
    const auto evidence =
        rescorer.ctcTokenEvaluateCandidates(transcript, {}, path.logProbs(), frameDuration, cbw, margin, minSimilarity);
    EXPECT_EQ(evidence, (Rescorer::CandidateEvidenceOutput{transcript, {}, {}}));
}

// Fixes the exact lines and their order for the word-centric pass. The input has a double space
// that the output lacks: once a word is replaced, the text is joined again from the words with
// single spaces.
TEST_F(RescoringRunTest, WordCentricDiagnosticLines) {
    const auto sink = platform::MemoryLogSink::install();
    const auto path = flight("marsaille", {id("\u2581marseille")});
    const auto output = rescorer({term("Marseille")}, config(), true)
                            .rescoreWithConstrainedCTCWordCentric("we flew  to marsaille today", path.wordTimings(),
                                                                  path.logProbs(), frameDuration, cbw, margin, 0.52f);
    EXPECT_EQ(output.text, "we flew to Marseille today");
    EXPECT_TRUE(output.wasModified);
    // "to marsaille" scores 0.66, above the minimum of 0.52, but it contains a stopword and then
    // needs 0.85, so it is dropped before any CTC comparison. "marsaille" alone passes with 0.89.
    // Its term scores 0.00 + 5.00, which beats -2.00.
    EXPECT_EQ(rescorerLines(*sink),
              (std::vector<std::string>{
                  "=== VocabularyRescorer (Constrained CTC - Word-Centric) ===",
                  "Words: 5, Frames: 30, Vocab: 1",
                  "Frame duration: 0.0800s",
                  "CBW: 5.0, Margin: 0.1s, MinSimilarity: 0.52",
                  "Mode: Linear scan O(W \u00D7 V)",
                  "  'to' -> 1 candidates: Marseille(sim=0.66, span=2)",
                  "    [STOPWORD] span 'to marsaille' contains stopword, raising threshold to 0.85",
                  "  'marsaille' -> 1 candidates: Marseille(sim=0.89, span=1)",
                  "  'marsaille' vs 'Marseille' (sim=0.89, span=1)",
                  "    TDT span: [1.20-1.68s]",
                  "    CTC('marsaille'): -2.00",
                  "    CTC('Marseille' [boundary]): 0.00 + cbw=effective=5.00 (base=5.0, tokens=1) = 5.00",
                  "    -> REPLACE (vocab > original)",
                  "Final: we flew to Marseille today",
                  "Replacements: 1",
                  "===========================================",
              }));
}

// The vocabulary is chosen so that one run meets several reasons to skip: "Ai" is too short,
// "Flee" resembles "flew", which is a term itself, and "We Flew" meets the window "flew to", which
// is one too.
TEST_F(RescoringRunTest, TermCentricDiagnosticLines) {
    const auto sink = platform::MemoryLogSink::install();
    const auto path = flight("marsaille", {id("\u2581marseille")});
    rescorer({term("Marseille"), term("Ai"), term("Flew"), term("Flee"), term("We Flew"), term("Flew To")},
             config(false), true)
        .rescoreWithConstrainedCTCTermCentric("we flew to marsaille today", path.wordTimings(), path.logProbs(),
                                              frameDuration, 3.0f, 0.25, 0.5f);
    const auto lines = rescorerLines(*sink);
    // The checks below slice four lines off the front and three off the end, so fewer than seven
    // would make them overlap or run out of range.
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + 4),
        (std::vector<std::string>{"=== VocabularyRescorer (Constrained CTC - Term-Centric) ===", "Words: 5, Frames: 30",
                                  "Frame duration: 0.0800s", "CBW: 3.0, Margin: 0.25s, MinSimilarity: 0.5"}));
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"Final: we flew to Marseille today", "Replacements: 1",
                                        "==========================================="}));
    // These lines are looked for anywhere in the log, so the order in which terms are visited may
    // change without failing the test.
    for (const std::string line : {
             "  'marsaille' vs 'Marseille' (sim=0.89, span=1)",
             "  Skipping 'Ai': too short (2 < 3 chars)",
             "  Skipping 'Flee': word 'flew' matches another vocab term",
             "  [MULTI] Skipping 'We Flew': phrase 'flew to' matches another vocab term",
         })
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

// The probe answers whether a full pass is worthwhile without being given a matrix. With the
// rescue on and a vocabulary of at most ten terms it says yes without reading the words; otherwise
// it searches the text and stops at the first candidate.
TEST_F(RescoringRunTest, CandidatesExistWhenTheRescueWouldRunOrAProbeFindsOne) {
    // Used from the front, as many as a case asks for, to bring the vocabulary to a chosen size.
    const std::vector<std::string> fillers{"Kubernetes", "Nairobi", "Smith", "Apple Pie", "Doggo",
                                           "Spotify",    "Pilot",   "Bigby", "Quorvane",  "Zurich"};
    struct Case {
        const char* name;
        std::string words;
        std::vector<std::string> terms;  // before the fillers and a last term too short to search
        size_t fillerCount;
        bool rescue;
        bool expected;
        // Tells an early answer from a full search, since both can return the same boolean.
        bool scannedToTheEnd;
    };
    // The counts include the final "Ai": nine fillers make 10 terms, ten make 11. "New York" is
    // already present in the words and so gives no candidate, but it must not end the search,
    // because "New York City" can still match "new york sitty".
    const Case cases[] = {
        {"no terms", "marsaille", {}, 0, true, false, false},
        {"10 terms and the rescue", "cat dog", {}, 9, true, true, false},
        {"10 terms, rescue off, unrelated words", "cat dog", {}, 9, false, false, true},
        {"11 terms, unrelated words", "cat dog", {}, 10, true, false, true},
        {"11 terms, a close word", "we flew to marsaille", {"Marseille"}, 9, true, true, false},
        {"a survivor after a protected span",
         "visit new york sitty",
         {"New York", "New York City"},
         8,
         true,
         true,
         false},
        {"only a protected span", "visit new york sitty", {"New York"}, 9, true, false, true},
    };
    for (const auto& c : cases) {
        // A new sink for each case, so that lines from the previous vocabulary cannot be mistaken
        // for this one's.
        const auto sink = platform::MemoryLogSink::install();
        std::vector<CustomVocabularyTerm> terms;
        for (const auto& t : c.terms) terms.push_back(term(t));
        for (size_t i = 0; i < c.fillerCount; ++i) terms.push_back(term(fillers[i]));
        // As the last term it is reached only if no earlier one ended the search, and its skip
        // message then marks a complete scan.
        if (!terms.empty()) terms.push_back(term("Ai"));  // logs when the probe gets this far
        const auto words = spacedWords(c.words);
        const auto rescorer = this->rescorer(terms, config(c.rescue), true);
        EXPECT_EQ(rescorer.hasCTCRescoringCandidates(c.words, wordTokens(words), minSimilarity), c.expected) << c.name;
        const auto lines = rescorerLines(*sink);
        const auto scanned = std::find(lines.begin(), lines.end(), "  Skipping 'Ai': too short (2 < 3 chars)");
        EXPECT_EQ(scanned != lines.end(), c.scannedToTheEnd) << c.name;
        // A line with " vs " is what evaluateCTCMatch writes when it compares two phrases, so its
        // absence shows that the probe did no scoring.
        for (const auto& line : lines) EXPECT_EQ(line.find(" vs "), std::string::npos) << c.name << ": " << line;
        // Without tokens there is nothing to rescore, so the answer is no even where the
        // vocabulary size alone would have said yes.
        EXPECT_FALSE(rescorer.hasCTCRescoringCandidates(c.words, {}, minSimilarity)) << c.name;
    }
}

// Joins the token ranges of neighbouring words into one, or gives nothing if the result would not
// be a single unbroken run.
TEST_F(RescoringRunTest, TokenRangeOfConsecutiveWords) {
    // Word 3 has no token range, and between words 4 and 5 the token at index 6 is left out; the
    // cases below use both gaps.
    std::vector<Rescorer::WordTiming> words(6);
    words[0].tokenRange = R{0, 1};
    words[1].tokenRange = R{1, 3};
    words[2].tokenRange = R{3, 4};
    words[4].tokenRange = R{5, 6};
    words[5].tokenRange = R{7, 8};
    struct Case {
        std::vector<int64_t> indices;
        std::optional<R> expected;
    };
    // Words 0 to 2 join as 0-1, 1-3 and 3-4 into 0-4. No range comes back for an empty list, a
    // skipped, repeated or descending index, an index outside the list, a word without tokens, or
    // words whose tokens do not touch.
    const Case cases[] = {
        {{}, std::nullopt},     {{0}, R{0, 1}},          {{0, 1, 2}, R{0, 4}},   {{1, 2}, R{1, 4}},
        {{0, 2}, std::nullopt}, {{2, 3}, std::nullopt},  {{3}, std::nullopt},    {{4, 5}, std::nullopt},
        {{5, 6}, std::nullopt}, {{-1, 0}, std::nullopt}, {{1, 1}, std::nullopt}, {{2, 1}, std::nullopt},
        {{6}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rescorer::tokenRange(c.indices, words), c.expected) << ::testing::PrintToString(c.indices);
}

}  // namespace

namespace {

// Model outputs and timings as a broken peer could send them: the run still ends with the words.
TEST_F(RescoringRunTest, BrokenModelOutputsAndTimings) {
    // Static, so the lambdas without a capture can still use it: std::fill takes its value by
    // reference, which for an automatic constant would require a capture.
    static constexpr float nanF = std::numeric_limits<float>::quiet_NaN();
    static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    static constexpr double inf = std::numeric_limits<double>::infinity();
    const int m = id("\u2581marseille");
    struct Case {
        const char* name;
        // Damages the matrix or the words in place. It is given copies, so the next case starts
        // from intact data.
        std::function<void(CtcLogProbs&, std::vector<Rescorer::WordTiming>&)> spoil;
    };
    const Case cases[] = {
        {"NaN log-probabilities",
         [](CtcLogProbs& l, auto&) {
             for (auto& row : l) std::fill(row.begin(), row.end(), nanF);
         }},
        {"NaN on the term's frames",
         [&](CtcLogProbs& l, auto&) {
             for (auto& row : l) row[static_cast<size_t>(m)] = nanF;
         }},
        {"rows of other widths",
         [](CtcLogProbs& l, auto&) {
             // Three kinds of wrong width in one matrix: an empty row, one cut to two entries and
             // one resized to 500. Rows 15 and 16 lie within "marsaille", which starts at 1.20 s,
             // so scoring has to read them.
             l[3].clear();
             l[15].resize(2);
             l[16].resize(500, 0.0f);
         }},
        {"one frame", [](CtcLogProbs& l, auto&) { l.resize(1); }},
        {"NaN times",
         [](auto&, std::vector<Rescorer::WordTiming>& w) {
             w[3].startTime = nan;
             w[3].endTime = nan;
         }},
        {"infinite times",
         [](auto&, std::vector<Rescorer::WordTiming>& w) {
             w[1].startTime = -inf;
             w[3].endTime = inf;
         }},
        {"times backwards",
         [](auto&, std::vector<Rescorer::WordTiming>& w) {
             // Puts "today" first and "we" last, so the start times no longer ascend. Nine seconds
             // is also far beyond the 30 frames, which end at 2.4 s.
             std::swap(w[0], w[4]);
             w[2].startTime = 9;
         }},
        {"empty and punctuation words",
         [](auto&, std::vector<Rescorer::WordTiming>& w) {
             // Neither word has any text to match, yet both keep their positions in the list.
             w[0].word = "";
             w[2].word = "?!";
         }},
    };
    for (const auto& c : cases) {
        const auto path = flight("marsaille", {m});
        auto logProbs = path.logProbs();
        auto words = path.wordTimings();
        c.spoil(logProbs, words);
        for (const bool rescue : {true, false}) {
            // The three-word term makes the run form windows over several words, so damaged
            // neighbours are read together as well as one at a time.
            const auto rescorer = this->rescorer({term("Marseille"), term("New York City")}, config(rescue));
            Rescorer::CandidateEvidenceCollector trail;
            // The transcript "t" shares no word with the path, so finding "marsaille" or
            // "Marseille" in the output shows that the text was built from the word list.
            const auto output = rescorer.rescoreWithConstrainedCTCTermCentric("t", words, logProbs, frameDuration, cbw,
                                                                              margin, minSimilarity, &trail);
            EXPECT_LE(output.replacements.size(), 1u) << c.name;
            EXPECT_EQ(output.wasModified, !output.replacements.empty()) << c.name;
            const std::string text = output.text;
            // Either spelling is accepted, because damaged scores may tip the comparison either
            // way. What must hold is that the word is not lost.
            EXPECT_TRUE(text.find("marsaille") != std::string::npos || text.find("Marseille") != std::string::npos)
                << c.name << ": " << text;
        }
    }
}

}  // namespace
