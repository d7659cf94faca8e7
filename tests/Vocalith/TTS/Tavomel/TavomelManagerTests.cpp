/*
 * Exercises TavomelManager from text or phonemes to audio, on small models and lexicons written
 * into a temporary folder while the hub is offline. Expected audio comes from a second route: the
 * fixture loads its own model store and calls the synthesizer directly, one chunk at a time, with
 * the seed that chunk should get. Comparing the two shows how the manager splits, numbers and
 * joins its input. Further tests cover the choice of lexicon, refusals, the states from
 * construction to cleanup, and cancellation between chunks.
 */
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroBritishFallback.hpp"
#include "Vocalith/TTS/Tavomel/Assets/TavomelModelStore.hpp"
#include "Vocalith/TTS/Tavomel/Pipeline/TavomelSynthesizer.hpp"
#include "Vocalith/TTS/Tavomel/TavomelError.hpp"
#include "Vocalith/TTS/Tavomel/TavomelManager.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/compact/TavomelStandIns.hpp"
#include "tests/support/g2p/G2PFiles.hpp"
#include "tests/support/kokoro/KokoroKit.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <atomic>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using testsupport::caught;
using vocalith::TavomelError;
using vocalith::TavomelManager;
using vocalith::TavomelVariant;
using vocalith::TavomelVersion;
using vocalith::TavomelVoice;
using ManagerCase = vocalith::TavomelErrorCases::Case;
using ManagerLog = platform::LogType;

std::string tavomelRepeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// The letters and the IPA symbols the lexicons below use, flap and glottal stop included.
std::map<std::string, std::int32_t> tavomelTestVocab() {
    // Ids from 40 up keep the added symbols apart from the letters, which end at 26 for "z". The
    // flap gets 45 and "T" gets 49; the tests that tell the two apart by sound depend on these ids
    // being different.
    auto vocab = testsupport::kokoroLetterVocab();
    std::int32_t id = 40;
    for (const char* symbol : {"\u00e6", "\u0259", "\u02C8", "\u028A", "\u0252", "\u027E", "\u0294", "\u025A", "\u028C",
                               "T", ".", ",", "!", "?"})
        vocab[symbol] = id++;
    return vocab;
}

class TavomelManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Offline mode belongs to the whole process, not to one manager, so the former value is
        // kept for TearDown; otherwise later tests would inherit this one's setting.
        wasOffline_ = vocalith::ModelHub::offlineMode();
        vocalith::ModelHub::setOfflineMode(true);
        testsupport::TavomelKitScript script;
        script.noiseGain = 1.0;  // seeds show in the audio
        for (const auto& [version, sub] :
             {std::pair{TavomelVersion::v12, "v1.2/int8"}, std::pair{TavomelVersion::v10, "int8"}}) {
            testsupport::writeTavomelModels(models_ / "tavomel-8m-coreml" / sub, version, script);
            testsupport::writeKokoroVocab(models_ / "tavomel-8m-coreml" / sub / "vocab.json", tavomelTestVocab());
        }
        testsupport::writeEnglishG2PFiles(models_);
        // "hello" has "o" here and the rounded British vowel in the other lexicon, so the phonemes
        // tell which one answered. "butter" brings a flap and "button" a glottal stop. "cat" is
        // left out of both, which sends it to the neural model.
        folder_.write("Models/kokoro/us_lexicon_cache.json",
                      R"({"lower": {"hello": ["h", "ə", "l", "ˈ", "o", "ʊ"], "butter": ["b", "ʌ", "ɾ", "ɚ"],
                                    "button": ["b", "ʌ", "ʔ", "n"], "dr": ["d", "o", "k"], "smith": ["s", "m", "ɪ", "θ"]},
                          "caseSensitive": {"A": ["e"]}})");
        folder_.write("Models/kokoro/gb_lexicon_cache.json",
                      R"({"lower": {"hello": ["h", "ə", "l", "ˈ", "ɒ", "ʊ"]}, "caseSensitive": {"A": ["e"]}})");
    }
    void TearDown() override { vocalith::ModelHub::setOfflineMode(wasOffline_); }

    std::unique_ptr<TavomelManager> ready(TavomelVersion version = TavomelVersion::v12) {
        auto manager =
            std::make_unique<TavomelManager>(version, TavomelVariant::int8, models_, MLComputeUnits::cpuOnly);
        manager->initialize();
        return manager;
    }
    // One chunk as the synthesizer speaks it on its own.
    std::vector<float> chunk(const std::string& phonemes, std::uint64_t seed,
                             std::optional<TavomelVoice> voice = TavomelVoice::afHeart,
                             TavomelVersion version = TavomelVersion::v12) const {
        // A new store for each call shares no state with the manager under test, but it reads the
        // model folder again, so a test must leave that folder in place while it still needs
        // expected audio.
        vocalith::TavomelModelStore store(version, TavomelVariant::int8, models_, MLComputeUnits::cpuOnly);
        store.loadIfNeeded();
        const auto models = store.models();
        return vocalith::TavomelSynthesizer::synthesize(store.vocabulary()->encode(phonemes), voice, 1.0f, seed,
                                                        *models.text, *models.acoustic);
    }
    // Pieces are laid end to end with nothing between them, so a pause or cross-fade added by the
    // manager would fail the comparison.
    static std::vector<float> joined(std::initializer_list<std::vector<float>> pieces) {
        std::vector<float> all;
        for (const auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
        return all;
    }

    // Members are built from top to bottom and destroyed in reverse. homeHere_ and models_ take
    // their paths from folder_ and have to stay below it, and homeHere_ is gone before the folder
    // is.
    harness::ScopedEnvironmentVariable home_{"HOME", nullptr};
    harness::TempFolder folder_{"tavomel-manager"};
    harness::ScopedEnvironmentVariable homeHere_{"HOME", folder_.path().string()};
    const fs::path models_ = folder_ / "Models";
    bool wasOffline_ = false;
};

TEST(TavomelSentencesTest, SplitsAtLineBreaksAndAfterSentenceEnds) {
    struct SentenceCase {
        const char* text;
        std::vector<std::string> sentences;
    };
    // A line break ends a sentence, and so does an end mark followed by white space, the no-break
    // space included. The point in "3.5" or "a.b" has no white space after it and splits nothing.
    // Abbreviations get no special treatment, so "Dr." stands alone. Runs of breaks and blank
    // input yield no empty sentences.
    const std::vector<SentenceCase> cases{
        {"First line\nSecond line", {"First line", "Second line"}},
        {"One\r\n\r\n  Two\u2028Three\u0085Four", {"One", "Two", "Three", "Four"}},
        {"Dr. Smith is here.", {"Dr.", "Smith is here."}},
        {"It weighs 3.5 kg.", {"It weighs 3.5 kg."}},
        {"Wait... what?  Yes!\tNo\u2026 fine", {"Wait...", "what?", "Yes!", "No\u2026", "fine"}},
        {"Take e.g. this", {"Take e.g.", "this"}},
        {"End.", {"End."}},
        {"a.b", {"a.b"}},
        {"  \t\u00A0padded\u3000 ", {"padded"}},
        {"", {}},
        {" \n \n\t", {}},
        {"Hi!\u00A0there", {"Hi!", "there"}},
    };
    for (const auto& c : cases) EXPECT_EQ(TavomelManager::sentences(c.text), c.sentences) << c.text;
}

