/*
 * Drives the Nano manager through injected loaders and checks its audio, errors and log lines.
 * Several tests use a small kit in a temporary folder, behind a loader that records what it was
 * asked for and can be told to fail; the last test loads full-size models from a folder instead.
 * The kit's models turn one speech token into 960 samples, so sample counts and values show which
 * tokens reached the audio. The timing line is also tested alone, on results filled in by hand.
 */
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoManager.hpp"
#include "tests/Vocalith/TTS/Chatterbox/ChatterboxPackTest.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/token_tts/ChatterboxNanoKitFiles.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>

namespace {

namespace tt = testsupport::token_tts;
using vocalith::ChatterboxError;
using vocalith::ChatterboxNanoManager;
using vocalith::ChatterboxNanoModels;
using vocalith::ChatterboxNanoOutputCapacity;
using Log = platform::LogType;

const std::string kNanoManagerCategory = "ChatterboxNanoManager";

// A manager over the small Nano kit whose loads are counted.
struct NanoManagerFixture : chatterbox_tests::CountedLoads {
    harness::TempFolder folder{"chatterbox-nano-manager"};
    std::vector<ChatterboxNanoOutputCapacity> asked;

    // The returned closure holds a pointer to this fixture, so the fixture must outlive the
    // manager that keeps the loader; the tests declare it first.
    ChatterboxNanoManager::Loader loader() {
        return [this](ChatterboxNanoOutputCapacity capacity, const vocalith::DownloadProgressHandler& handler) {
            // Recorded before anything can throw, so a failed attempt still shows in the list.
            asked.push_back(capacity);
            begin(handler, "voice dimensions mismatch");
            return tt::nanoKitModels(folder.path(), tt::smallNanoKit(), capacity);
        };
    }
};

// Builds the tokens the full-size test expects in the audio: the text is normalised, encoded and
// mapped by the kit's script, then three 4299 tokens are added for the closing silences.
std::vector<std::int64_t> nanoManagerSpeech(const ChatterboxNanoModels& models, const std::string& text) {
    auto speech = tt::chatterboxKitScript(models.tokenizer->encode(vocalith::ChatterboxNanoTokenizer::puncNorm(text)));
    speech.insert(speech.end(), {4299, 4299, 4299});
    return speech;
}

}  // namespace

TEST(ChatterboxNanoManager, ReadyLineBeforeTheTimingLineThenSilentInitialize) {
    for (const auto capacity : {ChatterboxNanoOutputCapacity::standard, ChatterboxNanoOutputCapacity::extended}) {
        SCOPED_TRACE(std::string(rawValue(capacity)));
        testsupport::LogCapture log;
        NanoManagerFixture fixture;
        ChatterboxNanoManager manager(capacity, fixture.loader());
        // Construction loads nothing; the first synthesize call does.
        EXPECT_FALSE(manager.isLoaded());
        const auto first = manager.synthesize("hi");
        const auto second = manager.synthesize("hi");
        EXPECT_EQ(fixture.loads, 1);
        // A single entry shows both that the capacity reached the loader and that the second call
        // did not ask again.
        EXPECT_EQ(fixture.asked, std::vector<ChatterboxNanoOutputCapacity>{capacity});
        EXPECT_EQ(first.sampleRate, 24000);
        // "Hi." keeps only the "i": one token and three silences.
        EXPECT_EQ(first.samples.size(), 4u * 960u);
        // Equal requests must give equal audio, so no random state may carry over from one call to
        // the next.
        EXPECT_EQ(first.samples, second.samples);
        const auto lines = log.lines(kNanoManagerCategory, Log::info);
        // One ready line, then one timing line per request. The size is asserted because the lines
        // are indexed below.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "Chatterbox Nano models ready (" + std::string(rawValue(capacity)) + " capacity)");
        // A match at position 0 is a prefix test: 4 * 960 / 24000 = 0.16 s is fixed, while the
        // measured times after it vary.
        for (const std::size_t i : {std::size_t{1}, std::size_t{2}})
            EXPECT_EQ(lines[i].rfind("Synthesized 0.16s (4 tokens): prefill ", 0), 0u) << lines[i];

        // Emptied so that the zero count below covers initialize alone.
        log.clear();
        int progress = 0;
        manager.initialize([&](const vocalith::DownloadProgress&) { ++progress; });
        EXPECT_EQ(log.count(kNanoManagerCategory), 0u);
        EXPECT_EQ(progress, 0);
        EXPECT_EQ(fixture.loads, 1);
    }
}

