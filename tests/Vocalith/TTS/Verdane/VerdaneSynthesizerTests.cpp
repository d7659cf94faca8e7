#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Verdane/Assets/VerdaneModelStore.hpp"
#include "Vocalith/TTS/Verdane/Pipeline/VerdaneSymbols.hpp"
#include "Vocalith/TTS/Verdane/Pipeline/VerdaneSynthesizer.hpp"
#include "Vocalith/TTS/Verdane/VerdaneError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/compact/VerdaneStandIns.hpp"
#include "tools/harness/TempFolder.hpp"

#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using coreml::MLComputeUnits;
using testsupport::caught;
using testsupport::VerdaneKitScript;
using vocalith::VerdaneError;
using vocalith::VerdaneModelStore;
using vocalith::VerdaneSynthesizer;
using vocalith::VerdaneVariant;
using Case = vocalith::VerdaneErrorCases::Case;
namespace Symbols = vocalith::VerdaneSymbols;

constexpr float kSynthNaN = std::numeric_limits<float>::quiet_NaN();

class VerdaneSynthesizerTest : public ::testing::Test {
protected:
    // Offline mode belongs to the whole process, so the value found is kept for TearDown. With it
    // on, the models have to come from the folders the tests write.
    void SetUp() override {
        wasOffline_ = vocalith::ModelHub::offlineMode();
        vocalith::ModelHub::setOfflineMode(true);
    }
    void TearDown() override { vocalith::ModelHub::setOfflineMode(wasOffline_); }

