#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameGeneration.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextPlanning.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallSession.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/TTS/PocketTTS/Small/SmallPackKit.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/standin/Executor.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <thread>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using programkit::pocket::SmallPackOptions;
using smallkit::fieldsOf;
using testsupport::caught;
using harness::TempFolder;
using Precision = PocketTtsSmallMimiPrecision;
using Frame = PocketTtsSynthesizer::AudioFrame;

// Every frame until the stream ends, and its error if it failed.
struct SmallSessionRun {
    std::vector<Frame> frames;
    // Null when the stream came to its normal end.
    std::exception_ptr error;
};

// Blocks on next() until it returns an empty optional or throws. Frames received before a throw
// stay in the run, so a test can count them and still examine the failure.
SmallSessionRun smallSessionDrain(const std::shared_ptr<PocketTtsSynthesizer::FrameStream>& stream) {
    SmallSessionRun run;
    try {
        while (auto frame = stream->next()) run.frames.push_back(std::move(*frame));
    } catch (...) {
        run.error = std::current_exception();
    }
    return run;
}

// An exception_ptr shows its message only once rethrown and caught. Null gives the empty string,
// and something thrown that is not a std::exception passes through to the caller.
std::string smallSessionErrorText(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A pack with room for long texts: 512 slots, frames of 16 samples, the voice "alba" 3 slots long.
SmallPackOptions smallSessionPack(SmallPackOptions options = {}) {
    options.frameSize = 16;
    // 64 stands for "not chosen" and becomes 512. Other lengths, such as the 66 and 4096 used
    // below, are kept, so this helper cannot give a pack of exactly 64 slots.
    if (options.kvCacheLen == 64) options.kvCacheLen = 512;
    options.condPrefillTMax = 64;
    return options;
}

std::shared_ptr<PocketTtsSmallSession> smallSession(const fs::path& pack, Precision precision,
                                                    std::optional<float> temperature = std::nullopt,
                                                    std::uint64_t seed = 7,
                                                    PocketTtsSmallSession::TextNormalizer normalizer = {}) {
    // The engine and the session share this one constants object.
    const auto constants = smallkit::loadConstants(pack);
    auto engine = smallkit::makeEngine(pack, precision, constants);
    // The snapshot needs the engine, so it is taken before the next statement moves the engine
    // into the session.
    auto snapshot = engine->fp16Snapshot(constants->loadVoice("alba"));
    return PocketTtsSmallSession::make(std::move(engine), constants, std::move(snapshot), temperature, seed,
                                       std::move(normalizer));
}

// Speaks the texts in order and returns when the stream has ended. finish() comes before the drain
// because the drain returns only at the end of the stream, and nothing could announce that end
// once this thread is blocked in it.
SmallSessionRun smallSessionSpeak(const std::shared_ptr<PocketTtsSmallSession>& session,
                                  const std::vector<std::string>& texts) {
    auto frames = session->frames();
    session->start();
    for (const auto& text : texts) session->enqueue(text);
    session->finish();
    return smallSessionDrain(frames);
}

// Counts tokens of the normalised text, since that is what the session puts in the cache: "Aa bb
// cc dd e" gains a full stop first, and the 15 tokens include it.
std::size_t smallSessionTokens(const fs::path& pack, const std::string& text, bool midSentence = false) {
    const auto normalized = PocketTtsSynthesizer::normalizeText(text, midSentence, PocketTtsLanguage::english);
    return smallkit::loadConstants(pack)->tokenizer.encode(normalized.text).size();
}

// Keeps the session's own messages in the order logged, so that records of other categories cannot
// upset comparisons of the whole list.
std::vector<std::string> smallSessionMessages(const platform::MemoryLogSink& sink) {
    std::vector<std::string> messages;
    for (const auto& record : sink.records())
        if (record.category == "PocketTtsSmallSession") messages.push_back(record.message);
    return messages;
}

// Five words (one frame after the end of speech) and "eos_tail_extra" 1: two frames in all.
const std::string kSmallSessionFiveWords = "Aa bb cc dd e";

// The first pack serves only to confirm the token count that the expected numbers rest on. The
// second, written over it, sets the step at which speech ends.
TEST(PocketTtsSmallSessionTests, EndOfSpeechKeepsTheExtraFramesAndDropsTheNext) {
    TempFolder folder;
    const std::size_t tokens = 15;
    testsupport::pocket::writeSmallPack(folder.path(), smallSessionPack({.eosTailExtra = 1}));
    ASSERT_EQ(smallSessionTokens(folder.path(), kSmallSessionFiveWords), tokens);
    // Speech ends once the steps reach eosFactor × the text's slots: step 30.
    testsupport::pocket::writeSmallPack(folder.path(),
                                        smallSessionPack({.eosTailExtra = 1, .generateParams = {{"eosFactor", 2}}}));
    for (const Precision precision : smallkit::bothPrecisions()) {
        SCOPED_TRACE(static_cast<int>(precision));
        const auto sink = platform::MemoryLogSink::install();
        const auto run = smallSessionSpeak(smallSession(folder.path(), precision), {kSmallSessionFiveWords});
        ASSERT_FALSE(run.error) << smallSessionErrorText(run.error);
        // End of speech at step 2 × 15 = 30 leaves frames 0 to 29, and the two extra frames are 30
        // and 31, which makes 32.
        ASSERT_EQ(run.frames.size(), 32u);
        for (std::size_t i = 0; i < run.frames.size(); ++i) {
            EXPECT_EQ(run.frames[i].frameIndex, static_cast<std::int64_t>(i));
            EXPECT_EQ(run.frames[i].chunkIndex, 0);
            EXPECT_EQ(run.frames[i].chunkCount, 1);
            EXPECT_EQ(run.frames[i].utteranceIndex, 0);
            // The position counter is the cache slot of the step: 3 voice slots and 15 text slots
            // put frame 0 at 18, and each frame takes one more, so frame 31 is at 49.
            EXPECT_EQ(fieldsOf(run.frames[i].samples).position, static_cast<float>(3 + tokens + i));
        }
        // Comparing the whole list also proves that no further message, such as a frame limit
        // warning, was logged.
        EXPECT_EQ(smallSessionMessages(*sink),
                  (std::vector<std::string>{"Small session enqueued 'Aa bb cc dd e', 1 chunk(s)",
                                            "Small chunk 0: 'Aa bb cc dd e.' (15 tokens, KV at 18)",
                                            "Small chunk 0 EOS at step 30"}));
    }
}

// Each row sets the end-of-speech logit or the step it applies from, and the frame count shows
// whether the session took it as the end.
TEST(PocketTtsSmallSessionTests, OnlyALogitAboveTheThresholdAfterTheMinimumEndsSpeech) {
    struct Row {
        const char* name;
        nlohmann::json params;
        // The product is 87.5 and is cut down to a whole number of frames.
        std::size_t frames;  // (5 + 2) words × 12.5 = 87 frames when speech never ends
        bool warned;
    };
    // With "eosFactor" 0 the "after" logit applies from the first step, so it alone decides the
    // first two rows. The comparison is strict: -4.0 equals the threshold and does not pass it,
    // and NaN is greater than nothing, so both run to the frame limit.
    const std::vector<Row> rows{
        {"equal to the threshold", {{"after", -4.0}, {"eosFactor", 0}}, 87, true},
        {"NaN", {{"after", "nan"}, {"eosFactor", 0}}, 87, true},
        // From step 0 on, but the first 3 steps may not end speech: EOS at 3, then 2 frames.
        {"before the minimum", {{"eosFactor", 0}}, 5, false},
    };
    TempFolder folder;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::pocket::writeSmallPack(folder.path(),
                                            smallSessionPack({.eosTailExtra = 1, .generateParams = row.params}));
        const auto sink = platform::MemoryLogSink::install();
        const auto run = smallSessionSpeak(smallSession(folder.path(), Precision::fp16Fused), {kSmallSessionFiveWords});
        ASSERT_FALSE(run.error) << smallSessionErrorText(run.error);
        EXPECT_EQ(run.frames.size(), row.frames);
        const auto messages = smallSessionMessages(*sink);
        // The last message tells how the chunk ended, which the frame count alone would not.
        EXPECT_EQ(messages.back(), row.warned ? "Small chunk 0 reached the frame limit (87) without EOS"
                                              : "Small chunk 0 EOS at step 3");
    }
}

