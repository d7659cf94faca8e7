/*
 * Runs the StyleTTS2 manager from initialization to audio, offline, on model bundles, a tiny
 * lexicon and WAV files that the fixture writes to a temporary folder. Expected audio comes from
 * the manager's own token-id path: the text and IPA tests encode the phonemes themselves and
 * demand identical samples, which relies on synthesis being repeatable for a given seed. The
 * remaining tests cover the life cycle, the reference audio and its mel, and files that are broken
 * or absent. A manager has to be initialized before it synthesizes, and again after cleanup().
 */
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/SlowRateWav.hpp"
#include "tests/support/g2p/G2PFiles.hpp"
#include "tests/support/style/StyleTTS2StandIns.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using testsupport::caught;
using vocalith::StyleTTS2Error;
using vocalith::StyleTTS2Manager;
using Case = vocalith::StyleTTS2ErrorCases::Case;
namespace Cleaner = vocalith::StyleTTS2TextCleaner;

// Has to match the category the manager logs under; with another name, the checks that nothing was
// logged would pass without testing anything.
const std::string kManagerCategory = "StyleTTS2Manager";
// Each ASCII word maps to as many one-byte symbols as it has letters, so the length of a text made
// of "ab" and "abc" is also its phoneme count. The two lower entries and the one case-sensitive
// entry reappear in the log line the first test expects.
const char* const kManagerLexicon = R"({"lower": {"ab": ["a", "b"], "abc": ["a", "b", "c"]},
                                        "caseSensitive": {"A": ["e", "ɪ"]}})";

// The words are joined by single spaces, so the length is 3 * abs - 1, plus 4 with " abc": 84
// words and the ending make 251 + 4 = 255 characters.
std::string managerWords(int abs, bool abc) {
    std::string text;
    for (int i = 0; i < abs; ++i) text += i == 0 ? "ab" : " ab";
    return abc ? text + " abc" : text;
}

class StyleManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Offline mode belongs to the whole process, so its earlier value is kept here and put
        // back in TearDown. While it is on, an absent file leads to an error instead of a fetch.
        wasOffline_ = vocalith::ModelHub::offlineMode();
        vocalith::ModelHub::setOfflineMode(true);
        testsupport::writeStyleTTS2Models(models_ / "styletts2");
        testsupport::writeEnglishG2PFiles(models_);
        // Written after the G2P files, so that this lexicon is the one on disk when a manager
        // loads.
        folder_.write("Models/kokoro/us_lexicon_cache.json", kManagerLexicon);
        std::vector<float> tone(2400);
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        writeWav(reference_, tone);
        // A WAV without samples, as opposed to a missing or unreadable one.
        writeWav(empty_, {});
    }
    void TearDown() override { vocalith::ModelHub::setOfflineMode(wasOffline_); }

    // The stream is a temporary that closes at the end of its statement, so the file is complete
    // when this returns.
    static void writeWav(const fs::path& file, const std::vector<float>& samples) {
        const auto bytes = vocalith::AudioWAV::data(samples, 24000, false);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::unique_ptr<StyleTTS2Manager> ready(MLComputeUnits units = MLComputeUnits::cpuOnly) {
        auto manager = std::make_unique<StyleTTS2Manager>(models_, units);
        manager->initialize();
        return manager;
    }
    // What the chunks say, each from the pad symbol, one after another.
    std::vector<float> spoken(const StyleTTS2Manager& manager, const std::vector<std::string>& chunks,
                              std::uint64_t seed) const {
        // Every chunk starts again from the same seed, as chunked text is expected to do. The
        // weights 0.3 and 0.7 are fixed here, so a test that compares against this must pass the
        // same two.
        std::vector<float> samples;
        for (const auto& chunk : chunks) {
            const auto part = manager.synthesizeTokenIds(Cleaner::encode(chunk, true), reference_, 0.3f, 0.7f, seed);
            samples.insert(samples.end(), part.begin(), part.end());
        }
        return samples;
    }

    // Declared before the paths because members are initialized in declaration order and the paths
    // are built from it.
    harness::TempFolder folder_{"style-manager"};
    const fs::path models_ = folder_ / "Models";
    const fs::path reference_ = folder_ / "reference.wav";
    const fs::path empty_ = folder_ / "empty.wav";
    bool wasOffline_ = false;
};

