#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/VAD/VadManager.hpp"
#include "tests/Vocalith/Shared/Audio/AudioFixtures.hpp"
#include "tests/Vocalith/VAD/VadFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

using testsupport::caught;
using testsupport::sileroEnergyBundle;
using vadtest::sileroManager;

nlohmann::json failingBundle() {
    auto description = sileroEnergyBundle();
    // One prediction fails and later ones succeed, which lets a test tell whether a prediction has
    // been attempted yet.
    description["failures"] = {{"prediction", 1}};
    return description;
}

TEST(VadManagerTest, EmptySignalCallsNoModel) {
    const harness::TempFolder folder("vad");
    const auto manager = sileroManager(folder, failingBundle());
    EXPECT_TRUE(manager->processAudioSamples({}).empty());
    EXPECT_TRUE(manager->process(std::span<const float>{}).empty());
    // The planned failure is still pending here. Had either empty call run the model, it would
    // have used the failure up or thrown itself, and this call would succeed.
    EXPECT_TRUE(caught<VadError>([&] { manager->processChunk(std::vector<float>(4096, 0.5f)); }));
}

TEST(VadManagerTest, LastChunkIsPaddedWithItsLastSampleAndCarriesItsContext) {
    const harness::TempFolder folder("vad");
    const auto manager = sileroManager(folder, sileroEnergyBundle(2.0));
    // One sample more than a chunk, so the second chunk is a single real sample, 96 / 2000 =
    // 0.048, followed by 4,095 copies of it. Zero padding would show up in the cell state and in
    // the context.
    std::vector<float> samples(4097);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 1000) / 2000.0f;
    const auto results = manager->processAudioSamples(samples);
    ASSERT_EQ(results.size(), 2u);
    // The cell state is the model input's first 128 values: the context, then the chunk.
    std::vector<float> expectedCell(samples.begin() + 4032, samples.begin() + 4096);
    // The model input is 64 samples of context and then the chunk, so half of the 128 echoed
    // values come from the end of the first chunk and half from the padded second one.
    expectedCell.insert(expectedCell.end(), 64, samples[4096]);
    EXPECT_EQ(results[1].outputState.cellState, expectedCell);
    EXPECT_EQ(results[1].outputState.context, std::vector<float>(64, samples[4096]));
    // The hidden state starts at zero and gains one per step, so 2 after two chunks shows that the
    // first chunk's output was fed into the second. A reset in between would give 1.
    EXPECT_EQ(results[1].outputState.hiddenState, std::vector<float>(128, 2.0f));
    EXPECT_FLOAT_EQ(results[1].probability, samples[4096] / 2.0f);
    // The ramp peaks at 999 / 2000 = 0.4995, and the divisor of 2 makes that 0.24975.
    EXPECT_FLOAT_EQ(results[0].probability, 999.0f / 2000.0f / 2.0f);
    EXPECT_EQ(results[0].outputState.context, std::vector<float>(samples.begin() + 4032, samples.begin() + 4096));
    // Nothing precedes the first chunk, so its context is 64 zeros.
    std::vector<float> firstCell(64, 0.0f);
    firstCell.insert(firstCell.end(), samples.begin(), samples.begin() + 64);
    EXPECT_EQ(results[0].outputState.cellState, firstCell);
}

TEST(VadManagerTest, ChunkIsCutOrPaddedToTheModelLength) {
    const harness::TempFolder folder("vad");
    const auto manager = sileroManager(folder);
    struct Case {
        std::vector<float> chunk;
        float probability;
        std::vector<float> context;
    };
    std::vector<float> longChunk(5000, 0.25f);
    // The 904 samples past the model length are louder than the rest: if one of them reached the
    // model, the probability would be 1 instead of 0.25, and a context taken from the uncut end
    // would hold 1.
    std::fill(longChunk.begin() + 4096, longChunk.end(), 1.0f);
    std::vector<float> tenSamples(10, 0.1f);
    // Only the last sample is 0.4, so a context of 0.4 throughout shows that the padding repeats
    // the last sample and that the context is taken after padding. An empty chunk has no sample to
    // repeat and becomes zeros.
    tenSamples.back() = 0.4f;
    const std::vector<Case> cases = {
        {longChunk, 0.25f, std::vector<float>(64, 0.25f)},
        {tenSamples, 0.4f, std::vector<float>(64, 0.4f)},
        {{}, 0.0f, std::vector<float>(64, 0.0f)},
    };
    for (const auto& c : cases) {
        const auto result = manager->processChunk(c.chunk);
        EXPECT_FLOAT_EQ(result.probability, c.probability) << c.chunk.size();
        EXPECT_EQ(result.outputState.context, c.context) << c.chunk.size();
        // Leaving the state out must mean the same as passing the initial one, in all parts of the
        // output state.
        const auto fromInitial = manager->processChunk(c.chunk, VadState::initial());
        EXPECT_EQ(fromInitial.outputState, result.outputState);
    }
}