TEST_F(TavomelManagerTest, LongPhonemesGoInChunksOf510WithConsecutiveSeeds) {
    auto manager = ready();
    // 1200 phonemes give 510 + 510 + 180, spoken with seeds 40, 41 and 42.
    EXPECT_EQ(manager->synthesizePhonemes(tavomelRepeat("a", 1200), TavomelVoice::amPuck, 1.0f, 40),
              joined({chunk(tavomelRepeat("a", 510), 40, TavomelVoice::amPuck),
                      chunk(tavomelRepeat("a", 510), 41, TavomelVoice::amPuck),
                      chunk(tavomelRepeat("a", 180), 42, TavomelVoice::amPuck)}));
    // A chunk of symbols outside the vocabulary is skipped yet uses up its seed.
    EXPECT_EQ(manager->synthesizePhonemes(tavomelRepeat("1", 510) + " ab", TavomelVoice::afHeart, 1.0f, 40),
              chunk("ab", 41));
    // The seed wraps: the second chunk takes 0, which the synthesizer reads as its default seed.
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    // Unsigned arithmetic takes the highest seed plus one to 0. The blank that opens the second
    // chunk leaves no trace in the audio, so the expected piece is plain "cd".
    EXPECT_EQ(manager->synthesizePhonemes(tavomelRepeat("b", 510) + " cd", TavomelVoice::afHeart, 1.0f, last),
              joined({chunk(tavomelRepeat("b", 510), last), chunk("cd", 0x9E3779B97F4A7C15ull)}));
    // Phonemes are spoken as given: the flap keeps its own id.
    EXPECT_EQ(manager->synthesizePhonemes("b\u027E", TavomelVoice::afHeart, 1.0f, 3), chunk("b\u027E", 3));
    // Guards the check above: if flap and "T" sounded the same, equal audio would not show that
    // the flap was kept.
    EXPECT_NE(chunk("b\u027E", 3), chunk("bT", 3));
}

TEST_F(TavomelManagerTest, EachSentenceIsPhonemisedAndChunkedOnItsOwn) {
    auto manager = ready();
    const std::string first = manager->phonemes("hello", TavomelVoice::afHeart);
    const std::string second = manager->phonemes("butter", TavomelVoice::afHeart);
    // Seeds count on across sentences just as they do across chunks: the first sentence takes 9,
    // the second 10.
    EXPECT_EQ(manager->synthesize("hello\nbutter", TavomelVoice::afHeart, 1.0f, 9),
              joined({chunk(first, 9), chunk(second, 10)}));
    EXPECT_EQ(manager->synthesize("hello\nbutter", TavomelVoice::afHeart, 1.0f, 9),
              manager->synthesize("hello\nbutter", TavomelVoice::afHeart, 1.0f, 9));
}

TEST_F(TavomelManagerTest, FlapAndGlottalStopAreReplacedOnTheTextPathOnly) {
    auto manager = ready();
    const std::string butter = manager->phonemes("butter", TavomelVoice::afHeart);
    const std::string button = manager->phonemes("button", TavomelVoice::afHeart);
    // Each word is checked both ways, for the replacement being there and for the original symbol
    // being gone, since a symbol that was merely dropped would pass the second check alone.
    EXPECT_NE(butter.find("T"), std::string::npos) << butter;
    EXPECT_EQ(butter.find("\u027E"), std::string::npos) << butter;
    EXPECT_NE(button.find("t"), std::string::npos) << button;
    EXPECT_EQ(button.find("\u0294"), std::string::npos) << button;
}

TEST_F(TavomelManagerTest, BritishVoicesTakeTheBritishLexiconAndRewriteTheFallback) {
    auto manager = ready();
    const std::string american = manager->phonemes("hello", TavomelVoice::afHeart);
    const std::string british = manager->phonemes("hello", TavomelVoice::bmFable);
    EXPECT_NE(american.find("o"), std::string::npos) << american;
    EXPECT_NE(british.find("\u0252"), std::string::npos) << british;
    // "cat" is in neither lexicon: the neural model answers kæt, rewritten for British voices.
    const std::string fallbackAmerican = manager->phonemes("cat", TavomelVoice::amPuck);
    EXPECT_NE(fallbackAmerican.find("k\u00e6t"), std::string::npos) << fallbackAmerican;
    EXPECT_EQ(manager->phonemes("cat", TavomelVoice::bfIsabella),
              vocalith::KokoroBritishFallback::fromAmerican(fallbackAmerican));
    // Without this the comparison above could also hold for a rewrite that changes nothing.
    EXPECT_NE(manager->phonemes("cat", TavomelVoice::bfIsabella), fallbackAmerican);
}