TEST_F(StyleManagerTest, InitializesOnceAndNamesItsComputeUnits) {
    StyleTTS2Manager manager(models_, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(caught<StyleTTS2Error>([&] { manager.synthesizeIpa("ab", reference_, 0.3f, 0.7f, 1); })->errorCase(),
              Case::notInitialized);
    {
        testsupport::LogCapture log;
        manager.initialize();
        EXPECT_TRUE(
            log.has(kManagerCategory, platform::LogType::info, "StyleTTS2 ready (compute units: cpuAndNeuralEngine)"));
        EXPECT_TRUE(log.has(kManagerCategory, platform::LogType::info,
                            "Loaded Kokoro lexicon cache: 2 lower entries, 1 case-sensitive entries"));
    }
    EXPECT_TRUE(manager.isAvailable());
    {
        // A second initialize() on a loaded manager has to be silent in the model store's category
        // too, which shows that no model was loaded again.
        testsupport::LogCapture log;
        manager.initialize();
        EXPECT_TRUE(log.records(kManagerCategory).empty());
        EXPECT_TRUE(log.records("StyleTTS2ModelStore").empty());
    }
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    // One call for each remaining way in: text, token ids with a file, token ids with a ready mel
    // (80 zeros, one frame of 80 bands) and the mel alone. Each has to check for loaded models and
    // fail as it would before initialization.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { manager.synthesizeText("ab", reference_, 0.3f, 0.7f, 1); },
             [&] {
                 manager.synthesizeTokenIds({0, 1}, reference_, 0.3f, 0.7f, 1);
             },
             [&] {
                 manager.synthesizeTokenIds({0, 1}, std::vector<float>(80, 0.f), 1, 0.3f, 0.7f, 1);
             },
             [&] { manager.referenceMel(reference_); }}) {
        const auto error = caught<StyleTTS2Error>(call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), Case::notInitialized);
    }
    // cleanup() is not final: the same object loads again and speaks.
    manager.initialize();
    EXPECT_FALSE(manager.synthesizeIpa("ab", reference_, 0.3f, 0.7f, 1).empty());
    // 9 is no named compute unit; the name lookup must still return text for it.
    EXPECT_EQ(StyleTTS2Manager::computeUnitsName(static_cast<MLComputeUnits>(9)), "unknown");
}

TEST_F(StyleManagerTest, TextUpTo255PhonemesIsOnePassAndLongerTextIsChunkedWithOneSeed) {
    const auto manager = ready();
    // 84 "ab" and one "abc": 255 characters of IPA, 256 ids with the pad, the largest bucket.
    const std::string fits = managerWords(84, true);
    ASSERT_EQ(fits.size(), 255u);
    // With the pad symbol in front this is 256 ids, still one pass, so the audio must equal a
    // single synthesis of the whole text.
    EXPECT_EQ(manager->synthesizeText(fits, reference_, 0.3f, 0.7f, 11), spoken(*manager, {fits}, 11));
    // One "ab" more: cut after the last space within 255 characters.
    const auto split = manager->synthesizeText(managerWords(85, true), reference_, 0.3f, 0.7f, 11);
    // The text is now 258 characters. 85 "ab" take 254, the space after them is the 255th, and the
    // cut there leaves "abc" for a second chunk. Cutting inside a word or carrying random state
    // into the second chunk would change the samples.
    EXPECT_EQ(split, spoken(*manager, {managerWords(85, false), "abc"}, 11));
}

