/*
 * Checks the small PocketTTS manager from loading a pack to the finished samples, stream or WAV
 * file. A test writes a small pack, loads it and speaks through makeSession, synthesizeStreaming,
 * synthesizeSamples or synthesizeToFile; loading has to come first, as these calls fail without a
 * pack. Between calls the manager keeps the loaded models and a cache of prefilled voices, and
 * several tests delete files behind its back to show what is served from that cache. Frames carry
 * the position, phase and checksum written by the kit's models, so the end-to-end test can work
 * out every frame from the text plan alone.
 */
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextPlanning.hpp"
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetTextNormalizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallDownloader.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallManager.hpp"
#include "Vocalith/TTS/Shared/AudioPostProcessor.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/TTS/PocketTTS/Small/SmallPackKit.hpp"
#include "tests/support/Caught.hpp"

#include <bit>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using programkit::pocket::SmallPackOptions;
using smallkit::fieldsOf;
using smallkit::FrameFields;
using testsupport::caught;
using harness::TempFolder;
using Precision = PocketTtsSmallMimiPrecision;

// Gives the packs of these tests one common size. The three fields are set last, so values passed
// for them are overwritten. smallManagerPlan and the log test rely on the 512 slots and the 16
// samples per frame and must change along with them.
SmallPackOptions smallManagerPack(SmallPackOptions options = {}) {
    options.frameSize = 16;
    options.kvCacheLen = 512;
    options.condPrefillTMax = 64;
    return options;
}

// Picks the messages of one log category in the order they were recorded. Other parts log to the
// same sink, so positions in the full list would not be stable.
std::vector<std::string> smallManagerMessages(const platform::MemoryLogSink& sink, const std::string& category) {
    std::vector<std::string> messages;
    for (const auto& record : sink.records())
        if (record.category == category) messages.push_back(record.message);
    return messages;
}

// Drains a stream to its end, which next() signals with an empty result. An error thrown by next()
// passes through to the test.
std::vector<PocketTtsSynthesizer::AudioFrame> smallManagerFrames(
    const std::shared_ptr<PocketTtsSynthesizer::FrameStream>& stream) {
    std::vector<PocketTtsSynthesizer::AudioFrame> frames;
    while (auto frame = stream->next()) frames.push_back(std::move(*frame));
    return frames;
}

// Expects the state of a manager without a pack: no architecture, and the same modelNotFound error
// from each speaking or listing call. The calls are wrapped as functions without a result, so that
// one loop can treat their different return types alike.
void smallManagerExpectUnloaded(PocketTtsSmallManager& manager) {
    EXPECT_FALSE(manager.isInitialized());
    EXPECT_FALSE(manager.arch());
    const std::vector<std::function<void()>> calls{
        [&] { manager.makeSession(); }, [&] { manager.availableVoices(); }, [&] { manager.synthesizeStreaming("Hi."); },
        [&] { manager.synthesizeSamples("Hi."); }, [&] { manager.synthesize("Hi."); }};
    for (const auto& call : calls) {
        const auto error = caught<PocketTTSError>(call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), PocketTTSError::Case::modelNotFound);
        EXPECT_EQ(std::string(error->what()), "Model PocketTTS small model not initialized not found");
    }
}

