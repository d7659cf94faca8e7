// The end-of-utterance recogniser end to end over the tone kit: piece k is token k at the encoder
// frame where its tone starts, and the end-of-utterance token comes on the kit's Nth silent frame
// after speech.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tests/support/PcmSamples.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

using testsupport::NemotronToneKit;
using testsupport::TonePiece;

// Tones on 80 ms frames across chunk boundaries of every size, one running over the 1280 ms
// boundary; the audio runs on until every size has decoded the last one without finish().
std::vector<TonePiece> eouScript() {
    // Each start is a multiple of 80 ms (0.24 s is frame 3, 6.08 s is frame 76), so the expected
    // times are exact both on 80 ms frames and on the 40 ms frames of the smallest size.
    return {{0, 0.24}, {1, 0.80},       {2, 1.20, 0.24}, {3, 1.76}, {4, 2.40, 0.40},
            {5, 3.20}, {6, 3.84, 0.32}, {7, 4.48},       {8, 5.36}, {9, 6.08}};
}
// At 16 kHz this is 115200 samples. The largest size takes 20480 at a time, so only five chunks
// fit; they reach 6.4 s, just past the last tone at 6.08 s. A shorter clip would leave that tone
// undecoded before finish().
constexpr double kEouSeconds = 7.2;

// Expected token times for a script, taken from the kit's own start times. Rounding matters: a
// decimal such as 0.24 has no exact binary form, and a product a hair under 240 would truncate to
// 239.
std::vector<int64_t> startMs(const std::vector<TonePiece>& script) {
    std::vector<int64_t> ms;
    for (double s : NemotronToneKit::startTimes(script)) ms.push_back(std::llround(s * 1000));
    return ms;
}

// Gives each test its own temporary folder, a tone source, and engines loaded from freshly written
// model folders. Tests build an engine, feed it tones, and compare what it decoded with the script
// they fed.
class EouEngineTest : public ::testing::Test {
protected:
    std::filesystem::path folder(StreamingChunkSize size, const testsupport::EouFolderOptions& options) {
        // The counter gives every engine a folder of its own, so a test looping over several
        // option sets never loads files written for an earlier case.
        const auto path = temp_ / ("eou" + std::to_string(++folders_));
        testsupport::writeEouToneFolder(path, size, options);
        return path;
    }
    // A quiet engine by default: the end-of-utterance token only after 100 silent frames.
    std::unique_ptr<StreamingEouAsrManager> engine(StreamingChunkSize size,
                                                   testsupport::EouFolderOptions options = {.eouAfter = 100},
                                                   EnvironmentReader environment = noEnvironment()) {
        // The 1280 is the debounce in milliseconds, which the confirmation tests count on, and the
        // false turns off debug feature capture. Both are spelled out so the expected chunk
        // numbers do not depend on the constructor's defaults.
        auto made = std::make_unique<StreamingEouAsrManager>(coreml::MLModelConfiguration{}, size, 1280, false,
                                                             std::move(environment));
        made->loadModels(folder(size, options));
        return made;
    }
    // A reader that reports every variable as unset, so a setting on the host machine cannot
    // switch the decoder path under a test.
    static EnvironmentReader noEnvironment() {
        return [](const std::string&) { return std::optional<std::string>(); };
    }
    // Streams samples through process() in buffers cut by the helper. process() must return an
    // empty string for each buffer, even when tokens were decoded; the text is read through the
    // partial transcript or finish().
    static void feed(StreamingEouAsrManager& e, std::span<const float> samples, std::size_t frames = 0,
                     double sampleRate = 16000, uint32_t channels = 1) {
        testsupport::inPcmBuffers(samples, frames, sampleRate, channels,
                                  [&](const platform::PcmBuffer& buffer) { EXPECT_EQ(e.process(buffer), ""); });
    }

    harness::TempFolder temp_;
    NemotronToneKit kit_;
    int folders_ = 0;
};

