#include "Vocalith/TTS/Tavomel/Pipeline/TavomelSynthesizer.hpp"
#include "Vocalith/TTS/Tavomel/TavomelError.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/compact/TavomelStandIns.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::caught;
using vocalith::TavomelError;
using vocalith::TavomelSynthesizer;
using vocalith::TavomelVersion;
using vocalith::TavomelVoice;
using SynthCase = vocalith::TavomelErrorCases::Case;

// The noise as the models were sampled with, written out here on its own: SplitMix64 draws of
// s + i·G, the top 24 bits plus one over 2^24, Box–Muller pairs in float.
std::vector<float> tavomelExpectedNoise(std::uint64_t seed, std::size_t count) {
    // The same constant is the step between draws and the replacement for seed 0, so seed 0 and
    // this value give one stream.
    constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ull;
    const std::uint64_t state = seed == 0 ? golden : seed;
    std::uint64_t draw = 0;
    const auto uniform = [&] {
        // The counter goes up before use, so the first draw mixes state + golden rather than the
        // bare state.
        std::uint64_t z = state + (++draw) * golden;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        // The shift leaves 24 bits, so adding one gives 1 to 16777216, all exact in a float. The
        // result lies in (0, 1]: zero can't occur, which keeps the logarithm below finite.
        return static_cast<float>((z >> 40) + 1) / 16777216.0f;
    };
    std::vector<float> values;
    // Values come in pairs, so an odd count returns one value more than asked.
    while (values.size() < count) {
        // The radius takes the first draw and the angle the second. They are separate statements
        // because swapping the draws would change every sample.
        const float u1 = uniform();
        const float u2 = uniform();
        const float r = std::sqrt(-2.0f * std::log(u1));
        const float theta = u2 * 6.2831850f;
        values.push_back(r * std::cos(theta));
        values.push_back(r * std::sin(theta));
    }
    return values;
}

// Gives each test its own temporary folder and a short way to build and run a model pair.
class TavomelSynthesizerTest : public ::testing::Test {
protected:
    struct Pair {
        std::shared_ptr<coreml::MLModel> text;
        std::shared_ptr<coreml::MLModel> acoustic;
    };
    // Each call writes to a new numbered folder (m1, m2 and so on), so a test can hold several
    // pairs with different scripts or versions without one overwriting another's files.
    Pair models(TavomelVersion version, const testsupport::TavomelKitScript& script = {}) {
        const fs::path folder = folder_ / ("m" + std::to_string(++written_));
        testsupport::writeTavomelModels(folder, version, script);
        return {coreml::MLModel::load(folder / "TavomelText.mlmodelc"),
                coreml::MLModel::load(folder / "TavomelAcoustic.mlmodelc")};
    }
    // The defaults suit version 1.0, which is run without a voice. Version 1.2 needs one passed
    // in, and a run without it fails.
    static std::vector<float> run(const Pair& pair, const std::vector<std::int32_t>& ids,
                                  std::optional<TavomelVoice> voice = std::nullopt, float speed = 1.0f,
                                  std::uint64_t seed = 7) {
        return TavomelSynthesizer::synthesize(ids, voice, speed, seed, *pair.text, *pair.acoustic);
    }

    harness::TempFolder folder_{"tavomel-synth"};
    int written_ = 0;
};

