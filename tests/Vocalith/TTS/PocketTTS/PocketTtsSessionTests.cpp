/*
 * Drives speech sessions over small kit models and checks what the consumer gets: frames and their
 * indexes, noise, frame budgets, cancellation, voice conditioning and refusals. The fixture
 * publishes the models straight into a store and makes a session in that store's context; a test
 * then enqueues text, finishes or cancels, and drains the frame stream. Fixture tests run once for
 * each SessionPath. The Mimi decoder runs through a counting executor whose hook can act on the
 * session's thread in the middle of a step, so a hook has to be set before the text is enqueued.
 * The last part solves for a generator state whose first uniform draw is zero.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/TTS/PocketTTS/PocketCountedRuns.hpp"
#include "tests/Vocalith/TTS/PocketTTS/PocketKitModels.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/standin/Executor.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace P = vocalith::PocketTtsSynthesizer;
using pockettest::KitModel;
using pockettest::KitOptions;
using testsupport::caught;
using vocalith::PocketTtsLanguage;
using vocalith::PocketTtsModelPlacement;
using vocalith::PocketTtsModelStore;

// With kvCache the store holds separate conditioning, flow and decoder models plus the layer keys
// of their caches; with state it holds one bundle loaded as two functions.
enum class SessionPath { kvCache, state };

// Kit stores for both paths: one-layer step models (gpu), or the state model with the language's
// layer count (aneState); the same Mimi decoder and constants.
class PocketSessionTest : public ::testing::TestWithParam<SessionPath> {
protected:
    void SetUp() override {
        sink_ = platform::MemoryLogSink::install();
        // The executor kind has to be registered before countedMimi() loads a bundle that names
        // it. The wrapper passes its parameters on to the kit's own decoder, so the samples stay
        // those of the kit.
        coreml::standin::registerExecutor(
            "pocket-session-counted-mimi",
            [](const nlohmann::json& params, const coreml::MLModelDescription& description) {
                return std::make_unique<pockettest::CountedExecutor>(
                    coreml::standin::makeExecutor("pocket-mimi-decoder", params, description));
            });
        pockettest::onCountedRun(0, nullptr);
    }
    void TearDown() override {
        // A hook may hold references to a test's locals, so it is cleared before the next test can
        // run a decoder. The platform version is put back as well, because one test lowers it.
        pockettest::onCountedRun(0, nullptr);
        platform::installLogSink(nullptr);
        coreml::setPlatformVersion({15, 0, 0});
    }

    // The kit's Mimi decoder with its runs counted.
    std::shared_ptr<coreml::MLModel> countedMimi() {
        // The count runs on across tests in the process, so each call writes and loads a bundle
        // under its own path.
        static int counter = 0;
        const auto bundle = folder_.path() / ("mimi" + std::to_string(++counter) + ".mlmodelc");
        testsupport::pocket::writeKitBundle(bundle, KitModel::mimiDecoder);
        std::ifstream in(bundle / "standin.json");
        nlohmann::json description = nlohmann::json::parse(in);
        // Changing the executor kind is enough to have the runs counted; the rest of the
        // description, including the executor's parameters, stays as the kit wrote it.
        description["functions"][0]["executor"]["kind"] = "pocket-session-counted-mimi";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before load() reads it.
        std::ofstream(bundle / "standin.json") << description.dump();
        return coreml::MLModel::load(bundle);
    }

    // The flow options reach the model that decides the end of speech: the state bundle on one
    // path, the flow step model on the other. Their layer count is overwritten here, so a caller's
    // value for it has no effect. The default path is read from the test parameter at each call,
    // which works only inside a parameterised test.
    std::unique_ptr<PocketTtsModelStore> store(KitOptions flow = {}, SessionPath path = GetParam()) {
        PocketTtsModelStore::Contents c;
        const KitOptions one{.layers = 1};
        c.mimiDecoder = countedMimi();
        c.constants = pockettest::kitConstants();
        // The keys are read from the loaded decoder's description, so the decoder has to be set
        // first.
        c.mimiKeys = vocalith::PocketTtsMimiKeys::discover(c.mimiDecoder->modelDescription());
        c.languageRoot = folder_.path();
        PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu;
        if (path == SessionPath::state) {
            placement = PocketTtsModelPlacement::aneState;
            flow.layers = vocalith::transformerLayers(PocketTtsLanguage::english);
            static int counter = 0;
            const auto bundle = folder_.path() / ("state" + std::to_string(++counter) + ".mlmodelc");
            testsupport::pocket::writeKitBundle(bundle, KitModel::state, flow);
            coreml::MLModelConfiguration prefill, generate;
            // One bundle holds both functions; it is loaded twice, and the function name picks
            // which one each model runs.
            prefill.functionName = "prefill";
            generate.functionName = "generate";
            c.stateModels = vocalith::PocketTtsStateModels{coreml::MLModel::load(bundle, prefill),
                                                           coreml::MLModel::load(bundle, generate)};
        } else {
            flow.layers = 1;
            c.condStep = pockettest::loadKitModel(folder_, KitModel::condStep, one);
            c.condPrefill = pockettest::loadKitModel(folder_, KitModel::condPrefill, one);
            c.flowlmStep = pockettest::loadKitModel(folder_, KitModel::flowLMStep, flow);
            c.flowDecoder = pockettest::loadKitModel(folder_, KitModel::flowDecoder);
            c.condLayerKeys = pockettest::kitLayerKeys(*c.condStep, one, false);
            // Both conditioning models are built from the same one-layer options, so the keys
            // found on the step model serve the prefill model too.
            c.condPrefillLayerKeys = c.condLayerKeys;
            c.flowlmLayerKeys = pockettest::kitLayerKeys(*c.flowlmStep, flow, true);
        }
        auto made = std::make_unique<PocketTtsModelStore>(PocketTtsLanguage::english, folder_.path(),
                                                          vocalith::PocketTtsPrecision::fp16, placement,
                                                          vocalith::PocketTtsComputeUnits{});
        made->publish(std::move(c));
        return made;
    }

    // The session is made from a store passed by reference, and each test keeps that store in a
    // local declared before the session, so it is destroyed after it. The fixed default seed makes
    // the noise repeatable; an unset temperature leaves the choice to the session.
    std::shared_ptr<vocalith::PocketTtsSession> session(
        PocketTtsModelStore& store, std::uint64_t seed = 7,
        const vocalith::PocketTtsVoiceData& voice = pockettest::kitVoice(2)) {
        return P::withModelStore(store, [&](const P::Context& context) {
            return P::makeSession(context, voice, {.temperature = std::nullopt, .seed = seed});
        });
    }

    std::size_t logLines(const std::string& prefix) const {
        std::size_t count = 0;
        // rfind with start 0 can match only at the beginning, so this adds 1 for each record that
        // starts with the prefix, without searching the rest of the message.
        for (const auto& record : sink_->records()) count += record.message.rfind(prefix, 0) == 0;
        return count;
    }

    harness::TempFolder folder_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

// Drains the stream until next() gives no frame. The session must have been finished or must get
// cancelled, or there is no end to reach; a generation failure leaves through next() as an
// exception.
std::vector<P::AudioFrame> allFrames(const std::shared_ptr<P::FrameStream>& stream) {
    std::vector<P::AudioFrame> frames;
    while (auto frame = stream->next()) frames.push_back(std::move(*frame));
    return frames;
}

std::string sessionFailure(const std::function<void()>& body) {
    const auto error = caught<vocalith::PocketTTSError>(body);
    return error ? error->what() : "<none>";
}

// The kit's logit says the speech ended at the first step.
KitOptions endsAtOnce() { return {.quietLogit = 10.0}; }
// The kit's logit never says so.
KitOptions neverEnds() { return {.eosAfter = 0}; }

TEST_P(PocketSessionTest, UtterancesChunksAndBlankTexts) {
    auto pocket = store(endsAtOnce());
    auto s = session(*pocket);
    // Blank and empty texts must not use up an utterance index: the two spoken texts are expected
    // as 0 and 1. The text enqueued after finish() must add no frames.
    s->enqueue("  \n ");
    s->enqueue("Hi.");
    s->enqueue("");
    s->enqueue("One two three four five six.");
    s->finish();
    s->enqueue("Dropped.");
    const auto frames = allFrames(s->frames());
    // A short text ends five frames after the end of speech at step 0, a longer one three.
    ASSERT_EQ(frames.size(), 8u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const bool first = i < 5;
        EXPECT_EQ(frames[i].utteranceIndex, first ? 0 : 1);
        EXPECT_EQ(frames[i].frameIndex, first ? std::int64_t(i) : std::int64_t(i - 5));
        EXPECT_EQ(frames[i].chunkIndex, 0);
        EXPECT_EQ(frames[i].chunkCount, 1);
        ASSERT_EQ(frames[i].samples.size(), 1920u);
        // The Mimi state runs on across utterances: the kit counts its calls in the last sample.
        EXPECT_EQ(frames[i].samples.back(), static_cast<float>(i));
    }
}

TEST_P(PocketSessionTest, FinishWithoutTextEndsEmpty) {
    auto pocket = store(endsAtOnce());
    auto s = session(*pocket);
    s->finish();
    EXPECT_TRUE(allFrames(s->frames()).empty());
}

TEST_P(PocketSessionTest, NoiseRunsOnAcrossUtterancesIncludingTheDiscardedStep) {
    auto pocket = store(endsAtOnce());
    const auto constants = pockettest::kitConstants();
    std::vector<std::vector<P::AudioFrame>> runs;
    // The second run repeats the seed on the same store, so equal samples also show that the first
    // session left nothing behind in the shared models.
    for (int run = 0; run < 2; ++run) {
        auto s = session(*pocket, 99);
        s->enqueue("Hi.");
        s->enqueue("Yo.");
        s->finish();
        runs.push_back(allFrames(s->frames()));
    }
    ASSERT_EQ(runs[0].size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(runs[0][i].samples, runs[1][i].samples);
    // The state path draws the noise of the discarded sixth step too; the array path draws through
    // the flow decoder, which the discarded step never reaches.
    const std::size_t drawnBefore = GetParam() == SessionPath::state ? 6 * 32 : 5 * 32;
    const auto noise = pockettest::referenceNoise(99, 0.3f, drawnBefore, 32);
    // Frame 5 is the first of the second utterance, which starts again from the BOS embedding. The
    // kit's output is that input plus the noise, so the first 32 samples show exactly which draws
    // were used: 192 values are skipped on the state path and 160 on the other.
    for (std::size_t j = 0; j < 32; ++j) EXPECT_EQ(runs[0][5].samples[j], noise[j] + constants.bosEmbedding[j]) << j;
    auto unseeded = [&] {
        auto s = P::withModelStore(
            *pocket, [&](const P::Context& context) { return P::makeSession(context, pockettest::kitVoice(2), {}); });
        s->enqueue("Hi.");
        s->finish();
        return allFrames(s->frames()).front().samples;
    };
    // Without a seed each session has to choose its own, so two runs of the same text must differ.
    EXPECT_NE(unseeded(), unseeded());
}

TEST_P(PocketSessionTest, BudgetsFromTheEstimateEndQuietlyAndFromTheCacheFail) {
    auto pocket = store(neverEnds());
    auto quiet = session(*pocket);
    quiet->enqueue("Hi.");
    quiet->finish();
    // The product is 37.5 and the fraction is dropped. Using up this estimate is a normal end, so
    // no exception is expected.
    EXPECT_EQ(allFrames(quiet->frames()).size(), 37u);  // (1 + 2) × 12.5

    // 400 voice frames and the separator leave 111 positions; forty words estimate 525 frames.
    std::string words;
    for (int i = 0; i < 40; ++i) words += i ? " a" : "A";
    auto full = session(*pocket, 7, pockettest::kitVoice(400));
    full->enqueue(words + ".");
    full->finish();
    std::size_t frames = 0;
    // The failure has to come out of next() after the frames already made, which is why they are
    // counted inside the body. Calling frames() on each pass also relies on it giving the same
    // stream every time.
    const std::string failure = sessionFailure([&] {
        while (full->frames()->next()) ++frames;
    });
    EXPECT_EQ(
        failure.rfind("Processing failed: PocketTTS generation exhausted the KV cache before completing the text: "
                      "conditioning ended at position ",
                      0),
        0u)
        << failure;
    EXPECT_GT(frames, 0u);
}

// The cancels land on the session's thread in the middle of a step, so what ran after them does
// not depend on how far generation ran ahead of the consumer.
TEST_P(PocketSessionTest, CancelStopsAfterTheStepInProgress) {
    const std::string text = "One two three four five six seven eight nine ten.";
    auto pocket = store(neverEnds());
    auto s = session(*pocket);
    // Set before the first enqueue, so the session's thread cannot get past the third decoder run
    // unnoticed. The frame of that run is still delivered, which makes three frames, and the
    // second text is not begun.
    pockettest::onCountedRun(3, [&] { s->cancel(); });
    s->enqueue(text);
    s->enqueue("Never spoken.");
    std::vector<P::AudioFrame> frames;
    EXPECT_NO_THROW(frames = allFrames(s->frames()));
    ASSERT_EQ(frames.size(), 3u);  // the third step was in progress
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].frameIndex, std::int64_t(i));
    EXPECT_EQ(pockettest::countedRunCount(), 3);
    s->enqueue("Dropped.");
    EXPECT_FALSE(s->frames()->next());

    // Cancelling the stream instead stops the session the same way, on the session's own thread.
    // The session is cancelled here only once its thread has let go of it (generation ended) or a
    // later step has run, so a stop that the stream failed to ask for shows.
    auto t = session(*pocket);
    const auto stream = t->frames();
    // Setting a hook starts the count again, so the total of 2 expected below does not include the
    // three runs above. The callback holds the stream and not the session: a copy of t would be
    // one more owner, and use_count() could not fall to 1.
    pockettest::onCountedRun(2, [stream] { stream->cancel(); });
    t->enqueue(text);
    t->enqueue("Never spoken.");
    // The limit turns a session that does not stop into a failed expectation instead of a test
    // that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!(stream->isTerminated() && (t.use_count() == 1 || pockettest::countedRunCount() > 2)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    t->cancel();
    EXPECT_EQ(pockettest::countedRunCount(), 2);
    EXPECT_FALSE(stream->next());
}

TEST_P(PocketSessionTest, TheVoiceIsConditionedOncePerSession) {
    auto pocket = store(endsAtOnce());
    auto s = session(*pocket, 3, pockettest::kitVoice(4));
    for (const char* text : {"Hi.", "Yo.", "Ok."}) s->enqueue(text);
    s->finish();
    EXPECT_EQ(allFrames(s->frames()).size(), 15u);
    // The position is the four voice rows plus one separator. Three utterances were spoken, so a
    // count of one shows that the later ones reused the conditioned voice.
    EXPECT_EQ(logLines(GetParam() == SessionPath::state ? "Session state voice snapshot ready at position 5"
                                                        : "Session voice prefill at position 5"),
              1u);
}

TEST_P(PocketSessionTest, ConstructionRefusesWhatCannotWork) {
    auto pocket = store(endsAtOnce());
    const auto make = [&](const vocalith::PocketTtsVoiceData& voice, std::optional<float> temperature) {
        return sessionFailure([&] {
            P::withModelStore(*pocket, [&](const P::Context& context) {
                return P::makeSession(context, voice, {.temperature = temperature, .seed = std::nullopt});
            });
        });
    };
    for (const float bad : {-0.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
        EXPECT_NE(make(pockettest::kitVoice(2), bad), "<none>");
    auto shortPrompt = pockettest::kitVoice(3);
    // This is 3071 values, one short of three rows of 1024.
    shortPrompt.audioPrompt.resize(2 * 1024 + 1023);
    EXPECT_NE(make(shortPrompt, std::nullopt), "<none>");
    // With the separator, 511 voice rows fill all 512 positions and leave none for text or audio,
    // so the voice is refused although it fits.
    EXPECT_EQ(make(pockettest::kitVoice(511), std::nullopt)
                  .rfind("Processing failed: PocketTTS voice conditioning uses 512 of 512", 0),
              0u);
}

TEST_P(PocketSessionTest, TheStatePlacementNeedsMacOS15) {
    if (GetParam() != SessionPath::state) GTEST_SUCCEED();
    auto pocket = store(endsAtOnce(), SessionPath::state);
    // Lowered after the store is built, so the refusal has to come from making the session and not
    // from loading the models.
    coreml::setPlatformVersion({14, 6, 0});
    EXPECT_EQ(sessionFailure([&] { session(*pocket); }),
              "Processing failed: PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and "
              "multifunction CoreML models).");
}

// The generator puts the path's name at the end of each test name, where a plain index would
// otherwise stand.
INSTANTIATE_TEST_SUITE_P(BothPaths, PocketSessionTest, ::testing::Values(SessionPath::kvCache, SessionPath::state),
                         [](const auto& info) { return info.param == SessionPath::state ? "state" : "kvCache"; });

}  // namespace

namespace {

// Inverse of an odd number modulo 2^64 by Newton's method. An odd a squared is 1 modulo 8, so x =
// a is right in its low 3 bits, and each round doubles that: 6, 12, 24, 48, 96, so six rounds are
// more than enough. For a = 5 the first round gives -115, and 5 × -115 = -575, which is 1 modulo
// 64. An even a has no inverse.
std::uint64_t inverseOdd(std::uint64_t a) {
    std::uint64_t x = a;
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
}

// A generator whose next output is `output`: xoshiro256** answers rotl(s1 × 5, 7) × 9.
vocalith::SeededRNG rngAnswering(std::uint64_t output) {
    vocalith::SeededRNG rng(0);
    // Undoes the output function from the outside in: divide by 9, rotate right by 7, divide by 5.
    // The output depends on s1 alone, so the other words can be zero; draws after the first are
    // whatever follows from that state.
    const std::uint64_t x = output * inverseOdd(9);
    const std::uint64_t y = (x >> 7) | (x << 57);
    rng.state = {0, y * inverseOdd(5), 0, 0};
    return rng;
}

TEST(PocketSessionNoiseTests, AZeroDrawStaysFiniteThroughTheSmallestSubnormal) {
    // 255 × (2^24 + 1) has high word 0 and a low word the rejection keeps: the draw is exactly 0.
    auto rng = rngAnswering(255);
    // The draws are taken from a copy, so flowNoise() below starts from the same state and sees
    // the same two values.
    auto probe = rng;
    const float u1 = vocalith::unitDraw(probe);
    const float u2 = vocalith::unitDraw(probe);
    ASSERT_EQ(u1, 0.0f);
    // Box-Muller with the smallest subnormal added to u1. Without it log(0) is minus infinity;
    // with it the logarithm is about -103.28 and the root about 14.37, which bounds the noise. The
    // comparison below is exact, so the constants and the float arithmetic have to match those of
    // flowNoise().
    const float expected = std::sqrt(-2.0f * std::log(0.0f + 1.4e-45f)) * std::cos(6.283185f * u2);
    const auto noise = P::flowNoise(1.0f, rng);
    EXPECT_TRUE(std::isfinite(noise[0]));
    EXPECT_EQ(noise[0], expected);
}

}  // namespace