TEST(VadManagerTest, VoicedAtExactlyTheThreshold) {
    const harness::TempFolder folder("vad");
    const auto manager = sileroManager(folder);
    EXPECT_EQ(manager->config().defaultThreshold, 0.85f);
    EXPECT_TRUE(manager->processChunk(std::vector<float>(4096, 0.85f)).isVoiceActive);
    // nextafter gives the largest float below 0.85, so this pair fails if the comparison becomes
    // strict or if the score is rounded on its way.
    EXPECT_FALSE(manager->processChunk(std::vector<float>(4096, std::nextafter(0.85f, 0.0f))).isVoiceActive);
}

TEST(VadManagerTest, TheNetworkSeesSamplesAsARecordingHoldsThem) {
    const harness::TempFolder folder("vad");
    const auto manager = sileroManager(folder);
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float sample;
        float seen;
    };
    // Values that are not finite become 0, while finite ones beyond full scale are held to -1 or
    // +1. Infinity is thus silence and not a full-scale click. 1 + 2^-23 is the next float above
    // 1, and -1 and 0.75 pass unchanged.
    const std::vector<Case> cases = {{std::numeric_limits<float>::quiet_NaN(), 0.0f},
                                     {inf, 0.0f},
                                     {-inf, 0.0f},
                                     {1e30f, 1.0f},
                                     {-1e30f, -1.0f},
                                     {1.0f + 0x1p-23f, 1.0f},
                                     {-1.0f, -1.0f},
                                     {0.75f, 0.75f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        // One sample, padded to the chunk; the carried context holds the same value.
        VadState state = VadState::initial();
        // The context comes from the caller and bypasses the chunk, so it needs the same
        // treatment. The cell state compared below covers both: 64 values from the context, then
        // 64 from the chunk.
        state.context.assign(VadState::contextLength, c.sample);
        const auto result = manager->processChunk(std::vector<float>{c.sample}, state);
        // The stand-in's cell state is the first 128 values of the model input: context, then chunk.
        EXPECT_EQ(result.outputState.cellState, std::vector<float>(VadState::stateWidth, c.seen));
        EXPECT_EQ(result.outputState.context, std::vector<float>(VadState::contextLength, c.seen));
        EXPECT_EQ(result.probability, std::fabs(c.seen));
    }
}

TEST(VadManagerTest, ACallersStateThatIsNoNumberStartsFromRest) {
    // The stand-in's next hidden state is its hidden input plus one: a NaN or infinity handed in
    // would come back and stay in every later state.
    const harness::TempFolder folder("vad");
    const auto manager = sileroManager(folder);
    VadState state = VadState::initial();
    state.hiddenState.assign(VadState::stateWidth, 0.5f);
    state.hiddenState[3] = std::numeric_limits<float>::quiet_NaN();
    state.hiddenState[5] = -std::numeric_limits<float>::infinity();
    state.hiddenState[7] = 3.0f;   // beyond what o·tanh(c) gives: held to +1
    state.hiddenState[9] = -3e38f;  // held to -1
    state.hiddenState[11] = -0.75f;
    state.cellState.assign(VadState::stateWidth, std::numeric_limits<float>::infinity());
    auto result = manager->processChunk(std::vector<float>(4096, 0.5f), state);
    // Worked through: 0.5 + 1 = 1.5 for the ordinary entries. The NaN and the infinity restart at
    // 0 and give 1, 3 is held to 1 and gives 2, -3e38 is held to -1 and gives 0, and -0.75 is in
    // range and gives 0.25. One bad entry leaves its neighbours alone.
    std::vector<float> expected(VadState::stateWidth, 1.5f);
    expected[3] = expected[5] = 1.0f;
    expected[7] = 2.0f;
    expected[9] = 0.0f;
    expected[11] = 0.25f;
    EXPECT_EQ(result.outputState.hiddenState, expected);
    // Entry 3 leaves the first call at 1 and is 2 after each of these steps, since the 2 goes back
    // in as 1. Without the hold it would reach 4.
    for (int step = 0; step < 3; ++step) {
        result = manager->processChunk(std::vector<float>(4096, 0.5f), result.outputState);
        EXPECT_FALSE(std::isnan(result.probability));
    }
    // Each step's output (the stand-in's input plus one) is held to +1 again as it comes back.
    EXPECT_EQ(result.outputState.hiddenState[3], 2.0f);
}

