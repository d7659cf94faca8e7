/*
 * Runs the synthesizer's streaming and one-shot drivers over small kit models and checks the
 * samples, errors and log lines that come back. The fixture builds store contents, a test may
 * change or drop a piece, and the published store then reaches the drivers through a Context.
 * Streams are drained into one vector, so expected sizes are frames times 1920 samples. Fixed
 * seeds make runs repeatable, which lets samples be compared exactly. The log sink is shared by
 * the process, so the fixture installs it before a test and removes it after. The last test loads
 * a pack from disk instead.
 */
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextPlanning.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/Shared/AudioPostProcessor.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/TTS/PocketTTS/PocketKitModels.hpp"
#include "tests/support/Caught.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace P = vocalith::PocketTtsSynthesizer;
using pockettest::KitModel;
using pockettest::KitOptions;
using testsupport::caught;
using vocalith::PocketTtsLanguage;
using vocalith::PocketTtsModelPlacement;
using vocalith::PocketTtsModelStore;

// A store holding one-layer kit models, published as a load would.
class PocketDriverTest : public ::testing::Test {
protected:
    void SetUp() override { sink_ = platform::MemoryLogSink::install(); }
    // The sink is process-wide; clearing it keeps later tests from logging into this test's
    // records.
    void TearDown() override { platform::installLogSink(nullptr); }

    // Fills what the drivers need on the gpu placement. Only the flow step model takes the
    // caller's options, and its layer count is forced to one, whatever the caller set, to match
    // the one-layer conditioners.
    PocketTtsModelStore::Contents contents(const KitOptions& flow = {}) {
        const KitOptions one{.layers = 1};
        KitOptions step = flow;
        step.layers = 1;
        PocketTtsModelStore::Contents c;
        c.condStep = pockettest::loadKitModel(folder_, KitModel::condStep, one);
        c.condPrefill = pockettest::loadKitModel(folder_, KitModel::condPrefill, one);
        c.flowlmStep = pockettest::loadKitModel(folder_, KitModel::flowLMStep, step);
        c.flowDecoder = pockettest::loadKitModel(folder_, KitModel::flowDecoder);
        c.mimiDecoder = pockettest::loadKitModel(folder_, KitModel::mimiDecoder);
        c.constants = pockettest::kitConstants();
        // Layer keys are read from the loaded models, so these lines must come after the loads
        // above; they dereference condStep, flowlmStep and mimiDecoder.
        c.condLayerKeys = pockettest::kitLayerKeys(*c.condStep, one, false);
        // Both conditioners are loaded with the same options, so the keys found on the step model
        // serve the batched one as well.
        c.condPrefillLayerKeys = c.condLayerKeys;
        c.flowlmLayerKeys = pockettest::kitLayerKeys(*c.flowlmStep, step, true);
        c.mimiKeys = vocalith::PocketTtsMimiKeys::discover(c.mimiDecoder->modelDescription());
        c.languageRoot = folder_.path();
        return c;
    }
    // Takes the contents by value and moves them into the store, so a test that drops or replaces
    // a piece must do so before this call.
    std::unique_ptr<PocketTtsModelStore> store(PocketTtsModelStore::Contents c,
                                               PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu) {
        auto made = std::make_unique<PocketTtsModelStore>(PocketTtsLanguage::english, folder_.path(),
                                                          vocalith::PocketTtsPrecision::fp16, placement,
                                                          vocalith::PocketTtsComputeUnits{});
        made->publish(std::move(c));
        return made;
    }
    // Keeps the order of logging and filters by category, so lines from the store or the models
    // can't upset a check.
    std::vector<std::string> driverLines() const {
        std::vector<std::string> lines;
        for (const auto& record : sink_->records())
            if (record.category == "PocketTtsSynthesizer") lines.push_back(record.message);
        return lines;
    }