TEST(PocketTtsSmallSessionTests, TheCacheRunningOutBeforeTheEndOfSpeechFailsAfterTheFrames) {
    TempFolder folder;
    // 66 slots: 3 voice, 15 text, 48 left, fewer than the 87 the words allow.
    testsupport::pocket::writeSmallPack(
        folder.path(), smallSessionPack({.eosTailExtra = 1, .kvCacheLen = 66, .generateParams = {{"after", -10.0}}}));
    // The second text shows that the failure ends the whole stream and not just the utterance: had
    // "Hi." been spoken, there would be more than 48 frames.
    const auto run = smallSessionSpeak(smallSession(folder.path(), Precision::fp32), {kSmallSessionFiveWords, "Hi."});
    EXPECT_EQ(run.frames.size(), 48u);
    ASSERT_TRUE(run.error);
    // Rethrowing the kept error lets the type be checked as well as the case.
    const auto error = caught<PocketTTSError>([&] { std::rethrow_exception(run.error); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), PocketTTSError::Case::processingFailed);
}

// Speaks a text long enough for two chunks, with the fade on and off, and compares the constant
// part of every frame.
TEST(PocketTtsSmallSessionTests, OnlyEachChunksFirstFrameFadesIn) {
    TempFolder folder;
    // 0.5 ms at 24 kHz: a linear ramp of 12 samples.
    for (const bool fade : {true, false}) {
        SCOPED_TRACE(fade);
        testsupport::pocket::writeSmallPack(
            folder.path(), smallSessionPack({.fadeIn = fade, .fadeInMs = 0.5, .fadeInShape = "linear"}));
        const auto run = smallSessionSpeak(smallSession(folder.path(), Precision::fp16Fused),
                                           {"Aa bb cc dd ee ff gg hh ii jj kk ll mm nn. Oo pp qq rr ss tt uu vv ww."});
        ASSERT_FALSE(run.error) << smallSessionErrorText(run.error);
        // Two chunks are needed to show that the ramp starts again with each chunk, where the
        // frame index returns to 0, and not just once per stream.
        ASSERT_EQ(run.frames.back().chunkCount, 2);
        for (const auto& frame : run.frames) {
            // The kit's five counters fill the last 5 of the 16 samples, so only samples 0 to 10
            // hold the constant 0.5.
            for (std::size_t i = 0; i < 11; ++i) {
                // In a faded frame sample 0 is 0 and sample 6 is 0.5 × 6/12 = 0.25. Later frames
                // stay at 0.5 throughout.
                const float expected = fade && frame.frameIndex == 0 ? 0.5f * (static_cast<float>(i) / 12.0f) : 0.5f;
                EXPECT_EQ(frame.samples[i], expected) << frame.chunkIndex << " " << frame.frameIndex << " " << i;
            }
        }
    }
}