// The default voice depends on the model, and it can be asked for before anything is loaded.
// Speaking without naming a voice must use it.
TEST(PocketTtsSmallManagerTests, EachPackSpeaksItsDefaultVoiceOnceLoaded) {
    struct Row {
        PocketTtsSmallModel model;
        std::string voice;
    };
    for (const auto& row :
         {Row{PocketTtsSmallModel::plimet31m, "default"}, Row{PocketTtsSmallModel::english2m, "alba"}}) {
        SCOPED_TRACE(row.voice);
        TempFolder folder;
        PocketTtsSmallManager manager(row.model);
        EXPECT_EQ(manager.defaultVoice(), row.voice);
        smallManagerExpectUnloaded(manager);
        // Only the default voice is in the pack: speaking proves which one was taken.
        const fs::path pack = PocketTtsSmallDownloader::packFolder(folder.path(), row.model);
        testsupport::pocket::writeSmallPack(pack, smallManagerPack({.kvVoices = {row.voice}}));
        // initialize takes the folder above the packs and finds this one already in place under
        // the model's own folder. load, used in the other tests, takes the pack's folder itself.
        manager.initialize(folder.path());
        EXPECT_TRUE(manager.isInitialized());
        EXPECT_EQ(manager.arch()->dModel, 8);
        EXPECT_EQ(manager.availableVoices(), std::vector<std::string>{row.voice});
        EXPECT_FALSE(smallManagerFrames(manager.synthesizeStreaming("Hello there.")).empty());
        // Setting an unknown default voice raises no error by itself. It only fails when a session
        // has to read that voice.
        manager.setDefaultVoice("nobody");
        EXPECT_TRUE(caught<PocketTtsLoadError>([&] { manager.synthesizeSamples("Hello there."); }));
    }
}

