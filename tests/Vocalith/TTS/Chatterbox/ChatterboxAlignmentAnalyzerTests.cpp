#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxAlignmentAnalyzer.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64Draws.hpp"
#include "tests/support/Caught.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numeric>

using namespace vocalith;
using Rows = std::vector<std::vector<float>>;

namespace {

constexpr std::int64_t kAnalyzerEos = 6562;
constexpr std::int64_t kAnalyzerStart = 4;  // conditioning rows before the text in these rows

// A context row of `width` positions peaking (1.0) at text position `peak`.
std::vector<float> analyzerRow(std::int64_t span, std::int64_t peak, float value = 1.0f) {
    std::vector<float> row(static_cast<std::size_t>(kAnalyzerStart + span + 2), 0.0f);
    row[static_cast<std::size_t>(kAnalyzerStart + peak)] = value;
    return row;
}

std::vector<float> analyzerLogits() { return std::vector<float>(8194, 0.5f); }

// Steps with rows peaking one position further each call, from position 0, until `frames` calls.
ChatterboxAlignmentAnalyzer walkedAnalyzer(std::int64_t span, std::int64_t frames) {
    ChatterboxAlignmentAnalyzer analyzer(kAnalyzerStart, kAnalyzerStart + span, kAnalyzerEos);
    for (std::int64_t f = 0; f < frames; ++f) {
        auto logits = analyzerLogits();
        analyzer.step(logits, {analyzerRow(span, std::min(f, span - 1))}, 100 + f);
    }
    return analyzer;
}

bool analyzerForced(const std::vector<float>& logits) {
    return logits[kAnalyzerEos] == 32768.0f && logits[0] == -32768.0f && logits[8193] == -32768.0f;
}

}  // namespace

TEST(ChatterboxAlignmentAnalyzer, FirstFrameReadsOnlyTheFirstTextColumn) {
    ChatterboxAlignmentAnalyzer analyzer(kAnalyzerStart, kAnalyzerStart + 10, kAnalyzerEos);
    // Every text column larger than the first: only column 0 survives, so the reading stays at 0.
    std::vector<float> row(20, 0.0f);
    for (int c = 0; c < 10; ++c) row[kAnalyzerStart + c] = 0.1f * static_cast<float>(c + 1);
    auto logits = analyzerLogits();
    analyzer.step(logits, {row, row}, 6561);
    EXPECT_EQ(analyzer.textPosition(), 0);
    // Frame 1 lets column 1 in, not column 2.
    analyzer.step(logits, {row}, 5);
    EXPECT_EQ(analyzer.textPosition(), 1);
    // Ties go to the first largest; a row shorter than the text span reads as zeros past its end.
    ChatterboxAlignmentAnalyzer ties(kAnalyzerStart, kAnalyzerStart + 10, kAnalyzerEos);
    ties.step(logits, {std::vector<float>(20, 0.0f)}, 1);
    ties.step(logits, {std::vector<float>(3, 9.0f)}, 2);
    EXPECT_EQ(ties.textPosition(), 0);
    EXPECT_EQ(testsupport::caught<ChatterboxError>([&] { ties.step(logits, {}, 3); })->errorCase(),
              ChatterboxError::Case::processingFailed);
}

TEST(ChatterboxAlignmentAnalyzer, JumpsWithinTheWindowAreTaken) {
    const struct {
        std::int64_t from;
        std::int64_t to;
        std::int64_t expected;
    } cases[] = {{2, 8, 8}, {2, 9, 2}, {8, 5, 5}, {8, 4, 8}, {8, 8, 8}};
    for (const auto& c : cases) {
        ChatterboxAlignmentAnalyzer analyzer(kAnalyzerStart, kAnalyzerStart + 40, kAnalyzerEos);
        auto logits = analyzerLogits();
        // Walk up to `from` one position at a time, then run far enough that `to` is readable.
        for (std::int64_t f = 0; f <= c.from; ++f) analyzer.step(logits, {analyzerRow(40, f)}, f);
        while (analyzer.frame() < 12) analyzer.step(logits, {analyzerRow(40, c.from)}, analyzer.frame());
        analyzer.step(logits, {analyzerRow(40, c.to)}, 99);
        EXPECT_EQ(analyzer.textPosition(), c.expected) << c.from << " -> " << c.to;
    }
}

