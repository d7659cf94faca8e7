#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoSampler.hpp"
#include "tests/support/Caught.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <vector>

namespace {

using vocalith::SplitMix64;
using NanoScores = std::vector<float>;
constexpr float kNanoInf = std::numeric_limits<float>::infinity();

struct NanoSettings {
    float temperature = 1.0f;
    std::int64_t topK = 0;
    float topP = 1.0f;
    float penalty = 1.0f;
    std::vector<std::int64_t> generated{};
};

std::int64_t nanoSample(NanoScores& scores, const NanoSettings& s, std::uint64_t seed = 7) {
    SplitMix64 rng{seed};
    return vocalith::ChatterboxNanoSampler::sample(scores, s.generated, s.temperature, s.topK, s.topP, s.penalty, rng);
}

// GCC 12 at -O3 takes the history vectors of this table's settings, which designated initialisers
// leave to their default, for ones destroyed uninitialised: a false alarm (a plain array, or the
// history first, meets it alike).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(ChatterboxNanoSampler, StepsChangeTheScoresInTheirOrder) {
    const float l6 = std::log(0.6f), l3 = std::log(0.3f), l1 = std::log(0.1f);
    struct Case {
        const char* name;
        NanoScores scores;
        NanoSettings settings;
        NanoScores expected;
    };
    const std::vector<Case> cases{
        {"everything off", {2, -1, 0.5f}, {}, {2, -1, 0.5f}},
        {"temperature 0 leaves the scores", {2, -1, 0.5f}, {.temperature = 0.0f}, {2, -1, 0.5f}},
        {"temperature 2 halves", {2, -1, 0.5f}, {.temperature = 2.0f}, {1, -0.5f, 0.25f}},
        {"top-k keeps every tie with the k-th", {1, 3, 3, 3, 0}, {.topK = 2}, {-kNanoInf, 3, 3, 3, -kNanoInf}},
        {"top-k as wide as the scores is off", {1, 2, 0}, {.topK = 3}, {1, 2, 0}},
        {"top-k wider than the scores is off", {1, 2, 0}, {.topK = 4}, {1, 2, 0}},
        {"the widest top-k is off", {1, 2, 0}, {.topK = std::numeric_limits<std::int64_t>::max()}, {1, 2, 0}},
        {"top-k 1 keeps the largest", {1, 2, 0}, {.topK = 1}, {-kNanoInf, 2, -kNanoInf}},
        {"top-p keeps the token that reaches it", {l1, l6, l3}, {.topP = 0.5f}, {-kNanoInf, l6, -kNanoInf}},
        {"top-p 0.7 keeps two", {l1, l6, l3}, {.topP = 0.7f}, {-kNanoInf, l6, l3}},
        // Equal probabilities keep ascending index order: the first two reach one half.
        {"top-p ties by index", {0, 0, 0, 0}, {.topP = 0.5f}, {0, 0, -kNanoInf, -kNanoInf}},
        {"top-p 1 is off", {l1, l6, l3}, {.topP = 1.0f}, {l1, l6, l3}},
        {"penalty divides positives, multiplies negatives",
         {2, -1, 0.5f},
         {.penalty = 2.0f, .generated = {0, 1, 0}},
         {1, -2, 0.5f}},
        {"penalty 1 is off", {2, -1, 0.5f}, {.penalty = 1.0f, .generated = {0, 1}}, {2, -1, 0.5f}},
        // The penalty comes after the filters: a removed token stays removed, a survivor is penalised.
        {"penalty after top-k", {4, 2, 1}, {.topK = 2, .penalty = 2.0f, .generated = {1, 2}}, {4, 1, -kNanoInf}},
        // Temperature before top-k and the penalty: 4/2 = 2, then 2/2 = 1.
        {"temperature then penalty", {4, 0}, {.temperature = 2.0f, .penalty = 2.0f, .generated = {0, 9, -1}}, {1, 0}},
        // 1 / 1e-39 overflows: the limit of a vanishing temperature keeps the largest, ties included.
        {"an overflowing reciprocal keeps the largest", {2, -1, 2}, {.temperature = 1e-39f}, {2, -kNanoInf, 2}},
        // 1 / 1e-38 is finite, 5e38 is not.
        {"a score scaled past the range keeps the largest",
         {5, -1, 0.5f},
         {.temperature = 1e-38f},
         {5, -kNanoInf, -kNanoInf}},
        // In the limit the penalised one of two tied peaks weighs nothing.
        {"greedy after the penalty",
         {3, 3, 1},
         {.temperature = 1e-39f, .penalty = 2.0f, .generated = {0}},
         {-kNanoInf, 3, -kNanoInf}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NanoScores scores = c.scores;
        nanoSample(scores, c.settings);
        ASSERT_EQ(scores.size(), c.expected.size());
        for (std::size_t i = 0; i < scores.size(); ++i) EXPECT_FLOAT_EQ(scores[i], c.expected[i]) << i;
    }
}

#pragma GCC diagnostic pop

TEST(ChatterboxNanoSampler, FirstStepPenalisesTheStartTokenAtFullWidth) {
    NanoScores scores(6563, 0.0f);
    for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = static_cast<float>(i % 97) / 10.0f;
    scores[6561] = 3.0f;
    NanoScores wide = scores;
    // 6563 wide: top-k 6563 removes nothing, 6562 removes exactly the lowest score.
    nanoSample(wide, {.topK = 6563, .penalty = 1.2f, .generated = {6561}});
    EXPECT_FLOAT_EQ(wide[6561], 3.0f / 1.2f);
    EXPECT_EQ(std::count(wide.begin(), wide.end(), -kNanoInf), 0);
    NanoScores narrower = scores;
    narrower[5] = -1.0f;
    nanoSample(narrower, {.topK = 6562});
    EXPECT_EQ(std::count(narrower.begin(), narrower.end(), -kNanoInf), 1);
    EXPECT_EQ(narrower[5], -kNanoInf);
}

TEST(ChatterboxNanoSampler, DrawIsSumTimesOneUniformUnnormalised) {
    // Scores 0 and ln 3: weights 1/3 and 1 (exp(score − max)), sum 4/3; r = 4/3 · u, so token 0
    // exactly when u ≤ 1/4. An implementation that normalised first would cut at 1/4 as well, so a
    // second pair of weights 1 and 1 (sum 2) tells r = sum · u from r = u: token 0 when u ≤ 1/2.
    int zeros = 0;
    for (std::uint64_t seed = 1; seed <= 64; ++seed) {
        SplitMix64 reference{seed};
        const float u = static_cast<float>(static_cast<double>(reference.next() >> 11) * 0x1.0p-53);
        NanoScores skewed{0.0f, std::log(3.0f)};
        SplitMix64 rng{seed};
        const auto token = vocalith::ChatterboxNanoSampler::sample(skewed, {}, 1.0f, 0, 1.0f, 1.0f, rng);
        const float w0 = std::exp(0.0f - std::log(3.0f));
        const float r = (w0 + 1.0f) * u;
        EXPECT_EQ(token, r - w0 <= 0.0f ? 0 : 1) << seed;
        // Exactly one draw.
        EXPECT_EQ(rng.state, reference.state) << seed;
        NanoScores even{5.0f, 5.0f};
        EXPECT_EQ(nanoSample(even, {}, seed), 2.0f * u - 1.0f <= 0.0f ? 0 : 1) << seed;
        zeros += token == 0;
    }
    EXPECT_GT(zeros, 4);
    EXPECT_LT(zeros, 32);
}

TEST(ChatterboxNanoSampler, HostileScores) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    NanoScores allGone(5, -kNanoInf);
    EXPECT_EQ(nanoSample(allGone, {.temperature = 0.5f, .topK = 2, .topP = 0.9f, .penalty = 1.3f}), 0);
    // NaN ranks lowest in both sorts and is never chosen.
    for (std::uint64_t seed = 1; seed <= 16; ++seed) {
        NanoScores withNaN{nan, 1.0f, nan, 2.0f, nan, 0.5f};
        const auto token = nanoSample(withNaN, {.topK = 2, .topP = 0.99f, .penalty = 1.2f, .generated = {0}}, seed);
        EXPECT_TRUE(token == 1 || token == 3) << token;
        NanoScores onlyNaN{nan, nan, nan};
        EXPECT_EQ(nanoSample(onlyNaN, {.topK = 1, .topP = 0.5f}, seed), 0);
    }
    // An infinite score is certain, through every step; several share the draw.
    std::set<std::int64_t> drawn;
    for (std::uint64_t seed = 1; seed <= 32; ++seed) {
        NanoScores one{1.0f, kNanoInf, 3.0f};
        EXPECT_EQ(nanoSample(one, {.topK = 2, .topP = 0.9f, .penalty = 1.2f, .generated = {1}}, seed), 1) << seed;
        NanoScores two{kNanoInf, 0.0f, kNanoInf};
        drawn.insert(nanoSample(two, {.temperature = 0.5f, .topK = 2}, seed));
    }
    EXPECT_EQ(drawn, (std::set<std::int64_t>{0, 2}));
    // A temperature too small to divide by is greedy, never a fall back to index 0.
    for (const float temperature : {1e-39f, 1e-38f, std::numeric_limits<float>::denorm_min()})
        for (std::uint64_t seed = 1; seed <= 16; ++seed) {
            NanoScores scores{1.0f, 5.0f, 3.0f, -2.0f};
            EXPECT_EQ(nanoSample(scores, {.temperature = temperature, .topP = 0.95f, .penalty = 1.2f}, seed), 1)
                << temperature << ", seed " << seed;
        }
}

