/*
 * Runs the streaming recognizer against models that answer synthetic tones, so text, token times
 * and model call counts can be compared exactly. A script of tones is rendered to samples and fed
 * as PCM buffers; processing decodes complete chunks and keeps the rest, finish pads and decodes
 * that rest, and the outcome is held against the script's text and start times. Encoder frames
 * last 80 ms, so chunks of 560, 1120 and 2240 ms have 7, 14 and 28 frames. A replaced bundle has
 * to be in the folder before loadModels, and a reset takes the clock back to zero.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronEngineFixture.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <cmath>
#include <limits>
#include <random>

namespace vocalith::testing {
namespace {

using testsupport::caught;
using testsupport::NemotronFolderOptions;
using testsupport::NemotronMetadata;
using testsupport::NemotronToneKit;
using testsupport::TonePiece;

struct Feeding {
    std::string label;
    std::size_t frames;  // per buffer; 0: the whole recording at once
    double sampleRate;
    uint32_t channels;
};

TEST_F(NemotronEngineTest, ToneTranscriptsAreExactInEveryTierAndEveryFeeding) {
    struct Tier {
        std::string label;
        std::optional<NemotronChunkSize> tier;
        NemotronMetadata metadata;
        // The chunk length the engine must settle on, whether the tier, the metadata or the
        // default decides it.
        int64_t chunkMs;
    };
    const std::vector<Tier> tiers = {
        {"2240 without metadata.json", NemotronChunkSize::ms2240, NemotronMetadata::none, 2240},
        {"no tier without metadata.json", std::nullopt, NemotronMetadata::none, 2240},
        {"1120 with {}", NemotronChunkSize::ms1120, NemotronMetadata::emptyObject, 1120},
        {"560 with metadata.json", NemotronChunkSize::ms560, NemotronMetadata::full, 560},
        {"560 without metadata.json", NemotronChunkSize::ms560, NemotronMetadata::none, 560},
    };
    // Neither 4096-frame form lines up with the chunks: at 16 kHz a buffer is 256 ms, at 48 kHz
    // about 85 ms, so chunks have to be assembled across calls. The last form also has to be
    // brought to the 16 kHz mono that chunks are counted in.
    const std::vector<Feeding> feedings = {
        {"whole", 0, 16000, 1}, {"4096-frame buffers", 4096, 16000, 1}, {"48 kHz stereo", 4096, 48000, 2}};
    const auto script = crossingScript();
    for (const auto& t : tiers) {
        auto e = engine(t.tier, {.metadata = t.metadata});
        EXPECT_EQ(e->config().chunkMs, t.chunkMs);
        for (const auto& f : feedings) {
            SCOPED_TRACE(t.label + ", " + f.label);
            // The engine is shared by the three feedings and finish leaves its frame base where it
            // was; without the reset, the next recording's times would start after the previous
            // one.
            e->reset();
            feed(*e, kit_.samples(script, kCrossingSeconds, f.sampleRate), f.frames, f.sampleRate, f.channels);
            EXPECT_LT(e->bufferedSampleCount(), static_cast<std::size_t>(e->config().chunkSamples()));
            const auto [text, timings] = e->finishWithTokenTimings();
            EXPECT_EQ(text, kit_.text(script));
            ASSERT_EQ(timings.size(), script.size());
            const auto expected = NemotronToneKit::startTimes(script);
            for (std::size_t i = 0; i < timings.size(); ++i) {
                EXPECT_NEAR(timings[i].startTime, expected[i], 1e-9) << i;
                // A token is one frame long, whatever the length of its tone.
                EXPECT_NEAR(timings[i].endTime, expected[i] + 0.08, 1e-9) << i;
                EXPECT_EQ(timings[i].confidence, 1.0f);
                EXPECT_EQ(timings[i].token, kit_.pieceText(script[i].piece));
                EXPECT_EQ(timings[i].tokenId, NemotronToneKit::token(script[i].piece));
            }
        }
    }
}

TEST_F(NemotronEngineTest, FrameThreeOfTheSecondChunkStartsAt2_48) {
    // Chunks have 28 frames here, and 2.48 s is frame 31 = 28 + 3: the start needs the count of
    // frames from the first chunk plus the frame's index in the second.
    auto e = engine(NemotronChunkSize::ms2240, {.metadata = NemotronMetadata::none});
    const std::vector<TonePiece> script{{4, 2.48}};
    // 4.48 s is exactly two chunks, so both are decoded while feeding and the timings can be read
    // without finish, which would clear them.
    feed(*e, kit_.samples(script, 4.48));
    const auto timings = e->getTokenTimings();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.08 * 31);
    EXPECT_DOUBLE_EQ(timings[0].endTime, 0.08 * 31 + 0.08);
    EXPECT_EQ(e->processedChunks(), 2);
}

// Without a fused model the prediction network runs once at the stream's start and once per
// emitted token: blank frames, and chunks that hear nothing, reuse its last answer; the joint runs
// once per frame and once more per token. With one, the fused model takes every decoding call and
// the joint beside it is never asked: this one would fill the transcript with "alpha".
TEST_F(NemotronEngineTest, DecodingRunsThePredictionNetworkOncePerTokenOrTheFusedModelAtEveryCall) {
    struct Row {
        const char* name;
        bool fused;
        std::vector<TonePiece> script;
    };
    // In 80 ms frames these start at 4, 15 and 25: one in the first 14-frame chunk, two in the
    // second, none in the third, which therefore runs on the answer kept from the last token.
    const std::vector<TonePiece> words{{3, 0.32}, {5, 1.20}, {7, 2.00}};
    const std::vector<Row> rows{
        {"three words in three chunks", false, words},
        {"three words through the fused model", true, words},
        {"silence", false, {}},
        {"silence through the fused model", true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = folder(NemotronChunkSize::ms1120, {.fused = row.fused});
        if (row.fused)
            coreml::testing::writeBundle(path / "joint.mlmodelc",
                                         nlohmann::json::parse(R"({"functions": [{"name": "main",
                "inputs": [{"name": "encoder", "shape": [1, 1025, 1]}, {"name": "decoder", "shape": [1, 1025, 1]}],
                "outputs": [{"name": "logits", "shape": [1025]}], "executor": {"kind": "zeros"}}]})"));
        StreamingNemotronAsrManager e(std::nullopt, NemotronChunkSize::ms1120);
        e.loadModels(path);
        EXPECT_EQ(e.usesFusedDecoderJoint(), row.fused);
        EXPECT_EQ(e.decoderRuns(), 0);
        feed(e, kit_.samples(row.script, 3.36), 4096);
        EXPECT_EQ(e.processedChunks(), 3);
        const auto tokens = static_cast<int64_t>(row.script.size());
        // Three chunks of 14 frames make 42 calls that end in a blank, and each token adds one: 45
        // for the words, 42 for silence.
        EXPECT_EQ(e.jointRuns(), 3 * 14 + tokens);
        // Separate models: 4 prediction runs for the words, 1 for silence. Fused, the same call is
        // counted under both names, 45 or 42.
        EXPECT_EQ(e.decoderRuns(), row.fused ? 3 * 14 + tokens : tokens + 1);
        EXPECT_EQ(e.finish(), kit_.text(row.script));
        e.reset();
        EXPECT_EQ(e.decoderRuns(), 0);
        EXPECT_EQ(e.jointRuns(), 0);
    }
}

TEST_F(NemotronEngineTest, AFrameYieldsAtMostTenTokens) {
    for (bool fused : {false, true}) {
        auto e = engine(NemotronChunkSize::ms1120, {.fused = fused, .jointKind = "burst"});
        feed(*e, kit_.samples({{2, 0.56}}, 2.24));
        const auto timings = e->getTokenTimings();
        ASSERT_EQ(timings.size(), 10u) << fused;
        for (const auto& t : timings) {
            EXPECT_DOUBLE_EQ(t.startTime, 0.56);
            EXPECT_EQ(t.tokenId, NemotronToneKit::token(2));
        }
        // The capped frame ends on its tenth token: no joint call asks it for the blank.
        EXPECT_EQ(e->jointRuns(), 2 * 14 - 1 + 10) << fused;
        // Decoding moved on: the next onset yields its own ten.
        feed(*e, kit_.samples({{4, 0.08}}, 1.12));
        ASSERT_EQ(e->getTokenTimings().size(), 20u);
        EXPECT_DOUBLE_EQ(e->getTokenTimings()[10].startTime, 2.24 + 0.08);
    }
}

TEST_F(NemotronEngineTest, ProcessDecodesCompleteChunksAndFinishTheRest) {
    auto e = engine(NemotronChunkSize::ms560);
    // Frames 2, 8 and 15: with 7 frames to a chunk, each of the three chunks gets one word.
    const std::vector<TonePiece> script{{1, 0.16}, {2, 0.64}, {3, 1.20}};
    const auto samples = kit_.samples(script, 1.40);  // two and a half chunks of 560 ms
    std::vector<std::string> partials;
    e->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    feed(*e, samples);
    EXPECT_EQ(e->processedChunks(), 2);
    // 1.40 s are 22400 samples; two chunks of 8960 leave 4480.
    EXPECT_EQ(e->bufferedSampleCount(), 4480u);
    EXPECT_EQ(e->getPartialTranscript(), "bravo charlie");
    // One call per chunk that brought a token, with the whole text so far rather than the new
    // word.
    EXPECT_EQ(partials, (std::vector<std::string>{"bravo", "bravo charlie"}));
    // A reader that has taken the first timing gets only the rest.
    const auto all = e->getTokenTimings();
    ASSERT_EQ(all.size(), 2u);
    // The argument is the number of timings to skip; a number past the end gives an empty list
    // rather than an error.
    EXPECT_EQ(e->getTokenTimings(1), std::vector<vocalith::TokenTiming>{all[1]});
    EXPECT_TRUE(e->getTokenTimings(2).empty());
    EXPECT_TRUE(e->getTokenTimings(99).empty());
    // The half chunk left over is padded to a full one, hence a third processed chunk and no
    // buffered samples.
    EXPECT_EQ(e->finish(), "bravo charlie delta");
    EXPECT_EQ(e->processedChunks(), 3);
    EXPECT_EQ(e->bufferedSampleCount(), 0u);
    EXPECT_EQ(partials.back(), "bravo charlie delta");
    // finish hands over text and timings and clears both, so a second finish has nothing to
    // return.
    EXPECT_TRUE(e->getTokenTimings().empty());
    EXPECT_EQ(e->getPartialTranscript(), "");
    EXPECT_EQ(e->finish(), "");
    EXPECT_EQ(e->finishWithTokenTimings().second.size(), 0u);
}

// The end of a stream, swept: one pass over the encoder frames emits each tone's token once, at the
// frame where it starts (the kit's transcript and start times). The last tone lasts 2 to 4 frames and
// ends with the audio or a frame or two before it; the stream ends on a chunk's boundary (so that
// finish has nothing left to pad) or inside a chunk, and is fed whole or in 10 ms buffers.
TEST_F(NemotronEngineTest, TheLastToneOfAStreamComesOnceAtItsFrame) {
    auto e = engine(NemotronChunkSize::ms560);
    constexpr int kChunkFrames = 7;  // 560 ms
    // The seed fixes the generator, but uniform_int_distribution may differ between standard
    // libraries, so the same stream number can mean another script elsewhere; the trace below
    // gives its shape.
    std::mt19937 rng(20261217);
    const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int stream = 0; stream < 120; ++stream) {
        const int lastLength = uniform(2, 4);
        const int endGap = uniform(0, 3) == 0 ? uniform(1, 2) : 0;
        const int shortest = lastLength + endGap;
        // About one stream in three is a whole number of chunks. The lower bound is shortest / 7
        // rounded up: with a tone of 4 and a gap of 2, (6 + 6) / 7 = 1, so the tone fits even in
        // the smallest choice. The other branch may land on a boundary as well.
        const int frames = uniform(0, 2) == 0 ? kChunkFrames * uniform((shortest + kChunkFrames - 1) / kChunkFrames, 3)
                                              : uniform(shortest, 3 * kChunkFrames);
        const int lastStart = frames - endGap - lastLength;
        std::vector<TonePiece> script;
        int previous = -1;
        // Neighbouring tones may touch, so two in a row never share a piece; the last tone goes
        // through the same check. The loop needs a kit of at least two pieces to end.
        const auto piece = [&] {
            int p = uniform(0, kit_.pieceCount() - 1);
            while (p == previous) p = uniform(0, kit_.pieceCount() - 1);
            return previous = p;
        };
        // The condition keeps the range below valid: with at + 2 <= lastStart the upper limit
        // min(4, lastStart - at) is at least 2. With lastStart = 9 and at = 7 the length can only
        // be 2, and the tone ends where the last one begins.
        for (int at = uniform(0, 2); at + 2 <= lastStart;) {
            const int length = uniform(2, std::min(4, lastStart - at));
            script.push_back({piece(), 0.08 * at, 0.08 * length});
            at += length + uniform(0, 2);
        }
        script.push_back({piece(), 0.08 * lastStart, 0.08 * lastLength});
        const bool buffered = uniform(0, 1) == 1;
        SCOPED_TRACE("stream " + std::to_string(stream) + ": " + std::to_string(frames) + " frames, last tone at " +
                     std::to_string(lastStart) + " for " + std::to_string(lastLength) +
                     (buffered ? ", 10 ms buffers" : ", whole"));
        e->reset();
        feed(*e, kit_.samples(script, 0.08 * frames), buffered ? 160 : 0);
        const auto [text, timings] = e->finishWithTokenTimings();
        EXPECT_EQ(text, kit_.text(script));
        const auto expected = NemotronToneKit::startTimes(script);
        const auto started = startTimes(timings);
        ASSERT_EQ(started.size(), expected.size());
        for (std::size_t i = 0; i < started.size(); ++i) EXPECT_NEAR(started[i], expected[i], 1e-9) << i;
    }
}

TEST_F(NemotronEngineTest, LessThanAChunkWaitsAndAChunkWithoutTokensCallsNoOne) {
    auto e = engine(NemotronChunkSize::ms560);
    int calls = 0;
    e->setPartialTranscriptCallback([&](const std::string&) { ++calls; });
    // One chunk of 8960 samples and 100 more: the first 8000 complete nothing, the other 1060
    // complete one chunk and leave 100.
    const auto silence = std::vector<float>(8960 + 100, 0.0f);
    feed(*e, std::span<const float>(silence).first(8000));
    EXPECT_EQ(e->processedChunks(), 0);
    feed(*e, std::span<const float>(silence).subspan(8000));
    EXPECT_EQ(e->processedChunks(), 1);
    EXPECT_EQ(e->bufferedSampleCount(), 100u);
    EXPECT_EQ(calls, 0);
}

TEST_F(NemotronEngineTest, FinishDecodesEveryAppendedChunk) {
    auto e = engine(NemotronChunkSize::ms560);
    const std::vector<TonePiece> script{{1, 0.16}, {2, 0.64}, {3, 1.20}};
    e->appendAudio(*pcmBuffer(kit_.samples(script, 1.68)));  // three chunks, none processed
    EXPECT_EQ(e->processedChunks(), 0);
    // finish has to work off a backlog of several chunks, and as 1.68 s end on a chunk boundary,
    // no padded fourth chunk follows.
    EXPECT_EQ(e->finish(), "bravo charlie delta");
    EXPECT_EQ(e->processedChunks(), 3);
}

TEST_F(NemotronEngineTest, FinishKeepsModelStateAndFrameBaseAndResetRestartsThem) {
    auto e = engine(NemotronChunkSize::ms560);
    feed(*e, kit_.samples({{1, 0.16}}, 0.56));
    EXPECT_EQ(e->finish(), "bravo");
    feed(*e, kit_.samples({{2, 0.08}}, 0.56));
    auto [text, timings] = e->finishWithTokenTimings();
    EXPECT_EQ(text, "charlie");
    ASSERT_EQ(timings.size(), 1u);
    // The second recording's frame 1 counts on from the 7 frames of the first: 8 * 0.08 = 0.64 s,
    // although finish came in between.
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.56 + 0.08);
    e->reset();
    e->reset();
    EXPECT_EQ(e->processedChunks(), 0);
    feed(*e, kit_.samples({{2, 0.08}}, 0.56));
    std::tie(text, timings) = e->finishWithTokenTimings();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.08);
    EXPECT_EQ(text, "charlie");
}

TEST_F(NemotronEngineTest, AFailedChunkChangesNothingAndTheStreamGoesOnAsIfCleanly) {
    const auto script = crossingScript();
    const auto samples = kit_.samples(script, kCrossingSeconds);
    for (bool fused : {false, true}) {
        // 40: in the third chunk after its first token (2.48 s), the chunks before it having ended on
        // tokens: the fused model's state then lives in arrays its outputs were written into, and
        // the calls after that token must leave the committed ones alone.
        for (int64_t failing : {1, 4, 9, 40}) {
            SCOPED_TRACE("joint prediction " + std::to_string(failing) + (fused ? ", fused" : ""));
            auto e = engine(NemotronChunkSize::ms1120, {.fused = fused, .failingJointPrediction = failing});
            std::vector<std::string> partials;
            e->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
            bool failed = false;
            // A part of 4096 samples is shorter than the 17920 of a chunk, so a call completes at
            // most one chunk; had an earlier one been committed in the same call, the comparisons
            // after the failure would not hold.
            for (std::size_t at = 0; at < samples.size(); at += 4096) {
                const auto part =
                    std::span<const float>(samples).subspan(at, std::min<std::size_t>(4096, samples.size() - at));
                const auto chunks = e->processedChunks();
                const auto timings = e->getTokenTimings();
                const auto buffered = e->bufferedSampleCount();
                try {
                    e->process(*pcmBuffer(part));
                } catch (const coreml::MLModelError&) {
                    failed = true;
                    // Nothing moved: no chunk counted, no token kept, the chunk still buffered.
                    EXPECT_EQ(e->processedChunks(), chunks);
                    EXPECT_EQ(e->getTokenTimings(), timings);
                    EXPECT_EQ(e->bufferedSampleCount(), buffered + part.size());
                    // The failed part is already in the buffer, so the retry goes through
                    // processBufferedAudio; processing the part again would append its samples
                    // twice. It succeeds because only the one numbered prediction fails.
                    e->processBufferedAudio();
                }
            }
            // Guards the numbers above: a prediction that is never reached would let the row pass
            // without testing a failure.
            EXPECT_TRUE(failed);
            EXPECT_EQ(e->finish(), kit_.text(script));
            // The tone encoder answers with its error token when caches and features do not fit
            // together, so this text would betray encoder state kept from the failed try.
            for (const auto& p : partials) EXPECT_EQ(p.find("<ERR>"), std::string::npos) << p;
        }
    }
}

TEST_F(NemotronEngineTest, AnEncoderWithoutFramesDecodesNothingYetTheChunkCounts) {
    // Probe inputs are positive; the features of silence are not: answer the probe, then no frames.
    coreml::standin::registerExecutor(
        "test-frameless-encoder", [](const nlohmann::json&, const coreml::MLModelDescription&) {
            struct Frameless : coreml::standin::Executor {
                std::map<std::string, coreml::MLFeatureValue> run(const coreml::standin::Invocation& in) override {
                    const bool probe = in.inputs.at("mel").multiArrayValue()->valueAt(int64_t{0}) > 0;
                    auto encoded =
                        coreml::MLMultiArray::make({1, 1025, probe ? 1 : 0}, coreml::MLMultiArrayDataType::float32);
                    if (probe) encoded->setValue(int64_t{0}, 1.0);
                    auto len = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
                    len->setValue(int64_t{0}, in.inputs.at("cache_len").multiArrayValue()->valueAt(int64_t{0}) + 1);
                    return {{"encoded", coreml::MLFeatureValue::featureValueWithMultiArray(std::move(encoded))},
                            {"cache_len_out", coreml::MLFeatureValue::featureValueWithMultiArray(std::move(len))}};
                }
            };
            return std::make_unique<Frameless>();
        });
    const auto path = folder(NemotronChunkSize::ms560, {.metadata = NemotronMetadata::none});
    // The shape range lets the last dimension of encoded go down to 0, so an answer without frames
    // fits the declared output. The bundle names its executor by kind, which is why that is
    // registered first.
    coreml::testing::writeBundle(path / "encoder" / "encoder_int8.mlmodelc", nlohmann::json::parse(R"({"functions": [{
        "name": "main",
        "inputs": [{"name": "mel", "shape": [1, 128, 65]}, {"name": "mel_length", "dataType": "int32", "shape": [1]},
                   {"name": "cache_channel", "shape": [1, 24, 70, 1024]}, {"name": "cache_time", "shape": [1, 24, 1024, 8]},
                   {"name": "cache_len", "dataType": "int32", "shape": [1]}],
        "outputs": [{"name": "encoded", "shape": [1, 1025, 1], "shapeRange": [[1, 1], [1025, 1025], [0, 7]]},
                    {"name": "cache_len_out", "dataType": "int32", "shape": [1]}],
        "executor": {"kind": "test-frameless-encoder"}}]})"));
    StreamingNemotronAsrManager e(std::nullopt, NemotronChunkSize::ms560);
    e.loadModels(path);
    int calls = 0;
    e.setPartialCallback([&](const std::string&) { ++calls; });
    feed(e, kit_.samples({{1, 0.16}}, 1.12));
    EXPECT_EQ(e.processedChunks(), 2);
    EXPECT_TRUE(e.getTokenTimings().empty());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(e.finish(), "");
}

TEST_F(NemotronEngineTest, NaNLogitsNeverWin) {
    coreml::standin::registerExecutor("test-nan-joint", [](const nlohmann::json&, const coreml::MLModelDescription&) {
        struct NaNJoint : coreml::standin::Executor {
            std::map<std::string, coreml::MLFeatureValue> run(const coreml::standin::Invocation&) override {
                auto logits = coreml::MLMultiArray::make({1025}, coreml::MLMultiArrayDataType::float32);
                // Every class but the last is NaN, and comparisons with NaN are false: a search
                // that started from the first score would never leave it, and one that started
                // from zero would miss the -1e30, the only number here.
                for (int64_t i = 0; i < 1024; ++i) logits->setValue(i, std::numeric_limits<double>::quiet_NaN());
                logits->setValue(int64_t{1024}, -1e30);
                return {{"logits", coreml::MLFeatureValue::featureValueWithMultiArray(std::move(logits))}};
            }
        };
        return std::make_unique<NaNJoint>();
    });
    const auto path = folder(NemotronChunkSize::ms560);
    coreml::testing::writeBundle(path / "joint.mlmodelc", nlohmann::json::parse(R"({"functions": [{"name": "main",
        "inputs": [{"name": "encoder", "shape": [1, 1025, 1]}, {"name": "decoder", "shape": [1, 1025, 1]}],
        "outputs": [{"name": "logits", "shape": [1025]}], "executor": {"kind": "test-nan-joint"}}]})"));
    StreamingNemotronAsrManager e(std::nullopt, NemotronChunkSize::ms560);
    e.loadModels(path);
    feed(e, kit_.samples({{1, 0.16}}, 0.56));
    EXPECT_EQ(e.finish(), "");
}

TEST_F(NemotronEngineTest, AudioOperationsNeedTheModels) {
    StreamingNemotronAsrManager e(std::nullopt, NemotronChunkSize::ms560);
    // The name shows 2240 ms although the constructor was given 560: the requested tier counts
    // only once loadModels has run.
    EXPECT_EQ(e.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(e.getPartialTranscript(), "");
    const auto samples = kit_.samples({{1, 0.16}}, 0.56);
    const auto error = caught<ASRError>([&] { e.process(*pcmBuffer(samples)); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "AsrManager not initialized. Call initialize() first.");
    // process checks for the models before it takes the audio, while appendAudio needs none and
    // keeps it.
    EXPECT_EQ(e.bufferedSampleCount(), 0u);
    EXPECT_NO_THROW(e.appendAudio(*pcmBuffer(samples)));
    EXPECT_EQ(e.bufferedSampleCount(), samples.size());
    EXPECT_THROW(e.processBufferedAudio(), ASRError);
    EXPECT_THROW(e.finish(), ASRError);
    EXPECT_NO_THROW(e.reset());

    e.loadModels(folder(NemotronChunkSize::ms560));
    EXPECT_EQ(e.displayName(), "Nemotron 0.6B (560ms)");
    e.cleanup();
    EXPECT_THROW(e.process(*pcmBuffer(samples)), ASRError);
    EXPECT_EQ(e.config().chunkMs, 560);
}

TEST_F(NemotronEngineTest, ACancelledCallLeavesTheChunksBuffered) {
    auto e = engine(NemotronChunkSize::ms560);
    std::stop_source stop;
    stop.request_stop();
    const auto samples = kit_.samples({{1, 0.16}}, 1.12);
    EXPECT_THROW(e->process(*pcmBuffer(samples), stop.get_token()), platform::CancellationError);
    // Unlike the call without models, a cancelled one has already taken the audio: both chunks are
    // in the buffer, so the caller must not feed them again.
    EXPECT_EQ(e->bufferedSampleCount(), samples.size());
    EXPECT_THROW(e->finish(stop.get_token()), platform::CancellationError);
    EXPECT_EQ(e->finish(), "bravo");
}

}  // namespace
}  // namespace vocalith::testing