TEST(VadManagerTest, OutputLookupFallsBackToCaseInsensitiveContainment) {
    struct Case {
        std::string name;
        bool found;
    };
    // Containment runs one way: the model's output name has to contain "vad_output", whatever the
    // case. "vad_out" is only a part of it and does not match.
    for (const auto& c : std::vector<Case>{{"vad_output", true},
                                           {"VAD_Output", true},
                                           {"my_vad_output_0", true},
                                           {"vad_out", false},
                                           {"speech", false}}) {
        const harness::TempFolder folder("vad");
        testsupport::SileroOutputs outputs;
        outputs.probability = c.name;
        const auto manager = sileroManager(folder, sileroEnergyBundle(1.0, outputs));
        // The probability is checked inside the callback, so it counts only for names that are
        // found; for the others the call throws before there is a result to compare.
        const auto error = caught<VadError>([&] {
            EXPECT_FLOAT_EQ(manager->processChunk(std::vector<float>(4096, 0.5f)).probability, 0.5f) << c.name;
        });
        EXPECT_EQ(error.has_value(), !c.found) << c.name;
        if (error) {
            EXPECT_EQ(error->errorCase(), VadError::Case::modelProcessingFailed);
            EXPECT_EQ(error->as<VadError::ModelProcessingFailed>()->message, "Model processing failed: No VAD output");
        }
    }
}