// A conditioning voice has to be prefilled by the model, which costs a run, so the result is kept
// until the next load. The test makes a second file read and a second run impossible and expects
// further sessions to work all the same.
TEST(PocketTtsSmallManagerTests, AVoiceIsReadAndPrefilledOncePerLoad) {
    TempFolder folder;
    // The prefill function's second run fails: only the first session may prefill.
    testsupport::pocket::writeSmallPack(
        folder.path(), smallManagerPack({.kvVoices = {}, .conditioningVoices = {"bob"}, .failingPrediction = 2}));
    const fs::path voiceFile = folder.path() / "voices/bob.safetensors";
    const std::string voiceBytes = TempFolder::read(voiceFile);
    PocketTtsSmallManager manager(PocketTtsSmallModel::english7m, "bob");
    manager.load(folder.path());
    const auto first = manager.makeSession();
    // With the file gone and a second run set to fail, the next session can only come from the
    // cache. Naming the voice must lead to the same entry as taking it by default.
    fs::remove(voiceFile);
    const auto second = manager.makeSession("bob");  // neither a file read nor a prefill
    EXPECT_EQ(second->voicePosition(), 5);
    // Another spelling is another voice.
    EXPECT_TRUE(caught<PocketTtsLoadError>([&] { manager.makeSession("bob/"); }));
    // A load empties the cache (and brings fresh models): the voice is read and prefilled again.
    programkit::pocket::writeText(voiceFile, voiceBytes);
    // The fresh models count their runs from the start, so this prefill is again a first run and
    // passes. The old models would have failed here.
    manager.load(folder.path());
    EXPECT_EQ(manager.makeSession()->voicePosition(), 5);
    // The voice was cached a moment ago, but the load drops it. With the file gone the session
    // must fail, which proves that no voice outlives its pack.
    fs::remove(voiceFile);
    manager.load(folder.path());
    const auto missing = caught<PocketTtsLoadError>([&] { manager.makeSession(); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->errorCase(), PocketTtsLoadError::Case::fileNotFound);
}

// A load must bring in the new pack completely or change nothing. If it replaced members one at a
// time, a failure halfway would leave models of one pack beside voices or constants of another.
TEST(PocketTtsSmallManagerTests, AFailedLoadKeepsThePackAndItsVoices) {
    TempFolder folder, broken;
    testsupport::pocket::writeSmallPack(folder.path(), smallManagerPack());
    testsupport::pocket::writeSmallPack(broken.path(), smallManagerPack());
    fs::remove_all(broken.path() / "pocket_state.mlmodelc");
    PocketTtsSmallManager manager(PocketTtsSmallModel::english2m);
    manager.load(folder.path());
    // This session puts the default voice into the cache. Its file is then deleted, so speaking at
    // the end works only if the failed loads left the cache alone.
    manager.makeSession();
    fs::remove(folder.path() / "constants_bin/alba.safetensors");
    EXPECT_TRUE(caught<PocketTTSError>([&] { manager.load(broken.path()); }));
    // The first attempt failed on a missing model bundle, this one also lacks the architecture
    // file. Both must leave the old pack in use.
    fs::remove(broken.path() / "arch.json");
    EXPECT_TRUE(caught<PocketTTSError>([&] { manager.load(broken.path()); }));
    EXPECT_TRUE(manager.isInitialized());
    EXPECT_FALSE(smallManagerFrames(manager.synthesizeStreaming("Still here.")).empty());
}

// The same seed must repeat the samples exactly, another seed or none must change them. Without a
// seed, two calls in a row have to differ from each other.
TEST(PocketTtsSmallManagerTests, SeedsFixTheNoiseAndTemperaturesAreChecked) {
    TempFolder folder;
    // The echo option makes the samples follow the latent and with it the noise. The comparisons
    // between seeds need this, since the kit's usual fields depend on positions and text only.
    testsupport::pocket::writeSmallPack(folder.path(), smallManagerPack({.generateParams = {{"echoLatent", true}}}));
    PocketTtsSmallManager manager(PocketTtsSmallModel::english2m);
    manager.load(folder.path());
    const auto a = manager.synthesizeSamples("Hello there.", std::nullopt, 0.7f, 5);
    EXPECT_EQ(manager.synthesizeSamples("Hello there.", std::nullopt, 0.7f, 5), a);
    EXPECT_NE(manager.synthesizeSamples("Hello there.", std::nullopt, 0.7f, 6), a);
    EXPECT_NE(manager.synthesizeSamples("Hello there."), manager.synthesizeSamples("Hello there."));
    EXPECT_EQ(manager.makeSession()->temperature(), 0.7f);  // the pack's
    // A negative temperature has no meaning as a spread of the noise, and NaN or infinity would
    // spread into every latent. They are refused when the session is made, before a frame is
    // generated.
    for (const float temperature : {-1.0f, NAN, INFINITY}) {
        const auto error = caught<PocketTTSError>([&] { manager.makeSession(std::nullopt, temperature); });
        ASSERT_TRUE(error) << temperature;
        EXPECT_EQ(error->errorCase(), PocketTTSError::Case::processingFailed);
    }
}

// Rebuilds the de-essing step by step and compares exactly. The order counts: the high-pass runs
// over the whole signal first, and the de-esser gets its result.
TEST(PocketTtsSmallManagerTests, DeEssingHighPassesFromTheSecondSampleThenDeEsses) {
    TempFolder folder;
    testsupport::pocket::writeSmallPack(folder.path(), smallManagerPack({.generateParams = {{"echoLatent", true}}}));
    PocketTtsSmallManager manager(PocketTtsSmallModel::english2m);
    manager.load(folder.path());
    const auto raw = manager.synthesizeSamples("Hello there.", std::nullopt, 0.7f, 9);
    std::vector<float> joined;
    for (const auto& frame : smallManagerFrames(manager.synthesizeStreaming("Hello there.", std::nullopt, 0.7f, 9)))
        joined.insert(joined.end(), frame.samples.begin(), frame.samples.end());
    // Without de-essing the one-shot samples are just the stream's frames joined together, so the
    // two ways of speaking must agree bit for bit under one seed.
    EXPECT_EQ(raw, joined);
    const auto cleaned = manager.synthesizeSamples("Hello there.", std::nullopt, 0.7f, 9, true);
    // The one-pole high-pass at 80 Hz with α = 0x3F7ABF93, y = 0 before the second sample.
    const float alpha = std::bit_cast<float>(0x3F7ABF93u);
    std::vector<float> expected = raw;
    float y = 0.0f;
    // The first sample stays as it is, because there is no earlier one to subtract. For raw values
    // 0.5 and 0.7 the second becomes 0.979486 × (0 + 0.7 - 0.5), about 0.196.
    for (std::size_t i = 1; i < raw.size(); ++i) {
        y = alpha * (y + raw[i] - raw[i - 1]);
        expected[i] = y;
    }
    AudioPostProcessor::deEss(expected, 24000.0f, 6000.0f, -3.0f);
    EXPECT_EQ(cleaned, expected);
    // A single sample is the edge case: the filter starts at the second one, so nothing is left to
    // change.
    std::vector<float> one{0.3f};
    PocketTtsSynthesizer::oneShotDeEss(one);
    EXPECT_EQ(one, std::vector<float>{0.3f});
}

// Reads a little-endian number of up to 4 bytes, the byte order of WAV headers. The bytes C0 5D 00
// 00 give 0x5DC0, or 24000. The cast to an unsigned byte keeps values above 127 from being
// sign-extended into the higher bytes. The caller makes sure that the bytes exist.
std::uint32_t smallManagerWord(const std::string& bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= std::uint32_t(std::uint8_t(bytes[at + i])) << (8 * i);
    return value;
}

// Covers the header and the samples of the written file, then two failures, one while replacing
// the destination and one while synthesizing. In both cases what stood at the destination must
// survive.
TEST(PocketTtsSmallManagerTests, TheWavFileIsWholeOrLeftAsItWas) {
    TempFolder folder;
    // A pack whose description says 16 kHz: the file is still 24 kHz.
    testsupport::pocket::writeSmallPack(folder.path(), smallManagerPack({.sampleRate = 16000}));
    PocketTtsSmallManager manager(PocketTtsSmallModel::english2m);
    manager.load(folder.path());
    const fs::path out = folder.path() / "out.wav";
    programkit::pocket::writeText(out, "old");
    manager.synthesizeToFile("Hello there.", out, std::nullopt, 0.7f, 3);
    const std::string wav = TempFolder::read(out);
    // A plain WAV header takes 44 bytes, so more than that means there are samples. Channels stand
    // at byte 22, the rate at 24 and the bits per sample at 34.
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(smallManagerWord(wav, 22, 2), 1u);
    EXPECT_EQ(smallManagerWord(wav, 24, 4), 24000u);
    EXPECT_EQ(smallManagerWord(wav, 34, 2), 16u);
    // The loudest sample must sit at full scale, so the signal is scaled to its peak before it is
    // written. The cast to 16 bits brings back the sign, and a sample of -32768 would show up as
    // 32768 and fail.
    std::int32_t peak = 0;
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2)
        peak = std::max<std::int32_t>(peak, std::abs(static_cast<std::int16_t>(smallManagerWord(wav, at, 2))));
    EXPECT_EQ(peak, 32767);
    // The destination cannot be replaced (a folder with something in it): nothing changes, no
    // temporary file stays.
    const fs::path blocked = folder.path() / "blocked.wav";
    // A file cannot take the place of a folder that is not empty, so the error comes at the last
    // step, after the synthesis is done. That is the moment when a temporary file could be left
    // lying beside the destination.
    programkit::pocket::writeText(blocked / "keep", "x");
    EXPECT_TRUE(caught<fs::filesystem_error>([&] { manager.synthesizeToFile("Hello there.", blocked); }));
    EXPECT_EQ(TempFolder::read(blocked / "keep"), "x");
    for (const auto& entry : fs::directory_iterator(folder.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".blocked.wav")) << entry.path();
    // A failed synthesis leaves the file too.
    EXPECT_TRUE(caught<PocketTtsLoadError>([&] { manager.synthesizeToFile("Hello there.", out, "nobody"); }));
    EXPECT_EQ(TempFolder::read(out), wav);
}

