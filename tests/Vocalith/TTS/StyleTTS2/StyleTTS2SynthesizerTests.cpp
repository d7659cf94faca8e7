#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/StyleTTS2Synthesizer.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/style/StyleTTS2StandIns.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using coreml::MLComputeUnits;
using testsupport::caught;
using testsupport::StyleKitScript;
using vocalith::StyleTTS2Error;
using vocalith::StyleTTS2ModelStore;
using vocalith::StyleTTS2NoiseSource;
using vocalith::StyleTTS2Synthesizer;
using Case = vocalith::StyleTTS2ErrorCases::Case;

// Every mel value; the stand-in reference encoder's style is the mel's mean.
constexpr float kSynthMelValue = 0.5f;
constexpr std::int64_t kSynthMelFrames = 3;

// A frame holds 80 values, so 3 frames make 240. As all of them are 0.5, their mean is exactly 120
// / 240 = 0.5, and the order of bands and frames makes no difference to the result.
std::vector<float> synthMel() { return std::vector<float>(80 * kSynthMelFrames, kSynthMelValue); }

// Ids 0, then 1 + (7i mod 176): spread over the table, the pad first.
std::vector<std::int32_t> synthIds(std::size_t count) {
    std::vector<std::int32_t> ids;
    // The ids run 0, 8, 15, 22 and reach 176 at i = 25; at i = 26 the remainder is 6 and the id 7.
    // Adding 1 keeps the later ids off the pad, and the modulus keeps them within the table.
    for (std::size_t i = 0; i < count; ++i) ids.push_back(i == 0 ? 0 : static_cast<std::int32_t>(1 + (7 * i) % 176));
    return ids;
}

// What the chain speaks: the sampler's style is the seed's first draws (or, from the auxiliary
// noise, draws 1024 on), the reference's the mel's mean; both blended at values 0 and 128.
std::vector<float> synthExpected(const std::vector<std::int32_t>& ids, float alpha, float beta, std::uint64_t seed,
                                 std::size_t firstDraw = 0) {
    // Seed 0 stands for a fixed seed. The same substitution has to be made here as in the
    // synthesizer, or the seed 0 cases would compare two different noise sequences.
    StyleTTS2NoiseSource noise(seed == 0 ? 0xDEADBEEFCAFEBABEull : seed);
    // Drawn from the start even when firstDraw is 1024, since a draw's value depends on its place
    // in the sequence; 256 more cover the offset 128 read below.
    const auto draws = noise.nextGaussianArray(static_cast<long long>(firstDraw) + 256);
    const float pred0 = draws[firstDraw], pred128 = draws[firstDraw + 128];
    const float ref0 = alpha * pred0 + (1.0f - alpha) * kSynthMelValue;
    const float s0 = beta * pred128 + (1.0f - beta) * kSynthMelValue;
    // The samples are compared for equality, so precision matters: the blends are float, their sum
    // is formed in double and then rounded to float.
    const auto level = static_cast<float>(static_cast<double>(ref0) + static_cast<double>(s0));
    auto samples = testsupport::styleStaircase(ids, level);
    // The size is tested first because the subtraction is unsigned: 40 - 50 would wrap to a huge
    // length instead of leaving no samples.
    samples.resize(samples.size() > 50 ? samples.size() - 50 : 0);
    return samples;
}

// Holds what must outlast the synthesizers of a test: the folders of written models and the hub's
// former offline setting, which TearDown puts back so that later tests find it unchanged.
class StyleSynthesizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        wasOffline_ = vocalith::ModelHub::offlineMode();
        vocalith::ModelHub::setOfflineMode(true);
    }
    void TearDown() override { vocalith::ModelHub::setOfflineMode(wasOffline_); }

    std::shared_ptr<StyleTTS2ModelStore> loadedStore(const StyleKitScript& script = {}) {
        const harness::TempFolder& folder =
            *folders_.emplace_back(std::make_unique<harness::TempFolder>("style-synth"));
        testsupport::writeStyleTTS2Models(folder / "styletts2", script);
        auto store = std::make_shared<StyleTTS2ModelStore>(folder.path(), MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
        return store;
    }

    std::vector<std::unique_ptr<harness::TempFolder>> folders_;
    bool wasOffline_ = false;
};