    // Fixture members are destroyed after the test body's locals, so the folder outlives the
    // stores made from it.
    harness::TempFolder folder_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

std::string driverFailure(const std::function<void()>& body) {
    const auto error = caught<vocalith::PocketTTSError>(body);
    return error ? error->what() : "<none>";
}

// Pulls frames until next() returns an empty value. This drives the generation to its end, so a
// test that only wants the log lines calls it and drops the result.
std::vector<float> joinedFrames(const std::shared_ptr<P::FrameStream>& stream) {
    std::vector<float> samples;
    while (auto frame = stream->next()) samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
    return samples;
}

// Five frames: the kit's logit says the speech ended at once.
KitOptions quickFlow() { return {.quietLogit = 10.0}; }

// Both voice forms, prompt data and a built-in name, must fail with the same text in both drivers.
TEST_F(PocketDriverTest, EveryDriverNeedsAStore) {
    const P::Context none;
    const auto voice = pockettest::kitVoice(1);
    const std::string expected = "Processing failed: PocketTtsSynthesizer requires a model store context.";
    EXPECT_EQ(driverFailure([&] { P::synthesizeStreaming(none, "Hi.", voice, {}); }), expected);
    EXPECT_EQ(driverFailure([&] { P::synthesizeStreaming(none, "Hi.", std::string("alba"), {}); }), expected);
    // The store check comes before any logging: neither streaming call above may leave a line
    // behind.
    EXPECT_TRUE(driverLines().empty());
    EXPECT_EQ(driverFailure([&] { P::synthesize(none, "Hi.", voice, {}); }), expected);
    EXPECT_EQ(driverFailure([&] { P::synthesize(none, "Hi.", std::string("alba"), {}); }), expected);
    // With one, the operation sees it.
    auto pocket = store(contents(quickFlow()));
    // The stream is drained inside the callback, while the context is in use, and the callback's
    // own result is what withModelStore returns.
    const auto frames = P::withModelStore(*pocket, [&](const P::Context& context) {
        return joinedFrames(P::synthesizeStreaming(context, "Hi.", voice, {.temperature = std::nullopt, .seed = 1}))
            .size();
    });
    EXPECT_EQ(frames, 5u * 1920u);
}

// Recovers the temperature really used from the noise in the output, since the drivers don't
// report it.
TEST_F(PocketDriverTest, TemperatureDefaultsByLanguageAndIsChecked) {
    auto pocket = store(contents(quickFlow()));
    const P::Context context{pocket.get()};
    const auto constants = pockettest::kitConstants();
    struct Row {
        std::optional<float> temperature;
        PocketTtsLanguage language;
        float used;
    };
    // Rows with no temperature take the language's default. An explicit value wins over it: 1.5
    // replaces french24L's 0.7, and 0 counts as a given value, not as a missing one.
    for (const auto& row : std::vector<Row>{{std::nullopt, PocketTtsLanguage::english, 0.3f},
                                            {std::nullopt, PocketTtsLanguage::french24L, 0.7f},
                                            {std::nullopt, PocketTtsLanguage::german, 0.7f},
                                            {0.0f, PocketTtsLanguage::english, 0.0f},
                                            {1.5f, PocketTtsLanguage::french24L, 1.5f}}) {
        const auto samples =
            joinedFrames(P::synthesizeStreaming(context, "Hi.", pockettest::kitVoice(2),
                                                {.temperature = row.temperature, .seed = 5, .language = row.language}));
        const auto noise = pockettest::referenceNoise(5, row.used, 0, 32);
        // The first 32 samples of the first frame show the latent fed to the kit's decoder,
        // expected here as the seeded noise plus bosEmbedding. Exact equality therefore fails if
        // the seed, the temperature or the start vector differs.
        for (std::size_t j = 0; j < 32; ++j) ASSERT_EQ(samples[j], noise[j] + constants.bosEmbedding[j]) << row.used;
    }
    // NaN fails every ordered comparison, so a plain "less than zero" test would let it through;
    // it needs a row of its own.
    for (const float bad : {-0.5f, std::numeric_limits<float>::quiet_NaN(), -INFINITY}) {
        EXPECT_NE(driverFailure([&] {
                      P::synthesizeStreaming(context, "Hi.", pockettest::kitVoice(2),
                                             {.temperature = bad, .seed = std::nullopt});
                  }).find("PocketTTS temperature must be a finite number of at least 0"),
                  std::string::npos);
        EXPECT_NE(driverFailure([&] {
                      P::synthesize(context, "Hi.", pockettest::kitVoice(2),
                                    {.temperature = bad, .seed = std::nullopt});
                  }).find("PocketTTS temperature"),
                  std::string::npos);
    }
}

TEST_F(PocketDriverTest, OneShotIsTheStreamJoinedThenCleanedAndEncoded) {
    auto pocket = store(contents(quickFlow()));
    const P::Context context{pocket.get()};
    const auto voice = pockettest::kitVoice(3);
    // One seed for the streaming and one-shot runs, so both draw the same noise and their samples
    // can be compared for equality.
    const P::SynthesisOptions options{.temperature = 0.4f, .seed = 11};
    const auto streamed = joinedFrames(P::synthesizeStreaming(context, "Hi there.", voice, options));
    const auto plain = P::synthesize(context, "Hi there.", voice, options);
    EXPECT_EQ(plain.samples, streamed);
    EXPECT_EQ(plain.frameCount, 5);
    // The result leaves eosStep empty even though the kit's logit ended this speech early.
    EXPECT_FALSE(plain.eosStep.has_value());
    EXPECT_EQ(plain.audio, vocalith::AudioWAV::data(streamed, 24000, true));
    ASSERT_GE(plain.audio.size(), 28u);
    // The sample rate sits at byte 24 of the WAV header, low byte first: 24000 is 192 + 93 * 256 +
    // 0 * 65536. The size check above keeps these reads in range.
    EXPECT_EQ(plain.audio[24] | plain.audio[25] << 8 | plain.audio[26] << 16, 24000);

    auto options2 = options;
    options2.deEss = true;
    const auto cleaned = P::synthesize(context, "Hi there.", voice, options2);
    auto expected = streamed;
    // A second, independent version of the clean-up's one-pole high-pass. The first sample passes
    // unchanged and the filter's memory starts at zero.
    float previous = expected[0], y = 0.0f;
    for (std::size_t i = 1; i < expected.size(); ++i) {
        const float x = expected[i];
        y = (y + x - previous) * 0.9794857f;
        // Must hold the unfiltered input: expected[i] is overwritten on the next line, and the
        // following step needs the difference between raw samples.
        previous = x;
        expected[i] = y;
    }
    // The de-esser runs on the filtered samples; the reverse order would give other values and
    // break the equality below.
    vocalith::AudioPostProcessor::deEss(expected, 24000.0f, 6000.0f, -3.0f);
    EXPECT_EQ(cleaned.samples, expected);
    EXPECT_EQ(cleaned.audio, vocalith::AudioWAV::data(expected, 24000, true));
}

TEST(PocketTtsSynthesizerTests, OneShotCleanUpOfTinyInputs) {
    std::vector<float> one{0.75f};
    P::oneShotDeEss(one);
    EXPECT_EQ(one, std::vector<float>{0.75f});
    // Traced through the high-pass: the first sample stays 1, the second becomes (0 + 0 - 1) *
    // 0.9794857 = -0.9794857.
    std::vector<float> two{1.0f, 0.0f};
    P::oneShotDeEss(two);  // the high-pass runs, the de-esser leaves two samples alone
    EXPECT_EQ(two, (std::vector<float>{1.0f, -0.9794857f}));
    std::vector<float> none;
    P::oneShotDeEss(none);
    EXPECT_TRUE(none.empty());
}

// Fixes the order in which the driver looks for its parts, so the error names the first one
// missing.
TEST_F(PocketDriverTest, FirstMissingItemWins) {
    using C = PocketTtsModelStore::Contents;
    struct Row {
        const char* message;
        std::function<void(C&)> drop;
    };
    // The row order is the expected check order. The batched conditioner has no row because it is
    // optional.
    const std::vector<Row> rows{
        {"PocketTTS constants not loaded", [](C& c) { c.constants.reset(); }},
        {"PocketTTS cond_step model not loaded", [](C& c) { c.condStep = nullptr; }},
        {"PocketTTS flowlm_step model not loaded", [](C& c) { c.flowlmStep = nullptr; }},
        {"PocketTTS flow_decoder model not loaded", [](C& c) { c.flowDecoder = nullptr; }},
        {"PocketTTS mimi_decoder model not loaded", [](C& c) { c.mimiDecoder = nullptr; }},
        {"PocketTTS cond_step layer keys not discovered", [](C& c) { c.condLayerKeys.reset(); }},
        {"PocketTTS flowlm_step layer keys not discovered", [](C& c) { c.flowlmLayerKeys.reset(); }},
        {"PocketTTS mimi_decoder keys not discovered", [](C& c) { c.mimiKeys.reset(); }},
        {"PocketTTS repository not loaded", [](C& c) { c.languageRoot.reset(); }},
    };
    for (std::size_t first = 0; first < rows.size(); ++first) {
        SCOPED_TRACE(rows[first].message);
        auto c = contents();
        // Drops this row's item and all later ones. In the first round everything listed is gone
        // and the constants must be named; in the last, only the repository is missing.
        for (std::size_t k = first; k < rows.size(); ++k) rows[k].drop(c);
        auto pocket = store(std::move(c));
        const P::Context context{pocket.get()};
        const auto error = caught<vocalith::PocketTTSError>(
            [&] { P::synthesizeStreaming(context, "Hi.", pockettest::kitVoice(1), {}); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), vocalith::PocketTTSErrorCases::Case::modelNotFound);
        EXPECT_EQ(std::string(error->what()), "Model " + std::string(rows[first].message) + " not found");
    }
    // Without a batched conditioner the step model conditions alone.
    auto c = contents(quickFlow());
    // Its layer keys stay set, so the absent model alone has to select the fallback, which still
    // yields all five frames.
    c.condPrefill = nullptr;
    auto pocket = store(std::move(c));
    EXPECT_EQ(joinedFrames(P::synthesizeStreaming({pocket.get()}, "Hi.", pockettest::kitVoice(1),
                                                  {.temperature = std::nullopt, .seed = 2}))
                  .size(),
              5u * 1920u);
}

// A voice takes its frame count plus one in cache positions, and the text has to fit in what is
// left.
TEST_F(PocketDriverTest, LongVoiceLeavesRoomForFewerTokens) {
    const auto voice = pockettest::kitVoice(125);
    EXPECT_EQ(P::voiceCachePosition(voice), 126);
    // 512 positions less the voice's 126 leave 386, and the limit is one below that, 385, although
    // 512 tokens were asked for.
    EXPECT_EQ(P::effectiveMaxTokensPerChunk(512, P::voiceCachePosition(voice), 512), 385);
    auto pocket = store(contents(quickFlow()));
    const P::Context context{pocket.get()};
    // Run for its log lines alone; the samples are dropped.
    joinedFrames(P::synthesizeStreaming(context, "Hi.", voice, {.temperature = std::nullopt, .seed = 3}));
    // "        Hi." is 12 tokens after the voice's 126 positions.
    const auto lines = driverLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "KV cache prefilled to position 138"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "PocketTTS streaming synthesis with custom voice: 'Hi.'"),
              lines.end());
    // 511 frames plus one fill all 512 positions, so the driver refuses before generating.
    EXPECT_EQ(driverFailure([&] { P::synthesizeStreaming(context, "Hi.", pockettest::kitVoice(511), {}); }),
              "Processing failed: PocketTTS voice conditioning uses 512 of 512 cache positions, leaving too little "
              "room for generation");
}