// The same input goes through two models. Only the Plimet one may turn it into words, the other
// must pass it to the session as typed.
TEST(PocketTtsSmallManagerTests, OnlyThePlimetPackNormalisesAndTheLinesAreLogged) {
    const std::string normalized = PlimetTextNormalizer::normalize("$5");
    // If the normalizer left the text unchanged, both rows would expect the same and the test
    // would prove nothing.
    ASSERT_NE(normalized, "$5");
    struct Row {
        PocketTtsSmallModel model;
        std::string voice;
        std::string spoken;
    };
    for (const auto& row : {Row{PocketTtsSmallModel::plimet31m, "default", normalized},
                            Row{PocketTtsSmallModel::english7m, "alba", "$5"}}) {
        TempFolder folder;
        testsupport::pocket::writeSmallPack(folder.path(), smallManagerPack({.kvVoices = {row.voice}}));
        PocketTtsSmallManager manager(row.model, std::nullopt, coreml::MLComputeUnits::all, Precision::fp32);
        // The sink has to be in place before the load, because the first of the two manager lines
        // is written there.
        const auto sink = platform::MemoryLogSink::install();
        manager.load(folder.path());
        const auto samples = manager.synthesizeSamples("$5");
        const auto session = smallManagerMessages(*sink, "PocketTtsSmallSession");
        ASSERT_FALSE(session.empty());
        // 25 is the length of the fixed text up to the opening quote, 24 characters, plus the
        // closing quote. For "$5" the first 27 characters are compared, and whatever follows in
        // the line is left open.
        EXPECT_EQ(session.front().substr(0, 25 + row.spoken.size()), "Small session enqueued '" + row.spoken + "'");
        const auto lines = smallManagerMessages(*sink, "PocketTtsSmallManager");
        ASSERT_EQ(lines.size(), 2u);
        const std::string id(rawValue(row.model));
        // The model's id contains dots and hyphens, which are escaped so that a dot matches only a
        // dot. The 8 and the 2 are the pack's model width and layer count.
        EXPECT_TRUE(std::regex_match(
            lines[0], std::regex("Loaded PocketTTS " + std::regex_replace(id, std::regex("[.-]"), "\\$&") +
                                 " \\(8-d, 2L, mimi fp32\\) in [0-9]+\\.[0-9]{2}s")))
            << lines[0];
        // A frame has 16 samples in these packs, so the logged count must match the samples handed
        // out. Times are matched by their form only, as they vary from run to run.
        const std::string frames = std::to_string(samples.size() / 16);
        EXPECT_TRUE(
            std::regex_match(lines[1], std::regex(std::regex_replace(id, std::regex("[.-]"), "\\$&") + ": " + frames +
                                                  " frames, [0-9]+\\.[0-9]{2}s audio in [0-9]+ms "
                                                  "\\(RTFx [0-9]+\\.[0-9]\\)")))
            << lines[1];
    }
}