TEST_F(TavomelManagerTest, VoicesOutsideTheVersionAreRefusedForSynthesisOnly) {
    auto manager = ready(TavomelVersion::v10);
    EXPECT_EQ(manager->voices().size(), 1u);
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { manager->synthesize("hello", TavomelVoice::bfIsabella, 1.0f, 1); },
             [&] { manager->synthesizePhonemes("ab", TavomelVoice::bfIsabella, 1.0f, 1); }}) {
        const auto error = caught<TavomelError>(call);
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(),
                     "Tavomel 1.0 has no voice bf_isabella; v1.2 has af_heart, bf_isabella, am_puck and bm_fable.");
    }
    // Phonemes need no voice data from the model, so the voice just selects the British lexicon
    // here, even on a version that cannot speak with it.
    EXPECT_NE(manager->phonemes("hello", TavomelVoice::bfIsabella).find("\u0252"), std::string::npos);
    // Version 1.0 takes no voice input: its stand-in would refuse one.
    EXPECT_EQ(manager->synthesizePhonemes("ab", TavomelVoice::afHeart, 1.0f, 5),
              chunk("ab", 5, std::nullopt, TavomelVersion::v10));
}

TEST_F(TavomelManagerTest, NothingSpeakableIsRefused) {
    auto manager = ready();
    for (const char* text : {"", "   ", "\n\n \t\n"}) {
        const auto error = caught<TavomelError>([&] { manager->synthesize(text, TavomelVoice::afHeart, 1.0f, 1); });
        ASSERT_TRUE(error) << text;
        EXPECT_STREQ(error->what(), "Tavomel input processing failed: no speakable phonemes in input");
    }
    // Digits and the ideograph are valid text without an entry in the vocabulary. The last string
    // is not valid UTF-8 at all, and it has to end in the same error rather than in a decoding
    // failure.
    for (const char* phonemes : {"", "123 456", "\u4E00", "\xff\xfe\xc0"}) {
        const auto error =
            caught<TavomelError>([&] { manager->synthesizePhonemes(phonemes, TavomelVoice::afHeart, 1.0f, 1); });
        ASSERT_TRUE(error) << phonemes;
        EXPECT_EQ(error->as<TavomelError::InputProcessingFailed>()->detail, "no speakable phonemes in input");
    }
}

TEST_F(TavomelManagerTest, AMissingBritishLexiconIsAskedForAgainPerSentence) {
    fs::remove(models_ / "kokoro" / "gb_lexicon_cache.json");
    auto manager = ready();
    testsupport::LogCapture log;
    // Three sentences give three errors, so a failed attempt is not remembered. The call still
    // returns audio because the neural model can answer "cat" without a lexicon.
    manager->synthesize("cat.\ncat.\ncat.", TavomelVoice::bfIsabella, 1.0f, 1);
    EXPECT_EQ(log.lines("KokoroAneResourceDownloader", ManagerLog::error).size(), 3u);
    // Present but not loadable: the manager's own warning, each time.
    folder_.write("Models/kokoro/gb_lexicon_cache.json", "{\"lower\": ");
    manager->synthesize("cat.\ncat.", TavomelVoice::bmFable, 1.0f, 1);
    const auto warnings = log.lines("TavomelManager", ManagerLog::error);
    // The capture also covers the first call, so a count of exactly two shows that the absent file
    // was not logged under the manager's name; the two lines come from the two sentences with the
    // truncated JSON.
    ASSERT_EQ(warnings.size(), 2u);
    // Between the checked start and end stands the detail of the load failure, whose wording is
    // left open.
    for (const auto& line : warnings) {
        EXPECT_TRUE(
            line.starts_with("British English lexicon unavailable (Processing failed: Failed to load lexicon cache: "))
            << line;
        EXPECT_TRUE(line.ends_with("); using BART G2P only")) << line;
    }
}