TEST(ChatterboxAlignmentAnalyzer, StopIsSuppressedUntilNearTheEndOfALongText) {
    const struct {
        std::int64_t span;
        std::int64_t peak;
        bool suppressed;
    } cases[] = {{10, 0, true}, {10, 6, true}, {10, 7, false}, {6, 2, true},
                 {6, 3, false}, {5, 0, false}, {3, 0, false}};
    for (const auto& c : cases) {
        ChatterboxAlignmentAnalyzer analyzer(kAnalyzerStart, kAnalyzerStart + c.span, kAnalyzerEos);
        auto logits = analyzerLogits();
        for (std::int64_t f = 0; f < c.peak; ++f) analyzer.step(logits, {analyzerRow(c.span, f)}, f);
        logits = analyzerLogits();
        analyzer.step(logits, {analyzerRow(c.span, c.peak)}, 50);
        EXPECT_EQ(logits[kAnalyzerEos], c.suppressed ? -32768.0f : 0.5f) << c.span << " at " << c.peak;
        EXPECT_EQ(logits[0], 0.5f);
    }
}

TEST(ChatterboxAlignmentAnalyzer, RepeatedTokensForceTheStopOnTheThirdCall) {
    ChatterboxAlignmentAnalyzer analyzer(kAnalyzerStart, kAnalyzerStart + 20, kAnalyzerEos);
    auto logits = analyzerLogits();
    analyzer.step(logits, {analyzerRow(20, 0)}, 6561);
    logits = analyzerLogits();
    analyzer.step(logits, {analyzerRow(20, 1)}, 812);
    EXPECT_FALSE(analyzerForced(logits));
    logits = analyzerLogits();
    analyzer.step(logits, {analyzerRow(20, 2)}, 812);
    // Forced although the reading is far from the end, where the stop is also suppressed.
    EXPECT_TRUE(analyzerForced(logits));
    // Two equal tokens after a different one: [6561, 812] alone never forced.
    ChatterboxAlignmentAnalyzer pair(kAnalyzerStart, kAnalyzerStart + 20, kAnalyzerEos);
    logits = analyzerLogits();
    pair.step(logits, {analyzerRow(20, 0)}, 812);
    pair.step(logits, {analyzerRow(20, 0)}, 812);
    EXPECT_FALSE(analyzerForced(logits));
}

TEST(ChatterboxAlignmentAnalyzer, LongTailFiresOnlyFromTheRowAfterCompletion) {
    // A 10-position text completes at position 7; then rows that dwell on the last column.
    const std::int64_t span = 10;
    ChatterboxAlignmentAnalyzer analyzer = walkedAnalyzer(span, 8);
    ASSERT_TRUE(analyzer.complete());
    EXPECT_EQ(analyzer.completedAt(), 8);
    // Each row puts 2.5 on a tail column: the sum reaches 5 on the second row after completion.
    auto logits = analyzerLogits();
    analyzer.step(logits, {analyzerRow(span, 8, 2.5f)}, 1);
    EXPECT_FALSE(analyzerForced(logits));
    logits = analyzerLogits();
    analyzer.step(logits, {analyzerRow(span, 8, 2.5f)}, 2);
    EXPECT_TRUE(analyzerForced(logits));

    // The completing row itself never counts, however heavy.
    ChatterboxAlignmentAnalyzer heavy = walkedAnalyzer(span, 7);
    logits = analyzerLogits();
    heavy.step(logits, {analyzerRow(span, 7, 100.0f)}, 3);
    EXPECT_TRUE(heavy.complete());
    EXPECT_FALSE(analyzerForced(logits));
}

TEST(ChatterboxAlignmentAnalyzer, JumpBackAfterCompletionIsRepetitionExceptOnShortTexts) {
    const struct {
        std::int64_t span;
        bool forced;
    } cases[] = {{10, true}, {5, false}};
    for (const auto& c : cases) {
        ChatterboxAlignmentAnalyzer analyzer = walkedAnalyzer(c.span, c.span);
        ASSERT_TRUE(analyzer.complete());
        auto logits = analyzerLogits();
        // Attention back on the first position, 6 in total over the rows after completion.
        std::vector<float> back = analyzerRow(c.span, 0, 3.0f);
        analyzer.step(logits, {back}, 7);
        analyzer.step(logits, {back}, 8);
        EXPECT_EQ(analyzerForced(logits), c.forced) << c.span;
        if (!c.forced) {
            EXPECT_EQ(logits[kAnalyzerEos], 0.5f);
        }
    }
}

namespace {

// The seed whose first output is `output`, the published finaliser run backwards.
std::uint64_t samplerUnshift(std::uint64_t y, int shift) {
    std::uint64_t x = y;
    for (int i = 0; i < 64 / shift + 1; ++i) x = y ^ (x >> shift);
    return x;
}
std::uint64_t samplerInverse(std::uint64_t odd) {
    std::uint64_t inverse = odd;
    for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
    return inverse;
}
std::uint64_t samplerSeedGiving(std::uint64_t output) {
    std::uint64_t z = samplerUnshift(output, 31) * samplerInverse(0x94D049BB133111EBull);
    z = samplerUnshift(z, 27) * samplerInverse(0xBF58476D1CE4E5B9ull);
    return samplerUnshift(z, 30) - 0x9E3779B97F4A7C15ull;
}

// The seed whose first unit draw is `u` (to 53 bits).
std::uint64_t samplerSeedForUnit(double u) {
    return samplerSeedGiving(static_cast<std::uint64_t>(std::ldexp(u, 53)) << 11);
}

std::int64_t samplerDraw(std::vector<float> logits, double u, float temperature = 1, float penalty = 1, float minP = 0,
                         float topP = 1, std::vector<std::int64_t> generated = {}) {
    SplitMix64 rng{samplerSeedForUnit(u)};
    return ChatterboxSynthesizer::sample(logits, generated, temperature, penalty, minP, topP, rng);
}

}  // namespace

