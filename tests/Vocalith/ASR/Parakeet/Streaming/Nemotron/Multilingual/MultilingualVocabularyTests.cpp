/*
 * Checks how custom vocabulary terms become score boosts for single tokens, and what those boosts
 * do to a transcript. Terms are filtered to usable surfaces and turned into piece forms, and
 * NemotronVocabularyBias matches these against the tail of text emitted so far: observe extends
 * the tail and candidates lists the tokens to raise. Limits on length, tail and recursion are
 * tried in child processes with a small stack, so that a crash there fails one test only. The
 * later tests set terms on the manager and check which decoder it then uses, since a boost needs
 * logits to act on.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/NemotronVocabularyBias.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualFixture.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vocalith::testing {
namespace {

using Bias = NemotronVocabularyBias;
using testsupport::caught;
using testsupport::MultilingualFolderOptions;
using harness::ScopedEnvironmentVariable;
using testsupport::TonePiece;
using Manager = StreamingNemotronMultilingualAsrManager;

CustomVocabularyTerm term(std::string text, std::optional<float> weight = std::nullopt,
                          std::optional<std::vector<std::string>> aliases = std::nullopt) {
    return CustomVocabularyTerm(std::move(text), weight, std::move(aliases));
}

// Makes the comparison independent of the order of the candidates. If an id came twice, the last
// boost would be kept.
std::map<int64_t, float> asMap(const std::vector<Bias::Candidate>& list) {
    std::map<int64_t, float> out;
    for (const auto& c : list) out[c.tokenId] = c.boost;
    return out;
}

// Spaces do not count towards the length, so "A I" has two characters, also with the wide space
// U+3000. Length is measured in grapheme clusters: "e" with a combining accent followed by "t" is
// two. A single CJK character in the surface lowers the minimum to two.
TEST(NemotronVocabularyBiasTest, SurfacesNeedThreeCharactersOrTwoWithCJK) {
    struct Case {
        CustomVocabularyTerm term;
        std::vector<std::string> usable;
    };
    // Aliases are judged one by one, so "ks" is dropped while "k8s" stays, and an alias equal to
    // the term is kept a second time. A weight of zero or below removes the whole term.
    const std::vector<Case> cases = {
        {term("AI"), {}},
        {term("A I"), {}},
        {term("A\u3000I "), {}},
        {term("\u6771\u4eac"), {"\u6771\u4eac"}},
        {term("a\u6771"), {"a\u6771"}},
        {term("e\u0301t"), {}},  // two grapheme clusters
        {term("New York"), {"New York"}},
        {term("Kubernetes", std::nullopt, std::vector<std::string>{"k8s", "ks", "Kubernetes"}),
         {"Kubernetes", "k8s", "Kubernetes"}},
        {term("Kubernetes", 0.0f), {}},
        {term("Kubernetes", -1.0f), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term.text);
        EXPECT_EQ(Bias::usableSurfaces(c.term, 4.5f), c.usable);
    }
}

// The ceiling of 6.0 is still accepted as it stands. Larger values are not clamped to it but
// replaced by the default 4.5, as are NaN and an absent weight. Zero is passed through, which is
// what lets a user switch a term off.
TEST(NemotronVocabularyBiasTest, WeightsAboveTheCeilingTakeTheDefault) {
    struct Case {
        std::optional<float> weight;
        float boost;
    };
    const std::vector<Case> cases = {
        {6.0f, 6.0f}, {6.5f, 4.5f}, {std::nullopt, 4.5f}, {2.0f, 2.0f}, {std::numeric_limits<float>::quiet_NaN(), 4.5f},
        {0.0f, 0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.weight ? std::to_string(*c.weight) : "absent");
        EXPECT_EQ(Bias::effectiveBoost(term("Kubernetes", c.weight), 4.5f), c.boost);
    }
}

// U+2581 stands before the first word and in place of spaces, and leading blanks are dropped. If
// the term starts with CJK, its spaces vanish without a marker. Lower-casing does not unite
// "STRASSE" and "Straße", so they remain two different forms.
TEST(NemotronVocabularyBiasTest, PieceFormsMarkWordStartsUnlessTheTermStartsWithCJK) {
    const std::vector<std::pair<std::string, std::u32string>> cases = {
        {"New York", U"\u2581new\u2581york"},
        {" Kubernetes", U"\u2581kubernetes"},
        {"\u6771\u4eac \u30bf\u30ef\u30fc", U"\u6771\u4eac\u30bf\u30ef\u30fc"},
        {"a\u6771 b", U"\u2581a\u6771\u2581b"},
        {"STRASSE", U"\u2581strasse"},
        {"Stra\u00dfe", U"\u2581stra\u00dfe"},
        {"E\u0301cole", U"\u2581\u00e9cole"},  // lower-cased, then composed
    };
    for (const auto& [surface, form] : cases) {
        SCOPED_TRACE(surface);
        EXPECT_EQ(Bias::pieceForm(surface), form);
    }
}

// Pieces of a small vocabulary: special ones, "▁k", "▁ku", "ber", the tails of "netes", case twins.
const std::map<int64_t, std::string> kPieces = {{0, "<blank>"},
                                                {1, "<en>"},
                                                {2, "\u2581k"},
                                                {3, "\u2581ku"},
                                                {4, "ber"},
                                                {5, "n"},
                                                {6, "ne"},
                                                {7, "net"},
                                                {8, "nete"},
                                                {9, "netes"},
                                                {10, "\u2581"},
                                                {11, "\u2581The"},
                                                {12, "\u2581the"},
                                                {13, "\u6771"},
                                                {14, "\u4eac"},
                                                {15, "x"},
                                                {16, "\u2581kubernetes"}};

TEST(NemotronVocabularyBiasTest, FreshStartsAndContinuationsFollowTheEmittedPieces) {
    // The three terms have different weights, so the expected maps also show which term a
    // candidate comes from.
    auto bias = Bias::make({term("Kubernetes"), term("the cat", 3.0f), term("\u6771\u4eac", 5.0f)}, kPieces, 4.5f);
    ASSERT_TRUE(bias);
    // ▁k alone never starts ▁kubernetes; ▁ku and the whole word do; both case twins start "▁the cat".
    const std::map<int64_t, float> fresh = {{3, 4.5f}, {16, 4.5f}, {11, 3.0f}, {12, 3.0f}, {13, 5.0f}};
    EXPECT_EQ(asMap(bias->candidates()), fresh);
    // Asking for the candidates fills the cache. Later checks of this flag tell whether an
    // observed token really changed the tail.
    EXPECT_TRUE(bias->hasCachedCandidates());

    bias->observe(3);
    bias->observe(4);
    auto expected = fresh;
    // After "▁ku" and "ber" the word lacks "netes", so the pieces that are a beginning of it are
    // raised. The fresh starts stay in the list, because a new term may begin at any token.
    for (int64_t id : {5, 6, 7, 8, 9}) expected[id] = 4.5f;
    EXPECT_EQ(asMap(bias->candidates()), expected);

    // Special pieces and unknown ids change nothing, the cache included.
    bias->observe(0);
    bias->observe(1);
    bias->observe(999);
    EXPECT_TRUE(bias->hasCachedCandidates());
    EXPECT_EQ(bias->tail(), U"\u2581kuber");

    // The whole entry emitted: no continuation is left.
    bias->observe(9);
    // "netes" did extend the tail, so the cached list no longer fits and has been dropped.
    EXPECT_FALSE(bias->hasCachedCandidates());
    EXPECT_EQ(asMap(bias->candidates()), fresh);

    // 東 starts 東京, then 京 continues it.
    bias->observe(13);
    auto cjk = fresh;
    cjk[14] = 5.0f;
    EXPECT_EQ(asMap(bias->candidates()), cjk);

    // Without this a new utterance could continue a term from the previous one. Token 14 is gone
    // from the list below, since 京 has nothing left to continue.
    bias->resetMatchState();
    EXPECT_TRUE(bias->tail().empty());
    EXPECT_FALSE(bias->hasCachedCandidates());
    EXPECT_EQ(asMap(bias->candidates()), fresh);
}

TEST(NemotronVocabularyBiasTest, TheTailKeepsTheLongestPieceFormsLength) {
    auto bias = Bias::make({term("Kubernetes")}, kPieces, 4.5f);
    ASSERT_TRUE(bias);
    // "▁kubernetes" has 11 scalars, marker included. Older text cannot matter for a match, so of
    // the 15 letters observed below only the last 11 are kept.
    EXPECT_EQ(bias->tailCap(), 11);
    for (int i = 0; i < 15; ++i) bias->observe(15);
    EXPECT_EQ(bias->tail(), std::u32string(11, U'x'));
    // When no usable term is left, make returns nothing, and callers can take an empty result to
    // mean that there is no bias.
    EXPECT_FALSE(Bias::make({term("AI"), term("x", 2.0f)}, kPieces, 4.5f));
}

TEST(NemotronVocabularyBiasTest, AVeryLongTermIsLeftOutAndTheTrieIsFreedWithoutRecursion) {
    // A careless line of a million letters once nested a million trie levels, freed recursively.
    const std::string atCap(CustomVocabularyLimits::maxTermScalars, 'k');
    const std::string overCap = atCap + "k";
    // The limit is inclusive: a term of exactly the maximum length passes, and one more letter
    // removes it. For an alias that is too long only the alias goes, and the term itself stays.
    EXPECT_EQ(Bias::usableSurfaces(term(atCap), 4.5f), std::vector<std::string>{atCap});
    EXPECT_TRUE(Bias::usableSurfaces(term(overCap), 4.5f).empty());
    EXPECT_EQ(Bias::usableSurfaces(term("Kubernetes", std::nullopt, std::vector<std::string>{overCap, "k8s"}), 4.5f),
              (std::vector<std::string>{"Kubernetes", "k8s"}));
    const auto outcome = testsupport::runInChild(
        [] {
            const std::string huge(1'000'000, 'x');
            const std::string longest(CustomVocabularyLimits::maxTermScalars, 'x');
            auto bias = Bias::make({term(huge), term("Kubernetes"), term(longest)}, kPieces, 4.5f);
            // The added 1 is the word marker in front. A larger cap would mean that the
            // million-letter term had got in.
            if (!bias || bias->tailCap() != static_cast<int64_t>(longest.size()) + 1) return 1;
            // 300 single letters are more than the cap of 257, so the tail has to be trimmed while
            // the candidates are formed.
            for (int i = 0; i < 300; ++i) bias->observe(15);
            const bool continues = !bias->candidates().empty();
            // The trie is released here on purpose, within the child and its 256 KiB stack, so a
            // release that recursed level by level would crash in this process.
            bias.reset();
            return continues && !Bias::make({term(huge)}, kPieces, 4.5f) ? 0 : 1;
        },
        {.stackBytes = std::size_t{256} << 10});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// Terms a careless or hostile vocabulary file could hold, each built, fed 20 tokens and asked for its
// candidates after each in a child with a small stack: none may crash, and none may stretch the tail
// (which sizes every candidates() walk) past the piece form of a term at the length cap, 3 × 256 + 1 scalars at most.
TEST(NemotronVocabularyBiasTest, HostileTermsAreRefusedOrStayBounded) {
    const std::map<int64_t, std::string> pieces = {{0, "<blank>"}, {1, "\u2581a"}, {2, "a"}, {3, "aa"}};
    const std::string hundredKilobytes(100'000, 'a');
    const std::string atCap(CustomVocabularyLimits::maxTermScalars, 'a');
    // İ lower-cases to two scalars, i and a combining dot; the Hebrew presentation form שּׁ composes to
    // three, the most that normalisation makes of one scalar.
    std::string dottedCapitals, presentationForms;
    // Both strings are exactly at the limit when written but grow in the piece form: the first to
    // 1 + 2 × 256 = 513 scalars, the second to 1 + 3 × 256 = 769.
    for (std::size_t i = 0; i < CustomVocabularyLimits::maxTermScalars; ++i) {
        dottedCapitals += "\u0130";
        presentationForms += "\uFB2C";
    }
    std::string oneLetterWords = "a";  // every suffix of the tail "▁a▁a…" begins the term
    while (oneLetterWords.size() + 2 <= CustomVocabularyLimits::maxTermScalars) oneLetterWords += " a";
    // Token 1 is "▁a", 3 is "aa": the first token observed, then the one observed in each round.
    struct Case {
        std::string label;
        std::vector<CustomVocabularyTerm> terms;
        int64_t firstToken, roundToken;
        int64_t tailCap;  // 0: refused
        std::vector<int64_t> lastCandidates;
    };
    // The tail cap is the length of the longest accepted piece form: "▁aaaa" gives 5, and 128
    // words of "▁a" give 256. In the two cases with cap 5, the repeated "aa" pushes the word
    // marker out of the tail, so nothing matches at the end. At the cap of 257 the marker stays,
    // and both "a" and "aa" continue the term.
    const std::vector<Case> cases = {
        {"a 100 KB term alone", {term(hundredKilobytes, 4.5f)}, 3, 3, 0, {}},
        {"a 100 KB term beside a usable one", {term(hundredKilobytes, 4.5f), term("aaaa", 4.5f)}, 3, 3, 5, {}},
        {"a 100 KB alias", {term("aaaa", 4.5f, std::vector<std::string>{hundredKilobytes})}, 1, 3, 5, {}},
        {"a term at the cap", {term(atCap, 4.5f)}, 1, 3, 257, {2, 3}},
        {"a term at the cap that lower-casing doubles", {term(dottedCapitals, 4.5f)}, 1, 3, 513, {}},
        {"a term at the cap that composition triples", {term(presentationForms, 4.5f)}, 1, 3, 769, {}},
        {"one-letter words up to the cap", {term(oneLetterWords, 4.5f)}, 1, 1, 256, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto outcome = testsupport::runInChild(
            [&c, &pieces] {
                // The exit code names the broken rule: 1 is an unexpected refusal, 2 a wrong cap,
                // 3 a tail beyond the cap and 4 wrong candidates. A term list that should have
                // been refused but was accepted ends with 2, as its expected cap is 0.
                auto bias = Bias::make(c.terms, pieces, 4.5f);
                if (!bias) return c.tailCap == 0 ? 0 : 1;
                if (bias->tailCap() != c.tailCap) return 2;
                bias->observe(c.firstToken);
                std::vector<int64_t> ids;
                for (int round = 0; round < 20; ++round) {
                    bias->observe(c.roundToken);
                    // Cleared in each round, so that after the loop only the candidates of the
                    // last round are compared.
                    ids.clear();
                    for (const auto& candidate : bias->candidates()) ids.push_back(candidate.tokenId);
                    if (static_cast<int64_t>(bias->tail().size()) > c.tailCap) return 3;
                }
                // The order in which candidates come is not part of the expectation, so the ids
                // are sorted first.
                std::sort(ids.begin(), ids.end());
                return ids == c.lastCandidates ? 0 : 4;
            },
            {.stackBytes = std::size_t{256} << 10});
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
    }
}

// One letter, mark or digit is enough, wherever it stands. Tags such as "<en>" therefore count as
// lexical too, and callers that want to leave them out have to test for tags separately.
TEST(NemotronVocabularyBiasTest, LexicalContentIsALetterMarkOrNumber) {
    const std::vector<std::pair<std::string, bool>> cases = {{"", false},      {"\u2581", false}, {".,!", false},
                                                             {"<en>", true},   {"9", true},       {"\u0301", true},
                                                             {"\u6771", true}, {" \u2581x", true}};
    for (const auto& [text, lexical] : cases) EXPECT_EQ(Bias::containsLexicalContent(text), lexical) << text;
}

// The comparison with "false" ignores case, but other words of refusal are not understood: "off",
// "no" and even "00" switch the log on.
TEST(NemotronVocabularyBiasTest, TheLogSwitchIsOffOnlyForEmptyZeroAndFalse) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"", false},  {"0", false}, {"FALSE", false}, {"fAlSe", false},
        {"off", true},         {"no", true}, {"1", true},  {"00", true}};
    for (const auto& [raw, on] : cases) EXPECT_EQ(Manager::biasLogEnabledFor(raw), on) << raw.value_or("(unset)");
}

// The kit's joints score the frame's word 5.0 and the next id 1.0: a boost above 4 flips alpha to
// bravo (which then repeats, the kit never tiring of a word it was not fed), exactly 4 does not.
TEST_F(MultilingualTest, ATermOnTheAlternativeIdChangesTheTranscript) {
    const auto audio = samples({{0, 0.16}}, 0.56);
    // Ten times, because the limit of ten tokens per frame is what ends the repetition.
    const std::string bravos = "bravo bravo bravo bravo bravo bravo bravo bravo bravo bravo";
    struct Case {
        std::string label;
        std::vector<CustomVocabularyTerm> terms;
        std::string text;
        int weightWarnings;
    };
    // With the default boost "bravo" reaches 1.0 + 4.5 = 5.5 and beats 5.0. With weight 4.0 it
    // only draws level at 5.0, and a tie goes to the unboosted choice. Weight 0 and the two-letter
    // term are filtered out beforehand.
    const std::vector<Case> cases = {
        {"none", {}, "alpha", 0},
        {"default boost", {term("bravo")}, bravos, 0},
        {"weight 6.5 falls back to 4.5", {term("bravo", 6.5f)}, bravos, 1},
        {"an equal boosted score keeps plain", {term("bravo", 4.0f)}, "alpha", 0},
        {"weight 0 removes the term", {term("bravo", 0.0f)}, "alpha", 0},
        {"too short", {term("br")}, "alpha", 0},
    };
    const std::vector<std::pair<std::string, MultilingualFolderOptions>> roads = {
        {"bare", {}}, {"B3", {.b3 = true}}, {"speculative", {.b3 = true, .batched = true}}};
    for (const auto& [road, options] : roads) {
        // One recogniser runs through all cases of a road, so setting the terms must fully replace
        // the previous list. The cases that expect "alpha" after a boosted one depend on that.
        auto m = recogniser(options);
        for (const auto& c : cases) {
            SCOPED_TRACE(road + ": " + c.label);
            // Without clearing, the warning of the 6.5 case would be counted again in the cases
            // after it.
            log_->clear();
            m->setCustomVocabulary(c.terms);
            EXPECT_EQ(linesStartingWith("Custom vocabulary: 1 term(s) with weight > 6.0 use the 4.5 default instead "
                                        "(a weight that large is a CTC rescoring value, not a per-token logit bonus)"),
                      c.weightWarnings);
            m->reset();
            m->process(audio);
            EXPECT_EQ(m->finish(), c.text);
        }
    }
}

TEST_F(MultilingualTest, AVocabularySetBeforeLoadingTakesEffectAtTheLoad) {
    const auto audio = samples({{0, 0.16}}, 0.56);
    Manager m;
    m.setCustomVocabulary({term("bravo")});
    // The bias is built from the vocabulary's pieces, which arrive with the models. Until then the
    // terms are only remembered.
    EXPECT_FALSE(m.hasVocabularyBias());
    m.loadModels(folder());
    EXPECT_TRUE(m.hasVocabularyBias());
    m.process(audio);
    EXPECT_TRUE(m.finish().starts_with("bravo"));
    // The terms survive reset and cleanup; an empty list removes the bias.
    m.reset();
    EXPECT_TRUE(m.hasVocabularyBias());
    m.setCustomVocabulary({});
    EXPECT_FALSE(m.hasVocabularyBias());
    m.setCustomVocabulary({term("AI")});
    EXPECT_FALSE(m.hasVocabularyBias());
    // An empty list is a normal way to remove the bias and is not reported. Only "AI", where terms
    // were given but none was usable, logs this line, hence the count of 1.
    EXPECT_EQ(linesStartingWith("Custom vocabulary: no usable terms after length/weight guards"), 1);
}

TEST_F(MultilingualTest, AnArgmaxOnlyFolderLoadsTheLogitsDecoderOnDemand) {
    const auto audio = samples({{0, 0.16}}, 0.56);
    // B2 and B1 without the bare pair: loading keeps B2 only; the vocabulary brings B1 in.
    auto m = recogniser({.decoder = false, .joint = false, .b1 = true, .b2 = true});
    // B2 returns a finished token id and is enough for plain decoding, so B1 is not loaded until a
    // vocabulary needs logits.
    EXPECT_FALSE(m->hasDecoderJoint());
    m->setCustomVocabulary({term("bravo")});
    EXPECT_TRUE(m->hasDecoderJoint());
    EXPECT_TRUE(m->hasVocabularyBias());
    EXPECT_EQ(linesStartingWith("Loaded decoder_joint for custom vocabulary \u2014 the fused-argmax (B2) path exposes "
                                "no logits, so biased decoding uses B1"),
              1);
    EXPECT_EQ(linesStartingWith("Custom vocabulary active: preferring the logits-producing step decoder"), 1);
    m->process(audio);
    EXPECT_TRUE(m->finish().starts_with("bravo"));

    // Without decoder_joint the bias is disabled and B2 decodes unbiased.
    auto lean = recogniser({.decoder = false, .joint = false, .b2 = true});
    lean->setCustomVocabulary({term("bravo")});
    // Setting the terms does not fail here. The manager reports that they have no effect and
    // continues with the plain transcript "alpha".
    EXPECT_FALSE(lean->hasVocabularyBias());
    EXPECT_EQ(linesStartingWith("Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
                                "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
                                "decoder_joint_noencproj or decoder_joint asset to enable it."),
              1);
    lean->process(audio);
    EXPECT_EQ(lean->finish(), "alpha");
}

TEST_F(MultilingualTest, WithABiasTheDrainTakesB1OverB2) {
    const auto audio = samples({{0, 0.16}}, 0.56);
    // The decoder serves the speculative road; with no bare joint the vocabulary loads B1, which
    // fails at its first call: the drain must have used it.
    MultilingualFolderOptions options{
        .joint = false, .b1 = true, .b2 = true, .batched = true, .failingPrediction = {{"decoder_joint", 1}}};
    options.batchedEncoderProjShape = {1, 4, 640};
    // This run is the control: it would throw if it touched B1, so "alpha" shows that B2 does the
    // work without a vocabulary.
    auto unbiased = recogniser(options);
    unbiased->process(audio);
    EXPECT_EQ(unbiased->finish(), "alpha");
    auto biased = recogniser(options);
    biased->setCustomVocabulary({term("charlie")});
    ASSERT_TRUE(biased->hasDecoderJoint());
    // The error is the expected proof that B1 was called. The transcript is not looked at, so the
    // choice of the term plays no part here.
    EXPECT_TRUE(caught<coreml::MLModelError>([&] { biased->process(audio); }));
}

}  // namespace
}  // namespace vocalith::testing