TEST_F(TavomelManagerTest, TheAmericanPhonemiserOnceBuiltIsReusedWithoutFiles) {
    auto manager = ready();
    const auto before = manager->synthesize("hello", TavomelVoice::afHeart, 1.0f, 2);
    // Just the lexicon and G2P files go. The model folder stays, as the expected audio below is
    // computed from it. The other American voice must then manage with the phonemiser already
    // built, without logging an error or creating the folder again.
    fs::remove_all(models_ / "kokoro");
    testsupport::LogCapture log;
    EXPECT_EQ(manager->synthesize("hello", TavomelVoice::amPuck, 1.0f, 2),
              chunk(manager->phonemes("hello", TavomelVoice::afHeart), 2, TavomelVoice::amPuck));
    EXPECT_EQ(before.size(), manager->synthesize("hello", TavomelVoice::afHeart, 1.0f, 2).size());
    EXPECT_TRUE(log.lines("TavomelManager", ManagerLog::error).empty());
    EXPECT_TRUE(log.lines("KokoroAneResourceDownloader", ManagerLog::error).empty());
    EXPECT_FALSE(fs::exists(models_ / "kokoro"));
}

TEST_F(TavomelManagerTest, StatesFromConstructionThroughCleanup) {
    TavomelManager manager(TavomelVersion::v12, TavomelVariant::int8, models_, MLComputeUnits::cpuOnly);
    EXPECT_EQ(TavomelManager::sampleRate, 24000);
    EXPECT_FALSE(manager.isAvailable());
    const auto notInitialized = [](const std::function<void()>& call) {
        const auto error = caught<TavomelError>(call);
        return error && error->errorCase() == ManagerCase::notInitialized;
    };
    EXPECT_TRUE(notInitialized([&] { manager.synthesize("hello"); }));
    EXPECT_TRUE(notInitialized([&] { manager.synthesizePhonemes("ab"); }));
    EXPECT_TRUE(notInitialized([&] { manager.phonemes("hello"); }));

    // The G2P files are gone and the hub is offline: the models load, the front end does not.
    fs::rename(models_ / "kokoro", folder_ / "kokoro-aside");
    std::string frontEnd;
    // If initialize() does not throw, frontEnd stays empty and the search below fails, so a silent
    // success cannot pass. The models load before the front end, which is why phonemes can be
    // spoken after this failure while text cannot.
    try {
        manager.initialize();
    } catch (const std::exception& error) {
        frontEnd = error.what();
    }
    EXPECT_NE(frontEnd.find("download(kokoro)"), std::string::npos) << frontEnd;
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_FALSE(manager.synthesizePhonemes("ab").empty());
    EXPECT_TRUE(notInitialized([&] { manager.synthesize("hello"); }));
    // No sentence at all needs no front end.
    const auto blank = caught<TavomelError>([&] { manager.synthesize(" \n "); });
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->errorCase(), ManagerCase::inputProcessingFailed);

    // The failed attempt may have created the folder again, and a rename onto a folder that is not
    // empty fails.
    fs::remove_all(models_ / "kokoro");
    fs::rename(folder_ / "kokoro-aside", models_ / "kokoro");
    manager.initialize();
    EXPECT_FALSE(manager.synthesize("hello").empty());

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    {
        testsupport::LogCapture log;
        // "cat" is what the stand-in neural model knows.
        EXPECT_TRUE(notInitialized([&] { manager.synthesize("cat"); }));
        // Cleanup took the models but not the neural phonemiser. The lexicon step therefore
        // reports the uninitialised backend and goes on with the neural model, and the call fails
        // when it comes to speaking.
        EXPECT_EQ(log.lines("TavomelManager", ManagerLog::error),
                  std::vector<std::string>{"American English lexicon unavailable (Tavomel backend is not initialized; "
                                           "call initialize() first.); using BART G2P only"});
    }
    EXPECT_TRUE(notInitialized([&] { manager.synthesizePhonemes("ab"); }));
    // Still ready: the neural model alone answers.
    EXPECT_NE(manager.phonemes("cat").find("k\u00e6t"), std::string::npos);
    // Initialised again without the G2P files: the front-end steps are skipped.
    fs::remove(models_ / "kokoro" / "g2p_vocab.json");
    // Success here shows that the G2P vocabulary is not read a second time; an initialize() that
    // loaded the front end anew would need the file just removed.
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_FALSE(manager.synthesize("hello").empty());
}