TEST_F(StyleManagerTest, IpaIsNeverChunked) {
    const auto manager = ready();
    // 300 symbols and the pad make 301 ids, more than the largest bucket of 256. IPA input reports
    // this to the caller instead of being split as text is.
    const auto error =
        caught<StyleTTS2Error>([&] { manager->synthesizeIpa(std::string(300, 'a'), reference_, 0.3f, 0.7f, 1); });
    ASSERT_TRUE(error);
    ASSERT_TRUE(error->as<StyleTTS2Error::NoBucketAvailable>());
    EXPECT_EQ(error->as<StyleTTS2Error::NoBucketAvailable>()->tokenCount, 301);
    EXPECT_EQ(manager->synthesizeIpa("k\u00e6t", reference_, 0.3f, 0.7f, 3),
              manager->synthesizeTokenIds(Cleaner::encode("k\u00e6t", true), reference_, 0.3f, 0.7f, 3));
}

TEST_F(StyleManagerTest, ThePrecomputedMelPathEqualsTheFilePath) {
    const auto manager = ready();
    const auto mel = manager->referenceMel(reference_);
    // The hop is 300 samples, so 2400 samples give 9 frames and 80 * 9 = 720 values.
    EXPECT_EQ(mel.frames, 2400 / 300 + 1);
    EXPECT_EQ(mel.mel.size(), static_cast<std::size_t>(80 * mel.frames));
    const std::vector<std::int32_t> ids{0, 5, 60, 120};
    // A caller may compute the mel once and reuse it: with equal ids, weights and seed, both
    // overloads must give the same samples.
    EXPECT_EQ(manager->synthesizeTokenIds(ids, mel.mel, mel.frames, 0.2f, 0.9f, 8),
              manager->synthesizeTokenIds(ids, reference_, 0.2f, 0.9f, 8));
}

TEST_F(StyleManagerTest, EmptyTextSpeaksNothingAndRunsNoModel) {
    const auto manager = ready();
    // Reading this path would raise an error, so the empty results below show that blank input
    // returns before the reference is opened.
    const fs::path missing = folder_ / "missing.wav";
    EXPECT_TRUE(manager->synthesizeText("", missing, 0.3f, 0.7f, 1).empty());
    EXPECT_TRUE(manager->synthesizeText(" \t\n", missing, 0.3f, 0.7f, 1).empty());
    EXPECT_TRUE(manager->synthesizeIpa("", missing, 0.3f, 0.7f, 1).empty());
}

TEST_F(StyleManagerTest, ReferenceAudioWithoutSamplesOrUnreadableIsRefused) {
    const auto manager = ready();
    const auto empty = caught<StyleTTS2Error>([&] { manager->synthesizeIpa("ab", empty_, 0.3f, 0.7f, 1); });
    ASSERT_TRUE(empty);
    EXPECT_STREQ(empty->what(),
                 "StyleTTS2 reference audio could not be loaded: reference audio at empty.wav yielded 0 mel frames");
    // 90 "ab" are 269 characters, enough for two chunks. The chunked path must report the empty
    // reference with the same message as the single pass.
    const auto chunked =
        caught<StyleTTS2Error>([&] { manager->synthesizeText(managerWords(90, false), empty_, 0.3f, 0.7f, 1); });
    ASSERT_TRUE(chunked);
    EXPECT_STREQ(chunked->what(), empty->what());
    // The mel call does not throw for audio without samples but returns 0 frames; the refusal
    // comes from synthesis.
    EXPECT_EQ(manager->referenceMel(empty_).frames, 0);
    // The cases are an absent file, a RIFF header followed by junk, a device that never ends and a
    // folder. Reading the device to its end would never return, so the reader has to give up
    // early.
    for (const fs::path& bad : {folder_ / "missing.wav", folder_.write("noise.wav", "RIFF....WAVEjunk"),
                                fs::path("/dev/zero"), fs::path(folder_.path())}) {
        SCOPED_TRACE(bad.string());
        const auto error = caught<StyleTTS2Error>([&] { manager->synthesizeIpa("ab", bad, 0.3f, 0.7f, 1); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), Case::unsupportedReferenceAudio);
    }
}