TEST(ChatterboxNanoManager, FailedLoadLeavesNoSetAndTheNextCallLoadsAgain) {
    testsupport::LogCapture log;
    NanoManagerFixture fixture;
    // The two failures are spent by initialize and the first synthesize; the third attempt
    // succeeds.
    fixture.failuresLeft = 2;
    ChatterboxNanoManager manager(ChatterboxNanoOutputCapacity::standard, fixture.loader());
    int progress = 0;
    EXPECT_TRUE(testsupport::caught<ChatterboxError>(
        [&] { manager.initialize([&](const vocalith::DownloadProgress&) { ++progress; }); }));
    // The handler ran once before the failure, so initialize does pass it on to the loader.
    EXPECT_EQ(progress, 1);
    EXPECT_FALSE(manager.isLoaded());
    const auto failed = testsupport::caught<ChatterboxError>([&] { manager.synthesize("hi"); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->errorCase(), ChatterboxError::Case::malformedAsset);
    EXPECT_FALSE(manager.isLoaded());
    EXPECT_EQ(log.count(kNanoManagerCategory), 0u);
    // A failed request logs no timing line; the set stays.
    const auto tooLong = testsupport::caught<ChatterboxError>([&] { manager.synthesize(std::string(600, 'b')); });
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(tooLong->errorCase(), ChatterboxError::Case::textTooLong);
    // The load finishes before the text is refused, so the models stay although the call threw.
    EXPECT_TRUE(manager.isLoaded());
    EXPECT_EQ(fixture.loads, 3);
    EXPECT_EQ(log.lines(kNanoManagerCategory, Log::info),
              std::vector<std::string>{"Chatterbox Nano models ready (standard capacity)"});
}

TEST(ChatterboxNanoManager, TwoFirstCallsLoadOnce) {
    NanoManagerFixture fixture;
    ChatterboxNanoManager manager(ChatterboxNanoOutputCapacity::extended, fixture.loader());
    chatterbox_tests::expectTwoFirstCallsLoadOnce(fixture, manager);
}

TEST(ChatterboxNanoManager, TimingLineFromTheResult) {
    // Stage times are cut to whole milliseconds: 0.0019 s gives 1ms and 0.0999 s gives 99ms.
    // Decode is divided by the generated count, not the speech token count, and rounded to one
    // decimal: 0.8 s / 62 gives 12.9ms and 0.005 s / 3 gives 1.7ms.
    const struct {
        std::size_t samples;
        std::int64_t tokens;
        double prefill, decode;
        std::int64_t generated;
        double flow, vocoder;
        const char* line;
    } cases[] = {
        {61'440, 64, 0.1205, 0.8, 62, 0.3, 0.45,
         "Synthesized 2.56s (64 tokens): prefill 120ms, decode 12.9ms/token, flow 300ms, vocoder 450ms"},
        {4'800, 5, 0.0019, 0.005, 3, 0.0999, 1.0,
         "Synthesized 0.20s (5 tokens): prefill 1ms, decode 1.7ms/token, flow 99ms, vocoder 1000ms"},
    };
    for (const auto& c : cases) {
        vocalith::ChatterboxNanoSynthesizer::Result result;
        result.samples.assign(c.samples, 0.0f);
        result.speechTokenCount = c.tokens;
        result.prefillSeconds = c.prefill;
        result.decodeSeconds = c.decode;
        result.generatedTokenCount = c.generated;
        result.flowSeconds = c.flow;
        result.vocoderSeconds = c.vocoder;
        EXPECT_EQ(ChatterboxNanoManager::timingLine(result), c.line);
    }
}

TEST(ChatterboxNanoManager, FullSizeModelsFromTheirFolderSpeakTheScriptInBothCapacities) {
    // The shipped sizes: 12 layers of 1,179,648 half cache values, 768-wide tables; one folder holds
    // both capacities' flow and vocoder.
    harness::TempFolder base("chatterbox-nano-full");
    tt::writeNanoKitFolder(base.path() / "chatterbox-nano");
    for (const auto capacity : {ChatterboxNanoOutputCapacity::standard, ChatterboxNanoOutputCapacity::extended}) {
        SCOPED_TRACE(std::string(rawValue(capacity)));
        // Filled in by the loader, because the tokenizer it needs exists only once the models are
        // loaded. It is declared before the manager, whose loader refers to it.
        std::optional<std::vector<std::int64_t>> speech;
        ChatterboxNanoManager manager(
            capacity, [&](ChatterboxNanoOutputCapacity chosen, const vocalith::DownloadProgressHandler& handler) {
                auto models = ChatterboxNanoModels::load(base.path(), chosen, handler);
                speech = nanoManagerSpeech(models, "hi, cab.");
                return models;
            });
        const auto audio = manager.synthesize("hi, cab.", 0.8f, 1000, 0.95f, 1.2f, 11);
        ASSERT_TRUE(speech);
        ASSERT_EQ(audio.samples.size(), 960 * speech->size());
        // Token k owns samples 960k to 960k + 959, and offset 500 probes well inside that block.
        // The first block is left out of the value check.
        for (std::size_t k = 1; k < speech->size(); ++k)
            EXPECT_EQ(audio.samples[960 * k + 500], static_cast<float>((*speech)[k])) << k;
    }
}