TEST_F(EouEngineTest, ChunksAdvanceByTheShift) {
    const struct {
        StreamingChunkSize size;
        // The cases pin both the window a chunk needs and the shift it consumes. At 160 ms a chunk
        // needs 2560 samples but drops 1280, so 3840 gives two chunks and leaves 1280. At 320 ms
        // it needs 10080 and drops 5120, so 15200 leaves 4960. At 1280 ms both are 20480, and one
        // sample short of two chunks gives one.
        std::size_t pending, chunks, left;
    } cases[] = {
        {StreamingChunkSize::ms160, 2559, 0, 2559},    {StreamingChunkSize::ms160, 2560, 1, 1280},
        {StreamingChunkSize::ms160, 3840, 2, 1280},    {StreamingChunkSize::ms320, 10080, 1, 4960},
        {StreamingChunkSize::ms320, 15200, 2, 4960},   {StreamingChunkSize::ms1280, 40960, 2, 0},
        {StreamingChunkSize::ms1280, 40959, 1, 20479},
    };
    for (const auto& c : cases) {
        auto e = engine(c.size);
        e->appendAudio(*testsupport::pcmBuffer(std::vector<float>(c.pending, 0.0f)));
        e->processBufferedAudio();
        EXPECT_EQ(static_cast<std::size_t>(e->processedChunks()), c.chunks) << c.pending;
        EXPECT_EQ(e->bufferedSampleCount(), c.left) << c.pending;
        // The total counts shifts, not windows: samples kept back as overlap are not counted until
        // a later chunk moves past them.
        EXPECT_EQ(e->totalSamplesProcessed(), static_cast<int64_t>(c.chunks) * geometry(c.size).shiftSamples);
    }
}

// Runs every chunk size against every buffer length, rate and channel layout. All must give the
// same text and the same times, so neither chunking nor conversion from 48 kHz may move a token.
TEST_F(EouEngineTest, ToneTranscriptsAndTimesAreExactForEverySizeAndFeed) {
    const auto script = eouScript();
    const auto mono = kit_.samples(script, kEouSeconds);
    const auto at48k = kit_.samples(script, kEouSeconds, 48000);
    const auto feeds = testsupport::pcmFeeds(mono, at48k);
    for (const StreamingChunkSize size : kStreamingChunkSizes)
        for (const auto& f : feeds) {
            auto e = engine(size);
            std::vector<std::string> partials;
            e->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
            feed(*e, *f.samples, f.frames, f.rate, f.channels);
            // Times, raw pieces and the partial text are read before finish(), because finish()
            // clears them. This also shows that streaming alone decoded every token, without the
            // final padding.
            const auto times = e->getTokenTimestampsMs();
            const auto raw = e->getRawTokenStrings();
            const std::string partial = e->getPartialTranscript();
            EXPECT_EQ(e->finish(), kit_.text(script)) << e->displayName() << " " << f.label;
            EXPECT_EQ(times, startMs(script)) << e->displayName() << " " << f.label;
            ASSERT_EQ(raw.size(), script.size());
            // Raw pieces keep the U+2581 word mark, which the finished text turns into spaces
            // between words.
            EXPECT_EQ(raw[0], "\u2581alpha");
            EXPECT_FALSE(partials.empty());
            EXPECT_EQ(partials.back(), partial);
            // finish() ends the utterance, so a second call has no text left to return and the
            // times are gone.
            EXPECT_EQ(e->finish(), "");
            EXPECT_TRUE(e->getTokenTimestampsMs().empty());
        }
}

TEST_F(EouEngineTest, FortyMillisecondFramesAtTheSmallestSize) {
    // Frame 1 of the third chunk: (2 × 2 + 1) × 40 ms.
    auto e = engine(StreamingChunkSize::ms160);
    // Neither start falls on an 80 ms multiple, so coarser timing would fail here. The second is
    // frame 1 of the ninth chunk: (8 × 2 + 1) × 40 = 680 ms.
    feed(*e, kit_.samples({{0, 0.20}, {1, 0.68}}, 1.2));
    EXPECT_EQ(e->getTokenTimestampsMs(), (std::vector<int64_t>{200, 680}));
    EXPECT_EQ(e->finish(), "alpha bravo");
}