TEST(PocketTtsSmallSessionTests, BlankTextsAreSkippedAndDashesAndQuotesFoldedWithoutANormaliser) {
    TempFolder folder;
    testsupport::pocket::writeSmallPack(folder.path(), smallSessionPack());
    const auto sink = platform::MemoryLogSink::install();
    // The first and third texts are blank, the first through an em space (U+2003) as well as ASCII
    // white space.
    const auto run = smallSessionSpeak(smallSession(folder.path(), Precision::fp16Fused),
                                       {" \n\t\u2003", "it\u2019s\u2014fine", "", "Ok \u2018go\u2019\u2013now."});
    ASSERT_FALSE(run.error) << smallSessionErrorText(run.error);
    std::set<std::int64_t> utterances;
    for (const auto& frame : run.frames) utterances.insert(*frame.utteranceIndex);
    // The spoken texts are numbered 0 and 1, so a blank text uses up no utterance index.
    EXPECT_EQ(utterances, (std::set<std::int64_t>{0, 1}));
    const auto messages = smallSessionMessages(*sink);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Small session enqueued 'it's,fine', 1 chunk(s)"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Small session enqueued 'Ok 'go',now.', 1 chunk(s)"),
              messages.end());

    // A normaliser's result is taken as it is.
    sink->clear();
    smallSessionSpeak(smallSession(folder.path(), Precision::fp16Fused, std::nullopt, 7,
                                   [](std::string_view text) { return " <" + std::string(text) + "> "; }),
                      {"it\u2019s"});
    // The typographic apostrophe survives because folding is skipped when a normaliser is given.
    // The spaces the normaliser put around the text are still trimmed.
    EXPECT_EQ(smallSessionMessages(*sink).front(), "Small session enqueued '<it\u2019s>', 1 chunk(s)");
}