TEST(ChatterboxSampler, NeutralSettingsDrawFromThePlainSoftmaxInOneStep) {
    // Softmax of ln 1, ln 2, ln 3, ln 4: 0.1, 0.2, 0.3, 0.4; cumulative 0.1, 0.3, 0.6, 1.0.
    const std::vector<float> logits{std::log(1.0f), std::log(2.0f), std::log(3.0f), std::log(4.0f)};
    const struct {
        double u;
        std::int64_t token;
    } cases[] = {{0.05, 0}, {0.15, 1}, {0.29, 1}, {0.31, 2}, {0.59, 2}, {0.61, 3}, {0.999, 3}};
    for (const auto& c : cases) EXPECT_EQ(samplerDraw(logits, c.u), c.token) << c.u;
    SplitMix64 rng{7};
    std::vector<float> copy = logits;
    ChatterboxSynthesizer::sample(copy, {}, 1, 1, 0, 1, rng);
    EXPECT_EQ(rng.state - 7, 0x9E3779B97F4A7C15ull);
    EXPECT_EQ(copy, logits);
}

TEST(ChatterboxSampler, TopPAtOrBelowZeroKeepsTheArgMaxLowestIndexOnTies) {
    for (const float topP : {0.0f, -1.0f}) {
        EXPECT_EQ(samplerDraw({1, 3, 2, 3}, 0.999, 1, 1, 0, topP), 1);
        EXPECT_EQ(samplerDraw({5, 1, 2}, 0.999, 1, 1, 0, topP), 0);
    }
    // Top-p 0.5 over 0.1, 0.2, 0.3, 0.4 keeps 3 and 2 (0.7 reached): renormalised 4/7, 3/7.
    const std::vector<float> logits{std::log(1.0f), std::log(2.0f), std::log(3.0f), std::log(4.0f)};
    EXPECT_EQ(samplerDraw(logits, 0.42, 1, 1, 0, 0.5f), 2);
    EXPECT_EQ(samplerDraw(logits, 0.58, 1, 1, 0, 0.5f), 3);
}

TEST(ChatterboxSampler, PenaltyTemperatureAndMinPEditTheLogits) {
    // Penalty 2 on generated ids (6561 among them, repeated ids once): −2 → −4, 3 → 1.5.
    std::vector<float> logits{-2, 3, 1, 0};
    SplitMix64 rng{1};
    ChatterboxSynthesizer::sample(logits, std::vector<std::int64_t>{0, 1, 1, 6561}, 1, 2, 0, 1, rng);
    EXPECT_EQ(logits, (std::vector<float>{-4, 1.5f, 1, 0}));
    std::vector<float> large(6563, 0.0f);
    large[6561] = 4;
    ChatterboxSynthesizer::sample(large, std::vector<std::int64_t>{6561}, 1, 2, 0, 1, rng);
    EXPECT_EQ(large[6561], 2.0f);
    // Temperature 0 or below: ×1,000,000; 0.5: ×2.
    const struct {
        float temperature;
        float scaled;
    } temperatures[] = {{0.0f, 1e6f}, {-3.0f, 1e6f}, {0.5f, 2.0f}, {1.0f, 1.0f}};
    for (const auto& t : temperatures) {
        std::vector<float> one{1.0f, 0.0f};
        ChatterboxSynthesizer::sample(one, {}, t.temperature, 1, 0, 1, rng);
        EXPECT_FLOAT_EQ(one[0], t.scaled) << t.temperature;
    }
    // Min-p 0.6 over 0.1, 0.2, 0.3, 0.4 keeps 0.3 and 0.4 (at least 0.24), renormalised by 0.7.
    const std::vector<float> quarter{std::log(1.0f), std::log(2.0f), std::log(3.0f), std::log(4.0f)};
    EXPECT_EQ(samplerDraw(quarter, 0.01, 1, 1, 0.6f), 2);
    EXPECT_EQ(samplerDraw(quarter, 0.42, 1, 1, 0.6f), 2);
    EXPECT_EQ(samplerDraw(quarter, 0.44, 1, 1, 0.6f), 3);
    // Min-p 0.5 keeps 0.2 too (not below 0.2): 2/9, 3/9, 4/9.
    EXPECT_EQ(samplerDraw(quarter, 0.01, 1, 1, 0.5f), 1);
    EXPECT_EQ(samplerDraw(quarter, 0.58, 1, 1, 0.5f), 3);
}