// The text model is scripted to fail on its first prediction. If a bad input reached it, the error
// would be a failed prediction instead of failed input processing, and the last run would no
// longer meet the scripted failure.
TEST_F(TavomelSynthesizerTest, InputsAreCheckedBeforeAnyModelRuns) {
    testsupport::TavomelKitScript script;
    script.failingTextPrediction = 1;  // a run of the text model would fail
    const auto pair = models(TavomelVersion::v10, script);
    struct InputCase {
        std::vector<std::int32_t> ids;
        float speed;
        const char* detail;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Counts 2 and 513 sit just outside the accepted range. NaN compares false with everything, so
    // it is refused only by a check that asks whether the speed is above zero, not whether it is
    // zero or less.
    for (const InputCase& c :
         {InputCase{{0, 0}, 1.0f, "token count 2 out of range (3...512)"},
          InputCase{std::vector<std::int32_t>(513, 1), 1.0f, "token count 513 out of range (3...512)"},
          InputCase{{}, 1.0f, "token count 0 out of range (3...512)"},
          InputCase{{0, 1, 0}, 0.0f, "speed must be > 0, got 0.0"},
          InputCase{{0, 1, 0}, -1.5f, "speed must be > 0, got -1.5"},
          InputCase{{0, 1, 0}, nan, "speed must be > 0, got nan"}}) {
        const auto error = caught<TavomelError>([&] { run(pair, c.ids, std::nullopt, c.speed); });
        ASSERT_TRUE(error) << c.detail;
        ASSERT_TRUE(error->as<TavomelError::InputProcessingFailed>());
        EXPECT_EQ(error->as<TavomelError::InputProcessingFailed>()->detail, c.detail);
    }
    // The first run that reaches the model is the failing one.
    const auto failed = caught<TavomelError>([&] { run(pair, {0, 1, 0}); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->errorCase(), SynthCase::predictionFailed);
}

// Ids without a scripted duration get 2 frames. Id 5 gets its 3, and id 9's 0.2 rounds to 0 and is
// raised to 1, hence the counts 2, 3, 1, 2, 2. At 600 samples a frame that makes 10 frames, or
// 6000 samples.
TEST_F(TavomelSynthesizerTest, TheKitsStaircaseAtNoiseGainZero) {
    testsupport::TavomelKitScript script;
    script.durations = {{5, 3.0}, {9, 0.2}};
    const auto pair = models(TavomelVersion::v10, script);
    EXPECT_EQ(run(pair, {0, 5, 9, 7, 0}), testsupport::tavomelKitStaircase({0, 5, 9, 7, 0}, {2, 3, 1, 2, 2}));
    // 512 ids pass: 1024 frames.
    std::vector<std::int32_t> ids(512, 4);
    EXPECT_EQ(run(pair, ids).size(), 512u * 2 * 600);
}

// The limit applies to the sum over all tokens. The two outer ids add 2 frames each, so 3996 in
// the middle gives exactly 4000 frames, or 2,400,000 samples, and 3997 gives 4001.
TEST_F(TavomelSynthesizerTest, FourThousandFramesPassAndOneMoreOverflows) {
    struct FramesCase {
        double middle;
        std::int64_t frames;
    };
    for (const FramesCase& c : {FramesCase{3996.0, 4000}, FramesCase{3997.0, 4001}}) {
        testsupport::TavomelKitScript script;
        script.durations = {{5, c.middle}};
        const auto pair = models(TavomelVersion::v10, script);
        if (c.frames <= 4000) {
            EXPECT_EQ(run(pair, {0, 5, 0}).size(), 2'400'000u);
            continue;
        }
        const auto error = caught<TavomelError>([&] { run(pair, {0, 5, 0}); });
        ASSERT_TRUE(error);
        ASSERT_TRUE(error->as<TavomelError::DurationOverflow>());
        EXPECT_EQ(error->as<TavomelError::DurationOverflow>()->frames, c.frames);
        EXPECT_EQ(error->as<TavomelError::DurationOverflow>()->maxFrames, 4000);
    }
}

// Each token's count is capped at 4001, one above the limit, before the counts are added. The
// total therefore still overflows, but no huge or infinite float is converted to an integer, which
// C++ leaves undefined.
TEST_F(TavomelSynthesizerTest, ATinySpeedOrAnEndlessDurationOverflowsInsteadOfConverting) {
    testsupport::TavomelKitScript script;
    script.durations = {{5, 1e39}};  // infinite once stored as float32
    const auto pair = models(TavomelVersion::v10, script);
    struct TinyCase {
        std::vector<std::int32_t> ids;
        float speed;
        std::int64_t frames;
    };
    // At speed 1e-30 each duration of 2 becomes 2e30 and is capped, so three tokens report 3 ×
    // 4001 = 12003. In the last case only the middle token is capped: 2 + 4001 + 2 = 4005.
    for (const TinyCase& c : {TinyCase{{0, 1, 0}, 1e-30f, 3 * 4001}, TinyCase{{0, 1, 0}, 1e-45f, 3 * 4001},
                              TinyCase{{0, 5, 0}, 1.0f, 4005}}) {
        const auto error = caught<TavomelError>([&] { run(pair, c.ids, std::nullopt, c.speed); });
        ASSERT_TRUE(error);
        ASSERT_TRUE(error->as<TavomelError::DurationOverflow>()) << error->what();
        EXPECT_EQ(error->as<TavomelError::DurationOverflow>()->frames, c.frames);
    }
}

// The count is duration over speed, rounded with ties to even, then held between 1 and 4001. So 3
// / 2 = 1.5 and 5 / 2 = 2.5 both give 2, and 4000.5 stays at 4000. A finite negative such as -7
// gives 1, while a quotient that is not finite gives 4001 whatever its sign, so -inf ends as an
// overflow and not as one frame.
TEST(TavomelFramesTest, RoundHalfToEvenAndKeepOneFrame) {
    struct CountCase {
        float duration;
        float speed;
        std::int64_t frames;
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (const CountCase& c :
         {CountCase{3.0f, 2.0f, 2}, CountCase{5.0f, 2.0f, 2}, CountCase{0.2f, 2.0f, 1}, CountCase{1.5f, 1.0f, 2},
          CountCase{2.5f, 1.0f, 2}, CountCase{3.5f, 1.0f, 4}, CountCase{-7.0f, 1.0f, 1}, CountCase{0.0f, 1.0f, 1},
          CountCase{4000.0f, 1.0f, 4000}, CountCase{4000.5f, 1.0f, 4000}, CountCase{4001.0f, 1.0f, 4001},
          CountCase{1e30f, 1.0f, 4001}, CountCase{inf, 1.0f, 4001}, CountCase{-inf, 1.0f, 4001},
          CountCase{std::numeric_limits<float>::quiet_NaN(), 1.0f, 4001}, CountCase{9.0f, inf, 1}}) {
        const float durations[] = {c.duration};
        EXPECT_EQ(TavomelSynthesizer::frameCounts(durations, c.speed), std::vector<std::int64_t>{c.frames})
            << c.duration << " / " << c.speed;
    }
}

// Tracks are stored one channel after another. Each row is stretched by the same counts, so the
// output needs channels × the sum of counts, here 2 × 6 = 12 values. The first row 1, 2, 3 with
// counts 2, 1, 3 becomes 1, 1, 2, 3, 3, 3.
TEST(TavomelFramesTest, ExpandRepeatsEachTokenPerChannel) {
    const std::vector<float> track{1, 2, 3, 10, 20, 30};  // 2 channels × 3 tokens
    const std::vector<std::int64_t> counts{2, 1, 3};
    std::vector<float> out(12);
    TavomelSynthesizer::expand(track, 2, counts, out);
    EXPECT_EQ(out, (std::vector<float>{1, 1, 2, 3, 3, 3, 10, 10, 20, 30, 30, 30}));
}

// With a gain of 1 the noise is added sample by sample to the known staircase. The comparison is
// exact, so a change in draw order, pairing or float precision shows up at the first sample it
// affects.
TEST_F(TavomelSynthesizerTest, NoiseIsThePairGeneratorsInOrder) {
    testsupport::TavomelKitScript script;
    script.noiseGain = 1.0;
    const auto pair = models(TavomelVersion::v10, script);
    const std::vector<std::int32_t> ids{0, 3, 0};
    const auto audio = run(pair, ids, std::nullopt, 1.0f, 11);
    const auto staircase = testsupport::tavomelKitStaircase(ids, {2, 2, 2});
    const auto noise = tavomelExpectedNoise(11, staircase.size());
    ASSERT_EQ(audio.size(), staircase.size());
    for (std::size_t s = 0; s < audio.size(); ++s) ASSERT_EQ(audio[s], staircase[s] + noise[s]) << s;
    // Seed 0 stands for G; other seeds differ; the same seed repeats.
    EXPECT_EQ(run(pair, ids, std::nullopt, 1.0f, 0), run(pair, ids, std::nullopt, 1.0f, 0x9E3779B97F4A7C15ull));
    EXPECT_NE(run(pair, ids, std::nullopt, 1.0f, 12), audio);
    EXPECT_EQ(run(pair, ids, std::nullopt, 1.0f, 11), audio);
    // Called without models, so the handling of seed 0 is also pinned in the generator itself.
    std::vector<float> direct(8);
    TavomelSynthesizer::fillNoise(direct, 0);
    EXPECT_EQ(direct, tavomelExpectedNoise(0x9E3779B97F4A7C15ull, 8));
}

// A mismatch fails in both directions: a voice given to version 1.0 and no voice given to version
// 1.2 each end as a failed prediction, not as audio.
TEST_F(TavomelSynthesizerTest, TheVoiceGoesOnlyToModelsThatTakeIt) {
    const auto v10 = models(TavomelVersion::v10);
    const auto v12 = models(TavomelVersion::v12);
    const std::vector<std::int32_t> ids{0, 2, 0};
    // The acoustic stand-in checks that the prosody track carries the voice it is given.
    EXPECT_EQ(run(v12, ids, TavomelVoice::bmFable), testsupport::tavomelKitStaircase(ids, {2, 2, 2}));
    EXPECT_EQ(run(v10, ids), testsupport::tavomelKitStaircase(ids, {2, 2, 2}));
    for (const auto& [pair, voice] : {std::pair{v10, std::optional<TavomelVoice>(TavomelVoice::afHeart)},
                                      std::pair{v12, std::optional<TavomelVoice>()}}) {
        const auto error = caught<TavomelError>([&] { run(pair, ids, voice); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), SynthCase::predictionFailed);
    }
}

// The last dimension is read as time and the ones before it are folded into channels. So [4] and
// [1, 1, 4] both read as 1×4, while [1, 4, 1] reads as 4×1 and is refused although it holds as
// many values. Other element types are refused, not converted.
TEST_F(TavomelSynthesizerTest, OutputLayoutsAndTypes) {
    const std::vector<std::int32_t> ids{0, 6, 8, 0};
    const auto expected = testsupport::tavomelKitStaircase(ids, {2, 2, 2, 2});
    struct LayoutCase {
        const char* name;
        testsupport::TavomelKitScript script;
        const char* detail;  // "" when read alike
    };
    const auto scripted = [](const std::string& shape, bool padded, std::map<std::string, std::string> types) {
        testsupport::TavomelKitScript script;
        script.durationShape = shape;
        script.padded = padded;
        script.outputTypes = std::move(types);
        return script;
    };
    const std::vector<LayoutCase> cases{
        {"[n]", scripted("n", false, {}), ""},
        {"[1, 1, n]", scripted("11n", false, {}), ""},
        {"padded rows", scripted("1n", true, {}), ""},
        {"[1, n, 1]", scripted("1n1", false, {}), "output 'duration' has shape [1, 4, 1], expected 1\u00D74"},
        {"float16 d", scripted("1n", false, {{"d", "float16"}}), "output 'd' is not float32"},
        {"int32 asr_tok", scripted("1n", false, {{"asr_tok", "int32"}}), "output 'asr_tok' is not float32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pair = models(TavomelVersion::v10, c.script);
        if (std::string(c.detail).empty()) {
            EXPECT_EQ(run(pair, ids), expected);
            continue;
        }
        const auto error = caught<TavomelError>([&] { run(pair, ids); });
        ASSERT_TRUE(error);
        ASSERT_TRUE(error->as<TavomelError::PredictionFailed>());
        EXPECT_EQ(error->as<TavomelError::PredictionFailed>()->detail, c.detail);
    }
}

// Reads an array whose strides leave unused slots between its elements, then checks the errors for
// outputs that can't be read as asked.
TEST(TavomelReadTest, MissingOutputsAndWideLeadingDimensions) {
    // [2, 3, 2] with gaps: a leading dimension above 1 is read in row-major order, inside the array.
    std::vector<float> storage(64, -1.0f);
    // Strides count elements; a packed [2, 3, 2] array would have 6, 2, 1. The last element sits
    // at 20 + 12 + 2 = 34, within the 64 slots. Gaps hold -1, so a reader that ignored the strides
    // would return -1 among the values 0 to 11.
    const std::vector<std::int64_t> strides{20, 6, 2};
    for (std::int64_t a = 0; a < 2; ++a)
        for (std::int64_t b = 0; b < 3; ++b)
            for (std::int64_t t = 0; t < 2; ++t)
                storage[static_cast<std::size_t>(a * 20 + b * 6 + t * 2)] = static_cast<float>(a * 6 + b * 2 + t);
    auto wide = MLMultiArray::make(storage.data(), {2, 3, 2}, MLMultiArrayDataType::float32, strides, {},
                                   storage.size() * sizeof(float));
    coreml::MLDictionaryFeatureProvider provider({{"wide", MLFeatureValue::featureValueWithMultiArray(wide)},
                                                  {"number", MLFeatureValue::featureValueWithInt64(4)}});
    EXPECT_EQ(TavomelSynthesizer::readChannelsByTime(provider, "wide", 6, 2),
              (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // An output that exists but holds a plain number is reported in the same words as one that is
    // absent.
    for (const char* name : {"absent", "number"}) {
        const auto error = caught<TavomelError>([&] { TavomelSynthesizer::readChannelsByTime(provider, name, 1, 2); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->as<TavomelError::PredictionFailed>()->detail, "missing output '" + std::string(name) + "'");
    }
    // The leading dimensions fold to 2 × 3 = 6 channels, so asking for 5 is an error rather than a
    // shortened read.
    const auto misshapen =
        caught<TavomelError>([&] { TavomelSynthesizer::readChannelsByTime(provider, "wide", 5, 2); });
    ASSERT_TRUE(misshapen);
    EXPECT_EQ(misshapen->as<TavomelError::PredictionFailed>()->detail,
              "output 'wide' has shape [2, 3, 2], expected 5\u00D72");
}

}  // namespace
