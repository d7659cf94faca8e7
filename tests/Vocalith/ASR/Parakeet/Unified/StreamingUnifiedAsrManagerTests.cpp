#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tests/support/PcmSamples.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

using testsupport::NemotronToneKit;
using testsupport::TonePiece;

// Every start is a multiple of 0.08 s, the length of one frame, so an onset falls exactly on a
// frame edge: 0.40 s is frame 5, 2.16 s is frame 27 and 10.40 s is frame 130. The start-time
// checks compare with exact equality, so a start moved off this grid would break them.
std::vector<TonePiece> crossingScript() {
    return {{0, 0.40},       {1, 0.80}, {2, 1.60}, {3, 2.16, 0.24}, {4, 2.48},  {5, 3.20, 0.40}, {6, 4.48},
            {7, 5.04, 0.20}, {8, 6.00}, {9, 6.72}, {10, 7.60},      {11, 9.04}, {12, 10.40}};
}

constexpr int64_t kUnifiedFrame = 1280;

// Supplies engines with their own model folders. The engine's context sizes and encoder precision
// must agree with the files on disk, because both take part in the encoder's file name; the
// helpers therefore pass one config and one options value to both sides.
class UnifiedEngineTest : public ::testing::Test {
protected:
    // The counter is raised on each call, so two engines in one test get models1 and models2 and
    // neither overwrites the other's files.
    std::filesystem::path folder(const UnifiedConfig& config, const testsupport::UnifiedFolderOptions& options = {}) {
        const auto path = temp_ / ("models" + std::to_string(++folders_));
        testsupport::writeUnifiedToneFolder(path, config, options);
        return path;
    }
    std::unique_ptr<StreamingUnifiedAsrManager> engine(const UnifiedConfig& config,
                                                       const testsupport::UnifiedFolderOptions& options = {}) {
        // The precision comes from the same options that write the folder below. If the two
        // differed, the engine would look for an encoder file that was not written.
        auto made = std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config, options.precision);
        made->loadModels(folder(config, options));
        return made;
    }
    std::vector<float> tones(const std::vector<TonePiece>& script, double seconds, double rate = 16000) const {
        return kit_.samples(script, seconds, rate);
    }
    // Processes after every buffer instead of once at the end, so windows are decoded as soon as
    // enough audio has arrived and partial transcripts appear along the way. An exception from the
    // engine leaves the remaining buffers unfed, which is why the failing-window test has its own
    // loop.
    static void feed(StreamingUnifiedAsrManager& e, std::span<const float> samples, std::size_t frames = 0,
                     double rate = 16000, uint32_t channels = 1) {
        testsupport::inPcmBuffers(samples, frames, rate, channels, [&](const platform::PcmBuffer& buffer) {
            e.appendAudio(buffer);
            e.processBufferedAudio();
        });
    }
    static std::vector<double> starts(const std::vector<TokenTiming>& timings) {
        std::vector<double> out;
        for (const auto& t : timings) out.push_back(t.startTime);
        return out;
    }
    harness::TempFolder temp_;
    NemotronToneKit kit_;
    int folders_ = 0;
};

// Runs both context sizes over every buffer layout and sample rate in the feed list. The result
// has to be the same for all of them, since neither the way audio is cut into buffers nor
// resampling from 48 kHz may move a word by a frame.
TEST_F(UnifiedEngineTest, ToneTranscriptsAreExact) {
    const auto script = crossingScript();
    const auto mono = tones(script, 12.0);
    const auto at48k = tones(script, 12.0, 48000);
    const auto feeds = testsupport::pcmFeeds(mono, at48k);
    for (const auto& config : {UnifiedConfig::parakeetEnglish(13, 13), UnifiedConfig::parakeetEnglish(2, 2)})
        for (const auto& f : feeds) {
            // A new engine for each feed keeps transcript and timings of the previous one out of
            // the comparison.
            auto e = engine(config);
            std::vector<std::string> partials;
            e->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
            feed(*e, *f.samples, f.frames, f.rate, f.channels);
            const std::string label = e->displayName() + " " + f.label;
            EXPECT_EQ(e->finish(), kit_.text(script)) << label;
            // Reading the timings also empties them, so they are taken once into a local; the
            // second read further down has to come back empty.
            const auto timings = e->consumeTokenTimings();
            EXPECT_EQ(starts(timings), NemotronToneKit::startTimes(script)) << label;
            for (const auto& t : timings) {
                EXPECT_FLOAT_EQ(t.confidence, 0.9f);
                // A token lasts one frame, 1280 samples at 16 kHz, unless the next token starts
                // before that frame ends.
                EXPECT_NEAR(t.endTime - t.startTime, 0.08, 1e-9);
                EXPECT_EQ(t.token.substr(0, 1), " ");
            }
            ASSERT_FALSE(partials.empty());
            EXPECT_EQ(partials.back(), kit_.text(script));
            EXPECT_TRUE(e->consumeTokenTimings().empty());
            // Finishing again without new audio returns the same text and must not append the last
            // words a second time.
            EXPECT_EQ(e->finish(), kit_.text(script));
        }
}