TEST(ChatterboxSampler, DrawNarrowedToOneReturnsTheLastNonZeroIndex) {
    SplitMix64 rng{samplerSeedGiving(~0ull)};
    SplitMix64 probe = rng;
    ASSERT_EQ(nextUnitFloat(probe), 1.0f);
    // Min-p drops the last index; the walk runs out just short of 1 and lands on index 2.
    std::vector<float> logits{0.3f, 0.1f, 0.2f, -30.0f};
    EXPECT_EQ(ChatterboxSynthesizer::sample(logits, {}, 1, 1, 0.05f, 1, rng), 2);
}

TEST(ChatterboxSampler, NaNNeverBreaksTheOrderNorWins) {
    std::vector<float> logits(64, 0.0f);
    for (std::size_t i = 0; i < logits.size(); i += 3) logits[i] = NAN;
    logits[10] = 8.0f;
    for (const float topP : {1.0f, 0.5f, 0.0f}) {
        auto copy = logits;
        SplitMix64 rng{3};
        const auto token = ChatterboxSynthesizer::sample(copy, {}, 1, 1, 0, topP, rng);
        EXPECT_EQ(token, 10) << topP;
    }
    std::vector<float> allNaN(16, NAN);
    SplitMix64 rng{3};
    EXPECT_EQ(ChatterboxSynthesizer::sample(allNaN, {}, 1, 1, 0.05f, 0.9f, rng), 0);
    // An infinite logit is certain.
    std::vector<float> infinite{0.0f, INFINITY, 1.0f};
    EXPECT_EQ(ChatterboxSynthesizer::sample(infinite, {}, 1, 1, 0.05f, 0.9f, rng), 1);
    // Every logit −∞: nothing is drawable, so every seed gives 0 rather than any id at random.
    for (std::uint64_t seed = 0; seed < 32; ++seed) {
        std::vector<float> none(6, -INFINITY);
        SplitMix64 draws{seed};
        EXPECT_EQ(ChatterboxSynthesizer::sample(none, {}, 1, 1, 0, 1, draws), 0) << seed;
    }
}

TEST(ChatterboxSampler, NonFiniteSettingsAreRefusedBeforeTheLogitsAreTouched) {
    struct Settings {
        float temperature = 1, penalty = 1, minP = 0, topP = 1;
    };
    const struct {
        const char* label;
        Settings settings;
        const char* message;
    } cases[] = {
        {"NaN temperature", {.temperature = NAN}, "temperature must be a finite number, not nan"},
        {"infinite temperature", {.temperature = INFINITY}, "temperature must be a finite number, not inf"},
        {"NaN penalty", {.penalty = NAN}, "repetition penalty must be a finite number, not nan"},
        {"infinite penalty", {.penalty = -INFINITY}, "repetition penalty must be a finite number, not -inf"},
        {"zero penalty", {.penalty = 0}, "repetition penalty must be above 0, not 0.0"},
        {"negative penalty", {.penalty = -0.5f}, "repetition penalty must be above 0, not -0.5"},
        {"NaN min-p", {.minP = NAN}, "min-p must be a finite number from 0 to 1, not nan"},
        // Above 1 every token falls below the floor and the draw would give token 0 each time.
        {"min-p above 1", {.minP = 1.5f}, "min-p must be a finite number from 0 to 1, not 1.5"},
        {"negative min-p", {.minP = -0.25f}, "min-p must be a finite number from 0 to 1, not -0.25"},
        {"NaN top-p", {.topP = NAN}, "top-p must be a finite number, not nan"},
        {"infinite top-p", {.topP = INFINITY}, "top-p must be a finite number, not inf"},
    };
    const std::vector<float> logits{0.5f, 2.0f, -1.0f, 1.0f};
    for (const auto& c : cases) {
        auto copy = logits;
        SplitMix64 rng{3};
        const auto error = testsupport::caught<ChatterboxError>([&] {
            ChatterboxSynthesizer::sample(copy, std::vector<std::int64_t>{1}, c.settings.temperature,
                                          c.settings.penalty, c.settings.minP, c.settings.topP, rng);
        });
        ASSERT_TRUE(error) << c.label;
        EXPECT_EQ(error->errorCase(), ChatterboxError::Case::processingFailed) << c.label;
        EXPECT_EQ(error->as<ChatterboxError::ProcessingFailed>()->message, c.message) << c.label;
        EXPECT_EQ(copy, logits) << c.label;
        EXPECT_EQ(rng, SplitMix64{3}) << c.label;
    }
}
