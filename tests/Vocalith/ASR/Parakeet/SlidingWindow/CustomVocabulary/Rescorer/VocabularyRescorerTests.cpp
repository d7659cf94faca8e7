/*
 * Tests the parts of VocabularyRescorer around the rescoring itself: configuration, creation, the
 * grouping of tokens into words, and the evidence records with their text names. Most tests walk a
 * table of small inputs and compare whole results. The default configuration is kept for the life
 * of the process, so its test starts the executable again for each case and reads the verdict from
 * the exit status. The creation test points the data home at a temporary folder and adds tokenizer
 * files step by step, so the order of its checks matters.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/harness/vocabulary/RescorerFixtures.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace vocalith;
using testsupport::caught;
using Rescorer = VocabularyRescorer;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

TEST(VocabularyRescorerConfig, AdaptiveBoostWeight) {
    struct Case {
        bool adaptive;
        int64_t pivot;
        float exponent;
        int64_t tokens;
        float factor;
    };
    // Below the pivot the factor is (tokens / pivot) to the power of the exponent, with tokens
    // raised to at least 1: for pivot 4 and exponent 2, 2 tokens give (2/4)^2 = 0.25, while 1, 0
    // and -3 all give 0.0625. From the pivot on it is 1 + 0.3 * log2(tokens / 3), and not less
    // than 1: 6 tokens give 1.3 and 12 give 1.6. With adaptive thresholds off it stays 1.
    const Case cases[] = {
        {false, 4, 2, 0, 1},
        {false, 4, 2, 2, 1},
        {false, 4, 2, 6, 1},
        {false, 1, 2, 12, 1},
        {true, 4, 2, 2, 0.25f},
        {true, 4, 2, 0, 0.0625f},
        {true, 4, 2, 1, 0.0625f},
        {true, 4, 2, -3, 0.0625f},
        {true, 4, 2, 3, 0.5625f},
        {true, 4, 1, 2, 0.5f},
        {true, 4, 2, 4, 1.0f + 0.3f * std::log2(4.0f / 3.0f)},
        {true, 4, 2, 6, 1.3f},
        {true, 1, 2, 0, 1},
        {true, 1, 2, 1, 1},
        {true, 1, 2, 3, 1},
        {true, 1, 2, 6, 1.3f},
        {true, 1, 2, 12, 1.6f},
        {true, 2, 2, 1, 0.25f},
        {true, 3, 2, 2, 4.0f / 9.0f},
    };
    for (const auto& c : cases) {
        Rescorer::Config config;
        config.useAdaptiveThresholds = c.adaptive;
        config.shortTermCbwTaperPivot = c.pivot;
        config.shortTermCbwTaperExponent = c.exponent;
        // A base of 2 and not 1 shows that the factor is multiplied into the given weight.
        EXPECT_FLOAT_EQ(config.adaptiveCbw(2.0f, c.tokens), 2.0f * c.factor)
            << "adaptive " << c.adaptive << " pivot " << c.pivot << " tokens " << c.tokens;
    }
}

// The process-wide default is computed once, at its first use by any test of this executable: each
// case runs in a fresh copy of the executable that runs this test alone, told the case to run.
constexpr const char* kRescorerDefaultCase = "VOCALITH_RESCORER_DEFAULT_CASE";

// Runs one case in a child process and returns its exit status, or -1 if the child did not exit
// normally. A fork alone would not do, since the child would inherit a default that was already
// computed; the exec starts with fresh statics.
int rescorerCaseInFreshProcess(std::size_t index) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv(kRescorerDefaultCase, std::to_string(index).c_str(), 1);
        // Keeps the child's test report out of the parent's output.
        if (FILE* quiet = freopen("/dev/null", "w", stdout); quiet == nullptr) _exit(126);
        // The filter must name the test below exactly, because its environment branch is what does
        // the checking. /proc/self/exe is Linux's link to the running executable.
        execl("/proc/self/exe", "/proc/self/exe",
              "--gtest_filter=VocabularyRescorerConfig.DefaultReadsTheEnvironmentOnceAtFirstUse",
              static_cast<char*>(nullptr));
        // Reached only if execl fails, as it does not return on success. _exit skips exit handlers
        // and the flushing of buffers copied from the parent.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Has two roles: without the case variable it is the parent that starts one child per case, and
// with it the child that checks a single case and exits before reaching the loop.
TEST(VocabularyRescorerConfig, DefaultReadsTheEnvironmentOnceAtFirstUse) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> environment;
        Rescorer::Config expected;
    };
    // The third to seventh fields of the expected configuration follow the five variables in
    // order. "OfF" shows that case is ignored; "four", "maybe" and the empty text leave the
    // defaults in place; "0" is a valid floor and not the same as unset.
    const Case cases[] = {
        {{}, {true, 3, 1, 2.0f, 0.3f, 0.5f, true, true}},
        {{{"VOCAL_CBW_TAPER_PIVOT", "4"},
          {"VOCAL_CBW_TAPER_EXP", "3.5"},
          {"VOCAL_SPOTTER_MIN_SIM", "0.25"},
          {"VOCAL_SPOTTER_MIN_SIM_MULTI", "0.5"},
          {"VOCAL_SPOTTER_RESCUE", "OfF"}},
         {true, 3, 4, 3.5f, 0.25f, 0.5f, false, true}},
        {{{"VOCAL_CBW_TAPER_PIVOT", "four"}, {"VOCAL_SPOTTER_RESCUE", "maybe"}, {"VOCAL_CBW_TAPER_EXP", ""}},
         {true, 3, 1, 2.0f, 0.3f, 0.5f, true, true}},
        {{{"VOCAL_SPOTTER_MIN_SIM", "0"}, {"VOCAL_SPOTTER_MIN_SIM_MULTI", "0"}}, {true, 3, 1, 2.0f, 0, 0, true, true}},
    };
    const char* names[] = {"VOCAL_CBW_TAPER_PIVOT", "VOCAL_CBW_TAPER_EXP", "VOCAL_SPOTTER_MIN_SIM",
                           "VOCAL_SPOTTER_MIN_SIM_MULTI", "VOCAL_SPOTTER_RESCUE"};
    if (const char* only = std::getenv(kRescorerDefaultCase)) {
        const auto& c = cases[std::stoul(only) % std::size(cases)];
        // The child inherits the parent's environment, so a value set outside the test would
        // otherwise leak into the case.
        for (const char* name : names) unsetenv(name);
        for (const auto& [name, value] : c.environment) setenv(name, value, 1);
        // The first use, which fixes the default. It must come after the case's variables are set
        // and before they are overwritten.
        const Rescorer::Config first = Rescorer::Config::defaultConfig();
        // Every variable now holds something new, so a second reading of the environment would
        // give a configuration unlike the expected one.
        for (const char* name : names) setenv(name, "7", 1);
        setenv("VOCAL_SPOTTER_RESCUE", "no", 1);
        // The verdict travels as the exit status: 0 only if both the first and the later default
        // match.
        _exit(first == c.expected && Rescorer::Config::defaultConfig() == c.expected ? 0 : 1);
    }
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(rescorerCaseInFreshProcess(i), 0) << "case " << i;
}

TEST(VocabularyRescorerCreate, LoadsTheTokenizerFromTheGivenOrTheDefaultFolder) {
    harness::TempFolder folder("rescorer-create");
    // Moves the default model folder under the temporary folder, so a tokenizer installed on the
    // machine cannot affect the result.
    harness::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (folder.path() / "data").string());
    CustomVocabularyContext vocabulary;
    vocabulary.terms.push_back(CustomVocabularyTerm("Marseille", std::nullopt, std::vector<std::string>{"Marsay"}));

    rescorertest::writeTokenizer(folder.path() / "given");
    const auto given = Rescorer::create(rescorertest::spotter(), vocabulary, {}, folder.path() / "given");
    ASSERT_NE(given.ctcTokenizer(), nullptr);
    EXPECT_EQ(given.ctcTokenizer()->encode("marseille"), (std::vector<int>{rescorertest::pieceId("\u2581marseille")}));
    EXPECT_FALSE(given.debugMode());
    EXPECT_FALSE(given.useBKTree());
    EXPECT_EQ(given.bkTreeMaxDistance(), 3);
    EXPECT_EQ(given.spotter().blankId(), rescorertest::blankId());
    EXPECT_EQ(given.logger().category(), "VocabularyRescorer");
    // The alias stands beside the term in this set, whereas normalizedTermForms below has one
    // entry per term.
    EXPECT_EQ(given.vocabularyNormalizedSet(), (std::unordered_set<std::string>{"marseille", "marsay"}));
    EXPECT_EQ(given.normalizedTermForms().size(), 1u);

    // Has to run before the default folder is written further down; at this point only the "given"
    // folder holds a tokenizer.
    const auto missingDefault =
        caught<CtcTokenizerError>([&] { Rescorer::create(rescorertest::spotter(), vocabulary, {}); });
    ASSERT_TRUE(missingDefault);
    EXPECT_EQ(missingDefault->errorCase(), CtcTokenizerError::Case::tokenizerNotFound);

    // The place create() looks in when no folder is passed, below the data home set above.
    rescorertest::writeTokenizer(folder.path() / "data" / "Vocalith" / "Models" / "parakeet-ctc-110m-coreml");
    const auto byDefault = Rescorer::create(rescorertest::spotter(), vocabulary, {});
    ASSERT_NE(byDefault.ctcTokenizer(), nullptr);

    // The file exists and is valid JSON but lacks what a tokenizer needs, so the error is a failed
    // initialisation and not a missing file.
    folder.write("broken/tokenizer.json", "{\"model\": {\"type\": \"BPE\"}}");
    const auto broken = caught<CtcTokenizerError>(
        [&] { Rescorer::create(rescorertest::spotter(), vocabulary, {}, folder.path() / "broken"); });
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->errorCase(), CtcTokenizerError::Case::initializationFailed);
}

TEST(VocabularyRescorerWordTimings, GroupsTokensWithRangesAndLowestConfidences) {
    struct Token {
        const char* text;
        float confidence;
    };
    struct Case {
        const char* name;
        std::vector<Token> tokens;
        std::vector<Rescorer::WordTiming> words;  // times: token i runs from i to i + 0.5
    };
    using R = IndexRange;
    // A mark or a leading space starts a word, and ranges are half-open token indices: "York" from
    // tokens 1 and 2 has the range 1 to 3, ends at 2.5 and takes the lower confidence, 0.7. When a
    // blank or pad falls between its tokens the word loses its range, since the indices no longer
    // run on, but keeps its times; the skipped token's 0.1 does not count. Tokens that trim to
    // nothing make no word, which is why "yo" starts at token 3. Only finite confidences are
    // compared, and without one the result is empty.
    const Case cases[] = {
        {"marks start words",
         {{"\u2581New", 0.9f}, {"\u2581Yo", 0.8f}, {"rk", 0.7f}},
         {{"New", 0, 0.5, R{0, 1}, 0.9f}, {"York", 1, 2.5, R{1, 3}, 0.7f}}},
        {"a blank inside a word drops its range",
         {{"\u2581New", 0.9f}, {"\u2581Yo", 0.8f}, {"<blank>", 0.1f}, {"rk", 0.95f}},
         {{"New", 0, 0.5, R{0, 1}, 0.9f}, {"York", 1, 3.5, std::nullopt, 0.8f}}},
        {"a lone mark", {{"\u2581", 0.5f}, {"abc", 0.6f}}, {{"abc", 1, 1.5, R{1, 2}, 0.6f}}},
        {"pad and empty tokens change nothing",
         {{"<pad>", 0.1f}, {"", 0.1f}, {"\u2581a", 0.5f}, {"<pad>", 0.1f}, {"b", 0.4f}, {"", 0.2f}},
         {{"ab", 2, 4.5, std::nullopt, 0.4f}}},
        {"no finite confidence", {{"\u2581x", nan}, {"y", nan}}, {{"xy", 0, 1.5, R{0, 2}, std::nullopt}}},
        {"non-numbers are skipped", {{"\u2581x", nan}, {"y", 0.3f}}, {{"xy", 0, 1.5, R{0, 2}, 0.3f}}},
        {"infinite confidence", {{"\u2581x", inf}}, {{"x", 0, 0.5, R{0, 1}, std::nullopt}}},
        {"space marks and trimming",
         {{" hi\t", 0.5f}, {"\u2581\u2003", 0.5f}, {" ", 0.5f}, {"yo", 0.6f}},
         {{"hi", 0, 0.5, R{0, 1}, 0.5f}, {"yo", 3, 3.5, R{3, 4}, 0.6f}}},
        {"line breaks stay", {{"\u2581a\n", 0.5f}}, {{"a\n", 0, 0.5, R{0, 1}, 0.5f}}},
        {"a first token without mark", {{"ab", 0.5f}, {"cd", 0.4f}}, {{"abcd", 0, 1.5, R{0, 2}, 0.4f}}},
        {"no tokens", {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<TokenTiming> tokens;
        for (size_t i = 0; i < c.tokens.size(); ++i)
            tokens.push_back(
                {c.tokens[i].text, static_cast<int64_t>(i), static_cast<double>(i), i + 0.5, c.tokens[i].confidence});
        EXPECT_EQ(Rescorer::buildWordTimings(tokens), c.words) << c.name;
    }
}

TEST(VocabularyRescorerEvidence, CopiesFiniteScoresAndRewritesComparisonsWithoutThem) {
    struct Case {
        bool performed;
        bool replace;
        std::optional<float> vocabulary, original, boost;
        std::string reason;
        Rescorer::LegacyApplicationOutcome outcome;
        std::string expectedReason;
    };
    using O = Rescorer::LegacyApplicationOutcome;
    // The figures in the text include the boost: -1.5 + 0.27 = -1.23.
    const std::string passed = "CTC-vs-CTC: 'Marseille'=-1.23 > 'sail'=-2.34";
    const std::string rejected = "CTC-vs-CTC: 'Marseille'=-3.00 <= 'sail'=-2.34";
    // A comparison text quotes scores, so it is replaced as soon as one of the three values is
    // missing or not finite. Other texts, such as the one about the tokenizer, stay as they are.
    // The outcome depends on the two flags alone: without a comparison it is unavailableEvidence,
    // even when replace is true. A boost of 0 is finite and leaves the text unchanged.
    const Case cases[] = {
        {true, true, -1.5f, -2.34f, 0.27f, passed, O::applied, passed},
        {true, true, -1.5f, std::nullopt, 0.27f, passed, O::applied,
         "CTC comparison passed: one or more finite diagnostic scores were unavailable"},
        {true, false, -3.0f, -2.34f, inf, rejected, O::rejectedByComparison,
         "CTC comparison rejected: one or more finite diagnostic scores were unavailable"},
        {true, false, nan, -2.34f, 0.1f, rejected, O::rejectedByComparison,
         "CTC comparison rejected: one or more finite diagnostic scores were unavailable"},
        {false, false, -3.0f, std::nullopt, std::nullopt, rejected, O::unavailableEvidence,
         "CTC comparison unavailable: required finite score evidence was missing"},
        {false, true, -3.0f, std::nullopt, std::nullopt, "No tokenizer available", O::unavailableEvidence,
         "No tokenizer available"},
        {true, false, -3.0f, -2.0f, 0.0f, rejected, O::rejectedByComparison, rejected},
    };
    Rescorer::CTCMatchCandidate candidate;
    candidate.origin = Rescorer::CandidateOrigin::spotterRescue;
    candidate.originalPhrase = "sail";
    candidate.vocabTerm = "Marseille";
    candidate.matchedAlias = "Marsay";
    candidate.similarity = 0.4f;
    candidate.tokenRange = IndexRange{3, 5};
    candidate.spanStartTime = 1.0;
    candidate.spanEndTime = 1.5;
    for (const auto& c : cases) {
        Rescorer::CTCMatchResult result;
        result.comparisonWasPerformed = c.performed;
        result.shouldReplace = c.replace;
        result.rawVocabularyCTCScore = c.vocabulary;
        result.rawOriginalCTCScore = c.original;
        result.effectiveBoost = c.boost;
        result.reason = c.reason;
        const auto e = Rescorer::makeCandidateEvidence(7, candidate, result, IndexRange{2, 3}, IndexRange{10, 14});
        EXPECT_EQ(e.reason, c.expectedReason) << c.reason;
        EXPECT_EQ(e.legacyOutcome, c.outcome) << c.reason;
        EXPECT_EQ(e.comparisonPassed, c.performed && c.replace);
        // NaN is not equal to itself, so the expected value has to be turned into an empty
        // optional just as the record does it.
        const auto finiteOrNone = [](std::optional<float> v) {
            return v && std::isfinite(*v) ? v : std::optional<float>();
        };
        EXPECT_EQ(e.rawVocabularyCTCScore, finiteOrNone(c.vocabulary));
        EXPECT_EQ(e.rawOriginalCTCScore, finiteOrNone(c.original));
        EXPECT_EQ(e.effectiveBoost, finiteOrNone(c.boost));
    }
    // A result left at its defaults counts as a comparison that was not performed, and its empty
    // reason stays empty.
    Rescorer::CTCMatchResult result;
    const auto e = Rescorer::makeCandidateEvidence(7, candidate, result, IndexRange{2, 3}, IndexRange{10, 14});
    // Compares the whole record to catch swapped fields. The three ranges differ on purpose: 3 to
    // 5 comes from the candidate, the other two from the arguments.
    EXPECT_EQ(e, (Rescorer::CandidateEvidence{7, Rescorer::CandidateOrigin::spotterRescue, "sail", "Marseille",
                                              "Marsay", 0.4f, std::nullopt, std::nullopt, std::nullopt,
                                              IndexRange{2, 3}, IndexRange{3, 5}, IndexRange{10, 14}, 1.0, 1.5, false,
                                              O::unavailableEvidence, ""}));
    // Times follow the same rule as scores: NaN and infinity become empty.
    candidate.spanStartTime = std::numeric_limits<double>::quiet_NaN();
    candidate.spanEndTime = std::numeric_limits<double>::infinity();
    const auto noTimes = Rescorer::makeCandidateEvidence(7, candidate, result, IndexRange{2, 3}, std::nullopt);
    EXPECT_EQ(noTimes.startTime, std::nullopt);
    EXPECT_EQ(noTimes.endTime, std::nullopt);
}

TEST(VocabularyRescorerRecords, RawValuesRoundTrip) {
    // Round trips alone would pass with any set of distinct names, so a few exact texts are pinned
    // below.
    for (const auto origin :
         {Rescorer::CandidateOrigin::wordCentric, Rescorer::CandidateOrigin::termCentricSingleWord,
          Rescorer::CandidateOrigin::termCentricMultiWord, Rescorer::CandidateOrigin::spotterRescue})
        EXPECT_EQ(fromRawValue<Rescorer::CandidateOrigin>(rawValue(origin)), origin);
    EXPECT_EQ(rawValue(Rescorer::CandidateOrigin::termCentricMultiWord), "termCentricMultiWord");
    EXPECT_EQ(rawValue(Rescorer::LegacyApplicationOutcome::supersededByOverlap), "supersededByOverlap");
    EXPECT_EQ(fromRawValue<Rescorer::LegacyApplicationOutcome>("rejectedByComparison"),
              Rescorer::LegacyApplicationOutcome::rejectedByComparison);
    // Names are matched with case, so the capital W makes this one unknown; an unknown name gives
    // an empty optional and not an error.
    EXPECT_EQ(fromRawValue<Rescorer::CandidateOrigin>("WordCentric"), std::nullopt);
    EXPECT_EQ(fromRawValue<Rescorer::LegacyApplicationOutcome>(""), std::nullopt);
}

}  // namespace