// The session's noise worked out independently: the generator's 64-bit values, the unit draw, then
// the normal value in single precision with 2π as 0x40C90FDB.
std::vector<float> smallReferenceNoise(SeededRNG& rng, std::int64_t count, float temperature) {
    // Holds the generator by reference, so the caller's generator moves on with each draw.
    const auto source = [&rng] { return rng.next(); };
    std::vector<float> values;
    for (std::int64_t i = 0; i < count; ++i) {
        // Adds the smallest positive float, about 1.4e-45, so that a draw of 0 does not reach the
        // logarithm, where it would give an infinite radius. A draw of 2^-24 or more is far too
        // large to be changed by it.
        const float u1 = unitDraw(source) + std::bit_cast<float>(0x00000001u);
        // The radius draw comes before the angle draw. Swapping them would give other values from
        // the same seed.
        const float u2 = unitDraw(source);
        const float radius = std::sqrt(-2.0f * std::log(u1));
        // The temperature acts as a variance, hence its square root, and 0 makes every value zero.
        // The tests compare for exact equality, so the single precision and the order of the
        // products must stay as they are.
        values.push_back(std::sqrt(temperature) * radius * std::cos(std::bit_cast<float>(0x40C90FDBu) * u2));
    }
    return values;
}

// Both models echo their latent, so the first four samples of a frame show the latent it was made
// from. That lets each step's noise be recomputed from the seed and compared exactly.
TEST(PocketTtsSmallSessionTests, NoiseFollowsTheSeedAcrossFramesAndUtterances) {
    TempFolder folder;
    testsupport::pocket::writeSmallPack(folder.path(), smallSessionPack({.eosTailExtra = 0,
                                                                         .generateParams = {{"echoLatent", true}},
                                                                         .mimiParams = {{"echoLatent", true}}}));
    const std::vector<std::string> texts{kSmallSessionFiveWords, "Ff gg hh ii j"};
    for (const Precision precision : smallkit::bothPrecisions()) {
        // At temperature 0 the noise is zero, but the values are still drawn: the generator
        // comparison at the end expects the same state either way.
        for (const float temperature : {0.7f, 0.0f}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(precision)) + " " + std::to_string(temperature));
            const auto session = smallSession(folder.path(), precision, temperature, 42);
            const auto run = smallSessionSpeak(session, texts);
            ASSERT_FALSE(run.error) << smallSessionErrorText(run.error);
            SeededRNG reference(42);
            // The latent each chunk starts from. With zero noise every frame repeats it.
            const std::vector<float> bos{0.0f, 0.1f, 0.2f, 0.3f};
            std::vector<float> latent = bos;
            std::size_t checked = 0;
            for (std::size_t i = 0; i < run.frames.size(); ++i) {
                const auto& frame = run.frames[i];
                // The latent starts over with each chunk while the reference generator runs on,
                // because noise is one sequence for the whole session.
                if (frame.frameIndex == 0) latent = bos;
                const auto noise = smallReferenceNoise(reference, 4, temperature);
                for (std::size_t k = 0; k < 4; ++k) {
                    // Each step feeds the echoed latent back in, so the noise adds up from frame
                    // to frame within a chunk.
                    latent[k] = latent[k] + noise[k];
                    EXPECT_EQ(frame.samples[k], latent[k]) << i << " " << k;
                    if (temperature == 0.0f) {
                        EXPECT_EQ(noise[k], 0.0f);
                    }
                    ++checked;
                }
                // The step that ends the chunk is generated, drawn and dropped.
                const bool last = i + 1 == run.frames.size() || run.frames[i + 1].frameIndex == 0;
                // Without these draws the reference would fall behind at the next utterance. They
                // are made in full and not skipped by count, because a unit draw can reject values
                // and take more than one.
                if (last) smallReferenceNoise(reference, 4, temperature);
            }
            EXPECT_EQ(checked, 4 * run.frames.size());
            // Equal states prove that the session drew exactly as much as the reference, with
            // nothing extra after the last frame.
            EXPECT_EQ(session->generator(), reference);
        }
    }
    // Temperatures the noise cannot be drawn with.
    for (const float temperature : {-0.1f, NAN, INFINITY}) {
        // The error comes from building the session, before a text is queued or a frame made.
        const auto error = caught<PocketTTSError>([&] { smallSession(folder.path(), Precision::fp32, temperature); });
        ASSERT_TRUE(error) << temperature;
        EXPECT_EQ(error->errorCase(), PocketTTSError::Case::processingFailed);
    }
}

