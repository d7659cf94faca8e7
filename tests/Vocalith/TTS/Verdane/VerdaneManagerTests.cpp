/*
 * Drives VerdaneManager from text or IPA to samples over model bundles written into a temporary
 * folder. Expected audio comes from running the synthesizer directly on one chunk at a time and
 * joining the results with silence, so the manager's own work is what gets tested: phonemizing,
 * splitting, seeding and pausing. ModelHub is kept offline during the fixture's setup and put back
 * afterwards; the hub test serves its files from a loopback session instead. A manager has to be
 * initialized before it can speak, and again after a cleanup.
 */
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Verdane/Assets/VerdaneModelStore.hpp"
#include "Vocalith/TTS/Verdane/Pipeline/VerdaneSymbols.hpp"
#include "Vocalith/TTS/Verdane/Pipeline/VerdaneSynthesizer.hpp"
#include "Vocalith/TTS/Verdane/VerdaneError.hpp"
#include "Vocalith/TTS/Verdane/VerdaneManager.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/compact/VerdaneStandIns.hpp"
#include "tests/support/g2p/G2PFiles.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using testsupport::caught;
using vocalith::VerdaneError;
using vocalith::VerdaneManager;
using vocalith::VerdaneVariant;
using Case = vocalith::VerdaneErrorCases::Case;
namespace Symbols = vocalith::VerdaneSymbols;

// Repeats a whole string because a phoneme can take several bytes, which the fill constructor of
// std::string cannot repeat. A count of zero or less gives an empty string.
std::string verdaneRepeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

class VerdaneManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Offline mode is static state shared by the whole process, so the earlier value is saved
        // here and TearDown restores it for later tests.
        wasOffline_ = vocalith::ModelHub::offlineMode();
        vocalith::ModelHub::setOfflineMode(true);
        testsupport::writeVerdaneModels(models_ / "verdane-v2-coreml" / "micro", VerdaneVariant::micro);
        testsupport::writeEnglishG2PFiles(models_);
        // Written after the G2P files so that this lexicon is the one left on disk. The "hello"
        // entry ends in a symbol that the Verdane table lacks.
        folder_.write("Models/kokoro/us_lexicon_cache.json",
                      R"({"lower": {"hello": ["h", "ə", "l", "ˈ", "o", "ʊ", "ᵊ"]}, "caseSensitive": {"A": ["e"]}})");
    }
    void TearDown() override { vocalith::ModelHub::setOfflineMode(wasOffline_); }

    // Returns an initialized manager. Its noise scale must equal the one passed to chunk(), or the
    // two outputs are not comparable.
    std::unique_ptr<VerdaneManager> ready(float noiseScale = 0.0f) {
        auto manager =
            std::make_unique<VerdaneManager>(VerdaneVariant::micro, models_, MLComputeUnits::cpuOnly, noiseScale, 1.0f);
        manager->initialize();
        return manager;
    }
    // One chunk as the synthesizer speaks it on its own.
    std::vector<float> chunk(const std::string& ipa, std::uint64_t seed, float noiseScale = 0.0f) const {
        // A new store for each call shares no loaded model with the manager under test. It must be
        // loaded before synthesis, because an unloaded store throws notInitialized.
        auto store =
            std::make_shared<vocalith::VerdaneModelStore>(VerdaneVariant::micro, models_, MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
        return vocalith::VerdaneSynthesizer(store, VerdaneVariant::micro)
            .synthesize(Symbols::intersperse(Symbols::sequence(ipa)), noiseScale, 1.0f, seed);
    }
    // Builds the expected output of two chunks: the first, then pause zero samples, then the
    // second. An empty first chunk leaves just leading silence.
    static std::vector<float> joined(std::vector<float> first, std::size_t pause, const std::vector<float>& second) {
        first.insert(first.end(), pause, 0.0f);
        first.insert(first.end(), second.begin(), second.end());
        return first;
    }

    harness::ScopedEnvironmentVariable home_{"HOME", nullptr};
    harness::TempFolder folder_{"verdane-manager"};
    // Initialized from folder_, so it must stay declared after it.
    const fs::path models_ = folder_ / "Models";
    bool wasOffline_ = false;
};