TEST_F(EouEngineTest, TheFusedPathIsTakenOnlyForExactlyOne) {
    const auto sink = platform::MemoryLogSink::install();
    const struct {
        std::optional<std::string> value;
        // The value must be the exact string 1: " 1" and "true" leave the reference path in use.
        // The warning needs both that exact value and an absent fused file; with "true" and no
        // file nothing was requested, so nothing is logged.
        bool fusedFile, fused, warned;
    } cases[] = {
        {std::nullopt, true, false, false}, {"1", true, true, false},      {"1", false, false, true},
        {"true", true, false, false},       {"", true, false, false},      {" 1", true, false, false},
        {"0", true, false, false},          {"true", false, false, false},
    };
    const auto script = eouScript();
    const auto samples = kit_.samples(script, kEouSeconds);
    for (const auto& c : cases) {
        // The sink is shared by all cases, so without clearing it the warning from one case would
        // count against the next.
        sink->clear();
        // Declared before the engine, so it is destroyed after it. The reader captures it by
        // reference and must not outlive it.
        std::vector<std::string> asked;
        auto e =
            engine(StreamingChunkSize::ms320, {.fused = c.fusedFile, .eouAfter = 100}, [&](const std::string& name) {
                asked.push_back(name);
                return c.value;
            });
        // One lookup in total: building and loading an engine reads this variable once and no
        // other through the reader.
        EXPECT_EQ(asked, std::vector<std::string>{"VOCAL_EOU_FUSED"});
        EXPECT_EQ(e->usesFusedDecoder(), c.fused) << c.value.value_or("(unset)") << c.fusedFile;
        bool warned = false;
        for (const auto& r : sink->records())
            warned |= r.message.starts_with(
                          "VOCAL_EOU_FUSED=1 set but decoder_joint_decision_fused.mlmodelc not "
                          "found in ") &&
                      r.message.ends_with("; using reference decoder+joint path");
        EXPECT_EQ(warned, c.warned);
        feed(*e, samples);
        // The transcript has to be the same whichever decoder path was chosen, including after the
        // fallback.
        EXPECT_EQ(e->finish(), kit_.text(script));
    }
}

TEST_F(EouEngineTest, AnIdMissingFromTheVocabularyKeepsARawPieceButNoText) {
    // Piece 1 is mapped to id 17, which the vocabulary lacks. The raw list keeps a placeholder so
    // it still has one entry per token, while the text skips it without leaving a double space.
    auto e = engine(StreamingChunkSize::ms160, {.eouAfter = 100, .tokenOf = {{1, 17}}, .missingFromVocabulary = {17}});
    feed(*e, kit_.samples({{0, 0.40}, {1, 0.80}, {2, 1.20}}, 1.6));
    EXPECT_EQ(e->getRawTokenStrings(), (std::vector<std::string>{"\u2581alpha", "<id:17>", "\u2581charlie"}));
    EXPECT_EQ(e->finish(), "alpha charlie");
}

TEST_F(EouEngineTest, DisplayNamesCarryTheChunkDuration) {
    // The 320 ms size is shown as 630 ms because its name carries the window and not the shift:
    // 10080 samples at 16 kHz are 630 ms, while it advances by 5120. No models are loaded, so the
    // name depends on the size alone.
    const std::pair<StreamingChunkSize, const char*> cases[] = {
        {StreamingChunkSize::ms160, "Parakeet EOU 120M (160ms)"},
        {StreamingChunkSize::ms320, "Parakeet EOU 120M (630ms)"},
        {StreamingChunkSize::ms1280, "Parakeet EOU 120M (1280ms)"},
    };
    for (const auto& [size, name] : cases) EXPECT_EQ(StreamingEouAsrManager({}, size).displayName(), name);
}