// The chunks of a text as a session plans them, with their token counts and extra frames.
struct SmallPlannedChunk {
    std::int64_t tokens = 0;
    std::int64_t extra = 0;
};

// Repeats the planning of a session outside of it, so that the end-to-end test knows how many
// frames each chunk must give. The 512 and the 3 stand for the pack's cache and the voice's slots,
// and the plan is wrong if they drift from the pack.
std::vector<SmallPlannedChunk> smallManagerPlan(const fs::path& pack, const std::string& text) {
    const auto constants = smallkit::loadConstants(pack);
    const std::int64_t maxTokens = PocketTtsSynthesizer::effectiveMaxTokensPerChunk(512, 3, 512);
    std::vector<SmallPlannedChunk> plan;
    for (const auto& chunk : PocketTtsSynthesizer::chunkTextWithMetadata(text, constants->tokenizer, maxTokens, 50, 3,
                                                                         PocketTtsLanguage::english, 512)) {
        // Tokens are counted on the normalized text, since that is what gets prefilled.
        // Normalizing a chunk can change its length, and it also decides how many frames follow
        // the end of speech.
        const auto normalized =
            PocketTtsSynthesizer::normalizeText(chunk.text, chunk.isMidSentence, PocketTtsLanguage::english);
        plan.push_back({static_cast<std::int64_t>(constants->tokenizer.encode(normalized.text).size()),
                        normalized.framesAfterEos + 2});
    }
    return plan;
}

