/*
 * Checks how a vocabulary term heard by the spotter is tied to recognised words and becomes a
 * replacement candidate. A detection's time span is first mapped to word indices; the words found
 * there are then compared with the term and queued, with a trail of evidence beside them. The
 * first two tests call the anchoring helpers with bare word times. The fixture tests build a
 * log-probability matrix with CtcPathBuilder and run the collection step alone, and the last two
 * make the full rescoring call, where the output text shows whether the rescue took part.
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

// Passed by rescue() and by the ten-term limit test; the default-floor test passes 4.5 and 0.5 in
// these places instead.
constexpr float spotterCbw = 5.0f;
constexpr double spotterMargin = 0.1;

// A word with times only: token range and confidence stay empty, because anchoring looks at times
// alone.
Rescorer::WordTiming timed(const std::string& word, double start, double end) { return {word, start, end, {}, {}}; }

// wordIndices takes the run of words that overlap the detection. Only when none overlaps does it
// fall back to the word with the nearest centre, and then only within the given limit.
TEST(RescueAnchoring, WordsUnderADetection) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<Rescorer::WordTiming> words;
        double start, end;
        std::vector<int64_t> expected;
    };
    // A detection from 1.2 to 1.6 has its centre at 1.40. With word centres at 0.8 and 1.85, b
    // wins by 0.45 s against 0.6 s; ending b at 2.2 moves its centre to 1.95, 0.55 s away and past
    // the limit. Touching counts as overlap, so a word ending at 1.0 and one starting at 1.5 are
    // both taken. In the last case b overlaps but is not reached, since a starts after 1.8; the
    // fallback finds nothing either, as both centres are over 0.5 s away.
    const Case cases[] = {
        {"no words", {}, 1.0, 2.0, {}},
        {"an empty detection", {timed("a", 0.0, 3.0)}, 1.0, 1.0, {}},
        {"a reversed detection", {timed("a", 0.0, 3.0)}, 2.0, 1.0, {}},
        {"NaN times", {timed("a", 0.0, 3.0)}, nan, 2.0, {}},
        {"nearest centre within 0.5 s of 1.40 s", {timed("a", 0.5, 1.1), timed("b", 1.7, 2.0)}, 1.2, 1.6, {1}},
        {"nearest centre 0.55 s away", {timed("a", 0.3, 1.1), timed("b", 1.7, 2.2)}, 1.2, 1.6, {}},
        {"equal distances: the earlier word", {timed("a", 0.9, 1.1), timed("b", 1.7, 1.9)}, 1.2, 1.6, {0}},
        {"touching at both ends",
         {timed("a", 0.0, 1.0), timed("b", 1.0, 1.5), timed("c", 1.5, 1.6), timed("d", 1.6, 2.0)},
         1.0,
         1.5,
         {0, 1, 2}},
        {"five words in a row",
         {timed("a", 0.0, 0.4), timed("b", 0.5, 0.9), timed("c", 1.0, 1.4), timed("d", 1.5, 1.9), timed("e", 2.0, 2.4)},
         0.1,
         2.1,
         {0, 1, 2, 3, 4}},
        {"a run stops at a gap in index",
         {timed("a", 0.0, 1.0), timed("b", 0.0, 0.1), timed("c", 0.5, 1.5)},
         0.2,
         0.8,
         {0}},
        {"the scan stops at a word after the end", {timed("a", 2.0, 2.4), timed("b", 0.0, 0.65)}, 0.6, 1.8, {}},
    };
    CustomVocabularyContext vocabulary;
    // Anchoring compares times and no text, so an empty vocabulary and a null tokenizer are
    // enough.
    const Rescorer rescorer(spotter(), vocabulary, {}, nullptr);
    for (const auto& c : cases) EXPECT_EQ(rescorer.wordIndices(c.words, c.start, c.end, 0.5), c.expected) << c.name;
}

TEST(RescueAnchoring, NearestWordByCentre) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    using N = Rescorer::NearestWord;
    EXPECT_EQ(Rescorer::nearestWord({}, 1.0), std::nullopt);
    // The centres 0.5 and 1.5 are equally far from 1.0, and the earlier word wins the tie.
    EXPECT_EQ(Rescorer::nearestWord({timed("a", 0.0, 1.0), timed("b", 1.0, 2.0)}, 1.0), (N{0, 0.5}));
    // The centre of b is 1.5. The long decimal is what 1.6 - 1.5 gives in double, needed because
    // the distance is compared exactly.
    EXPECT_EQ(Rescorer::nearestWord({timed("a", 0.0, 1.0), timed("b", 1.0, 2.0)}, 1.6), (N{1, 0.10000000000000009}));
    // NaN times give no usable centre, so the first word must not become the best one so far; b,
    // centred at 5.5, is returned although it is 4.5 s away. This helper applies no distance
    // limit.
    EXPECT_EQ(Rescorer::nearestWord({timed("a", nan, nan), timed("b", 5.0, 6.0)}, 1.0), (N{1, 4.5}));
}

// Runs the collection step on its own. Terms and matrix columns take their ids from the same test
// tokenizer, so a term's tokens and the frames that carry them agree.
class SpotterRescueTest : public ::testing::Test {
protected:
    CustomVocabularyTerm term(const std::string& text, std::vector<std::string> aliases = {}) const {
        return rescorertest::term(*tokenizer_, text, std::move(aliases));
    }
    int id(const std::string& piece) const { return pieceId(piece); }

    // The trail lists the candidates that were scored, while pending holds those that go on to
    // arbitration.
    struct Rescue {
        std::vector<Rescorer::PendingReplacement> pending;
        Rescorer::CandidateEvidenceCollector trail;
    };
    // Prepares what the collection expects from its caller: the set of normalised vocabulary
    // spellings and the spans of words already recognised as vocabulary. Both come from the
    // rescorer's own terms, so they cannot disagree with it.
    Rescue rescue(const Rescorer& rescorer, const std::vector<Rescorer::WordTiming>& words,
                  const CtcLogProbs& logProbs) const {
        Rescue out;
        const auto spans = Rescorer::recognizedVocabularySpans(words, rescorer.vocabulary().terms);
        rescorer.collectSpotterAnchoredCandidates(words, logProbs, frameDuration, spotterCbw, spotterMargin,
                                                  rescorer.vocabularyNormalizedSet(), spans, out.pending, &out.trail);
        return out;
    }

    // Must be declared before tokenizer_, whose initialiser loads from this folder; members are
    // initialised in the order of declaration.
    harness::TempFolder folder_{"spotter-rescue"};
    std::shared_ptr<const CtcTokenizer> tokenizer_ = loadTokenizer(folder_.path());
};

// The spotter reports a term's best place even where no frame carries it, at the end of the
// matrix; every path ends in at least 0.8 s without words, so that report anchors nowhere.
TEST_F(SpotterRescueTest, DetectionsAnchoredToRecognisedWords) {
    // Each of these terms is one whole-word token, so a single frame carrying its id is enough for
    // a detection.
    const int m = id("\u2581marseille");
    const int n = id("\u2581nairobi");
    const int a = id("a");  // a frame that ends a detection: neither the term nor blank
    struct Case {
        const char* name;
        std::function<void(CtcPathBuilder&)> build;
        // "Term|alias" gives the term one alias; the loop below splits it at the bar.
        std::vector<std::string> terms;
        // Set on each term of the case. When empty, the configured floors decide.
        std::optional<float> termMinSimilarity;
        float floor, multiWordFloor;
        // Phrases in the order they were scored. An empty list means the detection was dropped
        // before any scoring.
        std::vector<std::string> evaluated;
    };
    // silentWord takes a start frame and a length in frames. A frame lasts 0.08 s, so the middle
    // word covers 0.80 to 1.28 s.
    const auto around = [](const std::string& word) {
        return
            [word](CtcPathBuilder& p) { p.silentWord("we", 2, 4).silentWord(word, 10, 6).silentWord("today", 20, 4); };
    };
    // Frame 12 covers 0.96 to 1.04 s, well inside the middle word, so the detection overlaps that
    // word alone.
    const auto marseilleAt12 = [&](const std::string& word) {
        return [=](CtcPathBuilder& p) {
            around(word)(p);
            p.ids(12, {m});
        };
    };
    // "marsay" is five edits from the nine letters of "marseille", a similarity of 1 - 5/9 = 0.44.
    // A floor of 0.5 or 0.7 therefore drops it and 0.4 keeps it, while the multi-word floor of 0.5
    // has no say over a single word. With floors of 0 even "dog" is scored, but a lone stop word
    // is still refused.
    const Case cases[] = {
        {"the word under it", marseilleAt12("marsay"), {"Marseille"}, {}, 0, 0, {"marsay"}},
        {"a word of no likeness, floors 0", marseilleAt12("dog"), {"Marseille"}, {}, 0, 0, {"dog"}},
        {"a stop word", marseilleAt12("the"), {"Marseille"}, {}, 0, 0, {}},
        {"already an alias of the term", marseilleAt12("marsay"), {"Marseille|Marsay"}, {}, 0, 0, {}},
        {"another term's word", marseilleAt12("marsay"), {"Marseille", "Marsay"}, {}, 0, 0, {}},
        {"the term's own floor 0.7", marseilleAt12("marsay"), {"Marseille"}, 0.7f, 0, 0, {}},
        {"the term's own floor 0.4", marseilleAt12("marsay"), {"Marseille"}, 0.4f, 0, 0, {"marsay"}},
        {"configured floor 0.5", marseilleAt12("marsay"), {"Marseille"}, {}, 0.5f, 0, {}},
        {"multi-word floor leaves one word", marseilleAt12("marsay"), {"Marseille"}, {}, 0, 0.5f, {"marsay"}},
        {"two words, one a stop word",
         [&](CtcPathBuilder& p) {
             // Frames 11 to 14 cover 0.88 to 1.20 s and so overlap both words. One stop word does
             // not spoil a span when the other word is not one.
             p.silentWord("the", 10, 3).silentWord("marsay", 13, 3).ids(11, {m, m, m, m});
         },
         {"Marseille"},
         {},
         0,
         0,
         {"the marsay"}},
        {"two stop words",
         [&](CtcPathBuilder& p) {
             // Same timing as the case before, but with nothing except stop words under the
             // detection the span is refused, even with floors of 0.
             p.silentWord("the", 10, 3).silentWord("on", 13, 3).ids(11, {m, m, m, m});
         },
         {"Marseille"},
         {},
         0,
         0,
         {}},
        {"two words under the multi-word floor",
         [&](CtcPathBuilder& p) {
             // "marsay" alone reaches only 0.44, and the extra word brings the phrase no closer to
             // the term.
             p.silentWord("the", 10, 3).silentWord("marsay", 13, 3).ids(11, {m, m, m, m});
         },
         {"Marseille"},
         {},
         0.9f,
         0.5f,
         {}},
        {"nearest word 0.44 s away",
         [&](CtcPathBuilder& p) {
             // Frames 15 to 19 make a detection from 1.20 to 1.60 s, centred at 1.40 s. The word
             // spans 0.88 to 1.04 s, so its centre is 0.96 s; "today", centred at 2.16 s, is
             // farther away.
             p.silentWord("marsay", 11, 2).silentWord("today", 26, 2).ids(15, {m, m, m, m, m});
         },
         {"Marseille"},
         {},
         0,
         0,
         {"marsay"}},
        {"nearest word 0.52 s away",
         [&](CtcPathBuilder& p) {
             // One frame earlier the word's centre is 0.88 s. The limit used by the collection
             // lies between this case and the one before.
             p.silentWord("marsay", 10, 2).silentWord("today", 26, 2).ids(15, {m, m, m, m, m});
         },
         {"Marseille"},
         {},
         0,
         0,
         {}},
        {"four words anchored",
         [&](CtcPathBuilder& p) {
             // Eleven frames from frame 10 cover 0.80 to 1.68 s. That reaches "apple", which
             // starts at 1.52 s, but not "spot" at 1.76 s, so four words are anchored and still
             // offered as one phrase.
             p.silentWord("cat", 10, 2).silentWord("dog", 13, 2).silentWord("big", 16, 2);
             p.silentWord("apple", 19, 2).silentWord("spot", 22, 2).ids(10, std::vector<int>(11, m));
         },
         {"Marseille"},
         {},
         0,
         0,
         {"cat dog big apple"}},
        {"five words skipped",
         [&](CtcPathBuilder& p) {
             // Three more frames carry the detection to 1.92 s and over "spot". A fifth word drops
             // the detection as a whole; the span is not cut back to four.
             p.silentWord("cat", 10, 2).silentWord("dog", 13, 2).silentWord("big", 16, 2);
             p.silentWord("apple", 19, 2).silentWord("spot", 22, 2).ids(10, std::vector<int>(14, m));
         },
         {"Marseille"},
         {},
         0,
         0,
         {}},
        {"two detections over the same word",
         [&](CtcPathBuilder& p) {
             around("marsay")(p);
             // The other token in frame 12 splits the run into two detections. Both anchor to the
             // same word, and the same term is not scored twice over the same span.
             p.ids(11, {m, a, m});
         },
         {"Marseille"},
         {},
         0,
         0,
         {"marsay"}},
        {"the second detection one word later",
         [&](CtcPathBuilder& p) {
             // Frames 11 to 13 overlap both words, while frame 15 lies under "marsay" only. The
             // two spans share a word but are not equal, so both are scored.
             p.silentWord("cat", 10, 3).silentWord("marsay", 13, 3).ids(11, {m, m, m, a, m});
         },
         {"Marseille"},
         {},
         0,
         0,
         {"cat marsay", "marsay"}},
        {"highest score first",
         [&](CtcPathBuilder& p) {
             // The peak of -2 puts Marseille behind Nairobi, although it comes first both in time
             // and in the term list.
             p.silentWord("marsay", 10, 6).silentWord("nairoby", 20, 6).ids(12, {m}, -2.0f).ids(22, {n});
         },
         {"Marseille", "Nairobi"},
         {},
         0,
         0,
         {"nairoby", "marsay"}},
    };
    for (const auto& c : cases) {
        // The latest word in the table ends at frame 28, or 2.24 s, and 45 frames last 3.6 s. A
        // new case must leave a similar tail, or the spotter's report from the end could anchor to
        // a word.
        CtcPathBuilder path(45);
        c.build(path);
        CustomVocabularyContext vocabulary;
        for (const auto& t : c.terms) {
            const auto bar = t.find('|');
            vocabulary.terms.push_back(bar == std::string::npos ? term(t)
                                                                : term(t.substr(0, bar), {t.substr(bar + 1)}));
            vocabulary.terms.back().minSimilarity = c.termMinSimilarity;
        }
        Rescorer::Config config;
        config.spotterRescueMinSimilarity = c.floor;
        config.spotterRescueMultiWordMinSimilarity = c.multiWordFloor;
        const Rescorer rescorer(spotter(), vocabulary, config, tokenizer_);
        const auto out = rescue(rescorer, path.wordTimings(), path.logProbs());
        std::vector<std::string> evaluated;
        // The trail is compared and not the pending list, so a candidate counts here even if it
        // loses its score comparison.
        for (const auto& e : out.trail.candidates) {
            EXPECT_EQ(e.origin, Origin::spotterRescue) << c.name;
            evaluated.push_back(e.basePhrase);
        }
        EXPECT_EQ(evaluated, c.evaluated) << c.name;
    }
}

TEST_F(SpotterRescueTest, DetectionsScoringBelowMinusTenAreIgnored) {
    const int m = id("\u2581marseille");
    struct Case {
        float peak;
        size_t evaluated;
    };
    // The bound is inclusive: a peak of exactly -10 is still used.
    for (const auto& c : {Case{-9.9f, 1}, Case{-10.0f, 1}, Case{-10.1f, 0}}) {
        CtcPathBuilder path(45);
        path.silentWord("we", 2, 4).silentWord("marsay", 10, 6);
        auto logProbs = path.logProbs();
        // The rest of the term's column goes to -10.5, below each peak tried, so frame 12 stays
        // the best place and its score alone decides the case.
        for (auto& frame : logProbs) frame[static_cast<size_t>(m)] = -10.5f;
        logProbs[12][static_cast<size_t>(m)] = c.peak;
        CustomVocabularyContext vocabulary;
        vocabulary.terms = {term("Marseille")};
        const Rescorer rescorer(spotter(), vocabulary, {}, tokenizer_);
        EXPECT_EQ(rescue(rescorer, path.wordTimings(), logProbs).trail.candidates.size(), c.evaluated) << c.peak;
    }
}

TEST_F(SpotterRescueTest, WinnersWaitForArbitration) {
    const auto sink = platform::MemoryLogSink::install();
    CtcPathBuilder path(45);
    path.silentWord("we", 2, 4).silentWord("marsay", 10, 6).silentWord("today", 20, 4).ids(12, {id("\u2581marseille")});
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {term("Marseille")};
    Rescorer::Config config;
    // The last argument turns on debug mode, which the log lines checked below depend on.
    const Rescorer rescorer(spotter(), vocabulary, config, tokenizer_, true);
    auto out = rescue(rescorer, path.wordTimings(), path.logProbs());
    // Collection only queues the candidate; no text has been changed at this point.
    ASSERT_EQ(out.pending.size(), 1u);
    const auto& pending = out.pending[0];
    EXPECT_EQ(pending.candidateID, 0);
    EXPECT_EQ(pending.candidate.origin, Origin::spotterRescue);
    EXPECT_EQ(pending.candidate.originalPhrase, "marsay");
    EXPECT_EQ(pending.candidate.vocabTerm, "Marseille");
    EXPECT_EQ(pending.candidate.vocabTokens, tokenizer_->encode("Marseille"));
    // Index 1, because "we" is word 0.
    EXPECT_EQ(pending.candidate.spanIndices, (std::vector<int64_t>{1}));
    EXPECT_EQ(pending.candidate.spanLength, 1);
    // Start frame 10 and end frame 16, each times 0.08 s.
    EXPECT_DOUBLE_EQ(pending.candidate.spanStartTime, 0.8);
    EXPECT_DOUBLE_EQ(pending.candidate.spanEndTime, 1.28);
    EXPECT_FLOAT_EQ(pending.similarity, 1.0f - 5.0f / 9.0f);
    EXPECT_EQ(pending.similarity, pending.candidate.similarity);
    // The score comparison is already settled when the candidate is queued, so arbitration gets
    // the verdict along with it.
    EXPECT_TRUE(pending.result.shouldReplace);
    std::vector<std::string> lines;
    for (const auto& record : sink->records())
        if (record.message.find("[SPOTTER-RESCUE]") != std::string::npos) lines.push_back(record.message);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"  [SPOTTER-RESCUE] 'marsay' \u2192 'Marseille' spotter=0.00, sim=0.44"}));

    // Cleared so that the next list holds only what the second rescorer logs.
    sink->clear();
    // Just above the 0.44 of "marsay", so the candidate is now skipped and the reason logged.
    config.spotterRescueMinSimilarity = 0.5f;
    const Rescorer floored(spotter(), vocabulary, config, tokenizer_, true);
    EXPECT_TRUE(rescue(floored, path.wordTimings(), path.logProbs()).pending.empty());
    const std::vector<Rescorer::WordTiming> apart{timed("a", 0.5, 1.1), timed("b", 1.7, 2.0)};
    // The returned indices are ignored, as only the log lines matter. The centre of b is 0.45 s
    // from the detection's centre: within 0.5, which uses the word, and beyond 0.25, which skips
    // it.
    floored.wordIndices(apart, 1.2, 1.6, 0.5);
    floored.wordIndices(apart, 1.2, 1.6, 0.25);
    lines.clear();
    for (const auto& record : sink->records())
        if (record.message.find("[SPOTTER-RESCUE]") != std::string::npos) lines.push_back(record.message);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "  [SPOTTER-RESCUE] Skipping 'Marseille' over 'marsay': similarity 0.44 < floor 0.50 (span=1)",
                  "  [SPOTTER-RESCUE] detection 1.20\u20131.60s overlaps no word; using nearest 'b' (0.45s away)",
                  "  [SPOTTER-RESCUE] detection 1.20\u20131.60s overlaps no word; nearest 'b' is 0.45s away "
                  "(> 0.25s), skipped",
              }));
}

TEST_F(SpotterRescueTest, UnderTheDefaultFloorsCleanSentencesKeepTheirWords) {
    // Ten terms: the rescue runs. Every matrix spells exactly what was said; without floors "notes
    // before lunch" became Terraform and "plan the release" Ansible.
    CustomVocabularyContext vocabulary;
    for (const char* text : {"Terraform", "PostgreSQL", "Elasticsearch", "Kubernetes", "Marseille", "Nairobi",
                             "Grafana", "Prometheus", "Ansible", "Jenkins"})
        vocabulary.terms.push_back(term(text));
    const auto& defaults = Rescorer::Config::defaultConfig();
    // The sentences below are expected to come out as listed under these two floors, so the values
    // are pinned first.
    EXPECT_EQ(defaults.spotterRescueMinSimilarity, 0.3f);
    EXPECT_EQ(defaults.spotterRescueMultiWordMinSimilarity, 0.5f);
    const Rescorer rescorer(spotter(), vocabulary, defaults, tokenizer_);
    struct Case {
        std::string said;
        std::string expected;
    };
    // In the last case a replacement is wanted: "postgress" is two edits from the ten letters of
    // "postgresql", a similarity of 0.8. The separate "q" and "l" stay in the text.
    const Case cases[] = {
        {"please send the notes before lunch", "please send the notes before lunch"},
        {"the data lives in the old server now", "the data lives in the old server now"},
        {"we moved the build to a new machine", "we moved the build to a new machine"},
        {"can you check the logs after the meeting", "can you check the logs after the meeting"},
        {"she wrote the report on friday", "she wrote the report on friday"},
        {"our team ships every second week", "our team ships every second week"},
        {"the cluster was down for an hour", "the cluster was down for an hour"},
        {"let us plan the release together", "let us plan the release together"},
        {"the data lives in post gress q l now", "the data lives in PostgreSQL q l now"},
    };
    for (const auto& c : cases) {
        const auto path = spelledSentence(*tokenizer_, c.said);
        const auto output = rescorer.rescoreWithConstrainedCTCTermCentric(c.said, path.wordTimings(), path.logProbs(),
                                                                          frameDuration, 4.5f, 0.5, 0.52f);
        EXPECT_EQ(output.text, c.expected);
    }
    // A rescue the floors keep: "marsay" is 0.44 like Marseille.
    CtcPathBuilder path(45);
    path.silentWord("we", 2, 4).silentWord("marsay", 10, 6).silentWord("today", 20, 4).ids(12, {id("\u2581marseille")});
    // At 0.44 the word is under the minimum similarity of 0.52 passed here, but over the rescue's
    // single-word floor of 0.3. The replacement therefore shows that the rescue ran.
    const auto output = rescorer.rescoreWithConstrainedCTCTermCentric("we marsay today", path.wordTimings(),
                                                                      path.logProbs(), frameDuration, 4.5f, 0.5, 0.52f);
    EXPECT_EQ(output.text, "we Marseille today");
    ASSERT_EQ(output.replacements.size(), 1u);
}

TEST_F(SpotterRescueTest, OnlyVocabulariesOfTenTermsOrFewerAreRescued) {
    // The loop takes the first count entries, so count must not exceed the ten listed here.
    const std::vector<std::string> fillers{"Kubernetes", "Nairobi", "Smith",    "Apple Pie", "Doggo",
                                           "Spotify",    "Pilot",   "Quorvane", "Zurich",    "Bigby"};
    // With Marseille added these make 10 and 11 terms, the two sides of the limit.
    for (const size_t count : {9u, 10u}) {
        CtcPathBuilder path(45);
        path.silentWord("we", 2, 4).silentWord("marsay", 10, 6).silentWord("today", 20, 4);
        path.ids(12, {id("\u2581marseille")});
        CustomVocabularyContext vocabulary;
        vocabulary.terms = {term("Marseille")};
        for (size_t i = 0; i < count; ++i) vocabulary.terms.push_back(term(fillers[i]));
        const Rescorer rescorer(spotter(), vocabulary, {}, tokenizer_);
        const auto output = rescorer.rescoreWithConstrainedCTCTermCentric(
            "we marsay today", path.wordTimings(), path.logProbs(), frameDuration, spotterCbw, spotterMargin, 0.52f);
        EXPECT_EQ(output.text, count + 1 <= 10 ? "we Marseille today" : "we marsay today") << count + 1;
    }
}

}  // namespace