TEST(EouDebounceTest, TheDecisionTable) {
    // One row per call of the debounce decision, which takes all its state as arguments. New
    // tokens win over everything and drop the anchor. Otherwise the first signal sets the anchor
    // to the current total and later signals leave it there. wantConfirmed is true only on the
    // call where confirmation happens, so an already confirmed state yields false.
    const struct {
        const char* label;
        bool tokens, signal;
        int64_t total;
        std::optional<int64_t> anchor;
        bool confirmed;
        int64_t debounceMs;
        std::optional<int64_t> wantAnchor;
        bool wantConfirmed;
    } cases[] = {
        {"new tokens clear the anchor", true, false, 30000, 10000, false, 1280, std::nullopt, false},
        {"tokens beat a signal", true, true, 30000, std::nullopt, false, 1280, std::nullopt, false},
        {"nothing pending", false, false, 30000, std::nullopt, false, 1280, std::nullopt, false},
        {"a first signal anchors", false, true, 56320, std::nullopt, false, 1280, 56320, false},
        {"short of the interval", false, false, 56320 + 15360, 56320, false, 1280, 56320, false},
        {"the interval reached", false, false, 56320 + 20480, 56320, false, 1280, 56320, true},
        {"a signal keeps the anchor", false, true, 56320 + 20480, 56320, false, 1280, 56320, true},
        {"already confirmed", false, true, 90000, 56320, true, 1280, 56320, false},
        {"already confirmed, first signal", false, true, 90000, std::nullopt, true, 1280, 90000, false},
        {"zero debounce on the signal", false, true, 1280, std::nullopt, false, 0, 1280, true},
        {"negative debounce", false, true, 1280, std::nullopt, false, -5, 1280, true},
        {"one sample short", false, false, 20479, 0, false, 1280, 0, false},
    };
    for (const auto& c : cases) {
        // Time since the anchor is measured in samples at 16 kHz. A gap of 15360 is 960 ms and too
        // short; 20480 is exactly 1280 ms and confirms; 20479 must not be rounded up. With a zero
        // or negative debounce, the signal that sets the anchor confirms in the same call.
        const auto d = StreamingEouAsrManager::evaluateEouDebounce(c.tokens, c.signal, c.total, c.anchor, c.confirmed,
                                                                   c.debounceMs, 16000);
        EXPECT_EQ(d.anchorSamples, c.wantAnchor) << c.label;
        EXPECT_EQ(d.confirmed, c.wantConfirmed) << c.label;
    }
}

TEST_F(EouEngineTest, AnEndOfUtteranceIsConfirmedAfterTheDebounceOnce) {
    const auto sink = platform::MemoryLogSink::install();
    // A tone over frames 30-34; the sixth silent frame after it is frame 40, the first one of
    // chunk 10 (4 frames a chunk at 320 ms).
    auto e = engine(StreamingChunkSize::ms320, {.eouAfter = 6});
    std::vector<std::string> heard;
    e->setEouCallback([&](const std::string& text) { heard.push_back(text); });
    // Chunk 10 ends with 11 × 5120 = 56320 samples processed, which becomes the anchor. The
    // debounce adds 20480, giving 76800, or 15 chunks. Confirmation therefore falls on chunk 14,
    // counted from zero, at 4800 ms: the time of confirmation, not of the signal. The extra 10080
    // samples fill the last window so the full 6 s can be processed.
    feed(*e, kit_.samples({{0, 2.40, 0.40}}, 6.0 + 10080.0 / 16000));
    EXPECT_EQ(heard, std::vector<std::string>{"alpha"});
    EXPECT_EQ(e->getEouTimestampsMs(), std::vector<int64_t>{4800});
    EXPECT_TRUE(e->eouDetected());
    int confirmations = 0;
    for (const auto& r : sink->records())
        if (r.category == "StreamingEOU" && r.message.starts_with("EOU confirmed")) {
            ++confirmations;
            EXPECT_EQ(r.message, "EOU confirmed at chunk 14 (4800ms)");
        }
    EXPECT_EQ(confirmations, 1);

    // A second utterance is not confirmed until a reset.
    feed(*e, kit_.samples({{1, 0.0, 0.40}}, 4.0));
    EXPECT_EQ(heard.size(), 1u);
    e->reset();
    EXPECT_FALSE(e->eouDetected());
    feed(*e, kit_.samples({{0, 2.40, 0.40}}, 6.0 + 10080.0 / 16000));
    EXPECT_EQ(heard.size(), 2u);
    // A single 4800 again shows that reset() cleared the old timestamp and restarted the sample
    // count. The callback stays registered across it.
    EXPECT_EQ(e->getEouTimestampsMs(), std::vector<int64_t>{4800});
}