// The counts lie on both sides of 57 and 128 and end at 256, so an id lost or padding spoken at
// the edge of a bucket would change the samples.
TEST_F(StyleSynthesizerTest, SpeaksEachIdForItsDurationThroughTheBucketOfItsLength) {
    const StyleTTS2Synthesizer synthesizer(loadedStore());
    for (const std::size_t count : {1u, 50u, 57u, 58u, 128u, 129u, 256u}) {
        SCOPED_TRACE(count);
        testsupport::LogCapture log;
        const auto ids = synthIds(count);
        EXPECT_EQ(synthesizer.synthesize(ids, synthMel(), kSynthMelFrames, 0.3f, 0.7f, 42),
                  synthExpected(ids, 0.3f, 0.7f, 42));
        std::size_t frames = 0;
        // Ids 0, 8 and 15 last 1 + 1 + 4 = 6 frames. The logged total must count the ids alone,
        // not the padding of their bucket.
        for (const auto id : ids) frames += static_cast<std::size_t>(1 + id % 4);
        EXPECT_TRUE(log.has(
            "StyleTTS2Synthesizer", platform::LogType::info,
            "StyleTTS2 alignment: " + std::to_string(count) + " tokens \u2192 " + std::to_string(frames) + " frames"));
    }
}

TEST_F(StyleSynthesizerTest, MoreIdsThanTheLargestBucketFailBeforeAnyModelIsAskedFor) {
    // An unloaded store fails every model request with notInitialized.
    const StyleTTS2Synthesizer synthesizer(
        std::make_shared<StyleTTS2ModelStore>(std::filesystem::path("/nonexistent"), MLComputeUnits::cpuOnly));
    const auto error = caught<StyleTTS2Error>(
        [&] { synthesizer.synthesize(synthIds(257), synthMel(), kSynthMelFrames, 0.3f, 0.7f, 1); });
    ASSERT_TRUE(error);
    ASSERT_TRUE(error->as<StyleTTS2Error::NoBucketAvailable>());
    EXPECT_EQ(error->as<StyleTTS2Error::NoBucketAvailable>()->tokenCount, 257);
    // Three ids fit a bucket, so this call gets as far as the store and shows its answer. The
    // different error above therefore proves that the length is checked first.
    const auto unloaded = caught<StyleTTS2Error>(
        [&] { synthesizer.synthesize(synthIds(3), synthMel(), kSynthMelFrames, 0.3f, 0.7f, 1); });
    ASSERT_TRUE(unloaded);
    EXPECT_EQ(unloaded->errorCase(), Case::notInitialized);
}

TEST_F(StyleSynthesizerTest, StylesMixByAlphaAndBetaAndNoiseFollowsTheSeed) {
    const StyleTTS2Synthesizer synthesizer(loadedStore());
    const auto ids = synthIds(20);
    struct MixCase {
        float alpha, beta;
        std::uint64_t seed;
    };
    // Weights of 1 leave the sampler's style alone and weights of 0 the reference's. The unequal
    // pairs would expose alpha and beta being swapped: 1 and 0 give pred0 + 0.5, not 0.5 +
    // pred128.
    for (const MixCase& c : {MixCase{1, 1, 7}, MixCase{0, 0, 7}, MixCase{0.3f, 0.7f, 0}, MixCase{1, 0, 99}}) {
        SCOPED_TRACE(std::to_string(c.alpha) + " " + std::to_string(c.beta) + " " + std::to_string(c.seed));
        EXPECT_EQ(synthesizer.synthesize(ids, synthMel(), kSynthMelFrames, c.alpha, c.beta, c.seed),
                  synthExpected(ids, c.alpha, c.beta, c.seed));
    }
    // Alpha and beta 0: the reference alone, 0.5 + 0.5, whatever the seed.
    EXPECT_EQ(synthesizer.synthesize(ids, synthMel(), kSynthMelFrames, 0, 0, 5)[0], 1.0f);
    EXPECT_EQ(synthesizer.synthesize(ids, synthMel(), kSynthMelFrames, 1, 1, 0),
              synthesizer.synthesize(ids, synthMel(), kSynthMelFrames, 1, 1, 0xDEADBEEFCAFEBABEull));
    // With both weights 1 the reference drops out, so a difference can come from the noise alone.
    EXPECT_NE(synthesizer.synthesize(ids, synthMel(), kSynthMelFrames, 1, 1, 1),
              synthesizer.synthesize(ids, synthMel(), kSynthMelFrames, 1, 1, 2));
}

TEST_F(StyleSynthesizerTest, TheAuxiliaryNoiseIsTheNext1024Draws) {
    StyleKitScript script;
    script.samplerFromAux = true;
    const StyleTTS2Synthesizer synthesizer(loadedStore(script));
    const auto ids = synthIds(9);
    // The level is draw 1024 plus draw 1152; taking the auxiliary noise from a restarted sequence
    // would give draws 0 and 128 instead.
    EXPECT_EQ(synthesizer.synthesize(ids, synthMel(), kSynthMelFrames, 1, 1, 3), synthExpected(ids, 1, 1, 3, 1024));
}