TEST_F(UnifiedEngineTest, TheMultilingualFamilyPromptsItsEncoderAndHasItsOwnBlank) {
    // Its stand-in encoder declares "prompt_id" as a required input.
    const auto family = UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::de);
    const auto config = UnifiedConfig::make(70, 2, 2, 16000, 1280, 128, 2, 640, std::nullopt, 10, true, family);
    // The config was made without an explicit blank, so this value has to come from the family. It
    // is asserted first because a wrong blank index would make the transcript below meaningless.
    ASSERT_EQ(config.blankIdx, 4095);
    auto e = engine(config);
    const std::vector<TonePiece> script{{2, 0.40}, {7, 1.20}};
    feed(*e, tones(script, 2.0));
    EXPECT_EQ(e->finish(), kit_.text(script));
    // The milliseconds are chunk plus look-ahead frames: (2 + 2) * 80 = 320. The 70 frames of left
    // context do not count.
    EXPECT_EQ(e->displayName(), "Nemotron Unified ASR 0.6B (de) (320ms)");
}

// No models are loaded here: the name follows from the config alone. (13 + 13) * 80 gives 2080 and
// (7 + 1) * 80 gives 640.
TEST_F(UnifiedEngineTest, DisplayNames) {
    EXPECT_EQ(StreamingUnifiedAsrManager(std::nullopt, UnifiedConfig::parakeetEnglish(13, 13)).displayName(),
              "Parakeet Unified 0.6B (2080ms)");
    EXPECT_EQ(StreamingUnifiedAsrManager(std::nullopt, UnifiedConfig::parakeetEnglish(7, 1)).displayName(),
              "Parakeet Unified 0.6B (640ms)");
}

TEST_F(UnifiedEngineTest, TheFirstWindowHoldsItsLookAheadBack) {
    // Tones on frames 5, 20 and 30: 33280 samples make one window that decodes frames 0-12.
    const std::vector<TonePiece> script{{0, 0.40}, {1, 1.60}, {2, 2.40}};
    const auto samples = tones(script, 4.0);
    auto e = engine(UnifiedConfig::parakeetEnglish(13, 13));
    e->appendAudio(*testsupport::pcmBuffer(std::span(samples).first(33280)));
    e->processBufferedAudio();
    // All 26 frames (33280 / 1280) have been consumed, yet just the 13 chunk frames are decoded.
    // The other 13 are look-ahead, so the tone on frame 20 has been heard but may not appear in
    // the partial text yet.
    EXPECT_EQ(e->windower().consumedSamples, 33280);
    EXPECT_EQ(e->windower().decodedFrames, 13);
    EXPECT_EQ(e->getPartialTranscript(), "alpha");

    // 50 frames: windows 1 and 2, then finish() decodes frames 26-49 in one window from sample 0.
    auto f = engine(UnifiedConfig::parakeetEnglish(13, 13));
    f->appendAudio(*testsupport::pcmBuffer(std::span(samples).first(64000)));
    f->processBufferedAudio();
    // Window 2 ends at frame 39 and brings the decoded count to 26. A third window would need 52
    // frames, 66560 samples, and only 64000 are there, so the tone on frame 30 waits for finish().
    EXPECT_EQ(f->windower().decodedFrames, 26);
    EXPECT_EQ(f->getPartialTranscript(), "alpha bravo");
    EXPECT_EQ(f->finish(), "alpha bravo charlie");
    EXPECT_EQ(f->windower().decodedFrames, 50);
    EXPECT_TRUE(f->windower().finalFlushEmitted);
    EXPECT_EQ(f->finish(), "alpha bravo charlie");
    // Processing after the final flush must leave the transcript as it is.
    f->processBufferedAudio();
    EXPECT_EQ(f->getPartialTranscript(), "alpha bravo charlie");

    auto empty = engine(UnifiedConfig::parakeetEnglish(13, 13));
    EXPECT_EQ(empty->finish(), "");
    // With no audio there is nothing to flush, so finish() returns an empty text and the flag
    // stays false.
    EXPECT_FALSE(empty->windower().finalFlushEmitted);
}