TEST_F(EouEngineTest, WordsAfterTheSignalCancelIt) {
    auto e = engine(StreamingChunkSize::ms320, {.eouAfter = 2});
    int heard = 0;
    e->setEouCallback([&](const std::string&) { ++heard; });
    // Signal on frame 6 (chunk 1); a word at frame 12 (chunk 3), then silence with a signal at 19.
    feed(*e, kit_.samples({{0, 0.0, 0.32}, {1, 0.96, 0.48}}, 1.6 + 1.28));
    EXPECT_EQ(heard, 0);
    EXPECT_TRUE(e->getEouTimestampsMs().empty());
    // Four more shifts of silence bring the ninth chunk, where the second signal's debounce runs
    // out.
    feed(*e, std::vector<float>(5120 * 4, 0.0f));
    EXPECT_EQ(heard, 1);
}

TEST_F(EouEngineTest, FinishDecodesEveryPendingSample) {
    // 9000 samples at 320 ms: a tone at 0.40 s lies beyond the first padded chunk's decoded frames.
    auto e = engine(StreamingChunkSize::ms320);
    e->appendAudio(*testsupport::pcmBuffer(kit_.samples({{0, 0.40}}, 9000.0 / 16000)));
    e->processBufferedAudio();
    EXPECT_EQ(e->processedChunks(), 0);
    EXPECT_EQ(e->finish(), "alpha");
    // The first padded chunk consumes 5120 and decodes up to 0.32 s. The remaining 3880 samples
    // need a second padded chunk, which holds the tone. Padding only once would lose the word.
    EXPECT_EQ(e->processedChunks(), 2);
    EXPECT_EQ(e->bufferedSampleCount(), 0u);

    auto small = engine(StreamingChunkSize::ms160);
    small->appendAudio(*testsupport::pcmBuffer(std::vector<float>(100, 0.0f)));
    EXPECT_EQ(small->finish(), "");
    EXPECT_EQ(small->processedChunks(), 1);
    EXPECT_EQ(small->finish(), "");
    // With nothing pending, finish() runs no chunk, so the count stays at one.
    EXPECT_EQ(small->processedChunks(), 1);

    StreamingEouAsrManager unloaded({}, StreamingChunkSize::ms160, 1280, false, noEnvironment());
    // Models are needed only when a chunk has to run. An empty finish() succeeds without them, and
    // so does processing 100 samples, which is less than a chunk. Once finish() must pad and
    // decode those samples it throws, and they stay in the buffer.
    EXPECT_EQ(unloaded.finish(), "");
    EXPECT_EQ(unloaded.getPartialTranscript(), "");
    unloaded.appendAudio(*testsupport::pcmBuffer(std::vector<float>(100, 0.0f)));
    unloaded.processBufferedAudio();
    const auto error = testsupport::caught<ASRError>([&] { unloaded.finish(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ASRError::Case::notInitialized);
    EXPECT_EQ(unloaded.bufferedSampleCount(), 100u);
}

// The failing prediction breaks one call; the loop then calls again on the same engine until a
// call gets through. Decoder state saved halfway through the failed chunk would show up as a lost,
// doubled or shifted token.
TEST_F(EouEngineTest, AFailedChunkChangesNothingAndItsRetryDecodesAsIfNoneFailed) {
    const auto script = eouScript();
    const auto samples = kit_.samples(script, kEouSeconds);
    const struct {
        const char* label;
        testsupport::EouFolderOptions options;
    } cases[] = {
        {"encoder", {.eouAfter = 100, .failingEncoderPrediction = 7}},
        // The 9th decision is the second step on the frame of the fourth token.
        {"decision", {.eouAfter = 100, .failingDecisionPrediction = 9}},
        {"fused decision", {.fused = true, .eouAfter = 100, .failingDecisionPrediction = 9}},
    };
    for (const auto& c : cases) {
        // The reader always answers 1, so the fused file in the folder decides the path: the first
        // two cases fall back to the reference path and the third takes the fused one.
        auto e = engine(StreamingChunkSize::ms160, c.options, [](const std::string&) { return "1"; });
        e->appendAudio(*testsupport::pcmBuffer(samples));
        int failures = 0;
        while (true) {
            const auto chunks = e->processedChunks();
            const auto pending = e->bufferedSampleCount();
            try {
                e->processBufferedAudio();
                break;
            } catch (const coreml::MLModelError&) {
                ++failures;
                // The chunks before the failed one are done; the failed one is still pending.
                const auto done = static_cast<std::size_t>(e->processedChunks() - chunks);
                // 1280 is the shift at this size. Only chunks completed in this call may have left
                // the buffer.
                EXPECT_EQ(e->bufferedSampleCount(), pending - 1280 * done);
                EXPECT_EQ(e->totalSamplesProcessed(), 1280 * e->processedChunks());
            }
        }
        EXPECT_EQ(failures, 1) << c.label;
        EXPECT_EQ(e->getTokenTimestampsMs(), startMs(script)) << c.label;
        EXPECT_EQ(e->finish(), kit_.text(script)) << c.label;
    }
}

TEST_F(EouEngineTest, ACarriedCacheOfAnotherShapeIsRefusedAndNotCarried) {
    // The folder is written and edited by hand because the engine() helper would load the models
    // before the description could be changed.
    const auto path = folder(StreamingChunkSize::ms160, {.eouAfter = 100});
    const auto description = path / "streaming_encoder.mlmodelc" / "standin.json";
    auto json = nlohmann::json::parse(std::ifstream(description));
    // Only the declared shape of the returned cache is altered, so the models still load and the
    // mismatch appears when the first chunk runs.
    for (auto& output : json["functions"][0]["outputs"])
        if (output["name"] == "new_cache_last_time") output["shape"] = {17, 1, 512, 4};
    std::ofstream(description) << json.dump();
    StreamingEouAsrManager e({}, StreamingChunkSize::ms160, 1280, false, noEnvironment());
    e.loadModels(path);
    e.appendAudio(*testsupport::pcmBuffer(kit_.samples({{0, 0.0}}, 0.32)));
    // The second attempt must fail in the same way with still no chunk counted, which shows that
    // the first one left no trace of the misshapen cache.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto error = testsupport::caught<ASRError>([&] { e.processBufferedAudio(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), ASRError::Case::processingFailed);
        EXPECT_EQ(e.processedChunks(), 0);
        EXPECT_TRUE(e.getTokenTimestampsMs().empty());
    }
}

TEST_F(EouEngineTest, CancellationStopsBeforeAChunk) {
    auto e = engine(StreamingChunkSize::ms160);
    e->appendAudio(*testsupport::pcmBuffer(std::vector<float>(2560 * 3, 0.0f)));
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before either call, with several chunks ready. Both calls must throw
    // before taking any samples, so the caller can resume with the audio intact.
    EXPECT_TRUE(testsupport::caught<platform::CancellationError>([&] { e->processBufferedAudio(stop.get_token()); }));
    EXPECT_TRUE(testsupport::caught<platform::CancellationError>([&] { e->finish(stop.get_token()); }));
    EXPECT_EQ(e->processedChunks(), 0);
    EXPECT_EQ(e->bufferedSampleCount(), 2560u * 3);
}

TEST_F(EouEngineTest, InjectedSilenceIsCheckedAndAppended) {
    auto e = engine(StreamingChunkSize::ms160);
    e->injectSilence(0.5);
    EXPECT_EQ(e->bufferedSampleCount(), 8000u);
    // 0.00001 s is 0.16 of a sample, which comes to no samples and is accepted without an error.
    e->injectSilence(0.00001);
    EXPECT_EQ(e->bufferedSampleCount(), 8000u);
    // Negative, non-finite and overlong durations are refused before anything is appended.
    // Checking first matters for values like 1e300, whose sample count fits no integer type.
    for (const double bad : {-0.1, std::nan(""), std::numeric_limits<double>::infinity(), 3600.5, 1e300}) {
        const auto error = testsupport::caught<ASRError>([&] { e->injectSilence(bad); });
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->errorCase(), ASRError::Case::processingFailed);
    }
    EXPECT_EQ(e->bufferedSampleCount(), 8000u);
    // Injecting only fills the buffer. The 8000 samples are enough for several chunks, yet none
    // runs until processing is asked for.
    EXPECT_EQ(e->processedChunks(), 0);
}