TEST_F(StyleSynthesizerTest, TheLast50SamplesAreTrimmed) {
    // 40 and 50 leave nothing, which is an empty result and not an error; 51 leaves one sample and
    // 1050 leaves 1000.
    for (const std::int64_t produced : {40, 50, 51, 1050}) {
        SCOPED_TRACE(produced);
        StyleKitScript script;
        script.samples = produced;
        const StyleTTS2Synthesizer synthesizer(loadedStore(script));
        const auto samples = synthesizer.synthesize({0, 8}, synthMel(), kSynthMelFrames, 0, 0, 1);
        ASSERT_EQ(samples.size(), static_cast<std::size_t>(produced > 50 ? produced - 50 : 0));
        // Ids 0 and 8 last a frame each; one frame late, both frames hold id 0: 0 / 1000 + 0.5 + 0.5.
        if (produced == 1050) {
            EXPECT_EQ(samples[0], 1.0f);
            EXPECT_EQ(samples[999], 1.0f);
        }
    }
}

TEST_F(StyleSynthesizerTest, MalformedModelOutputsAreNamedByStage) {
    struct OutputCase {
        const char* name;
        std::function<void(StyleKitScript&)> change;
        Case errorCase;
        std::string message;
    };
    // Two ids go to the bucket of 57, hence the expected length, while C is left open. In the last
    // row 5 frames allow 512 x 10 = 5120 values, and one extra column makes 5632.
    const std::vector<OutputCase> cases{
        {"d_en of another length", [](StyleKitScript& s) { s.dEnLength = 64; }, Case::invalidTensorShape,
         "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [1, 2, 64]"},
        // A batch of none or of two: C rows of one batch are read.
        {"d_en of no batch", [](StyleKitScript& s) { s.dEnBatch = 0; }, Case::invalidTensorShape,
         "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [0, 2, 57]"},
        {"d_en of two batches", [](StyleKitScript& s) { s.dEnBatch = 2; }, Case::invalidTensorShape,
         "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [2, 2, 57]"},
        {"a third duration output", [](StyleKitScript& s) { s.extraDurationOutputs = {"extra"}; },
         Case::inferenceFailed, "StyleTTS2 duration_predictor inference failed: expected 2 outputs, got 3"},
        {"x_pre beyond 512 x 2F", [](StyleKitScript& s) { s.decoderPreExtra = 1; }, Case::invalidTensorShape,
         "StyleTTS2 decoder_pre tensor shape mismatch: expected 512 x 10 values, got 5632 values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StyleKitScript script;
        c.change(script);
        // Loading stands outside caught, so the malformed output has to surface during synthesis;
        // an exception from the store itself would fail the test.
        const StyleTTS2Synthesizer synthesizer(loadedStore(script));
        // Ids 0 and 3: 1 + 4 = 5 frames.
        const auto error = caught<StyleTTS2Error>([&] {
            synthesizer.synthesize({0, 3}, synthMel(), kSynthMelFrames, 0, 0, 1);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), c.errorCase);
        EXPECT_STREQ(error->what(), c.message.c_str());
    }
}

TEST_F(StyleSynthesizerTest, InputsOutsideTheModelsAreRefusedBeforeAnyModelRuns) {
    const StyleTTS2Synthesizer synthesizer(loadedStore());
    struct InputCase {
        const char* name;
        std::vector<std::int32_t> ids;
        std::vector<float> mel;
        std::int64_t frames;
        std::string stage;
    };
    // The ids go up to 176, and 3 frames need 240 values, so 239 is one short. No frames are
    // refused although an empty mel matches 80 x 0. In the last row 80 x 2^60 wraps to 0 in 64
    // bits, so a plain product would seem to be covered by the 240 values.
    const std::vector<InputCase> cases{
        {"no ids", {}, synthMel(), kSynthMelFrames, "tokens"},
        {"id 177", {0, 177}, synthMel(), kSynthMelFrames, "tokens"},
        {"id -1", {-1}, synthMel(), kSynthMelFrames, "tokens"},
        {"no frames", {0, 1}, {}, 0, "reference_mel"},
        {"negative frames", {0, 1}, {}, -1, "reference_mel"},
        {"one value short", {0, 1}, std::vector<float>(239, 0.5f), 3, "reference_mel"},
        {"frames beyond the values", {0, 1}, synthMel(), std::int64_t{1} << 60, "reference_mel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = caught<StyleTTS2Error>([&] { synthesizer.synthesize(c.ids, c.mel, c.frames, 0, 0, 1); });
        ASSERT_TRUE(error);
        ASSERT_TRUE(error->as<StyleTTS2Error::InvalidTensorShape>());
        EXPECT_EQ(error->as<StyleTTS2Error::InvalidTensorShape>()->stage, c.stage);
    }
    // The largest id of the table is spoken.
    EXPECT_EQ(synthesizer.synthesize({0, 176}, synthMel(), kSynthMelFrames, 0, 0, 1), synthExpected({0, 176}, 0, 0, 1));
}

}  // namespace
