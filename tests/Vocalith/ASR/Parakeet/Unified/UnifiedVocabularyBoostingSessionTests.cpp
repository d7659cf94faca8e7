/*
 * Runs the streaming and the offline Unified recogniser with a real vocabulary session, from
 * configuring the boosting to reading back the replaced term. The fixture writes a tiny CTC
 * folder, loads it for each test and builds each recogniser from a tone folder of its own. One
 * clip serves both decoders: its tones are heard as words, its block codes are the CTC evidence.
 * Where the term is to be replaced, boosting is configured before the audio goes in. The last test
 * makes configuring fail and checks that transcript, held audio position and session stay as they
 * were.
 */
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedVocabularyBoostingSession.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcStandIns.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using testsupport::NemotronToneKit;
using testsupport::TonePiece;
namespace ctc = testsupport::ctc;

// Both recognisers over the real session and the stand-in CTC set: the tone kit makes them hear
// "alpha golf charlie", and the first sample of every 1280-sample block carries the CTC code
// (▁dog over the four blocks of "golf"), too small to move the tones' mel bands.
class UnifiedBoostingSessionTest : public ::testing::Test {
protected:
    // The order matters: the folder has to be written before the load reads it, and offline mode
    // is on by then, so the load has to make do with what was written there.
    void SetUp() override {
        ctc::registerCtcExecutors();
        ctc::writeTinyFolder(ctcFolder());
        ModelHub::setOfflineMode(true);
        models_ = CtcModels::load(ctcFolder(), CtcModelVariant::ctc110m);
    }
    // Offline mode and the log sink outlive the fixture, so the mode is put back and the sink
    // removed; otherwise later tests in the same process would inherit them.
    void TearDown() override {
        ModelHub::setOfflineMode(wasOffline_);
        platform::installLogSink(nullptr);
    }
    static std::filesystem::path ctcFolder() { return CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m); }
    // "Dog", said "golf" by the recogniser.
    static CustomVocabularyContext dogVocabulary() {
        CustomVocabularyContext v;
        // The alias "golf" ties the term to the recognised word, while "Dog" is the spelling that
        // ends up in the transcript, capital included.
        v.terms.emplace_back("Dog", std::nullopt, std::vector<std::string>{"golf"});
        return v;
    }
    // The code blocks line up with the tone for "golf": a block lasts 1280 / 16000 = 0.08 s, so
    // blocks 15 to 18 cover 15 × 0.08 = 1.20 s up to 19 × 0.08 = 1.52 s, which is the tone's start
    // plus its 0.32 s. Moving or stretching that tone means moving the block range too.
    std::vector<float> clip() const {
        const std::vector<TonePiece> script{{0, 0.40}, {6, 1.20, 0.32}, {2, 2.00}};
        auto samples = kit_.samples(script, 3.0);
        // Outside "golf" the first sample of each block is set to 0, so that a tone's own value
        // cannot pass for a code. 3 s are 48000 samples, or 37.5 blocks; the half block at the end
        // gets its 0 as well.
        for (std::size_t block = 0; block * ctc::samplesPerBlock < samples.size(); ++block)
            samples[block * ctc::samplesPerBlock] =
                block >= 15 && block < 19 ? static_cast<float>(ctc::tinySet().codeOf("\u2581dog")) / 100.0f : 0.0f;
        return samples;
    }
    std::vector<std::string> configuredLines() const {
        std::vector<std::string> lines;
        for (const auto& record : logs_->records())
            if (record.message.starts_with("Vocabulary boosting configured with")) lines.push_back(record.message);
        return lines;
    }
    std::unique_ptr<StreamingUnifiedAsrManager> streaming() {
        const auto config = UnifiedConfig::parakeetEnglish(2, 2);
        // Streaming and offline models go to separate folders, because one test keeps both
        // recognisers alive at once.
        const auto folder = temp_.path() / "streaming";
        testsupport::writeUnifiedToneFolder(folder, config);
        auto engine = std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config);
        engine->loadModels(folder);
        return engine;
    }
    std::unique_ptr<UnifiedAsrManager> offline() {
        const auto config = UnifiedConfig::parakeetEnglish(13, 13);
        const auto folder = temp_.path() / "offline";
        testsupport::writeUnifiedToneFolder(folder, config, {.offline = true});
        auto engine = std::make_unique<UnifiedAsrManager>(std::nullopt, config);
        engine->loadModels(folder);
        return engine;
    }
    // Terms without CTC ids need the tokenizer: without it the session cannot be built.
    void breakTheTokenizer() { std::filesystem::remove(ctcFolder() / "tokenizer.json"); }

    // Declaration order counts here: dataHome_ takes its path from temp_, and both are in place
    // before SetUp asks for the default cache directory.
    harness::TempFolder temp_{"unified-session"};
    harness::ScopedEnvironmentVariable dataHome_{"XDG_DATA_HOME", temp_.path().string()};
    // Read while the fixture is constructed, which is before SetUp switches offline mode on.
    bool wasOffline_ = ModelHub::offlineMode();
    NemotronToneKit kit_;
    CtcModels models_;
    std::shared_ptr<platform::MemoryLogSink> logs_ = platform::MemoryLogSink::install();
};