TEST_F(EouEngineTest, ResetAndCleanup) {
    auto e = engine(StreamingChunkSize::ms160);
    feed(*e, kit_.samples({{0, 0.40}}, 1.0));
    e->reset();
    EXPECT_EQ(e->processedChunks(), 0);
    EXPECT_EQ(e->bufferedSampleCount(), 0u);
    EXPECT_EQ(e->getPartialTranscript(), "");
    // The carried class and the decoder's last token are fresh: the same tone is heard again.
    feed(*e, kit_.samples({{0, 0.40}}, 1.0));
    EXPECT_EQ(e->getTokenTimestampsMs(), std::vector<int64_t>{400});
    e->cleanup();
    EXPECT_EQ(e->getPartialTranscript(), "");
    // Appending still works after cleanup(). Exactly one window is given, so that processing has a
    // chunk to run and reaches the check for loaded models.
    e->appendAudio(*testsupport::pcmBuffer(std::vector<float>(2560, 0.0f)));
    const auto error = testsupport::caught<ASRError>([&] { e->processBufferedAudio(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ASRError::Case::notInitialized);
}

TEST_F(EouEngineTest, DebugFeaturesAreDumped) {
    auto e = std::make_unique<StreamingEouAsrManager>(coreml::MLModelConfiguration{}, StreamingChunkSize::ms160, 1280,
                                                      true, noEnvironment());
    e->loadModels(folder(StreamingChunkSize::ms160, {}));
    // 3840 samples make two chunks at this size, each adding 128 × 17 values to the dump. The
    // count is the flat number of values over both chunks.
    feed(*e, std::vector<float>(3840, 0.0f));
    const auto file = temp_ / "features.json";
    e->saveDebugFeatures(file);
    const auto document = nlohmann::json::parse(std::ifstream(file));
    EXPECT_EQ(document.at("count"), 2 * 128 * 17);
    EXPECT_EQ(document.at("mel_features").size(), 2u * 128 * 17);
    // The parent folder is not created on demand, and a failed write is reported to the caller.
    EXPECT_ANY_THROW(e->saveDebugFeatures(temp_ / "missing" / "features.json"));
}

TEST_F(EouEngineTest, TheDefaultFolderRepeatsTheFamilyName) {
    // Points the default data folder into the temporary one, so loadModels() without a path finds
    // the folder written below. Offline mode keeps it from fetching a model.
    harness::ScopedEnvironmentVariable data("XDG_DATA_HOME", temp_.path().string());
    const bool wasOffline = ModelHub::offlineMode();
    ModelHub::setOfflineMode(true);
    testsupport::writeEouToneFolder(
        temp_ / "Vocalith" / "Models" / "parakeet-eou-streaming" / "parakeet-eou-streaming" / "320ms",
        StreamingChunkSize::ms320, {.eouAfter = 100});
    StreamingEouAsrManager e({}, StreamingChunkSize::ms320, 1280, false, noEnvironment());
    EXPECT_NO_THROW(e.loadModels());
    // Offline mode is global to the process, so the earlier value is put back for later tests.
    // EXPECT_NO_THROW catches a failed load, so this line is still reached.
    ModelHub::setOfflineMode(wasOffline);
    feed(e, kit_.samples({{3, 0.40}}, 1.0));
    EXPECT_EQ(e.finish(), "delta");
}

}  // namespace
}  // namespace vocalith