// The contents hold no state models, so under the aneState placement the error must name those,
// although the ordinary models are all loaded.
TEST_F(PocketDriverTest, StatePlacementStreamsThroughASessionOfItsModels) {
    auto pocket = store(contents(), PocketTtsModelPlacement::aneState);
    const auto error = caught<vocalith::PocketTTSError>(
        [&] { P::synthesizeStreaming({pocket.get()}, "Hi.", pockettest::kitVoice(1), {}); });
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find("PocketTTS state models not loaded"), std::string::npos);
}

// A pack on disk, loaded as the manager loads it, spoken with its built-in voice.
TEST(PocketTtsSynthesizerTests, PackOnDiskWithItsOwnVoice) {
    // Offline mode is a process-wide setting, so its earlier value is kept and put back after the
    // loop.
    const bool wasOffline = vocalith::ModelHub::offlineMode();
    vocalith::ModelHub::setOfflineMode(true);
    coreml::setPlatformVersion({15, 0, 0});
    harness::TempFolder folder;
    for (const auto placement :
         {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState}) {
        const auto root =
            vocalith::PocketTtsResourceDownloader::languageRoot(folder.path(), PocketTtsLanguage::english);
        testsupport::pocket::StandInPackOptions options;
        options.constants.tableRows = 100;
        options.kit = quickFlow();
        // The same pack is written for every placement, so it carries the state model even in the
        // rounds that load the others.
        options.stateModel = true;
        testsupport::pocket::writeStandInPack(root, options);
        PocketTtsModelStore pocket(PocketTtsLanguage::english, folder.path(), vocalith::PocketTtsPrecision::fp16,
                                   placement, vocalith::PocketTtsComputeUnits{});
        pocket.loadIfNeeded();
        const auto result = P::withModelStore(pocket, [](const P::Context& context) {
            return P::synthesize(context, "Hello.", std::string("alba"), {.temperature = std::nullopt, .seed = 8});
        });
        EXPECT_EQ(result.frameCount, 5);
        EXPECT_EQ(result.samples.size(), 5u * 1920u);
        // The kit's decoder leaves the frame's index in its last sample: 0 in the first frame, 4
        // in the fifth. This shows that the frames were decoded in order and that the decoder's
        // state carried over from one to the next, under each placement.
        EXPECT_EQ(result.samples[1919], 0.0f);
        EXPECT_EQ(result.samples[4 * 1920 + 1919], 4.0f);
    }
    vocalith::ModelHub::setOfflineMode(wasOffline);
}

}  // namespace