TEST(ChatterboxNanoSampler, NonFiniteSettingsAreRefusedBeforeTheScoresAreTouched) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* label;
        NanoSettings settings;
        const char* message;
    } cases[] = {
        {"NaN temperature", {.temperature = nan}, "temperature must be a finite number, not nan"},
        {"infinite temperature", {.temperature = kNanoInf}, "temperature must be a finite number, not inf"},
        {"negative infinite temperature", {.temperature = -kNanoInf}, "temperature must be a finite number, not -inf"},
        {"NaN top-p", {.topP = nan}, "top-p must be a finite number, not nan"},
        {"infinite top-p", {.topP = kNanoInf}, "top-p must be a finite number, not inf"},
        {"NaN penalty", {.penalty = nan, .generated = {0}}, "repetition penalty must be a finite number, not nan"},
        {"infinite penalty", {.penalty = kNanoInf}, "repetition penalty must be a finite number, not inf"},
        // Scores divided by 0 would make every repeated token certain.
        {"zero penalty", {.penalty = 0, .generated = {0}}, "repetition penalty must be above 0, not 0.0"},
        {"negative penalty", {.penalty = -2, .generated = {0}}, "repetition penalty must be above 0, not -2.0"},
    };
    const NanoScores scores{2, -1, 0.5f};
    for (const auto& c : cases) {
        NanoScores copy = scores;
        SplitMix64 rng{7};
        const auto error = testsupport::caught<vocalith::ChatterboxError>([&] {
            vocalith::ChatterboxNanoSampler::sample(copy, c.settings.generated, c.settings.temperature, c.settings.topK,
                                                    c.settings.topP, c.settings.penalty, rng);
        });
        ASSERT_TRUE(error) << c.label;
        EXPECT_EQ(error->errorCase(), vocalith::ChatterboxError::Case::processingFailed) << c.label;
        EXPECT_EQ(error->as<vocalith::ChatterboxError::ProcessingFailed>()->message, c.message) << c.label;
        EXPECT_EQ(copy, scores) << c.label;
        EXPECT_EQ(rng, SplitMix64{7}) << c.label;
    }
}

}  // namespace