    // The models are written before the store loads them, and the store is loaded before it is
    // handed on, because synthesize on an unloaded store throws notInitialized.
    VerdaneSynthesizer synthesizer(const VerdaneKitScript& script = {},
                                   VerdaneVariant variant = VerdaneVariant::micro) {
        // The reference is to the TempFolder on the heap, not to the vector's element, so it stays
        // valid when folders_ grows.
        auto& folder = *folders_.emplace_back(std::make_unique<harness::TempFolder>("verdane-synth"));
        testsupport::writeVerdaneModels(
            folder / "verdane-v2-coreml" / std::string(vocalith::VerdaneVariants::rawValue(variant)), variant, script);
        auto store = std::make_shared<VerdaneModelStore>(variant, folder.path(), MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
        return VerdaneSynthesizer(store, variant);
    }

    // One folder for each call of synthesizer(), owned by the fixture so that it outlives the
    // synthesizers local to a test body.
    std::vector<std::unique_ptr<harness::TempFolder>> folders_;
    bool wasOffline_ = false;
};

// With the noise scale at 0 the samples depend on the ids alone, so both variants must match the
// same staircase and the seed must not matter.
TEST_F(VerdaneSynthesizerTest, WithoutNoiseAChunkIsItsIdsStaircase) {
    const auto hello = Symbols::intersperse(Symbols::sequence("h\u0259l\u02C8o\u028A w\u025C\u02D0ld"));
    for (const VerdaneVariant variant : {VerdaneVariant::micro, VerdaneVariant::nano}) {
        const auto synth = synthesizer({}, variant);
        EXPECT_EQ(synth.synthesize(hello, 0.0f, 1.0f, 3), testsupport::verdaneKitStaircase(hello));
        EXPECT_EQ(synth.synthesize(hello, 0.0f, 1.0f, 3), synth.synthesize(hello, 0.0f, 1.0f, 4));
    }
    // 300 frames of id 0: bucket 384, its 84 padding frames cut off (the kit speaks 2.0 there).
    const auto synth = synthesizer();
    const std::vector<std::int32_t> zeros(300, 0);
    // 300 frames of 256 samples are 76800; the uncut bucket would be 384 * 256 = 98304.
    const auto samples = synth.synthesize(zeros, 0.0f, 1.0f, 1);
    EXPECT_EQ(samples.size(), 76800u);
    EXPECT_EQ(samples, testsupport::verdaneKitStaircase(zeros));
}

// A token takes ceil(exp(log duration) / speed) frames. The ids {0, 1, 2} give 1 + 2 + 3 = 6
// frames, and id 0 at speed 0.25 gives 0.5 / 0.25 = 2.
TEST_F(VerdaneSynthesizerTest, DurationsAreCeilingsOfTheScaledExponential) {
    const auto synth = synthesizer();
    struct DurationCase {
        std::vector<std::int32_t> tokens;
        float speed;
        std::size_t samples;
    };
    // Id 2: ln 2.5, 3 frames at speed 1 and ceil(1.25) = 2 at speed 2; id 0: ln 0.5, 1 frame.
    for (const DurationCase& c : {DurationCase{{2}, 1.0f, 768}, DurationCase{{2}, 2.0f, 512},
                                  DurationCase{{0, 1, 2}, 1.0f, 6 * 256}, DurationCase{{0}, 0.25f, 2 * 256}})
        EXPECT_EQ(synth.synthesize(c.tokens, 0.0f, c.speed, 1).size(), c.samples) << c.speed;
    struct RefusalCase {
        float speed;
        Case errorCase;
        std::string message;
    };
    // Finite, nonzero speeds that still give unusable durations. At -1 the quotient is -2.5 and
    // the total counts as zero. At 1e-30 it is about 2.5e30, beyond any integer type, and the
    // message names 2049, one more than the largest bucket, instead of that value.
    for (const RefusalCase& c :
         {RefusalCase{-1.0f, Case::inputProcessingFailed,
                      "Verdane input processing failed: predicted zero total duration"},
          RefusalCase{1e-30f, Case::durationOverflow,
                      "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk."}}) {
        const auto error = caught<VerdaneError>([&] { synth.synthesize({2, 2}, 0.0f, c.speed, 1); });
        ASSERT_TRUE(error) << c.speed;
        EXPECT_EQ(error->errorCase(), c.errorCase);
        EXPECT_STREQ(error->what(), c.message.c_str());
    }
    // 512 tokens of 6 frames at half speed: 3072 in total, reported as the first sum beyond 2048.
    const auto overflow =
        caught<VerdaneError>([&] { synth.synthesize(std::vector<std::int32_t>(512, 2), 0.0f, 0.5f, 1); });
    ASSERT_TRUE(overflow);
    EXPECT_EQ(overflow->errorCase(), Case::durationOverflow);
}

TEST_F(VerdaneSynthesizerTest, TokenCountsAndSpeedsOutsideTheModelAreRefusedBeforeTheEncoder) {
    const auto synth = synthesizer();
    // The accepted side of the limit comes first: 512 tokens of one frame each pass, while 0 and
    // 513 are refused below.
    EXPECT_EQ(synth.synthesize(std::vector<std::int32_t>(512, 0), 0.0f, 1.0f, 1).size(), 512u * 256u);
    for (const std::size_t count : {0u, 513u}) {
        const auto error =
            caught<VerdaneError>([&] { synth.synthesize(std::vector<std::int32_t>(count, 0), 0.0f, 1.0f, 1); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()),
                  "Verdane input processing failed: token count " + std::to_string(count) + " out of range (1...512)");
    }
    // An unloaded store: the encoder would be notInitialized.
    const VerdaneSynthesizer unloaded(
        std::make_shared<VerdaneModelStore>(VerdaneVariant::micro, std::nullopt, MLComputeUnits::cpuOnly),
        VerdaneVariant::micro);
    // On an unloaded store, inputProcessingFailed can only come from a check made ahead of the
    // encoder. Negative speeds are not listed, since -1 is refused later, for its zero total.
    for (const float speed : {0.0f, -0.0f, kSynthNaN, std::numeric_limits<float>::infinity()}) {
        const auto error = caught<VerdaneError>([&] { unloaded.synthesize({0, 5, 0}, 0.0f, speed, 1); });
        ASSERT_TRUE(error) << speed;
        EXPECT_EQ(error->errorCase(), Case::inputProcessingFailed) << speed;
    }
    // The control for the loop above: the same ids at a valid speed get as far as the store, so
    // the earlier errors were about the speed.
    EXPECT_EQ(caught<VerdaneError>([&] {
                  unloaded.synthesize({0, 5, 0}, 0.0f, 1.0f, 1);
              })->errorCase(),
              Case::notInitialized);
}

// SplitMix64 and Box–Muller written out: the cosine of each frame's first pair feeds channel 0.
std::vector<float> verdaneChannelZeroNoise(std::uint64_t seed, std::size_t frames, std::size_t channels) {
    // A zero seed is replaced by the generator's increment, so both seeds give one stream; the
    // noise test checks the same equality on the synthesizer.
    std::uint64_t state = seed == 0 ? 0x9E3779B97F4A7C15ull : seed;
    const auto uniform = [&] {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 24 bits plus one run from 1 to 2^24, which a float holds exactly, so the result
        // lies in (0, 1]. Without the plus one, a zero could reach std::log and make the noise
        // infinite.
        return static_cast<float>((z >> 40) + 1) * 0x1p-24f;
    };
    std::vector<float> noise;
    for (std::size_t t = 0; t < frames; ++t) {
        // Every pair is drawn although only the first is kept, to stay in step with a generator
        // that fills all channels: 192 channels take 96 pairs, so frame t starts after 192 * t
        // draws.
        for (std::size_t pair = 0; pair < channels / 2; ++pair) {
            // Declarators are evaluated from left to right, so u1 is the earlier draw; as two
            // function arguments their order would be left open.
            const float u1 = uniform(), u2 = uniform();
            // The angle factor is given as bits because the samples are compared for equality, and
            // a neighbouring float could change the last digit.
            if (pair == 0)
                noise.push_back(std::sqrt(-2.0f * std::log(u1)) * std::cos(u2 * std::bit_cast<float>(0x40C90FDAu)));
        }
    }
    return noise;
}

TEST_F(VerdaneSynthesizerTest, NoiseFollowsTheSeedFramePerFrame) {
    const auto synth = synthesizer();
    // Ten tokens of id 0: ten frames at 0 + ε, read mid-frame (clear of the fades), clamped.
    const std::vector<std::int32_t> tokens(10, 0);
    for (const std::uint64_t seed : {1ull, 77ull, 0ull}) {
        const auto samples = synth.synthesize(tokens, 1.0f, 1.0f, seed);
        const auto noise = verdaneChannelZeroNoise(seed, 10, 192);
        // Frames 0 and 9 carry the fades and are left out; frame 1 is read at sample 384.
        for (std::size_t t = 1; t < 9; ++t)
            EXPECT_EQ(samples[t * 256 + 128], std::fmin(std::fmax(noise[t], -1.0f), 1.0f)) << seed << " " << t;
    }
    EXPECT_EQ(synth.synthesize(tokens, 1.0f, 1.0f, 0), synth.synthesize(tokens, 1.0f, 1.0f, 0x9E3779B97F4A7C15ull));
    EXPECT_NE(synth.synthesize(tokens, 1.0f, 1.0f, 1), synth.synthesize(tokens, 1.0f, 1.0f, 2));
}

// The fade length is half the sample count, rounded down, and at most 120, so the two ramps never
// overlap. Two samples both become 0, three ones become 0, 1, 0, and 241 leave only index 120
// untouched.
TEST_F(VerdaneSynthesizerTest, EdgesFadeOverAtMost120Samples) {
    struct FadeCase {
        std::size_t n;
        std::size_t length;
    };
    for (const FadeCase& c : {FadeCase{3, 1}, FadeCase{2, 1}, FadeCase{241, 120}, FadeCase{1000, 120}}) {
        std::vector<float> samples(c.n, 1.0f);
        VerdaneSynthesizer::edgeFade(samples);
        for (std::size_t i = 0; i < c.length; ++i) {
            // The weight starts at 0 and stops one step short of 1: at length 120 the last one is
            // 119/120.
            const float weight = static_cast<float>(i) / static_cast<float>(c.length);
            ASSERT_EQ(samples[i], weight) << c.n << " " << i;
            ASSERT_EQ(samples[c.n - 1 - i], weight) << c.n << " " << i;
        }
        for (std::size_t i = c.length; i < c.n - c.length; ++i) ASSERT_EQ(samples[i], 1.0f) << c.n << " " << i;
    }
    // Here the fade length is 1 / 2 = 0, so the sample keeps its value.
    std::vector<float> one{0.7f};
    VerdaneSynthesizer::edgeFade(one);
    EXPECT_EQ(one, std::vector<float>{0.7f});
}

TEST_F(VerdaneSynthesizerTest, SamplesAreClampedAndNaNBecomesMinusOne) {
    VerdaneKitScript script;
    // The 200 zeros put the odd values at 200 to 203, past the 120 samples of the opening fade.
    // Four frames are 1024 samples, so the closing fade begins only at 904.
    script.audioPrefix.assign(200, 0.0);
    script.audioPrefix.insert(script.audioPrefix.end(), {1.7, -3.0, 0.25});
    script.nanAt = 203;
    const auto samples = synthesizer(script).synthesize(std::vector<std::int32_t>(4, 0), 0.0f, 1.0f, 1);
    // The last value is what std::fmin(std::fmax(x, -1), 1) gives for NaN, since fmax then returns
    // its other argument; nested the other way round the result would be 1.
    EXPECT_EQ(std::vector<float>(samples.begin() + 200, samples.begin() + 204),
              (std::vector<float>{1.0f, -1.0f, 0.25f, -1.0f}));
}

// A float64 output must give exactly the expected samples, while float16 rounds and is allowed
// 1e-4.
TEST_F(VerdaneSynthesizerTest, EncoderOutputsOfEveryFloatTypeAreReadAndShortOnesRefused) {
    const std::vector<std::int32_t> tokens{0, 50, 0, 83, 0};
    VerdaneKitScript wide;
    wide.encoderOutputType = "float64";
    EXPECT_EQ(synthesizer(wide).synthesize(tokens, 0.0f, 1.0f, 1), testsupport::verdaneKitStaircase(tokens));
    VerdaneKitScript half;
    half.encoderOutputType = "float16";
    const auto halfSamples = synthesizer(half).synthesize(tokens, 0.0f, 1.0f, 1);
    const auto expected = testsupport::verdaneKitStaircase(tokens);
    // Sizes are compared first: a rounded log duration that tipped a ceiling would add or drop 256
    // samples and shift all that follow.
    ASSERT_EQ(halfSamples.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(halfSamples[i], expected[i], 1e-4) << i;
    for (const char* output : {"m_p", "logs_p", "logw"}) {
        VerdaneKitScript script;
        script.shortOutput = output;
        // "logw" needs only a value per token: 512 tokens find it one short.
        const auto input = std::string(output) == "logw" ? std::vector<std::int32_t>(512, 0) : tokens;
        const auto error = caught<VerdaneError>([&] { synthesizer(script).synthesize(input, 0.0f, 1.0f, 1); });
        ASSERT_TRUE(error) << output;
        EXPECT_EQ(error->errorCase(), Case::predictionFailed) << output;
        EXPECT_NE(std::string(error->what()).find(std::string("'") + output + "'"), std::string::npos) << error->what();
    }
}

}  // namespace