TEST_F(VerdaneManagerTest, ReadyOnceInitializedAndUntilCleanedUp) {
    VerdaneManager manager(VerdaneVariant::micro, models_, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(VerdaneManager::sampleRate, 24000);
    // Cleaning up a manager that was never initialized is allowed and leaves it unavailable.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(caught<VerdaneError>([&] { manager.synthesizeIpa("ab", 1); })->errorCase(), Case::notInitialized);
    EXPECT_EQ(caught<VerdaneError>([&] { manager.synthesizeText("hello", 1); })->errorCase(), Case::notInitialized);
    {
        // Each block has its own capture, so the lines of the first initialization cannot appear
        // in the check of the second.
        testsupport::LogCapture log;
        manager.initialize();
        // The count is 1 although the lexicon file holds one lower-case and one case-sensitive
        // word: the two maps are not added together.
        EXPECT_EQ(log.lines("VerdaneManager", platform::LogType::info),
                  std::vector<std::string>{"Verdane micro ready \u2014 lexicon 1 entries, compute cpuAndGPU"});
    }
    EXPECT_TRUE(manager.isAvailable());
    {
        testsupport::LogCapture log;
        manager.initialize();
        // A second initialize() must not load the encoder again; a reload would show up as an info
        // line of the store.
        EXPECT_TRUE(log.lines("VerdaneModelStore", platform::LogType::info).empty());
    }
    manager.cleanup();
    EXPECT_EQ(caught<VerdaneError>([&] { manager.synthesizeIpa("ab", 1); })->errorCase(), Case::notInitialized);
    manager.initialize();
    EXPECT_FALSE(manager.synthesizeIpa("ab", 1).empty());
}

TEST_F(VerdaneManagerTest, TextGoesThroughTheLexiconKeepingOnlyVerdaneSymbols) {
    const auto manager = ready();
    // "ᵊ" is no Verdane symbol: the lexicon entry loses it.
    EXPECT_EQ(manager->synthesizeText("hello", 5), chunk("h\u0259l\u02C8o\u028A", 5));
}

TEST_F(VerdaneManagerTest, ChunksAreJoinedByThePauseOfThePreviousChunksLastCharacter) {
    const auto manager = ready();
    // With an ending and " bb" this makes 242 characters, enough to be split in two at the space.
    // The space itself belongs to neither chunk.
    const std::string long238 = verdaneRepeat("a", 238);
    struct PauseCase {
        std::string ending;
        std::size_t pause;
    };
    // The pause follows the mark that ends the first chunk: "?" gives 6720 samples, 280 ms at
    // 24000 Hz, while the ellipsis has no entry of its own and gets the default 1920, 80 ms.
    for (const PauseCase& c : {PauseCase{"?", 6720}, PauseCase{"\u2026", 1920}}) {
        SCOPED_TRACE(c.ending);
        EXPECT_EQ(manager->synthesizeIpa(long238 + c.ending + " bb", 9),
                  joined(chunk(long238 + c.ending, 9), c.pause, chunk("bb", 10)));
    }
    // A first chunk without a table symbol is skipped, its pause kept.
    const auto skipped = manager->synthesizeIpa(verdaneRepeat("1", 238) + " bb", 9);
    // The skipped chunk still uses up its position, so "bb" is expected with seed 10 and not 9.
    EXPECT_EQ(skipped, joined({}, 1920, chunk("bb", 10)));
    struct TableCase {
        const char* chunk;
        std::size_t samples;
    };
    // Trailing spaces and tabs are passed over when looking for the last character, but a newline
    // is not: "a? \t " keeps the pause of "?", 6720, whereas "a?\n" falls back to 1920.
    for (const TableCase& c :
         {TableCase{"a?", 6720}, TableCase{"a!", 5760}, TableCase{"a.", 5280}, TableCase{"a;", 3840},
          TableCase{"a:", 3120}, TableCase{"a,", 2160}, TableCase{"a", 1920}, TableCase{"a? \t ", 6720},
          TableCase{" \t", 1920}, TableCase{"a?\n", 1920}, TableCase{"", 1920}})
        EXPECT_EQ(VerdaneManager::pauseSamples(c.chunk), c.samples) << c.chunk;
}

TEST_F(VerdaneManagerTest, EachChunkTakesTheSeedPlusItsPositionWrapping) {
    const auto manager = ready(1.0f);
    const std::string first = verdaneRepeat("a", 238) + ",";
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    // Position 1 added to the largest 64-bit seed wraps to 0, so the second chunk is expected with
    // seed 0.
    EXPECT_EQ(manager->synthesizeIpa(first + " bb", last),
              joined(chunk(first, last, 1.0f), 2160, chunk("bb", 0, 1.0f)));
    // Equal input and seed give equal samples, so no noise state may carry over from one call to
    // the next.
    EXPECT_EQ(manager->synthesizeIpa(first + " bb", last), manager->synthesizeIpa(first + " bb", last));
}

TEST_F(VerdaneManagerTest, InputWithNothingToSpeakOrTooManyTokensFails) {
    const auto manager = ready();
    struct InputCase {
        std::string ipa;
        std::string message;
    };
    // The failures come from different stages. Blank input is refused before synthesis; digits
    // pass that check but have no table ids, so the sole chunk is skipped and no audio results. In
    // the last case 240 letters with a combining mark stay in one chunk but give 480 ids, and
    // padding makes 2 × 480 + 1 = 961 tokens, above 512.
    const std::vector<InputCase> cases{
        {" \t\n ", "Verdane input processing failed: no speakable phonemes in input"},
        {"", "Verdane input processing failed: no speakable phonemes in input"},
        {"12345", "Verdane input processing failed: synthesis produced no audio"},
        {verdaneRepeat("e\u0329", 240), "Verdane input processing failed: token count 961 out of range (1...512)"},
    };
    for (const auto& c : cases) {
        const auto error = caught<VerdaneError>([&] { manager->synthesizeIpa(c.ipa, 1); });
        ASSERT_TRUE(error) << c.ipa;
        EXPECT_STREQ(error->what(), c.message.c_str());
    }
}

TEST_F(VerdaneManagerTest, ABrokenFrontEndLeavesPhonemesSpeakable) {
    fs::remove_all(models_ / "kokoro");
    // Capturing has to start before the manager is created, since the error line is logged during
    // its initialization.
    testsupport::LogCapture log;
    const auto manager = VerdaneManager::downloadAndCreate(VerdaneVariant::micro, models_, MLComputeUnits::cpuOnly);
    // A failed front end is logged and not thrown: the manager still becomes available, because
    // IPA input needs no lexicon.
    ASSERT_TRUE(manager->isAvailable());
    const auto warnings = log.lines("VerdaneManager", platform::LogType::error);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("English frontend load failed (")) << warnings[0];
    EXPECT_NE(warnings[0].find("); text synthesis unavailable, use synthesize(ipa:). Detail: "), std::string::npos);
    EXPECT_FALSE(manager->synthesizeIpa("h\u0259l\u02C8o\u028A", 1).empty());
    // The default G2P model (in the empty home) cannot load: the word fails.
    const harness::ScopedEnvironmentVariable ci("CI", nullptr);
    const harness::ScopedEnvironmentVariable home("HOME", folder_.path().c_str());
    const auto error = caught<VerdaneError>([&] { manager->synthesizeText("hello", 1); });
    ASSERT_TRUE(error);
    // The manager is initialized, so the failure is reported for the word and not as
    // notInitialized.
    EXPECT_EQ(error->errorCase(), Case::phonemizationFailed);
}