// Audio older than one window behind the consumed position is dropped, so memory stays bounded on
// a long stream. Here 20 s are 320000 samples, fed 4096 at a time.
TEST_F(UnifiedEngineTest, TheBufferKeepsAboutOneWindow) {
    const auto config = UnifiedConfig::parakeetEnglish(2, 2);
    auto e = engine(config);
    feed(*e, tones({{0, 0.40}}, 20.0), 4096);
    const auto w = e->windower();
    EXPECT_EQ(e->samplesGlobalStart(), w.consumedSamples - config.windowSamples());
    // The limit is one window for context, one chunk still waiting to be complete, and the one
    // buffer appended last.
    EXPECT_LE(e->bufferedSampleCount(),
              static_cast<std::size_t>(config.windowSamples() + config.chunkSamples() + 4096));
    // The tone at 0.40 s left the buffer long ago; its word survives because the transcript is
    // kept apart from the audio.
    EXPECT_EQ(e->finish(), "alpha");
}

TEST_F(UnifiedEngineTest, TwoTokensInOneFrameLeaveTheFirstWithoutDuration) {
    auto e = engine(UnifiedConfig::parakeetEnglish(13, 13), {.burst = true});
    feed(*e, tones({{3, 0.40}}, 2.5));
    e->finish();
    const auto timings = e->consumeTokenTimings();
    ASSERT_EQ(timings.size(), 10u);  // the cap
    for (std::size_t i = 0; i + 1 < timings.size(); ++i) {
        EXPECT_DOUBLE_EQ(timings[i].startTime, 0.40);
        EXPECT_DOUBLE_EQ(timings[i].endTime, 0.40);
    }
    EXPECT_DOUBLE_EQ(timings.back().endTime, 0.48);
}

// An int8 encoder configured for all units is moved to CPU and Neural Engine, while an explicit
// narrower choice such as cpuOnly is respected. The fp16 encoder takes the configured units
// unchanged, and the decoder runs on the CPU in every row.
TEST_F(UnifiedEngineTest, ModelsLoadOnTheirComputeUnits) {
    using coreml::MLComputeUnits;
    const struct {
        UnifiedEncoderPrecision precision;
        MLComputeUnits configured, encoder;
    } cases[] = {
        {UnifiedEncoderPrecision::int8, MLComputeUnits::all, MLComputeUnits::cpuAndNeuralEngine},
        {UnifiedEncoderPrecision::int8, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
        {UnifiedEncoderPrecision::fp16, MLComputeUnits::all, MLComputeUnits::all},
        {UnifiedEncoderPrecision::fp16, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU},
    };
    const auto config = UnifiedConfig::parakeetEnglish(13, 13);
    for (const auto& c : cases) {
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = c.configured;
        StreamingUnifiedAsrManager e(configuration, config, c.precision);
        // The units are unknown until a model is loaded, so the optional is empty here.
        EXPECT_FALSE(e.encoderComputeUnits());
        e.loadModels(folder(config, {.precision = c.precision}));
        EXPECT_EQ(e.encoderComputeUnits(), c.encoder);
        EXPECT_EQ(e.decoderComputeUnits(), MLComputeUnits::cpuOnly);
    }
    StreamingUnifiedAsrManager byDefault(std::nullopt, config);
    // Without a configuration the manager chooses CPU and Neural Engine by itself, before any
    // load.
    EXPECT_EQ(byDefault.mlConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
}

// Both precisions fail with the same model error when the encoder is absent, but the hint about
// the chip belongs to int8 and must not be logged for fp16.
TEST_F(UnifiedEngineTest, AnInt8EncoderThatFailsToLoadIsExplained) {
    const auto sink = platform::MemoryLogSink::install();
    const auto config = UnifiedConfig::parakeetEnglish(13, 13);
    for (const auto precision : {UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16}) {
        // The sink serves both passes. Without clearing it, the hint logged in the int8 pass would
        // be found again in the fp16 pass.
        sink->clear();
        const auto path = folder(config, {.precision = precision});
        // Only the encoder is removed, after a complete folder was written, so the load fails at
        // that model. A bundle is a directory, hence remove_all.
        std::filesystem::remove_all(path / config.family.streamingEncoderFile(precision, config.contextSuffix()));
        StreamingUnifiedAsrManager e(std::nullopt, config, precision);
        EXPECT_THROW(e.loadModels(path), coreml::MLModelError);
        bool explained = false;
        for (const auto& r : sink->records())
            explained |= r.message.starts_with("int8 unified encoder failed to load. On some A-series chips");
        EXPECT_EQ(explained, precision == UnifiedEncoderPrecision::int8);
        // A load that failed must leave the engine in the not-initialized state, not half usable.
        const auto error = testsupport::caught<ASRError>([&] { e.processBufferedAudio(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), ASRError::Case::notInitialized);
    }
}

// Audio may be appended before the models are loaded. Processing and finishing then throw, but
// they must not consume what was collected: all 8000 samples are still there after both failures.
TEST_F(UnifiedEngineTest, NothingRunsWithoutModels) {
    StreamingUnifiedAsrManager e(std::nullopt, UnifiedConfig::parakeetEnglish(2, 2));
    EXPECT_EQ(e.getPartialTranscript(), "");
    e.appendAudio(*testsupport::pcmBuffer(std::vector<float>(8000, 0.0f)));
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { e.processBufferedAudio(); }, [&] { e.finish(); }}) {
        const auto error = testsupport::caught<ASRError>(call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), ASRError::Case::notInitialized);
    }
    EXPECT_EQ(e.bufferedSampleCount(), 8000u);

    auto loaded = engine(UnifiedConfig::parakeetEnglish(2, 2));
    feed(*loaded, tones({{0, 0.40}}, 1.0));
    // Cleanup drops the transcript and the models, so finish() throws again as it did before
    // loading.
    loaded->cleanup();
    EXPECT_EQ(loaded->getPartialTranscript(), "");
    EXPECT_TRUE(testsupport::caught<ASRError>([&] { loaded->finish(); }));
}

