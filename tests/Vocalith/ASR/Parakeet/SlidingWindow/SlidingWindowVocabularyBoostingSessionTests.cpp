/*
 * Runs vocabulary boosting end to end: scripted tokens give the misheard words, while coded audio
 * goes through a small CTC model set that hears the right term. SetUp writes and loads that set in
 * a temporary data folder; started() then builds a manager with the scripted engine, and the test
 * configures a vocabulary before feeding the clip. Results are read from the final text, the
 * published updates and the log line that configuration writes. The last test checks that a failed
 * configuration leaves the earlier one in force.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowVocabularyBoostingSession.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcStandIns.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vocalith;
using namespace slidingwindowtest;
namespace ctc = testsupport::ctc;

// The recogniser over the real session and the stand-in CTC set: the scripted engine hears
// "we use kuber netties today" while the clip spells ▁kube r net es over blocks 4…7.
class SlidingWindowBoostingSessionTest : public ::testing::Test {
protected:
    // The order counts: the executors are registered and the folder is written before
    // CtcModels::load reads it.
    void SetUp() override {
        ctc::registerCtcExecutors();
        ctc::writeTinyFolder(folder());
        ModelHub::setOfflineMode(true);
        models_ = CtcModels::load(folder(), CtcModelVariant::ctc110m);
    }
    void TearDown() override {
        // Puts back the mode read when the fixture was constructed, before SetUp switched it,
        // instead of assuming it was online.
        ModelHub::setOfflineMode(wasOffline_);
        platform::installLogSink(nullptr);
    }
    static std::filesystem::path folder() { return CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m); }
    // Terms carry text alone, without CTC ids, so configuring them needs the tokenizer file in the
    // model folder.
    static CustomVocabularyContext vocabulary(std::vector<std::string> texts) {
        CustomVocabularyContext v;
        for (auto& text : texts) v.terms.emplace_back(std::move(text));
        return v;
    }
    std::shared_ptr<SlidingWindowAsrManager> started() {
        // Window 0 covers [0, 24000) from the stream start, so its frames are the clip's blocks.
        engine_ = std::make_shared<ScriptedEngine>(
            std::vector<ScriptedWindow>{{{1, 2, 3, 4, 5}, {0, 3, 4, 7, 10}}},
            std::unordered_map<int, std::string>{
                {1, "\u2581we"}, {2, "\u2581use"}, {3, "\u2581kuber"}, {4, "netties"}, {5, "\u2581today"}});
        // One-second centres with half a second of right context make the first window 16000 +
        // 8000 = 24000 samples. The engine is loaded before streaming starts.
        auto manager = SlidingWindowAsrManager::make(smallConfig(100));
        manager->loadEngine(engine_);
        manager->startStreaming(AudioSource::microphone);
        return manager;
    }
    // The pieces ▁kube, r, net and es spell "kubernetes" in blocks 4 to 7. The script puts "kuber"
    // at frame 4 and "netties" at 7, with "today" following at 10, so the audio evidence falls on
    // the two words to be replaced.
    static std::vector<float> clip() {
        const auto& set = ctc::tinySet();
        std::vector<int> codes(20, 0);
        codes[4] = set.codeOf("\u2581kube");
        codes[5] = set.codeOf("r");
        codes[6] = set.codeOf("net");
        codes[7] = set.codeOf("es");
        return ctc::codedAudio(codes);
    }
    std::vector<std::string> configuredLines() const {
        std::vector<std::string> lines;
        for (const auto& record : logs_->records())
            if (record.message.starts_with("Vocabulary boosting configured with")) lines.push_back(record.message);
        return lines;
    }

    // Declared before dataHome_, which takes its path from here, and so also destroyed after it.
    harness::TempFolder temp_{"sliding-window-session"};
    harness::ScopedEnvironmentVariable dataHome_{"XDG_DATA_HOME", temp_.path().string()};
    // Initialised during construction, so it holds the mode from before SetUp.
    bool wasOffline_ = ModelHub::offlineMode();
    CtcModels models_;
    std::shared_ptr<ScriptedEngine> engine_;
    std::shared_ptr<platform::MemoryLogSink> logs_ = platform::MemoryLogSink::install();
};

TEST_F(SlidingWindowBoostingSessionTest, AConfiguredVocabularyReplacesTheTermInTheWindow) {
    auto manager = started();
    // Configured after startStreaming but before any audio, so the first window is already
    // rescored.
    manager->configureVocabularyBoosting(vocabulary({"Kubernetes"}), models_, std::nullopt, {});
    ASSERT_TRUE(std::dynamic_pointer_cast<SlidingWindowVocabularyBoostingSession>(manager->vocabularyBoosting()));
    auto updates = manager->transcriptionUpdates();
    const auto samples = clip();
    manager->streamAudio(*harness::planarBuffer(16000, {samples}));
    EXPECT_EQ(manager->finish(), "we use Kubernetes today");
    // Drained after finish(), because drain() returns only when the stream has ended.
    const auto published = drain(*updates);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published[0].text, "we use Kubernetes today");
    // The term is listed as both detected in the audio and applied to the text; the two lists are
    // separate fields.
    EXPECT_EQ(published[0].ctcDetectedTerms, std::vector<std::string>{"Kubernetes"});
    EXPECT_EQ(published[0].ctcAppliedTerms, std::vector<std::string>{"Kubernetes"});
    EXPECT_EQ(configuredLines(),
              std::vector<std::string>{"Vocabulary boosting configured with 1 terms (isLargeVocab: false)"});
}

TEST_F(SlidingWindowBoostingSessionTest, TheLogLineCallsMoreThanTenTermsLarge) {
    // The two rows sit on either side of the limit: 10 terms are not large, 11 are.
    const struct {
        std::size_t terms;
        const char* line;
    } cases[] = {{10, "Vocabulary boosting configured with 10 terms (isLargeVocab: false)"},
                 {11, "Vocabulary boosting configured with 11 terms (isLargeVocab: true)"}};
    for (const auto& c : cases) {
        // The sink is shared by both rows, and the check expects exactly one configuration line.
        logs_->clear();
        auto manager = SlidingWindowAsrManager::make(smallConfig());
        // The same word is repeated, so the logged number counts the terms given, not the distinct
        // ones. No engine is loaded here: configuring does not need one.
        manager->configureVocabularyBoosting(vocabulary(std::vector<std::string>(c.terms, "cat")), models_,
                                             VocabularyRescorer::Config{}, {});
        EXPECT_EQ(configuredLines(), std::vector<std::string>{c.line}) << c.terms;
    }
}

TEST_F(SlidingWindowBoostingSessionTest, ASessionThatCannotBeBuiltChangesNothing) {
    auto manager = started();
    manager->configureVocabularyBoosting(vocabulary({"Kubernetes"}), models_, std::nullopt, {});
    // Kept to show by pointer that the failed call neither replaced nor cleared the boosting
    // session.
    const auto earlier = manager->vocabularyBoosting();
    logs_->clear();
    // Terms without CTC ids need the tokenizer, which is gone.
    std::filesystem::remove(folder() / "tokenizer.json");
    EXPECT_TRUE(testsupport::caught<CtcTokenizerError>(
        [&] { manager->configureVocabularyBoosting(vocabulary({"Docker"}), models_, std::nullopt, {}); }));
    EXPECT_EQ(manager->vocabularyBoosting(), earlier);
    EXPECT_TRUE(configuredLines().empty());
    const auto samples = clip();
    manager->streamAudio(*harness::planarBuffer(16000, {samples}));
    // The earlier session still works without the tokenizer file: "Kubernetes" is applied although
    // configuring "Docker" failed.
    EXPECT_EQ(manager->finish(), "we use Kubernetes today");
}

}  // namespace