TEST_F(VerdaneManagerTest, ModelsAndFrontEndComeFromTheHubWhenMissing) {
    testsupport::LoopbackHubSession session;
    auto& hub = session.hub();
    testsupport::serveVerdaneModels(hub, VerdaneVariant::nano);
    testsupport::serveEnglishG2PFiles(hub, "Quorvane/kokoro-82m-coreml");
    hub.addFile("Quorvane/kokoro-82m-coreml", "main", "us_lexicon_cache.json",
                R"({"lower": {"hello": ["h", "ə"]}, "caseSensitive": {"A": ["e"]}})");
    // A separate empty root keeps the fixture's files out of reach, so both the models and the
    // front end have to be fetched.
    const harness::TempFolder empty("verdane-hub");
    testsupport::LogCapture log;
    const auto manager = VerdaneManager::downloadAndCreate(VerdaneVariant::nano, empty.path(), MLComputeUnits::cpuOnly);
    EXPECT_EQ(log.lines("VerdaneManager", platform::LogType::info),
              std::vector<std::string>{"Verdane nano ready \u2014 lexicon 1 entries, compute cpuOnly"});
    EXPECT_TRUE(log.lines("VerdaneManager", platform::LogType::error).empty());
    // "cat" through the G2P kit, "hello" through the lexicon.
    const auto cat = manager->synthesizeText("cat", 1);
    const auto hello = manager->synthesizeText("hello", 1);
    // Opens the folder that the manager has just filled, so both sides speak through the same
    // bundles.
    auto store =
        std::make_shared<vocalith::VerdaneModelStore>(VerdaneVariant::nano, empty.path(), MLComputeUnits::cpuOnly);
    store->loadIfNeeded();
    const vocalith::VerdaneSynthesizer synthesizer(store, VerdaneVariant::nano);
    // downloadAndCreate was given no noise scale, so the expected audio uses the defaults it must
    // apply: 0.667 and 1.0.
    EXPECT_EQ(cat, synthesizer.synthesize(Symbols::intersperse(Symbols::sequence("k\u00e6t")), 0.667f, 1.0f, 1));
    EXPECT_EQ(hello, synthesizer.synthesize(Symbols::intersperse(Symbols::sequence("h\u0259")), 0.667f, 1.0f, 1));
}

TEST_F(VerdaneManagerTest, AMissingEncoderFailsInitialization) {
    fs::remove_all(models_ / "verdane-v2-coreml" / "micro" / "encoder.mlmodelc");
    VerdaneManager manager(VerdaneVariant::micro, models_, MLComputeUnits::cpuOnly);
    const auto error = caught<VerdaneError>([&] { manager.initialize(); });
    ASSERT_TRUE(error);
    // The missing bundle triggers a download, which cannot succeed while ModelHub is offline. The
    // caller therefore sees downloadFailed and not modelFileNotFound.
    EXPECT_EQ(error->errorCase(), Case::downloadFailed);
    EXPECT_FALSE(manager.isAvailable());
}

}  // namespace