// A generate-and-decode function that holds its nth run until released.
struct SmallSessionGate {
    std::mutex mutex;
    std::condition_variable changed;
    // Counted from 1. A value of 0 holds nothing, because the count is raised before it is
    // compared.
    std::int64_t holdAt = 0;
    std::int64_t runs = 0;
    // The executor sets `held` and the test sets `released`. Both go through the one condition
    // variable under the mutex, so each side waits with a predicate of its own.
    bool held = false, released = false;
};
// The executor is created by a registered factory while the models load, so a test has no handle
// to it and both meet at this static object.
SmallSessionGate& smallSessionGate() {
    static SmallSessionGate gate;
    return gate;
}

// Counts each run and blocks the chosen one before it reaches the wrapped executor, so a held step
// has not yet produced its frame.
class SmallGatedExecutor : public coreml::Executor {
public:
    explicit SmallGatedExecutor(std::unique_ptr<coreml::Executor> inner) : inner_(std::move(inner)) {}
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::Invocation& invocation) override {
        auto& gate = smallSessionGate();
        std::unique_lock lock(gate.mutex);
        if (++gate.runs == gate.holdAt) {
            gate.held = true;
            gate.changed.notify_all();
            // Waiting gives up the mutex, without which the test could neither see `held` nor set
            // `released`.
            gate.changed.wait(lock, [&] { return gate.released; });
        }
        // The wrapped run goes ahead without the lock, so the gate stays free for the test during
        // inference.
        lock.unlock();
        return inner_->run(invocation);
    }

private:
    std::unique_ptr<coreml::Executor> inner_;
};

// Writes a pack whose generate-and-decode function passes through the gate, then arms the gate for
// run `holdAt`.
void smallSessionGatedPack(const fs::path& pack, std::int64_t holdAt) {
    coreml::standin::registerExecutor(
        "small-session-gated", [](const nlohmann::json& params, const coreml::MLModelDescription& description) {
            return std::unique_ptr<coreml::Executor>(std::make_unique<SmallGatedExecutor>(
                coreml::standin::makeExecutor("pocket-small-generate-decode", params, description)));
        });
    // A logit of -10 stays below the threshold, so speech does not end by itself before the chosen
    // run.
    testsupport::pocket::writeSmallPack(pack, smallSessionPack({.generateParams = {{"after", -10.0}}}));
    const fs::path description = pack / "pocket_state.mlmodelc/standin.json";
    std::stringstream text;
    text << std::ifstream(description).rdbuf();
    std::string json = text.str();
    // Replaces the first occurrence of the executor's name. If the name is absent, find gives npos
    // and replace throws, so a changed kit shows here and not as a test that waits for ever.
    json.replace(json.find("pocket-small-generate-decode"), std::string("pocket-small-generate-decode").size(),
                 "small-session-gated");
    // The temporary stream closes at the end of the statement, so the description is complete on
    // disk before a session loads it.
    std::ofstream(description) << json;
    auto& gate = smallSessionGate();
    std::lock_guard lock(gate.mutex);
    gate.holdAt = holdAt;
    gate.runs = 0;
    // A `released` left true by an earlier test would let the held run pass straight through.
    gate.held = gate.released = false;
}

// Returns at once if the run is already held. It has no time limit, so the session must be certain
// to reach `holdAt`.
void smallSessionAwaitHold() {
    auto& gate = smallSessionGate();
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.held; });
}