// The models stay loaded across reset(), while text, unread timings and window counters go back to
// zero. The second pass must report 0.40 s and 1.20 s again; a leftover counter would shift them
// by the 3 s already streamed.
TEST_F(UnifiedEngineTest, ResetStartsANewStream) {
    const std::vector<TonePiece> script{{0, 0.40}, {5, 1.20}};
    const auto samples = tones(script, 3.0);
    auto e = engine(UnifiedConfig::parakeetEnglish(2, 2));
    feed(*e, samples);
    EXPECT_EQ(e->finish(), "alpha foxtrot");
    e->reset();
    EXPECT_EQ(e->getPartialTranscript(), "");
    // The timings of the first pass were not read before the reset, so this shows that reset()
    // discards them.
    EXPECT_TRUE(e->consumeTokenTimings().empty());
    EXPECT_EQ(e->windower().consumedSamples, 0);
    feed(*e, samples);
    EXPECT_EQ(e->finish(), "alpha foxtrot");
    EXPECT_EQ(starts(e->consumeTokenTimings()), NemotronToneKit::startTimes(script));
}

// One decision prediction throws in the middle of a window. The engine must keep that window's
// audio and discard its partial tokens, so that a later call decodes it again; otherwise words
// would be lost or doubled in the final text.
TEST_F(UnifiedEngineTest, AFailedWindowIsDecodedByTheNext) {
    const auto script = crossingScript();
    const auto samples = tones(script, 12.0);
    // Frames 0-3 take four decisions, frame 4 one; the fifth frame's token and its closing blank are
    // the 7th and 8th: a window with a word fails.
    for (const int64_t failing : {3, 7, 8}) {
        auto e = engine(UnifiedConfig::parakeetEnglish(2, 2), {.failingDecisionPrediction = failing});
        int failures = 0;
        for (std::size_t at = 0; at < samples.size(); at += 4096) {
            // The last piece is shorter: 192000 samples leave 3584 after 46 pieces of 4096. The
            // min keeps subspan inside the vector, since a longer count would be undefined
            // behaviour.
            e->appendAudio(*testsupport::pcmBuffer(
                std::span(samples).subspan(at, std::min<std::size_t>(4096, samples.size() - at))));
            try {
                e->processBufferedAudio();
            } catch (const coreml::MLModelError&) {
                ++failures;
            }
        }
        // Exactly one call fails, so the retry of the same window succeeds.
        EXPECT_EQ(failures, 1);
        EXPECT_EQ(e->finish(), kit_.text(script)) << failing;
    }
}

