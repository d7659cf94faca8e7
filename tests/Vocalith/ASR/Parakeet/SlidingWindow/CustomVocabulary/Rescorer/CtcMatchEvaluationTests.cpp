/*
 * Checks how one recognised span is weighed against one vocabulary term using CTC
 * log-probabilities. Most tests paint token scores onto a synthetic frame matrix, build a
 * candidate from the word timings of that same path, and pass both to evaluateCTCMatch, so word
 * times and matrix frames agree. The result is then read back as scores, boost, frame ranges,
 * replacement text and the reason string. Unpainted tokens score `background`, which is -10, and
 * that makes the expected sums easy to follow. Later tests call the stopword, length-ratio,
 * replacement and logging behaviour directly, with no full rescoring pass.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/harness/vocabulary/RescorerFixtures.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace vocalith;
using namespace rescorertest;
using Rescorer = VocabularyRescorer;
using R = IndexRange;

// Reported as the score of a side that could not be scored, so it loses to a finite score and ties
// with another unscored side.
constexpr float negInf = -std::numeric_limits<float>::infinity();

// Holds one tokenizer for the test and builds a new rescorer on demand, so a test can vary the
// configuration without affecting its other evaluations.
class CtcMatchTest : public ::testing::Test {
protected:
    // The vocabulary context is left empty because evaluateCTCMatch gets the term and its tokens
    // from the candidate. Passing false for withTokenizer hands over a null tokenizer, which
    // leaves the recognised phrase without tokens to score.
    Rescorer rescorer(Rescorer::Config config = fixedBoost(), bool withTokenizer = true, bool debug = false) const {
        return Rescorer(spotter(), {}, config, withTokenizer ? tokenizer_ : nullptr, debug);
    }
    // With adaptive thresholds off, the boost given to a call is the boost applied whatever the
    // token count, so an expected score is the raw score plus that number.
    static Rescorer::Config fixedBoost() {
        Rescorer::Config config;
        config.useAdaptiveThresholds = false;
        return config;
    }
    std::vector<int> encode(const std::string& text) const { return tokenizer_->encode(text); }
    // Encodes without the word-boundary marker; for "marseille" this gives nine tokens, where the
    // form with the boundary is a single token.
    std::vector<int> bare(const std::string& text) const { return tokenizer_->encodeWithoutBoundary(text); }

    // Must stay declared before tokenizer_: members initialise in declaration order, and the
    // tokenizer is loaded from this folder's path. Destruction runs the other way, so the folder
    // outlives the fixture's hold on the tokenizer.
    harness::TempFolder folder_{"rescorer-ctc"};
    std::shared_ptr<const CtcTokenizer> tokenizer_ = loadTokenizer(folder_.path());
};

// The term is not painted anywhere, so its raw score is -10 and the boost alone decides. A boost
// of 8.766 gives -1.234, which beats -2.341; a boost of 7 gives -3 and loses.
TEST_F(CtcMatchTest, APassingComparisonNamesBothScores) {
    CtcPathBuilder path(40);
    path.word("sail", 12, encode("sail"), 0.5f, -2.341f);
    const auto c = candidate(path.wordTimings(), 0, 0, "Marseille", encode("Marseille"), 0.3f);
    const auto result =
        rescorer().evaluateCTCMatch(c, path.wordTimings(), {}, path.logProbs(), frameDuration, 8.766f, 0.5);
    EXPECT_TRUE(result.shouldReplace);
    EXPECT_TRUE(result.comparisonWasPerformed);
    EXPECT_EQ(result.reason, "CTC-vs-CTC: 'Marseille'=-1.23 > 'sail'=-2.34");
    EXPECT_FLOAT_EQ(result.originalScore, -2.341f);
    EXPECT_FLOAT_EQ(result.boostedVocabScore, background + 8.766f);
    EXPECT_EQ(result.rawVocabularyCTCScore, background);
    EXPECT_EQ(result.rawOriginalCTCScore, -2.341f);
    EXPECT_EQ(result.effectiveBoost, 8.766f);
    EXPECT_EQ(result.replacement, "Marseille");
    // Frame ranges are half open. The word occupies 0.96 to 1.04 s, which at 0.08 s a frame is
    // frame 12 up to, but not including, 13.
    EXPECT_EQ(result.sourceFrameRange, (R{12, 13}));

    const auto rejected =
        rescorer().evaluateCTCMatch(c, path.wordTimings(), {}, path.logProbs(), frameDuration, 7.0f, 0.5);
    EXPECT_FALSE(rejected.shouldReplace);
    EXPECT_EQ(rejected.reason, "CTC-vs-CTC: 'Marseille'=-3.00 <= 'sail'=-2.34");

    // A span of two words is scored as one phrase and averaged over its tokens: both words at -3
    // give -3.00, where a sum would be lower. The term gets -10 + 8 = -2.00, and the reason is
    // marked as multi-word.
    CtcPathBuilder two(40);
    two.word("marsay", 10, encode("marsay"), 0.5f, -3.0f).word("sail", 11, encode("sail"), 0.5f, -3.0f);
    const auto multi = candidate(two.wordTimings(), 0, 1, "Marseille", encode("Marseille"), 0.3f);
    EXPECT_EQ(
        rescorer().evaluateCTCMatch(multi, two.wordTimings(), {}, two.logProbs(), frameDuration, 8.0f, 0.5).reason,
        "CTC-vs-CTC (multi-word): 'Marseille'=-2.00 > 'marsay sail'=-3.00");
}

// When one side has no tokens there is no verdict, but the result still carries whatever could be
// scored. The term's tokens come with the candidate, so its score of -1.5 is found even without a
// tokenizer.
TEST_F(CtcMatchTest, MissingEvidenceGivesUncomparedResults) {
    CtcPathBuilder path(40);
    path.word("Sail", 12, encode("sail")).ids(14, encode("marseille"), -1.5f);
    const auto c = candidate(path.wordTimings(), 0, 0, "marseille", encode("marseille"), 0.3f);
    const auto noTokenizer = rescorer(fixedBoost(), false)
                                 .evaluateCTCMatch(c, path.wordTimings(), {}, path.logProbs(), frameDuration, 3, 0.5);
    Rescorer::CTCMatchResult expected;
    expected.originalScore = negInf;
    // The boost of 3 is not added on this path: the boosted score equals the raw one.
    expected.boostedVocabScore = -1.5f;
    expected.rawVocabularyCTCScore = -1.5f;
    // The phrase is "Sail", yet the term stays in lower case, because the capital is carried over
    // only once a comparison has been made.
    expected.replacement = "marseille";
    expected.reason = "No tokenizer available";
    EXPECT_EQ(noTokenizer, expected);

    // A phrase of punctuation alone encodes to nothing, which ends in the same result as a missing
    // tokenizer apart from the reason.
    auto punctuation = c;
    punctuation.originalPhrase = "?!";
    const auto empty =
        rescorer().evaluateCTCMatch(punctuation, path.wordTimings(), {}, path.logProbs(), frameDuration, 3, 0.5);
    expected.reason = "Empty tokens for original phrase";
    EXPECT_EQ(empty, expected);

    // Without vocabulary tokens the raw score is absent rather than negative infinity, so a reader
    // can tell "never scored" from "scored badly". The boosted score has no such state and falls
    // to negative infinity.
    auto outside = c;
    outside.vocabTokens = {};
    const auto noVocabulary =
        rescorer(fixedBoost(), false)
            .evaluateCTCMatch(outside, path.wordTimings(), {}, path.logProbs(), frameDuration, 3, 0.5);
    EXPECT_EQ(noVocabulary.boostedVocabScore, negInf);
    EXPECT_EQ(noVocabulary.rawVocabularyCTCScore, std::nullopt);
}

// The term can be searched with or without its word boundary, and the form that wins also sets the
// token count behind the adaptive boost. The boost therefore reveals which form was chosen.
TEST_F(CtcMatchTest, BoundaryFreeTokensOnlyWhenStrictlyBetter) {
    const int blank = blankId();
    std::vector<int> spelled = bare("marseille");
    ASSERT_EQ(spelled.size(), 9u);
    spelled.insert(spelled.begin() + 7, blank);  // CTC needs a blank between the two l
    Rescorer::Config adaptive;                   // 9 tokens get 1 + 0.3 log2(3) of the base, 1 token the base
    struct Case {
        const char* name;
        bool spelledOnPath;
        // For nine tokens the factor is 1 + 0.3 * log2(9 / 3), about 1.48, so a base of 2.0
        // becomes about 2.95.
        float expectedBoost;
        // On the silent path the one-token form settles on frame 0, the start of a window that
        // reaches ten frames (0.8 s) back from frame 10. The spelled form needs ten frames, nine
        // letters and a blank, hence 10 to 20.
        std::optional<R> acoustic;
    };
    const Case cases[] = {
        {"a tie keeps the boundary tokens", false, 2.0f, R{0, 1}},
        {"better without boundary", true, 2.0f * (1.0f + 0.3f * std::log2(3.0f)), R{10, 20}},
    };
    for (const auto& c : cases) {
        CtcPathBuilder path(30);
        path.silentWord("marsay", 10, 10);
        if (c.spelledOnPath) path.ids(10, spelled);
        const auto m = candidate(path.wordTimings(), 0, 0, "Marseille", encode("Marseille"), 0.3f);
        const auto result =
            rescorer(adaptive).evaluateCTCMatch(m, path.wordTimings(), {}, path.logProbs(), frameDuration, 2.0f, 0.8);
        // Guards the dereference below, since the boost is optional and absent when no comparison
        // took place.
        ASSERT_TRUE(result.effectiveBoost) << c.name;
        EXPECT_FLOAT_EQ(*result.effectiveBoost, c.expectedBoost) << c.name;
        EXPECT_EQ(result.acousticFrameRange, c.acoustic) << c.name;
    }
}

// A word recognised with high confidence loses the term's boost unless the text supports the term.
// Support is either the candidate's similarity or a close spelling of the phrase itself.
TEST_F(CtcMatchTest, ConfidentWordsKeepTheirTextUnlessCloselySpelled) {
    struct Case {
        const char* name;
        std::optional<float> confidence;
        std::string phrase;
        float similarity;
        // Sets confidentWordBiasGate; when it is off, a confident word gets the full boost like
        // any other.
        bool gate;
        int64_t spanIndex;
        float boost;
    };
    // The limit is inclusive: 0.99 already counts as confident and 0.98 does not. "marseile" keeps
    // its boost although its similarity field says 0.3, so spelling is judged from the phrase
    // separately. A missing confidence, or an index with no word behind it, counts as not
    // confident.
    const Case cases[] = {
        {"confident", 0.995f, "sail", 0.3f, true, 0, 0.0f},
        {"at the threshold", 0.99f, "sail", 0.3f, true, 0, 0.0f},
        {"similar enough", 0.995f, "sail", 0.8f, true, 0, 5.0f},
        {"spelled closely", 0.995f, "marseile", 0.3f, true, 0, 5.0f},
        {"below the threshold", 0.98f, "sail", 0.3f, true, 0, 5.0f},
        {"no confidence", std::nullopt, "sail", 0.3f, true, 0, 5.0f},
        {"gate off", 0.995f, "sail", 0.3f, false, 0, 5.0f},
        {"span outside the words", 0.995f, "sail", 0.3f, true, 3, 5.0f},
    };
    for (const auto& c : cases) {
        CtcPathBuilder path(40);
        path.word(c.phrase, 12, encode(c.phrase), c.confidence, -8.0f);
        auto m = candidate(path.wordTimings(), 0, 0, "Marseille", encode("Marseille"), c.similarity);
        // Replaces only the indices, so the last case keeps a valid phrase while its confidence
        // lookup points past the one-word list.
        m.spanIndices = {c.spanIndex};
        auto config = fixedBoost();
        config.confidentWordBiasGate = c.gate;
        const auto result =
            rescorer(config).evaluateCTCMatch(m, path.wordTimings(), {}, path.logProbs(), frameDuration, 5.0f, 0.5);
        EXPECT_EQ(result.effectiveBoost, c.boost) << c.name;
        EXPECT_EQ(result.shouldReplace, c.boost > 0) << c.name;  // -10 + 5 beats -8; -10 alone does not
    }
}

TEST_F(CtcMatchTest, WithoutItsBoostATermMustExplainAllOfTheRecognisedWords) {
    // Graded matrices: the spelled tokens near 0, the blank beside them at -3, the rest at -14.
    // "terraform" spans ten frames (a blank parts its "rr") for nine tokens.
    const int b = blankId();
    const int m = pieceId("\u2581marseille");
    // The last three tokens lie on the final three frames and are repainted at -0.3; the ten
    // frames before them keep -0.1.
    const auto terraforming = [&](CtcPathBuilder& p, std::optional<float> confidence) {
        // "terraform" clearly, "ing" less so: the word explains more of the audio than the term.
        const auto ids = ctcSpelling(encode("terraforming"));
        p.word("terraforming", 10, ids, confidence, -0.1f)
            .ids(10 + static_cast<int>(ids.size()) - 3, {ids[ids.size() - 3], ids[ids.size() - 2], ids.back()}, -0.3f);
    };
    struct Case {
        const char* name;
        std::function<void(CtcPathBuilder&)> build;
        std::string term;
        float similarity;
        bool replaced;
        std::optional<float> rawVocabulary;
    };
    // For the confident word the term must account for every frame: ten at -0.1 plus three blanks
    // at -3 over nine tokens is -1.11, worse than the word, whose frames lie between -0.1 and
    // -0.3. For the unsure word the three frames of "ing" are not charged, giving -0.11 before the
    // boost. The "marsay" audio is three frames at -0.2 for one token, so -0.6.
    const Case cases[] = {
        {"a confident word the term only begins", [&](CtcPathBuilder& p) { terraforming(p, 0.995f); }, "Terraform",
         0.75f, false, (-0.1f * 10 - 3.0f * 3) / 9},
        {"the same word unsure: the boosted verdict", [&](CtcPathBuilder& p) { terraforming(p, 0.5f); }, "Terraform",
         0.75f, true, -0.1f * 10 / 9},
        {"a confident word whose audio spells the term",
         [&](CtcPathBuilder& p) {
             p.word("marsay", 11, {b, m, b}, 0.995f, -0.2f);
         },
         "Marseille", 0.44f, true, -0.6f},
        {"an exact tie keeps the word", [&](CtcPathBuilder& p) { p.word("cat", 12, {b}, 0.995f); }, "Dog", 0.0f, false,
         -14.0f},
    };
    for (const auto& c : cases) {
        CtcPathBuilder path(40);
        c.build(path);
        path.graded(-14.0f, -3.0f);
        const auto span = candidate(path.wordTimings(), 0, 0, c.term, encode(c.term), c.similarity);
        const auto result =
            rescorer().evaluateCTCMatch(span, path.wordTimings(), {}, path.logProbs(), frameDuration, 4.5f, 0.5);
        EXPECT_EQ(result.shouldReplace, c.replaced) << c.name << ": " << result.reason;
        ASSERT_TRUE(result.rawVocabularyCTCScore) << c.name;
        EXPECT_NEAR(*result.rawVocabularyCTCScore, *c.rawVocabulary, 1e-4) << c.name;
    }
}

// Replacing a word right beside a recognised "Marseille" would write the term twice in a row. The
// boost is therefore withheld from "marsay" and kept for "marseile", which is spelled almost like
// the term.
TEST_F(CtcMatchTest, AdjacentDuplicatesNeedTextSupport) {
    struct Case {
        std::string phrase;
        float boost;
    };
    const Case cases[] = {{"marsay", 0.0f}, {"marseile", 5.0f}};
    for (const auto& c : cases) {
        CtcPathBuilder path(40);
        path.word("Marseille", 5, encode("marseille")).word(c.phrase, 8, encode(c.phrase), 0.5f, -8.0f);
        CustomVocabularyTerm term("Marseille");
        const auto spans = Rescorer::recognizedVocabularySpans(path.wordTimings(), {term});
        const auto m = candidate(path.wordTimings(), 1, 1, "Marseille", encode("Marseille"), 0.5f);
        // Confirms that the setup really is an adjacent duplicate; otherwise the boost checks
        // below would say nothing about this rule. Half a second is more than six frames, so the
        // plain margin would reach back from frame 8 over the occurrence at frame 5.
        ASSERT_TRUE(Rescorer::protectedSearchWindow(m, path.wordTimings(), spans, frameDuration, 40, 0.5)
                        .createsAdjacentDuplicate);
        const auto result =
            rescorer().evaluateCTCMatch(m, path.wordTimings(), spans, path.logProbs(), frameDuration, 5.0f, 0.5);
        EXPECT_EQ(result.effectiveBoost, c.boost) << c.phrase;
        // The window starts after the recognised occurrence, so its audio is not reused.
        EXPECT_EQ(result.rawVocabularyCTCScore, background) << c.phrase;
    }
}

TEST_F(CtcMatchTest, TheRecognisedPhraseIsScoredInTheMarginWindowNotTheProtectedOne) {
    // "Marseille" was recognised over frames 3-5 and "marseile" follows at frame 8. The term is
    // searched only after the recognised occurrence; the phrase within the plain margin, which
    // reaches back into those frames, where its tokens are clear.
    const int b = blankId();
    CtcPathBuilder path(40);
    path.word("Marseille", 3, {pieceId("\u2581marseille"), b, b}).word("marseile", 8, encode("marseile"), 0.5f, -8.0f);
    // Paints the phrase clearly at frame 4, inside the earlier occurrence. Scored there it gets -1
    // and beats the term's -10 + 5 = -5; scored only at its own frame 8 it would get -8 and be
    // replaced.
    path.ids(4, encode("marseile"), -1.0f);
    const CustomVocabularyTerm term("Marseille");
    const auto spans = Rescorer::recognizedVocabularySpans(path.wordTimings(), {term});
    const auto m = candidate(path.wordTimings(), 1, 1, "Marseille", encode("Marseille"), 0.9f);
    const auto window = Rescorer::protectedSearchWindow(m, path.wordTimings(), spans, frameDuration, 40, 0.5);
    ASSERT_GE(window.frames.lower, 6);  // the protected window leaves the phrase's clear frames out
    const auto result =
        rescorer().evaluateCTCMatch(m, path.wordTimings(), spans, path.logProbs(), frameDuration, 5.0f, 0.5);
    EXPECT_EQ(result.rawOriginalCTCScore, -1.0f);
    EXPECT_EQ(result.boostedVocabScore, background + 5.0f);
    EXPECT_FALSE(result.shouldReplace) << result.reason;
}

// Times become frames by rounding the start down and the end up, then clamping to the matrix.
// Times that cannot be converted leave no source range, yet the comparison still completes.
TEST_F(CtcMatchTest, SourceFramesAndTimesOutsideTheContract) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double start, end, frameDuration;
        bool compared;
        std::optional<R> source;
    };
    // At 0.08 s a frame, 1.0 s is 12.5 and gives 12, while 1.5 s is 18.75 and gives 19 as an end.
    // The huge end is cut to the 40 frames, and an end before the start becomes an empty range at
    // the start frame.
    const Case cases[] = {
        {"one second and a half", 1.0, 1.5, 0.08, true, R{12, 19}},
        {"NaN times", nan, nan, 0.08, true, std::nullopt},
        {"huge end", 1.0, 1e300, 0.08, true, R{12, 40}},
        {"zero frame duration", 1.0, 1.5, 0.0, true, std::nullopt},
        {"end before start", 1.5, 1.0, 0.08, true, R{18, 18}},
    };
    CtcPathBuilder path(40);
    path.ids(12, encode("marseille")).ids(15, encode("sail"), -1.0f);
    for (const auto& c : cases) {
        // The timing is written by hand because the path builder derives its times from frames and
        // could not produce these values.
        std::vector<Rescorer::WordTiming> words(1);
        words[0].word = "sail";
        words[0].startTime = c.start;
        words[0].endTime = c.end;
        const auto m = candidate(words, 0, 0, "Marseille", encode("Marseille"), 0.3f);
        const auto result = rescorer().evaluateCTCMatch(m, words, {}, path.logProbs(), c.frameDuration, 3.0f, 0.1);
        EXPECT_EQ(result.comparisonWasPerformed, c.compared) << c.name;
        EXPECT_EQ(result.sourceFrameRange, c.source) << c.name;
        if (!c.source) {
            EXPECT_FALSE(result.shouldReplace) << c.name;  // both sides unscored: negative infinity each
            EXPECT_EQ(result.originalScore, negInf) << c.name;
        }
    }
}

// Damaged rows and values must neither crash the scoring nor let a NaN win a comparison.
TEST_F(CtcMatchTest, MalformedModelOutputsLoseWithoutHarm) {
    const auto nanScore = std::numeric_limits<float>::quiet_NaN();
    CtcPathBuilder path(40);
    path.word("sail", 12, encode("sail"), 0.5f, -2.0f);
    const auto c = candidate(path.wordTimings(), 0, 0, "Marseille", encode("Marseille"), 0.3f);
    auto ragged = path.logProbs();
    // Every third row is cut short: even ones to nothing, odd ones to two entries. Row 12, the
    // only frame of "sail", is among the emptied ones.
    for (size_t i = 0; i < ragged.size(); i += 3) ragged[i].resize(i % 2 == 0 ? 0 : 2);
    auto notNumbers = path.logProbs();
    for (auto& row : notNumbers) std::fill(row.begin(), row.end(), nanScore);
    for (const auto* logProbs : {&ragged, &notNumbers}) {
        const auto result = rescorer().evaluateCTCMatch(c, path.wordTimings(), {}, *logProbs, frameDuration, 3.0f, 0.5);
        EXPECT_TRUE(result.comparisonWasPerformed);
        // A replacement as such is not ruled out here, only one that rests on a NaN score on
        // either side.
        EXPECT_FALSE(result.shouldReplace &&
                     (std::isnan(result.boostedVocabScore) || std::isnan(result.originalScore)));
    }
    // Piece texts that are not UTF-8 still make words.
    const auto words = Rescorer::buildWordTimings({{"\u2581\xFF", 1, 0, 0.1, 0.5f}, {"\xC3", 2, 0.1, 0.2, 0.5f}});
    ASSERT_EQ(words.size(), 1u);
    // The second piece has no boundary marker, so it joins the word begun by the first, and the
    // word covers tokens 0 and 1.
    EXPECT_EQ(words[0].tokenRange, (R{0, 2}));
    const auto result = rescorer().evaluateCTCMatch(candidate(words, 0, 0, "Marseille", encode("Marseille"), 0.3f),
                                                    words, {}, path.logProbs(), frameDuration, 3.0f, 0.5);
    EXPECT_EQ(result.reason, "Empty tokens for original phrase");
}

// Only the first character of the phrase decides, and only the first letter of the term changes:
// "SAIL away" does not put the whole term in capitals.
TEST_F(CtcMatchTest, ReplacementsTakeTheCapitalOfThePhrase) {
    struct Case {
        std::string phrase, term, replacement;
    };
    // "(Sail" begins with a bracket, so the term stays as it is, and "3m" has no letter in front
    // to raise. The sharp s becomes two letters, so a replacement can be longer than its term. A
    // possessive ending on the phrase is carried over to the term.
    const Case cases[] = {
        {"Sail", "marseille", "Marseille"},  {"sail", "marseille", "marseille"},     {"Sail", "3m", "3m"},
        {"Sail", "Marseille", "Marseille"},  {"SAIL away", "über", "\u00DCber"},     {"\u00C9lan", "ßa", "SSa"},
        {"(Sail", "marseille", "marseille"}, {"Sail's", "marseille", "Marseille's"},
    };
    for (const auto& c : cases) {
        CtcPathBuilder path(40);
        path.word(c.phrase, 12, encode(c.phrase));
        const auto m = candidate(path.wordTimings(), 0, 0, c.term, encode(c.term), 0.3f);
        const auto result =
            rescorer().evaluateCTCMatch(m, path.wordTimings(), {}, path.logProbs(), frameDuration, 3, 0.5);
        EXPECT_EQ(result.replacement, c.replacement) << c.phrase << " / " << c.term;
        // The reason names the replacement before capitalisation.
        EXPECT_NE(
            result.reason.find(std::string("'").append(Rescorer::preservingPossessive(c.term, c.phrase)).append("'=")),
            std::string::npos)
            << result.reason;
    }
}

TEST_F(CtcMatchTest, StopwordAndLengthRules) {
    const auto r = rescorer();
    EXPECT_EQ(Rescorer::multiWordStopwords().size(), 83u);
    EXPECT_EQ(Rescorer::stopwords().size(), 122u);
    // The multi-word list must remain a subset of the full list; a word added to the shorter one
    // alone fails here.
    for (const auto& word : Rescorer::multiWordStopwords()) EXPECT_TRUE(Rescorer::stopwords().contains(word)) << word;
    struct Stop {
        std::string word;
        int64_t span;
        std::vector<std::string> spanWords;
        float threshold;
        Rescorer::StopwordDecision decision;
    };
    // A lone stopword is rejected outright, while a stopword within a longer span raises the
    // threshold to at least 0.85 and never lowers it. "great" is rejected alone but has no effect
    // in "great scott", since only the shorter list applies to spans. A span of 0 triggers neither
    // rule.
    const Stop stops[] = {
        {"the", 1, {"the"}, 0.5f, {true, 0.5f}},
        {"great", 1, {"great"}, 0.5f, {true, 0.5f}},
        {"marsay", 1, {"marsay"}, 0.5f, {false, 0.5f}},
        {"on", 3, {"on", "the", "spot"}, 0.5f, {false, 0.85f}},
        {"on", 3, {"on", "the", "spot"}, 0.9f, {false, 0.9f}},
        {"great", 2, {"great", "scott"}, 0.5f, {false, 0.5f}},
        {"the", 0, {"the"}, 0.5f, {false, 0.5f}},
    };
    for (const auto& s : stops)
        EXPECT_EQ(r.checkStopwordRules(s.word, s.span, s.spanWords, "Term", s.threshold), s.decision) << s.word;
    struct Length {
        std::string word, term;
        float threshold, result;
    };
    // A word much shorter than its term needs a similarity of at least 0.8: 4 of 7 characters
    // (0.57) raises the threshold, 6 of 9 (0.67) does not. A stricter threshold such as 0.9 is
    // kept, and an empty term leaves the threshold alone.
    const Length lengths[] = {
        {"ny", "Nairobi", 0.6f, 0.8f}, {"ny", "Nairobi", 0.9f, 0.9f},   {"marsei", "Marseille", 0.6f, 0.6f},
        {"nyc", "NYC", 0.6f, 0.6f},    {"abcd", "abcdefg", 0.5f, 0.8f}, {"x", "", 0.5f, 0.5f},
    };
    for (const auto& l : lengths)
        EXPECT_FLOAT_EQ(r.checkLengthRatioRules(l.word, l.term, 1.0f, l.threshold), l.result) << l.word;
}

// The term goes into the first word of the span and the others become empty strings, so the list
// keeps its length and indices held elsewhere remain valid. Punctuation at the outer edges, "("
// and ").", is kept around the term.
TEST_F(CtcMatchTest, ApplyingAReplacementRewritesTheSpan) {
    std::vector<Rescorer::WorkingWord> words{
        {"visit", 0, 1}, {"(marsay", 1, 2}, {"sail", 2, 3}, {"city).", 3, 4}, {"now", 4, 5}};
    Rescorer::CTCMatchCandidate m;
    m.originalPhrase = "(marsay sail city).";
    m.spanIndices = {1, 2, 3};
    Rescorer::CTCMatchResult result;
    result.replacement = "Marseille";
    result.originalScore = -4.0f;
    result.boostedVocabScore = -1.0f;
    result.reason = "CTC-vs-CTC (multi-word): 'Marseille'=-1.00 > '(marsay sail city).'=-4.00";
    // Starts with an index from an earlier replacement, to show that new indices are added to the
    // set rather than replacing it.
    std::set<int64_t> replaced{0};
    std::vector<RescoringResult> replacements;
    rescorer().applyReplacement(result, m, words, replaced, replacements);
    EXPECT_EQ(words, (std::vector<Rescorer::WorkingWord>{
                         {"visit", 0, 1}, {"(Marseille).", 1, 2}, {"", 2, 3}, {"", 3, 4}, {"now", 4, 5}}));
    EXPECT_EQ(replaced, (std::set<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(replacements,
              (std::vector<RescoringResult>{{"(marsay sail city).", -4.0f, "Marseille", -1.0f, true, result.reason}}));

    const auto before = words;
    // Index 4 exists and 5 does not. The whole replacement is dropped, so "now" is not changed on
    // its own.
    m.spanIndices = {4, 5};  // past the list: left alone
    rescorer().applyReplacement(result, m, words, replaced, replacements);
    m.spanIndices = {};
    rescorer().applyReplacement(result, m, words, replaced, replacements);
    EXPECT_EQ(words, before);
    EXPECT_EQ(replacements.size(), 1u);
}

TEST_F(CtcMatchTest, DiagnosticLinesOnlyInDebugMode) {
    // Installed before the first evaluation so that both runs are captured. The quiet run must
    // leave nothing behind, or its lines would also turn up in the exact list compared at the end.
    const auto sink = platform::MemoryLogSink::install();
    CtcPathBuilder path(40);
    path.word("sail", 12, encode("sail"), 0.5f, -2.341f);
    const auto c = candidate(path.wordTimings(), 0, 0, "Marseille", encode("Marseille"), 0.3f);
    rescorer().evaluateCTCMatch(c, path.wordTimings(), {}, path.logProbs(), frameDuration, 8.766f, 0.5);
    std::vector<std::string> lines;
    for (const auto& record : sink->records())
        if (record.category == "VocabularyRescorer") lines.push_back(record.message);
    EXPECT_TRUE(lines.empty());
    rescorer(fixedBoost(), true, true)
        .evaluateCTCMatch(c, path.wordTimings(), {}, path.logProbs(), frameDuration, 8.766f, 0.5);
    for (const auto& record : sink->records())
        if (record.category == "VocabularyRescorer") lines.push_back(record.message);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "  'sail' vs 'Marseille' (sim=0.30, span=1)",
                         "    TDT span: [0.96-1.04s]",
                         "    CTC('sail'): -2.34",
                         "    CTC('Marseille' [boundary]): -10.00 + cbw=effective=8.77 (base=8.766, tokens=1) = -1.23",
                         "    -> REPLACE (vocab > original)",
                     }));
}

}  // namespace