// Works out each frame of a two-chunk text from the plan and compares it with the stream. At a
// chunk border the KV cache goes back to the voice, while the Mimi state runs on so that the sound
// has no break.
TEST(PocketTtsSmallManagerTests, ATwoChunkTextEndToEndInBothPrecisions) {
    TempFolder folder;
    testsupport::pocket::writeSmallPack(folder.path(), smallManagerPack());
    const std::string text = "Aa bb cc dd ee ff gg hh ii jj kk ll mm nn. Oo pp qq rr.";
    const auto plan = smallManagerPlan(folder.path(), text);
    ASSERT_EQ(plan.size(), 2u);
    const auto state = PocketTtsSmallStateInfo::load(folder.path());
    for (const Precision precision : smallkit::bothPrecisions()) {
        SCOPED_TRACE(static_cast<int>(precision));
        PocketTtsSmallManager manager(PocketTtsSmallModel::english2m, std::nullopt, coreml::MLComputeUnits::all,
                                      precision);
        manager.load(folder.path());
        const auto frames = smallManagerFrames(manager.synthesizeStreaming(text, std::nullopt, 0.7f, 1));
        std::size_t at = 0;
        std::int64_t utteranceFrame = 0;  // the Mimi state runs on across the seam
        for (std::int64_t c = 0; c < 2; ++c) {
            const auto& chunk = plan[static_cast<std::size_t>(c)];
            // Speech ends at step 3 × tokens; that many frames and the extra ones go out.
            const std::int64_t count = 3 * chunk.tokens + chunk.extra;
            for (std::int64_t f = 0; f < count; ++f, ++at, ++utteranceFrame) {
                ASSERT_LT(at, frames.size());
                const auto& frame = frames[at];
                EXPECT_EQ(std::tuple(frame.chunkIndex, frame.chunkCount, frame.frameIndex, *frame.utteranceIndex),
                          std::tuple(c, std::int64_t{2}, f, std::int64_t{0}));
                // Every chunk starts from the voice's 3 slots: its caches hold the voice and its text.
                const FrameFields expected{static_cast<float>(3 + chunk.tokens + f),
                                           static_cast<float>(state.mimiPhase(utteranceFrame)),
                                           static_cast<float>(utteranceFrame), static_cast<float>(utteranceFrame),
                                           static_cast<float>(2 * 3 * (2 + 3) + 2 * chunk.tokens * (1 + 2))};
                EXPECT_EQ(fieldsOf(frame.samples), expected) << c << " " << f;
            }
            ++utteranceFrame;  // the step after the extra frames ran, and its frame was dropped
        }
        // The stream must end with the last planned frame: the dropped steps may not appear as
        // extra frames.
        EXPECT_EQ(at, frames.size());
    }
}

// A listener may leave in the middle of a text. The session must then stop, and the manager must
// still be able to speak.
TEST(PocketTtsSmallManagerTests, DroppingAStreamStopsItsSession) {
    TempFolder folder;
    testsupport::pocket::writeSmallPack(folder.path(), smallManagerPack());
    PocketTtsSmallManager manager(PocketTtsSmallModel::english2m);
    manager.load(folder.path());
    auto stream = manager.synthesizeStreaming("Aa bb cc dd ee ff gg hh ii jj kk ll mm nn.");
    EXPECT_EQ(stream->next()->frameIndex, 0);
    stream.reset();  // cancels, then waits for the session's thread
    // A new text has to come through in full after the cancelled one, using the same loaded models
    // and the cached voice.
    EXPECT_FALSE(smallManagerFrames(manager.synthesizeStreaming("Again.")).empty());
}

}  // namespace
}  // namespace vocalith
