/*
 * Drives ChatterboxManager through a loader callback instead of a download: the first request or
 * initialize call runs the loader, and later calls reuse the models. The small kit answers with
 * samples that carry token ids, so a test can read from the audio which tokens were generated. Log
 * lines are captured by category to check what is reported and when. Loads are counted, which
 * shows both reuse after success and another attempt after a failure.
 */
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxManager.hpp"
#include "tests/Vocalith/TTS/Chatterbox/ChatterboxPackTest.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/token_tts/ChatterboxKitFiles.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>

namespace {

namespace tt = testsupport::token_tts;
using vocalith::ChatterboxError;
using vocalith::ChatterboxManager;
using vocalith::ChatterboxModels;
using Log = platform::LogType;

const std::string kManagerCategory = "ChatterboxManager";

// A manager over the small kit whose loads are counted.
struct ManagerFixture : chatterbox_tests::CountedLoads {
    harness::TempFolder folder{"chatterbox-manager"};
    // Read when the loader runs, not when it is made, so a test may change the sizes at any point
    // before the first load.
    tt::ChatterboxKitSizes sizes = tt::smallChatterboxKit();

    // The loader keeps a pointer to the fixture, so the fixture has to outlive the manager. The
    // tests declare it first, which makes it the last of the two to be destroyed.
    ChatterboxManager::Loader loader() {
        return [this](const vocalith::DownloadProgressHandler& handler) {
            begin(handler, "tables dimensions mismatch");
            return tt::chatterboxKitModels(folder.path(), sizes);
        };
    }
};

// Works out the tokens the kit is expected to speak for a text. The text is normalised and encoded
// as "en", then put between the ids 255 and 0 before the kit turns the ids into its script.
std::vector<std::int64_t> managerScript(const ChatterboxModels& models, const std::string& text) {
    std::vector<std::int64_t> ids{255};
    const auto encoded = models.tokenizer->encode(vocalith::ChatterboxTokenizer::puncNorm(text), "en");
    ids.insert(ids.end(), encoded.begin(), encoded.end());
    ids.push_back(0);
    return tt::chatterboxKitScript(ids);
}

}  // namespace

TEST(ChatterboxManager, LoadsOnceOnFirstUseAndLogsEachRequest) {
    testsupport::LogCapture log;
    ManagerFixture fixture;
    ChatterboxManager manager(fixture.loader());
    EXPECT_FALSE(manager.isLoaded());
    // "FR" and "fr" have to be treated as the same language, and both requests have to give
    // identical samples.
    const auto first = manager.synthesize("hi", "FR");
    const auto second = manager.synthesize("hi", "fr");
    EXPECT_EQ(fixture.loads, 1);
    EXPECT_EQ(first.sampleRate, 24000);
    EXPECT_EQ(first.samples, second.samples);
    const auto lines = log.lines(kManagerCategory, Log::info);
    // One ready line for the single load plus one line for each of the two requests.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Chatterbox Multilingual models ready");
    for (const std::size_t i : {std::size_t{1}, std::size_t{2}}) EXPECT_EQ(lines[i].rfind("Synthesized ", 0), 0u);

    // Loaded: initialize does nothing, logs nothing, reports no progress.
    log.clear();
    int progress = 0;
    manager.initialize([&](const vocalith::DownloadProgress&) { ++progress; });
    EXPECT_EQ(log.count(kManagerCategory), 0u);
    EXPECT_EQ(progress, 0);
    EXPECT_EQ(fixture.loads, 1);
}