// The kit's acoustic model that asks the test's stop source to stop after its first run.
std::atomic<int> tavomelAcousticRuns{0};
// The registry builds the executor from parameters and a description alone, so the test passes its
// stop source through this global. It points to a local of the test and has to be null again
// before that local goes.
std::stop_source* tavomelStopAfterFirst = nullptr;

// Wraps the kit's acoustic executor and passes its results through unchanged. The stop is
// requested after the inner run has finished, so the first chunk succeeds and cancellation can
// come only from a check made later.
class TavomelStoppingAcoustic : public coreml::Executor {
public:
    TavomelStoppingAcoustic(const nlohmann::json& params, const coreml::MLModelDescription& description)
        : inner_(coreml::standin::makeExecutor("tavomel-acoustic", params, description)) {}
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::Invocation& invocation) override {
        auto out = inner_->run(invocation);
        if (++tavomelAcousticRuns == 1 && tavomelStopAfterFirst) tavomelStopAfterFirst->request_stop();
        return out;
    }

private:
    std::unique_ptr<coreml::Executor> inner_;
};

TEST_F(TavomelManagerTest, AStopRequestBetweenChunksEndsTheCallWithoutAudio) {
    coreml::standin::registerExecutor("tavomel-test-stopping-acoustic",
                                      [](const nlohmann::json& params, const coreml::MLModelDescription& description) {
                                          return std::make_unique<TavomelStoppingAcoustic>(params, description);
                                      });
    auto bundle = testsupport::tavomelBundle("TavomelAcoustic.mlmodelc", TavomelVersion::v12);
    // Only the executor kind changes; its parameters stay, and the wrapper hands them on to the
    // kit's own executor. The bundle must be in place before ready() loads the models.
    bundle["functions"][0]["executor"]["kind"] = "tavomel-test-stopping-acoustic";
    const fs::path acoustic = models_ / "tavomel-8m-coreml" / "v1.2" / "int8" / "TavomelAcoustic.mlmodelc";
    fs::remove_all(acoustic);
    coreml::testing::writeBundle(acoustic, bundle);
    auto manager = ready();
    std::stop_source stop;
    tavomelStopAfterFirst = &stop;
    tavomelAcousticRuns = 0;
    const auto error = caught<platform::CancellationError>([&] {
        // 600 phonemes make two chunks, 510 and 90. The stop arrives during the first, so a run
        // count of 1 shows that the second never reached the acoustic model, and the finished
        // audio is given up with the exception.
        manager->synthesizePhonemes(tavomelRepeat("a", 600), TavomelVoice::afHeart, 1.0f, 1, stop.get_token());
    });
    tavomelStopAfterFirst = nullptr;
    EXPECT_TRUE(error);
    EXPECT_EQ(tavomelAcousticRuns.load(), 1);
    // Stopped before the first chunk: no model runs at all.
    EXPECT_TRUE(caught<platform::CancellationError>(
        [&] { manager->synthesize("hello", TavomelVoice::afHeart, 1.0f, 1, stop.get_token()); }));
    EXPECT_EQ(tavomelAcousticRuns.load(), 1);
}

}  // namespace