TEST_F(UnifiedBoostingSessionTest, TheStreamingRecogniserReplacesTheTermAtFinish) {
    auto engine = streaming();
    engine->configureVocabularyBoosting(dogVocabulary(), models_, std::nullopt, {});
    // The cast shows that the real session was installed, not some other implementation of the
    // interface.
    ASSERT_TRUE(std::dynamic_pointer_cast<UnifiedVocabularyBoostingSession>(engine->vocabularyBoosting()));
    EXPECT_EQ(configuredLines(), std::vector<std::string>{"Vocabulary boosting configured with 1 terms"});
    const auto samples = clip();
    engine->appendAudio(*harness::planarBuffer(16000, {samples}));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->finish(), "alpha Dog charlie");
    const auto replacements = engine->consumeVocabularyReplacements();
    ASSERT_EQ(replacements.size(), 1u);
    EXPECT_EQ(replacements[0].replacementWord, "Dog");
}

TEST_F(UnifiedBoostingSessionTest, TheOfflineRecogniserReplacesTheTerm) {
    auto engine = offline();
    engine->configureVocabularyBoosting(dogVocabulary(), models_, std::nullopt, {});
    EXPECT_EQ(configuredLines(), std::vector<std::string>{"Vocabulary boosting configured with 1 terms"});
    const auto result = engine->transcribeDetailed(clip());
    EXPECT_EQ(result.text, "alpha Dog charlie");
    EXPECT_EQ(result.ctcAppliedTerms, std::vector<std::string>{"Dog"});
    EXPECT_EQ(result.ctcDetectedTerms, std::vector<std::string>{"Dog"});
}

TEST_F(UnifiedBoostingSessionTest, ASessionThatCannotBeBuiltChangesNothing) {
    const auto samples = clip();
    auto engine = streaming();
    engine->appendAudio(*harness::planarBuffer(16000, {samples}));
    engine->processBufferedAudio();
    const auto before = engine->getPartialTranscript();
    const auto heldFrom = engine->vocabAudioGlobalStart();
    auto batch = offline();
    // Recognisers and CTC models are already loaded, so the missing file first matters when
    // boosting is configured.
    breakTheTokenizer();
    EXPECT_TRUE(testsupport::caught<CtcTokenizerError>(
        [&] { engine->configureVocabularyBoosting(dogVocabulary(), models_, std::nullopt, {}); }));
    EXPECT_TRUE(testsupport::caught<CtcTokenizerError>(
        [&] { batch->configureVocabularyBoosting(dogVocabulary(), models_, std::nullopt, {}); }));
    // The log line belongs to success only: a failed attempt must not leave one behind.
    EXPECT_TRUE(configuredLines().empty());
    EXPECT_FALSE(engine->vocabularyBoosting());
    EXPECT_EQ(engine->vocabAudioGlobalStart(), heldFrom);
    EXPECT_EQ(engine->getPartialTranscript(), before);
    EXPECT_EQ(engine->finish(), "alpha golf charlie");
    EXPECT_FALSE(batch->vocabularyBoosting());
    EXPECT_EQ(batch->transcribe(samples), "alpha golf charlie");
}

}  // namespace
}  // namespace vocalith
