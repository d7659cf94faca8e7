/*
 * Drives a session that hands out at most one sliding-window stream and one streaming engine per
 * audio source, and judges it by the objects it returns and the lines it logs. The fixture points
 * the data folder at a temporary directory, keeps the hub offline and captures the log. A test
 * writes the model folders it needs before asking for a stream or engine, since creation is what
 * triggers loading. Counting exact log lines then shows how often models were loaded, reused or
 * skipped.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/ASR/Parakeet/SlidingWindow/TDT/ParakeetFixtures.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

// A models folder of stand-in bundles, and a hub that fetches nothing.
class SlidingWindowSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink goes in before a test body builds its session, so the line logged by the
        // session's constructor is captured too.
        sink_ = platform::MemoryLogSink::install();
        // With the hub offline, a missing model folder makes creation throw instead of starting a
        // download; FailuresLeaveNoEntry depends on this.
        ModelHub::setOfflineMode(true);
    }
    void TearDown() override { ModelHub::setOfflineMode(false); }
    // Kept out of SetUp so that a test can choose to run with no models, or to add them halfway
    // through.
    void writeTdtModels() {
        testsupport::parakeet::writeParakeetModelFolder(AsrModels::defaultCacheDirectory(AsrModelVersion::v3),
                                                        parakeettest::optionsFor(AsrModelVersion::v3));
    }
    void writeUnifiedModels() {
        const auto config = *StreamingModelVariant{StreamingModelVariant::Case::parakeetUnified320ms}.unifiedConfig();
        testsupport::writeUnifiedToneFolder(
            MLModelConfigurationUtils::defaultModelsDirectory() / std::string(folderName(Repo::parakeetUnified)),
            config);
    }
    // Keeps the messages of one category in the order they were logged, so lines from other
    // components cannot upset the exact comparisons.
    std::vector<std::string> sessionLog() const {
        std::vector<std::string> lines;
        for (const auto& r : sink_->records())
            if (r.category == "SlidingWindowSession") lines.push_back(r.message);
        return lines;
    }
    // Matches whole messages, not substrings, and counts since the last clear() of the sink.
    int count(const std::string& line) const {
        const auto lines = sessionLog();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }

    // Must stay declared before data_, whose initialiser reads this path. Members are destroyed in
    // reverse, so the variable's scope ends before the folder's does.
    harness::TempFolder root_;
    harness::ScopedEnvironmentVariable data_{"XDG_DATA_HOME", root_.path().string()};
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

TEST_F(SlidingWindowSessionTest, TwoSourcesShareOneLoadAndASecondStreamIsTheFirst) {
    writeTdtModels();
    SlidingWindowAsrSession session;
    EXPECT_EQ(count("Created new SlidingWindowAsrSession"), 1);
    const auto mic = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaults());
    const auto sys = session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaults());
    ASSERT_TRUE(mic && sys);
    EXPECT_NE(mic, sys);
    EXPECT_EQ(count("Loading ASR models for session..."), 1);
    EXPECT_EQ(count("ASR models loaded successfully"), 1);
    // The second createStream reuses the loaded models without logging the skip line; the explicit
    // loadModels() further down does log it.
    EXPECT_EQ(count("Models already loaded, skipping initialization"), 0);
    EXPECT_EQ(count("Creating new stream for source: microphone"), 1);
    EXPECT_EQ(count("Creating new stream for source: system"), 1);

    auto other = SlidingWindowAsrConfig::defaults();
    // Differs from the 11.0 of the defaults, so the later check on chunkSeconds proves that the
    // existing stream kept its first configuration and the new one was ignored.
    other.chunkSeconds = 3.0;
    EXPECT_EQ(session.createStream(AudioSource::microphone, other), mic);
    EXPECT_EQ(count("Stream already exists for source: microphone. Returning existing stream."), 1);
    EXPECT_EQ(session.getStream(AudioSource::microphone)->config().chunkSeconds, 11.0);
    EXPECT_EQ(session.activeStreams().size(), 2u);
    session.loadModels();
    EXPECT_EQ(count("Models already loaded, skipping initialization"), 1);

    // Removing drops the session's reference only.
    session.removeStream(AudioSource::system);
    // Removing a source that has no stream is a silent no-op, so the count below stays at 1.
    session.removeStream(AudioSource::system);
    EXPECT_EQ(count("Removed stream for source: system"), 1);
    EXPECT_FALSE(session.getStream(AudioSource::system));
    // The test's own shared pointer keeps the removed stream usable: it still accepts 1600 silent
    // samples, 0.1 s at 16 kHz, and finishes with empty text.
    sys->streamAudio(*harness::planarBuffer(16000, {std::vector<float>(1600, 0.0f)}));
    EXPECT_EQ(sys->finish(), "");
    session.cleanup();
}

TEST_F(SlidingWindowSessionTest, EnginesAreLoadedOnceForASourceWhateverTheVariant) {
    writeTdtModels();
    writeUnifiedModels();
    SlidingWindowAsrSession session;
    const StreamingModelVariant unified{StreamingModelVariant::Case::parakeetUnified320ms};
    const auto engine = session.createEngine(unified, AudioSource::microphone);
    ASSERT_TRUE(engine);
    EXPECT_EQ(count("Creating Parakeet Unified 0.6B (320ms) engine for source: microphone"), 1);
    EXPECT_EQ(count("Loading ASR models for session..."), 0);  // engines load their own models
    const StreamingModelVariant other{StreamingModelVariant::Case::nemotron560ms};
    // The source alone is the key. Asking for another variant returns the first engine, and no
    // models for that other variant were written here.
    EXPECT_EQ(session.createEngine(other, AudioSource::microphone), engine);
    EXPECT_EQ(count("Engine already exists for source: microphone. Returning existing engine."), 1);
    EXPECT_TRUE(dynamic_cast<StreamingUnifiedAsrManager*>(engine.get()));
    EXPECT_NO_THROW(engine->processBufferedAudio({}));  // loaded

    // A stream and an engine for one source at once.
    const auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaults());
    EXPECT_EQ(session.getEngine(AudioSource::microphone), engine);
    EXPECT_EQ(session.getStream(AudioSource::microphone), stream);
    EXPECT_FALSE(session.getEngine(AudioSource::system));

    // Clearing here lets the next comparison list the complete output of cleanup, and makes the
    // later load count start again from zero.
    sink_->clear();
    session.cleanup();
    // The order matters as well as the content: the stream is cancelled before the engine is
    // reset.
    EXPECT_EQ(sessionLog(), (std::vector<std::string>{
                                "Cleaning up SlidingWindowAsrSession...", "Cancelled stream for source: microphone",
                                "Reset engine for source: microphone", "SlidingWindowAsrSession cleanup complete"}));
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_FALSE(session.getEngine(AudioSource::microphone));
    // The models load anew after a cleanup.
    session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaults());
    // The earlier load line was cleared with the sink, so this 1 is a fresh load made after
    // cleanup() dropped the models.
    EXPECT_EQ(count("Loading ASR models for session..."), 1);
    session.cleanup();
}

TEST_F(SlidingWindowSessionTest, AnEmptySessionCleansUpInTwoLines) {
    SlidingWindowAsrSession session;
    sink_->clear();
    // Removing entries that were never created adds no log line, which is why the expected list
    // holds just the two cleanup lines.
    session.removeEngine(AudioSource::system);
    session.removeStream(AudioSource::microphone);
    session.cleanup();
    EXPECT_EQ(sessionLog(), (std::vector<std::string>{"Cleaning up SlidingWindowAsrSession...",
                                                      "SlidingWindowAsrSession cleanup complete"}));
}

TEST_F(SlidingWindowSessionTest, FailuresLeaveNoEntry) {
    SlidingWindowAsrSession session;
    // No models anywhere and nothing may be fetched.
    EXPECT_ANY_THROW(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaults()));
    EXPECT_FALSE(session.getStream(AudioSource::microphone));
    EXPECT_EQ(count("ASR models loaded successfully"), 0);
    EXPECT_ANY_THROW(
        session.createEngine({StreamingModelVariant::Case::parakeetUnified320ms}, AudioSource::microphone));
    EXPECT_FALSE(session.getEngine(AudioSource::microphone));
    // An invalid configuration fails the start; the models stay loaded.
    writeTdtModels();
    // The models now exist, so loading succeeds and the negative chunk length is what makes the
    // start throw. The success count of 1 below separates this failure from the first one, which
    // never finished loading.
    auto invalid = SlidingWindowAsrConfig::defaults();
    invalid.chunkSeconds = -1;
    EXPECT_ANY_THROW(session.createStream(AudioSource::system, invalid));
    EXPECT_FALSE(session.getStream(AudioSource::system));
    EXPECT_EQ(count("ASR models loaded successfully"), 1);
}

}  // namespace
}  // namespace vocalith