// Four megabytes at 1 kHz claim 4,000 s: the style comes from their first minute, read alone, the
// same as that of a recording a second longer than a minute.
TEST_F(StyleManagerTest, AReferenceClaimingHoursCostsItsFirstMinuteOnly) {
    namespace K = vocalith::StyleTTS2Constants;
    const auto hours = testsupport::writeSlowRateWav(folder_ / "hours.wav", testsupport::slowWavLongFrames);
    const auto longer =
        testsupport::writeSlowRateWav(folder_ / "longer.wav", (K::maxReferenceSeconds + 1) * testsupport::slowWavRate);
    const auto manager = ready();
    // The expected style is built apart from the manager: the first minute resampled to the model
    // rate, then the default extractor. The recording is one second longer than the limit, so the
    // prefix comes out at exactly the maximum length.
    const auto minute = vocalith::AudioConverter(double(K::sampleRate))
                            .resampleAudioFilePrefix(longer, static_cast<std::size_t>(K::maxReferenceSamples))
                            .samples;
    ASSERT_EQ(minute.size(), static_cast<std::size_t>(K::maxReferenceSamples));
    const auto expected = vocalith::StyleTTS2MelExtractor::makeDefault()->compute(minute);
    ASSERT_EQ(expected.frames, K::maxReferenceSamples / K::melHopLength + 1);
    const auto sameMel = [&](const fs::path& reference) {
        const auto mel = manager->referenceMel(reference);
        return mel.frames == expected.frames && mel.mel == expected.mel;
    };
    EXPECT_TRUE(sameMel(longer));
    // A child process confines the limits on memory and time to this one read. At 24 kHz the full
    // 4,000 s would be 96 million floats, about 384 MB, well past the 128 MiB of growth allowed.
    // Exit code 1 means a different mel, 2 a missing log line.
    const auto outcome = testsupport::runInChild(
        [&] {
            testsupport::LogCapture log;
            if (!sameMel(hours)) return 1;
            return log.has(kManagerCategory, platform::LogType::error,
                           "StyleTTS2 reference audio is 4000.0 s; only its first 60 s set the style")
                       ? 0
                       : 2;
        },
        {.residentGrowthBytes = std::int64_t{128} << 20, .timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

TEST_F(StyleManagerTest, AnUnloadableLexiconLeavesTheG2PModelAlone) {
    // JSON cut off in the middle, so parsing fails although the file is there.
    folder_.write("Models/kokoro/us_lexicon_cache.json", "{\"lower\": ");
    testsupport::LogCapture log;
    // This factory hands back a manager that is already initialized, even though the lexicon
    // failed to load.
    const auto manager = StyleTTS2Manager::downloadAndCreate(models_, MLComputeUnits::cpuOnly);
    ASSERT_TRUE(manager->isAvailable());
    // Exactly one line at error level: the lexicon is optional, and its loss is reported once and
    // does not stop initialization.
    const auto warnings = log.lines(kManagerCategory, platform::LogType::error);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Lexicon cache load failed (")) << warnings[0];
    EXPECT_NE(warnings[0].find("Failed to load lexicon cache: "), std::string::npos) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("); falling back to G2P-only path")) << warnings[0];
    // "cat" from the G2P kit, "ab" no longer from the lexicon.
    EXPECT_EQ(manager->synthesizeText("cat", reference_, 0.3f, 0.7f, 2), spoken(*manager, {"k\u00e6t"}, 2));
}

TEST_F(StyleManagerTest, AMissingModelOrG2PFileFailsInitialization) {
    // Unlike the lexicon, the G2P decoder is required. Offline it cannot be fetched again, so
    // initialization fails as a download and the manager stays unavailable.
    fs::remove_all(models_ / "kokoro" / "G2PDecoder.mlmodelc");
    StyleTTS2Manager manager(models_, MLComputeUnits::cpuOnly);
    const auto error = caught<StyleTTS2Error>([&] { manager.initialize(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::downloadFailed);
    EXPECT_FALSE(manager.isAvailable());
}

}  // namespace