// The flag stays set until the next gated pack is written, so a release before the hold is not
// lost.
void smallSessionRelease() {
    auto& gate = smallSessionGate();
    std::lock_guard lock(gate.mutex);
    gate.released = true;
    gate.changed.notify_all();
}

// Holds the sixth step, asks for a stop while it is in progress, then lets it finish. Its frame is
// still delivered, but neither a further step nor the queued text follows.
TEST(PocketTtsSmallSessionTests, CancelEndsTheStreamAfterTheFrameInProgress) {
    TempFolder folder;
    smallSessionGatedPack(folder.path(), 6);
    const auto session = smallSession(folder.path(), Precision::fp16Fused);
    auto frames = session->frames();
    session->start();
    session->enqueue(kSmallSessionFiveWords);
    session->enqueue("Never spoken.");
    smallSessionAwaitHold();
    // Cancelling on a second thread keeps this one free to open the gate, even if cancel() waits
    // for the held step.
    std::thread canceller([&] { session->cancel(); });
    while (!session->stopRequested()) std::this_thread::yield();
    // Released only once the stop request is visible; otherwise the session could begin a seventh
    // step first.
    smallSessionRelease();
    canceller.join();
    // A text queued after the cancel adds no frame and does not keep the stream open.
    session->enqueue("Nor this.");
    const auto run = smallSessionDrain(frames);
    EXPECT_FALSE(run.error) << smallSessionErrorText(run.error);
    ASSERT_EQ(run.frames.size(), 6u);  // frames 0…5: the sixth step was in progress
    EXPECT_EQ(run.frames.back().frameIndex, 5);
    EXPECT_EQ(run.frames.back().utteranceIndex, 0);
    EXPECT_EQ(smallSessionGate().runs, 6);
}

TEST(PocketTtsSmallSessionTests, DroppingTheFramesStopsGeneration) {
    TempFolder folder;
    smallSessionGatedPack(folder.path(), 4);
    const auto session = smallSession(folder.path(), Precision::fp16Fused);
    auto frames = session->frames();
    session->start();
    session->enqueue(kSmallSessionFiveWords);
    session->enqueue("Never spoken.");
    session->finish();
    smallSessionAwaitHold();
    // Three runs are complete when the fourth is held, so frame 0 can be read without waiting for
    // the gate.
    EXPECT_EQ(frames->next()->frameIndex, 0);
    frames.reset();  // the last handle: the stream is cancelled
    EXPECT_TRUE(session->stopRequested());
    smallSessionRelease();
    // Comes after the release, so it cannot be left waiting on a held step.
    session->cancel();
    // The held run was the last: the rest of the first text and the second were dropped.
    EXPECT_EQ(smallSessionGate().runs, 4);
    EXPECT_TRUE(session->frames()->isTerminated());
}

// A Mimi state of the wrong shape does not stop the session from being built. The fault appears
// when the utterance starts, and reaches the reader through the stream.
TEST(PocketTtsSmallSessionTests, AFailingUtteranceStartEndsTheStreamWithItsError) {
    TempFolder folder;
    testsupport::pocket::writeSmallPack(folder.path(),
                                        smallSessionPack({.bundleMimiState = {{"upsample_partial", {1, 4}}}}));
    const auto run = smallSessionSpeak(smallSession(folder.path(), Precision::fp16Fused), {"Hello there."});
    EXPECT_TRUE(run.frames.empty());
    // The engine's own error type arrives, not a PocketTTSError wrapped around it.
    const auto error = caught<PocketTtsSmallEngineError>([&] { std::rethrow_exception(run.error); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), PocketTtsSmallEngineError::Case::stateBufferMismatch);
}

}  // namespace
}  // namespace vocalith