// Replaces the encoder with one that returns constant values, to see how shapes, types and lengths
// are checked. A missing output, a wrong element type or a wrong rank is an error. A bad length is
// not: -7 counts as no frames, and 2000000000 is cut to the frames the array really holds.
TEST_F(UnifiedEngineTest, EncoderOutputsAreCheckedBeforeUse) {
    const auto config = UnifiedConfig::parakeetEnglish(2, 2);
    const auto encoderName = config.family.streamingEncoderFile(UnifiedEncoderPrecision::int8, config.contextSuffix());
    const auto array = [](const char* n, std::vector<int64_t> shape, const char* type = "float32") {
        return nlohmann::json{{"name", n}, {"dataType", type}, {"shape", shape}};
    };
    const nlohmann::json inputs = {array("mel", {1, 128, 593}), array("mel_length", {1}, "int32")};
    const struct {
        const char* label;
        // Rows with one output call json::array, because braces around a single json value may be
        // taken as that value and not as a list of one.
        nlohmann::json outputs;
        nlohmann::json values;
        bool fails;
        const char* text;  // a zero encoder output is token 0 ("alpha") on every frame: one onset
    } cases[] = {
        {"no length", nlohmann::json::array({array("encoder", {1, 1025, 74})}), nlohmann::json::object(), true, ""},
        {"no encoder", nlohmann::json::array({array("encoder_length", {1}, "int32")}), nlohmann::json::object(), true,
         ""},
        {"negative length",
         {array("encoder", {1, 1025, 74}), array("encoder_length", {1}, "int32")},
         {{"encoder_length", -7}},
         false,
         ""},
        {"huge length",
         {array("encoder", {1, 1025, 74}), array("encoder_length", {1}, "int32")},
         {{"encoder_length", 2000000000}},
         false,
         "alpha"},
        {"int32 encoder",
         {array("encoder", {1, 1025, 74}, "int32"), array("encoder_length", {1}, "int32")},
         {{"encoder_length", 10}},
         true,
         ""},
        {"flat encoder",
         {array("encoder", {1025, 74}), array("encoder_length", {1}, "int32")},
         {{"encoder_length", 10}},
         true,
         ""},
    };
    for (const auto& c : cases) {
        const auto path = folder(config);
        // The tone encoder goes and the constant one takes its file name; the rest of the folder
        // stays as written.
        std::filesystem::remove_all(path / encoderName);
        coreml::testing::writeBundle(path / encoderName,
                                     {{"functions",
                                       {{{"name", "main"},
                                         {"inputs", inputs},
                                         {"outputs", c.outputs},
                                         {"executor", {{"kind", "constant"}, {"params", {{"values", c.values}}}}}}}}});
        StreamingUnifiedAsrManager e(std::nullopt, config);
        e.loadModels(path);
        // One second is 12.5 frames, and the first window of this config needs 4, so at least one
        // window runs. The tone itself has no effect, because the encoder's answer is fixed.
        e.appendAudio(*testsupport::pcmBuffer(tones({{0, 0.40}}, 1.0)));
        const auto error = testsupport::caught<ASRError>([&] { e.processBufferedAudio(); });
        EXPECT_EQ(error.has_value(), c.fails) << c.label;
        if (error) {
            EXPECT_EQ(error->errorCase(), ASRError::Case::processingFailed) << c.label;
        }
        EXPECT_EQ(e.getPartialTranscript(), c.text) << c.label;
    }
}

TEST_F(UnifiedEngineTest, TheDefaultLoadTakesTheFamilysRepositoryFolder) {
    // Points the default data directory into the temporary folder, so loadModels() without a path
    // reads the files written below and not the user's own models.
    harness::ScopedEnvironmentVariable data("XDG_DATA_HOME", temp_.path().string());
    const bool wasOffline = ModelHub::offlineMode();
    // With the hub offline, a missing model is an error and not a download. The setting belongs to
    // ModelHub and not to one engine, so the old value is saved first and put back after the
    // loads.
    ModelHub::setOfflineMode(true);
    const auto config = UnifiedConfig::parakeetEnglish(2, 2);
    testsupport::writeUnifiedToneFolder(temp_ / "Vocalith" / "Models" / std::string(folderName(config.family.repo())),
                                        config);
    StreamingUnifiedAsrManager e(std::nullopt, config);
    EXPECT_NO_THROW(e.loadModels());
    // The 13-frame context has no encoder there.
    StreamingUnifiedAsrManager other(std::nullopt, UnifiedConfig::parakeetEnglish(13, 13));
    EXPECT_ANY_THROW(other.loadModels());
    ModelHub::setOfflineMode(wasOffline);
    feed(e, tones({{4, 0.40}}, 1.5));
    EXPECT_EQ(e.finish(), "echo");
}

}  // namespace
}  // namespace vocalith