TEST(ChatterboxManager, FailedLoadOrRequestLogsNothingAndLoadsAgainNextTime) {
    testsupport::LogCapture log;
    ManagerFixture fixture;
    // Makes the first load fail after it has reported progress once; the next one succeeds.
    fixture.failuresLeft = 1;
    ChatterboxManager manager(fixture.loader());
    int progress = 0;
    EXPECT_TRUE(testsupport::caught<ChatterboxError>(
        [&] { manager.initialize([&](const vocalith::DownloadProgress&) { ++progress; }); }));
    EXPECT_EQ(progress, 1);
    EXPECT_FALSE(manager.isLoaded());
    EXPECT_EQ(log.count(kManagerCategory), 0u);
    // The models load before the language is refused: the second load is counted and its ready
    // line logged, although the request itself fails and adds no line of its own.
    const auto refused = testsupport::caught<ChatterboxError>([&] { manager.synthesize("hi", "zh"); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->errorCase(), ChatterboxError::Case::unsupportedLanguage);
    EXPECT_EQ(fixture.loads, 2);
    EXPECT_EQ(log.lines(kManagerCategory, Log::info), std::vector<std::string>{"Chatterbox Multilingual models ready"});
}

TEST(ChatterboxManager, TwoFirstCallsLoadOnce) {
    ManagerFixture fixture;
    ChatterboxManager manager(fixture.loader());
    chatterbox_tests::expectTwoFirstCallsLoadOnce(fixture, manager);
}

// Millisecond values are cut, not rounded: 0.1239 s prints as 123ms and 1.9999 s as 1999ms. Decode
// time is divided by the steps, not the token count, so 1.0 s over 3 steps gives 333.3ms/token
// despite 58 tokens. With 0 steps the divisor is 1, and 0.0123 s prints as 12.3ms.
TEST(ChatterboxManager, TimingLineFromTheResult) {
    const struct {
        std::size_t samples;
        std::int64_t tokens;
        double prefill, decode;
        std::int64_t steps;
        double flow, vocoder;
        const char* line;
    } cases[] = {
        {56'400, 58, 0.1239, 1.0, 3, 0.0209, 2.5,
         "Synthesized 2.35s (58 tokens): prefill 123ms, decode 333.3ms/token, flow 20ms, vocoder 2500ms"},
        {48'000, 0, 0.0009, 0.0123, 0, 1.9999, 0.0,
         "Synthesized 2.00s (0 tokens): prefill 0ms, decode 12.3ms/token, flow 1999ms, vocoder 0ms"},
        {0, 1, 12.0, 0.3, 4, 0.5, 0.001,
         "Synthesized 0.00s (1 tokens): prefill 12000ms, decode 75.0ms/token, flow 500ms, vocoder 1ms"},
    };
    for (const auto& c : cases) {
        vocalith::ChatterboxSynthesizer::Result result;
        // Only the number of samples matters here: 56,400 at 24,000 per second is 2.35 s.
        result.samples.assign(c.samples, 0.0f);
        result.speechTokenCount = c.tokens;
        result.prefillSeconds = c.prefill;
        result.decodeSeconds = c.decode;
        result.decodeSteps = c.steps;
        result.flowSeconds = c.flow;
        result.vocoderSeconds = c.vocoder;
        EXPECT_EQ(ChatterboxManager::timingLine(result), c.line);
    }
}

TEST(ChatterboxManager, ShortVocoderOutputIsLoggedByItsSamples) {
    testsupport::LogCapture log;
    ManagerFixture fixture;
    fixture.sizes.audioSamples = 56'400;
    ChatterboxManager manager(fixture.loader());
    // 59 or more tokens: 56,640 samples wanted, 56,400 rendered.
    const std::string text = "bcdefghijklmnopqrstuvwxbcdefghijklmnopqrstuvwxbcdefghijklmnop";
    const auto audio = manager.synthesize(text);
    EXPECT_EQ(audio.samples.size(), 56'400u);
    const auto lines = log.lines(kManagerCategory, Log::info);
    ASSERT_EQ(lines.size(), 2u);
    // The figure tells the two sources apart: 56,400 samples give 2.35 s, whereas 59 tokens of 960
    // samples would give 2.36 s.
    EXPECT_EQ(lines[1].rfind("Synthesized 2.35s (", 0), 0u) << lines[1];
}

TEST(ChatterboxManager, FullSizeModelsFromTheirFolderSpeakTheScript) {
    // The shipped sizes: 30 layers of 2,097,152 half cache values, 1024-wide tables.
    harness::TempFolder base("chatterbox-full");
    tt::writeChatterboxKitFolder(base.path() / "chatterbox-multilingual");
    // Filled in by the loader, because the script needs the tokenizer of the loaded models. An
    // empty value after synthesis would mean that the loader never ran.
    std::optional<std::vector<std::int64_t>> script;
    ChatterboxManager manager([&](const vocalith::DownloadProgressHandler& handler) {
        auto models = ChatterboxModels::load(base.path(), handler);
        script = managerScript(models, "hi, cab.");
        return models;
    });
    const auto audio = manager.synthesize("hi, cab.", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 11);
    ASSERT_TRUE(script);
    // Each token becomes 960 samples, or 40 ms at 24 kHz. The loop below reads one sample inside
    // each block from the second on, and its value has to be the token id itself.
    ASSERT_EQ(audio.samples.size(), 960 * script->size());
    for (std::size_t k = 1; k < script->size(); ++k)
        EXPECT_EQ(audio.samples[960 * k + 500], static_cast<float>((*script)[k])) << k;
}

TEST(ChatterboxManager, DefaultSettingsAreThePublishedOnes) {
    // Row 0 holds the script's token at 2000 and a rival at r, row 1 the token at 2000: guidance
    // gives the token 2000 and the rival r × (1 + w), so the first token tells which side of
    // 2000 / r − 1 the default weight lies (min-p drops the loser at either margin).
    const struct {
        // At a weight of 0.5 the first rival reaches 1340 × 1.5 = 2010 and beats 2000, while the
        // second reaches 1300 × 1.5 = 1950 and loses. Together the two cases hold the default
        // between about 0.493 and 0.538.
        double rival;
        float firstToken;
    } cases[] = {{1340, 4000.0f}, {1300, 255.0f}};
    for (const auto& c : cases) {
        ManagerFixture fixture;
        const nlohmann::json params = {
            {"peak", 2000}, {"unconditionalPeak", 2000}, {"rival", {{"token", 4000}, {"value", c.rival}}}};
        fixture.sizes.params = {{"prefill", params}, {"decode", params}};
        ChatterboxManager manager(fixture.loader());
        const auto audio = manager.synthesize("hi");
        ASSERT_GE(audio.samples.size(), 960u);
        // Index 959 is the last sample of the first token's block, so it carries the first token:
        // the rival 4000 or the script's 255.
        EXPECT_EQ(audio.samples[959], c.firstToken) << c.rival;
    }
}