namespace vocalith {
namespace {

// The inverse of an odd number modulo 2^64 (Newton's iteration).
std::uint64_t smallSessionInverse(std::uint64_t odd) {
    // An odd number is its own inverse modulo 8, so the first guess has 3 correct bits: 5 × 5 = 25
    // = 3 × 8 + 1. Even numbers have no inverse.
    std::uint64_t inverse = odd;
    // Each round doubles the correct bits, from 3 to 6, 12, 24, 48 and 96, so six rounds more than
    // cover 64. The unsigned arithmetic wraps as intended.
    for (int i = 0; i < 6; ++i) inverse *= 2 - odd * inverse;
    return inverse;
}

TEST(PocketTtsSmallSessionTests, AUnitDrawOfZeroStillGivesFiniteNoise) {
    // A generator whose next value is 1: its unit draw is 0 (k = 1 · (2^24 + 1) >> 32 = 0, not rejected).
    SeededRNG rng(3);
    // Solves the generator's output step backwards. The output is state[1] times 5, rotated left
    // by 7, times 9, so the inverse of 9 is rotated right by 7 and multiplied by the inverse of 5.
    rng.state[1] = smallSessionInverse(5) * std::rotr(smallSessionInverse(9), 7);
    SeededRNG probe = rng;
    // Checked on a copy, so the generator under test has not moved.
    ASSERT_EQ(probe.next(), 1u);
    SeededRNG reference = rng;
    const auto values = PocketTtsSmallSession::noise(1, 2.0f, rng);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_TRUE(std::isfinite(values[0]));
    // Being finite is not enough: the value must match the reference, and the generator must end
    // in the same state.
    EXPECT_EQ(values, smallReferenceNoise(reference, 1, 2.0f));
    EXPECT_EQ(rng, reference);
}

// Finds texts whose chunk count changes if either budget is one lower, then checks that the
// session logs the count for 512 and 50. The end-of-speech setting keeps each chunk's audio short.
TEST(PocketTtsSmallSessionTests, TheChunkBudgetAsksFor512TokensPreferring50) {
    TempFolder folder;
    // 4,096 slots leave the voice room for more than 512 tokens: the request is what limits.
    testsupport::pocket::writeSmallPack(folder.path(),
                                        smallSessionPack({.kvCacheLen = 4096, .generateParams = {{"eosFactor", 0}}}));
    const auto constants = smallkit::loadConstants(folder.path());
    // Calls the planner directly with the budgets to compare. The 3 and 4096 match the voice's
    // slots and the pack's cache length.
    const auto plannedChunks = [&](const std::string& text, std::int64_t maxTokens, std::int64_t preferred) {
        return PocketTtsSynthesizer::chunkTextWithMetadata(text, constants->tokenizer, maxTokens, preferred, 3,
                                                           PocketTtsLanguage::english, 4096)
            .size();
    };
    // One sentence of exactly 512 tokens stays whole; a budget of 511 would cut it.
    std::string sentence = "Ab";
    while (smallSessionTokens(folder.path(), sentence + " ab") < 505) sentence += " ab";
    while (smallSessionTokens(folder.path(), sentence) < 512) sentence += "b";
    // The loops above could step past 512, if one more letter added several tokens.
    ASSERT_EQ(smallSessionTokens(folder.path(), sentence), 512u);
    ASSERT_EQ(plannedChunks(sentence, 512, 50), 1u);
    ASSERT_GT(plannedChunks(sentence, 511, 50), 1u);
    // Sentences that fit 50 tokens in one chunk but not 49.
    std::string sentences;
    // Lengthens the last word until the two budgets give different counts. The empty text at the
    // start gives the same count for both, so the loop is entered.
    for (std::string last = "b"; plannedChunks(sentences, 512, 50) == plannedChunks(sentences, 512, 49); last += "b") {
        sentences = "Ab. Ab. Ab. Ab. Ab. Ab. Ab. A" + last + ".";
        // Ends the search with a failure if no such text turns up.
        ASSERT_LT(last.size(), 60u);
    }
    for (const auto& [text, chunks] : std::vector<std::pair<std::string, std::size_t>>{
             {sentence, 1}, {sentences, plannedChunks(sentences, 512, 50)}}) {
        const auto sink = platform::MemoryLogSink::install();
        const auto run = smallSessionSpeak(smallSession(folder.path(), Precision::fp16Fused), {text});
        ASSERT_FALSE(run.error) << smallSessionErrorText(run.error);
        // The chunk count is logged when the text is queued, so it is in the first message.
        EXPECT_EQ(smallSessionMessages(*sink).front(),
                  "Small session enqueued '" + text + "', " + std::to_string(chunks) + " chunk(s)");
    }
}

}  // namespace
}  // namespace vocalith