TEST(VadManagerTest, MissingOrShortOutputsFailTheStep) {
    struct Case {
        testsupport::SileroOutputs outputs;
        std::string payload;
    };
    testsupport::SileroOutputs noHidden;
    noHidden.hiddenState = "";
    testsupport::SileroOutputs noCell;
    noCell.cellState = "";
    testsupport::SileroOutputs shortStates;
    // One value short of the 128 that a state holds. The length is checked when the output is
    // read, and the message gives both counts.
    shortStates.stateWidth = 127;
    const std::vector<Case> cases = {
        {noHidden, "Model processing failed: No new hidden state output"},
        {noCell, "Model processing failed: No new cell state output"},
        {shortStates, "Model processing failed: New hidden state output holds 127 values, 128 needed"},
    };
    for (const auto& c : cases) {
        const harness::TempFolder folder("vad");
        const auto manager = sileroManager(folder, sileroEnergyBundle(1.0, c.outputs));
        // 9,000 samples take three chunks. A step that fails ends the whole call with the error,
        // and no partial results come back.
        const auto error = caught<VadError>([&] { manager->processAudioSamples(std::vector<float>(9000, 0.5f)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->as<VadError::ModelProcessingFailed>()->message, c.payload);
    }
}

TEST(VadManagerTest, PredictionFailureIsAModelProcessingFailure) {
    const harness::TempFolder folder("vad");
    const auto manager = sileroManager(folder, failingBundle());
    // The model's own error must reach the caller as a VadError. The same manager is then used
    // again, because a failed step must not leave it unusable.
    const auto error = caught<VadError>([&] { manager->processChunk(std::vector<float>(4096, 0.5f)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), VadError::Case::modelProcessingFailed);
    // The second step works again: the pooled inputs are cleared and refilled each time.
    EXPECT_FLOAT_EQ(manager->processChunk(std::vector<float>(4096, 0.5f)).probability, 0.5f);
}

TEST(VadManagerTest, ManagerWithoutModelIsNotInitialized) {
    // This constructor leaves the manager without a model, and constructing it does not throw; the
    // error comes from the calls that need one.
    VadManager manager(true, VadConfig{});
    EXPECT_FALSE(manager.isAvailable());
    // Each entry point is tried separately, batch, segmentation and streaming, and each gets
    // samples to score, since an empty signal can return without needing the model.
    for (const auto& body : std::vector<std::function<void()>>{
             [&] { manager.processChunk(std::vector<float>(4096, 0.5f)); },
             [&] { manager.processAudioSamples(std::vector<float>(10, 0.5f)); },
             [&] { manager.segmentSpeech(std::vector<float>(10, 0.5f), VadSegmentationConfig{}); },
             [&] {
                 manager.processStreamingChunk(std::vector<float>(10, 0.5f), VadManager::makeStreamState(),
                                               VadSegmentationConfig{}, false, 1);
             }}) {
        const auto error = caught<VadError>(body);
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(), "VAD system not initialized");
    }
    EXPECT_STREQ(VadError::modelLoadingFailed().what(), "Failed to load VAD model");
}

TEST(VadManagerTest, FilesAreConvertedFirst) {
    const harness::TempFolder folder("vad");
    const auto manager = sileroManager(folder);
    std::vector<float> samples(4096, 0.5f);
    // Two levels of exactly one chunk each at 16 kHz, so the file must yield two results. The
    // second is 0.25 although its context still holds 0.5, because the context does not count
    // towards the peak.
    samples.insert(samples.end(), 4096, 0.25f);
    fixtures::writeFile(folder / "two.wav", fixtures::pcm16Wav(16000, 1, fixtures::toPcm16(samples)));
    const auto results = manager->process(folder / "two.wav");
    ASSERT_EQ(results.size(), 2u);
    // A 16-bit step is 1 / 32768, about 3e-5, so the tolerance leaves room for the rounding of the
    // WAV samples.
    EXPECT_NEAR(results[0].probability, 0.5f, 1e-4);
    EXPECT_NEAR(results[1].probability, 0.25f, 1e-4);
    EXPECT_ANY_THROW(manager->process(folder / "missing.wav"));
}

// Keeps the hub offline while a test runs, so that loading depends on what the test has put on
// disk. The offline setting is shared by the whole process, hence the earlier value is saved and
// put back even when a test fails.
class VadLoadingTest : public ::testing::Test {
protected:
    void SetUp() override {
        wasOffline_ = ModelHub::offlineMode();
        ModelHub::setOfflineMode(true);
    }
    void TearDown() override { ModelHub::setOfflineMode(wasOffline_); }

    // Each test gets a fixture of its own and so starts with no bundle in this folder.
    harness::TempFolder folder_{"vad-loading"};
    testsupport::LogCapture log_;
    bool wasOffline_ = false;
};

TEST_F(VadLoadingTest, LoadsFromTheCacheUnderApplicationSupport) {
    // Has to be in place before the manager is constructed, since the constructor looks the bundle
    // up under this folder.
    const harness::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", folder_.path().string());
    const auto cache = folder_ / "Vocalith" / "Models" / std::string(folderName(Repo::vad));
    coreml::testing::writeBundle(cache / std::string(ModelNames::VAD::sileroVadFile), sileroEnergyBundle());
    VadConfig config;
    config.computeUnits = coreml::MLComputeUnits::cpuOnly;
    VadManager manager(config);
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_FLOAT_EQ(manager.processChunk(std::vector<float>(4096, 0.5f)).probability, 0.5f);
    EXPECT_FALSE(log_.messages("VAD model loaded successfully").empty());
    EXPECT_FALSE(log_.messages("VAD system initialized in ").empty());
}

TEST_F(VadLoadingTest, LoadsFromAGivenBaseFolderOrFailsWithTheHubsError) {
    const auto base = folder_ / "base";
    // No bundle is there yet and the hub may not fetch one, so construction throws. The same base
    // works once the bundle is written, which shows that the failure is not remembered.
    EXPECT_THROW(VadManager(VadConfig{}, base), std::exception);
    coreml::testing::writeBundle(
        base / "Models" / std::string(folderName(Repo::vad)) / std::string(ModelNames::VAD::sileroVadFile),
        sileroEnergyBundle(4.0));
    VadManager manager(VadConfig{}, base);
    // 0.5 over the divisor of 4 is 0.125, which shows that the bundle written under this base is
    // the one in use.
    EXPECT_FLOAT_EQ(manager.processChunk(std::vector<float>(4096, 0.5f)).probability, 0.125f);
}

}  // namespace
}  // namespace vocalith
