/*
 * Drives PocketTTS frame generation on small kit models and compares frame counts, sample values
 * and error texts with numbers worked out by hand. A GenerationSetup goes into kitGenerator,
 * makeStream turns the generator into a stream, and collectFrames drains it into frames plus an
 * error text. The results are predictable because the kit's flow LM echoes the latent it was fed,
 * its flow decoder adds the noise, and its Mimi decoder repeats the latent through the samples and
 * ends them with a step count. Other tests call the completion check, the noise, the flow decoder
 * and the array builders directly.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameGeneration.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsTextPlanning.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "tests/Vocalith/TTS/PocketTTS/PocketKitModels.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace P = vocalith::PocketTtsSynthesizer;
using pockettest::KitModel;
using pockettest::KitOptions;
using testsupport::caught;

// The defaults give one short chunk without noise and with a fixed seed, so a test sets just the
// part it is about. The split switch belongs here and not in flow, because the conditioner and the
// flow LM have to agree on it.
struct GenerationSetup {
    KitOptions flow{.layers = 1};  // the flow LM's switches; layers and layout are the setup's
    bool split = false;
    // Normalised, this text is 11 tokens long, and the frame counts expected below are derived
    // from that number.
    std::vector<P::TextChunk> chunks{{"a b c d e", false}};
    vocalith::PocketTtsVoiceData voice;
    // At zero the noise vanishes, so samples can be compared exactly with the start latent.
    float temperature = 0.0f;
    std::uint64_t seed = 1;
};

// Builds a generator by hand, setting its fields directly from kit models loaded through the
// folder. The caller keeps the folder alive while the generator is in use. The models are held by
// shared pointers whose local copies end with this function, which lets a test watch their
// lifetime from outside.
std::unique_ptr<P::StreamingGenerator> kitGenerator(const harness::TempFolder& folder,
                                                    const GenerationSetup& setup) {
    // The conditioner gets its own options, so a failing prediction or a logit set in setup.flow
    // touches the flow LM alone.
    KitOptions layered{.layers = 1, .split = setup.split};
    KitOptions flow = setup.flow;
    // One KV cache state passes from the conditioner to the flow LM, so both need the same layer
    // count and the same joint or split layout, whatever the test put into setup.flow.
    flow.layers = 1;
    flow.split = setup.split;
    auto generator = std::make_unique<P::StreamingGenerator>();
    generator->constants = std::make_shared<const vocalith::PocketTtsConstantsBundle>(pockettest::kitConstants());
    generator->voiceData = setup.voice;
    generator->chunks = setup.chunks;
    const auto conditioner = pockettest::loadKitModel(folder, KitModel::condPrefill, layered);
    // One model fills both conditioning roles here, which is why the two sets of layer keys below
    // are equal as well.
    generator->condModel = conditioner;
    generator->condPrefillModel = conditioner;
    generator->useCondPrefill = true;
    generator->condLayerKeys = pockettest::kitLayerKeys(*conditioner, layered, false);
    generator->condPrefillLayerKeys = generator->condLayerKeys;
    const auto step = pockettest::loadKitModel(folder, KitModel::flowLMStep, flow);
    generator->stepModel = step;
    // The last argument is true for the flow LM, whose keys must also name the transformer output
    // and the end-of-speech logit; the conditioner has neither.
    generator->flowlmLayerKeys = pockettest::kitLayerKeys(*step, flow, true);
    generator->flowModel = pockettest::loadKitModel(folder, KitModel::flowDecoder);
    const auto mimi = pockettest::loadKitModel(folder, KitModel::mimiDecoder);
    generator->mimiModel = mimi;
    // The keys come from the loaded decoder's own description and are then needed to load its
    // initial state, so this order is fixed.
    generator->mimiKeys = vocalith::PocketTtsMimiKeys::discover(mimi->modelDescription());
    generator->mimiState = P::loadMimiInitialState(folder.path(), generator->mimiKeys);
    generator->bosEmb = P::createBosEmbedding(generator->constants->bosEmbedding);
    generator->rng = vocalith::SeededRNG(setup.seed);
    // Kept in step with the chunks by hand, since the frames report this number as their
    // chunkCount.
    generator->chunkCount = static_cast<std::int64_t>(setup.chunks.size());
    generator->temperature = setup.temperature;
    return generator;
}

// Holds what a consumer saw: the frames that arrived, and the text of the error that ended the
// stream, empty when it ended normally.
struct Collected {
    std::vector<P::AudioFrame> frames;
    std::string error;
};

// Pulls frames until next() returns nothing or throws. The frames live outside the try block, so
// those received before a failure are still returned next to its message.
Collected collectFrames(const std::shared_ptr<P::FrameStream>& stream) {
    Collected out;
    try {
        while (auto frame = stream->next()) out.frames.push_back(std::move(*frame));
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

Collected generated(const GenerationSetup& setup) {
    harness::TempFolder folder;
    // The stream is made outside the try block of collectFrames, so an error lands in
    // Collected::error just when next() throws it; one thrown by makeStream would fail the test.
    // The stream is a temporary here and is gone before folder leaves its scope.
    return collectFrames(P::makeStream(kitGenerator(folder, setup)));
}

// Makes a voice whose cache is already filled up to seqLen, so a test can choose where the text
// conditioning starts without running a long prompt.
vocalith::PocketTtsVoiceData snapshotVoice(std::int64_t seqLen) {
    vocalith::PocketTtsVoiceData voice;
    vocalith::PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = seqLen;
    // A position takes 2048 floats, 1024 for the key and 1024 for the value. There is one layer
    // because kitGenerator builds one-layer models.
    snapshot.layers.push_back({std::vector<float>(static_cast<std::size_t>(seqLen) * 2048, 0.0f), seqLen});
    voice.cacheSnapshot = snapshot;
    return voice;
}

std::vector<std::int64_t> frameIndices(const Collected& got) {
    std::vector<std::int64_t> indices;
    for (const auto& frame : got.frames) indices.push_back(frame.frameIndex);
    return indices;
}

// The end is inclusive: upTo(12) holds 13 indices, 0 to 12.
std::vector<std::int64_t> upTo(std::int64_t last) {
    std::vector<std::int64_t> indices;
    for (std::int64_t i = 0; i <= last; ++i) indices.push_back(i);
    return indices;
}

// Pins the last frame and the number of flow LM runs. The end of speech is seen at step 10, and
// the last frame is 10 + framesAfterEos + 1: 12 for the long text, 14 for the short one.
TEST(PocketTtsFrameGenerationTests, ChunkEndsFramesAfterTheEndOfSpeech) {
    // Both texts are 11 tokens, so with k = 1 the logit first rises at step 10.
    const auto constants = pockettest::kitConstants();
    struct Row {
        const char* text;
        std::int64_t failing;  // the flow LM's failing prediction
        std::int64_t lastFrame;
        bool fails;
    };
    // The rows come in pairs that bracket the run count. With 13 frames, failing run 15 goes
    // unnoticed while failing run 14 ends in an error, so exactly 14 runs happen. For the single
    // word the pair is 17 and 16.
    const std::vector<Row> rows{
        {"a b c d e", 15, 12, false},  // framesAfterEos 1: frames 0 … 12, the 14th run discarded
        {"a b c d e", 14, 12, true},   // … so a 14th run happens
        {"a", 17, 14, false},          // framesAfterEos 3: frames 0 … 14
        {"a", 16, 14, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.text) + " failing " + std::to_string(row.failing));
        const auto normalized = P::normalizeText(row.text, false, vocalith::PocketTtsLanguage::english);
        // One word and five words must encode to the same length, so that framesAfterEos is the
        // sole cause of the different frame counts.
        ASSERT_EQ(constants.tokenizer.encode(normalized.text).size(), 11u);
        GenerationSetup setup;
        setup.chunks = {{row.text, false}};
        setup.flow.eosAfter = 1;
        setup.flow.failingPrediction = row.failing;
        const auto got = generated(setup);
        // The frames are the same whether or not the extra run fails, because its result is not
        // turned into audio.
        EXPECT_EQ(frameIndices(got), upTo(row.lastFrame));
        EXPECT_EQ(!got.error.empty(), row.fails) << got.error;
    }
}

TEST(PocketTtsFrameGenerationTests, ThresholdIsStrict) {
    // The logit is the one the kit gives from step 10 on, and frames is the resulting count for
    // the text "a".
    struct Row {
        double logit;
        std::size_t frames;
    };
    // k = 1 and 11 tokens: "after" from step 10 on; exactly −4.0 is no end of speech.
    for (const auto& row : std::vector<Row>{{-4.0, 37}, {-3.9999, 15}}) {
        GenerationSetup setup;
        setup.chunks = {{"a", false}};
        setup.flow.eosAfter = 1;
        // Keeps the earlier steps well below the threshold, so the row's own logit decides.
        setup.flow.quietLogit = -10.0;
        setup.flow.speechEndLogit = row.logit;
        const auto got = generated(setup);
        // 37 is the full frame budget of this text when no end of speech is seen; 15 is frames 0
        // to 14, as for an end at step 10.
        EXPECT_EQ(got.frames.size(), row.frames) << row.logit;
        EXPECT_EQ(got.error, "");
    }
}

// Frame indices, the start latent and the end-of-speech search begin again with a new chunk, while
// the Mimi state and the random generator run on.
TEST(PocketTtsFrameGenerationTests, ChunksRestartFramesAndCarryTheMimiState) {
    GenerationSetup setup;
    setup.chunks = {{"a b c d e", false}, {"a", false}};
    setup.flow.eosAfter = 1;
    setup.temperature = 0.5f;
    setup.seed = 77;
    const auto got = generated(setup);
    ASSERT_EQ(got.error, "");
    // The first chunk stops at frame 12 and the second at frame 14, hence 13 and 15 frames.
    ASSERT_EQ(got.frames.size(), 13u + 15u);
    for (std::size_t n = 0; n < got.frames.size(); ++n) {
        const auto& frame = got.frames[n];
        const std::size_t chunk = n < 13 ? 0 : 1;
        EXPECT_EQ(frame.chunkIndex, static_cast<std::int64_t>(chunk));
        EXPECT_EQ(frame.chunkCount, 2);
        EXPECT_EQ(frame.frameIndex, static_cast<std::int64_t>(chunk == 0 ? n : n - 13));
        EXPECT_FALSE(frame.utteranceIndex.has_value());
        // The kit's Mimi decoder counts its steps in the last sample, across the chunks.
        EXPECT_EQ(frame.samples.back(), static_cast<float>(n));
    }
    // The second chunk starts again from the start latent, with the noise that follows the 13 frames
    // of the first (its discarded step drew none).
    const auto constants = pockettest::kitConstants();
    // Skips 13 frames of 32 values, the draws used up by the first chunk. If the discarded step
    // drew noise too, the offset would be 14 * 32 and the comparison would fail.
    const auto noise = pockettest::referenceNoise(77, 0.5f, 13 * 32, 32);
    for (std::size_t j = 0; j < 32; ++j)
        EXPECT_EQ(got.frames[13].samples[j], noise[j] + constants.bosEmbedding[j]) << j;
}

TEST(PocketTtsFrameGenerationTests, NoChunksNoFrames) {
    GenerationSetup setup;
    // An empty chunk list is a normal end of the stream, not an error.
    setup.chunks = {};
    const auto got = generated(setup);
    EXPECT_TRUE(got.frames.empty());
    EXPECT_EQ(got.error, "");
}

// The cache holds 512 positions shared by voice, text and frames, so the room left after
// conditioning can cut the frame budget short. That is an error unless the speech ended within the
// room.
TEST(PocketTtsFrameGenerationTests, BudgetsCutByTheCache) {
    // Forty words take 81 positions, which moves the conditioning end from 419 to 500.
    const std::string forty = [] {
        std::string text = "a";
        for (int i = 1; i < 40; ++i) text += " a";
        return text;
    }();
    struct Row {
        const char* name;
        std::int64_t voicePositions;
        std::string text;
        std::optional<double> quiet;  // +10: the end of speech at once
        std::int64_t eosAfter;
        std::size_t frames;
        std::string error;
    };
    const std::string exhausted =
        "Processing failed: PocketTTS generation exhausted the KV cache before completing the text: conditioning "
        "ended at position ";
    // In the first row the text takes the last 12 positions, 500 + 12 = 512, and no frame fits. In
    // the second, 512 - 500 leaves 12 frames and no end of speech. In the third the speech ends at
    // step 0, so frames 0 to 2 suffice. The last has room to spare and simply uses up its budget
    // of 37.
    const std::vector<Row> rows{
        {"full", 500, "a b c d ef", std::nullopt, 3, 0, exhausted + "512, capacity 512"},
        {"twelve frames", 419, forty, std::nullopt, 0, 12, exhausted + "500, capacity 512"},
        {"speech ended in time", 419, forty, 10.0, 3, 3, ""},
        {"one word, never ending", 0, "a", std::nullopt, 0, 37, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GenerationSetup setup;
        setup.chunks = {{row.text, false}};
        setup.voice = snapshotVoice(row.voicePositions);
        setup.flow.eosAfter = row.eosAfter;
        setup.flow.quietLogit = row.quiet;
        const auto got = generated(setup);
        EXPECT_EQ(got.frames.size(), row.frames);
        EXPECT_EQ(got.error, row.error);
    }
}

TEST(PocketTtsFrameGenerationTests, CompletionTest) {
    struct Row {
        std::int64_t limit, position;
        std::optional<std::int64_t> eos;
        std::int64_t after;
        bool passes;
    };
    // The arguments are frame limit, conditioning end, end-of-speech step and frames after it. 400
    // + 100 stays below 512, so the cache did not cut the run and no end is needed. 400 + 112
    // reaches 512, so the end must fit: 100 + 12 = 112 passes, 100 + 13 does not.
    const std::vector<Row> rows{{100, 400, std::nullopt, 3, true}, {112, 400, 100, 12, true},
                                {112, 400, 100, 13, false},        {112, 400, std::nullopt, 0, false},
                                {0, 600, std::nullopt, 3, false},  {0, 512, 0, 0, true}};
    for (const auto& row : rows) {
        const auto error = caught<vocalith::PocketTTSError>(
            [&] { P::validateGenerationCompleted(row.limit, row.position, row.eos, row.after, 512); });
        EXPECT_EQ(!error.has_value(), row.passes) << row.limit << " " << row.position;
        if (error) {
            EXPECT_EQ(std::string(error->what()),
                      "Processing failed: PocketTTS generation exhausted the KV cache before completing the text: "
                      "conditioning ended at position " +
                          std::to_string(row.position) + ", capacity 512");
        }
    }
}

// With no noise the echoed latent feeds back unchanged, so the frames repeat the start latent in
// both cache layouts.
TEST(PocketTtsFrameGenerationTests, TemperatureZeroDecodesTheStartLatent) {
    const auto constants = pockettest::kitConstants();
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "joint");
        GenerationSetup setup;
        setup.split = split;
        setup.chunks = {{"a", false}};
        setup.flow.quietLogit = 10.0;  // the end of speech at once: five frames
        const auto got = generated(setup);
        // The end is seen at step 0 and this text has framesAfterEos 3, so the last frame is 0 + 3
        // + 1 = 4.
        ASSERT_EQ(got.frames.size(), 5u);
        for (const auto& frame : got.frames)
            for (std::size_t j = 0; j + 1 < 1920; j += 7) ASSERT_EQ(frame.samples[j], constants.bosEmbedding[j % 32]);
    }
}

TEST(PocketTtsFrameGenerationTests, NoiseFollowsTheFormula) {
    for (const float temperature : {0.0f, 0.3f, 0.7f, 2.0f}) {
        // One generator serves both draws below, so the second must continue the sequence where
        // the first stopped.
        vocalith::SeededRNG rng(4242);
        const auto noise = P::flowNoise(temperature, rng);
        // 64 values cover two frames of 32, starting at offset 0.
        const auto reference = pockettest::referenceNoise(4242, temperature, 0, 64);
        for (std::size_t i = 0; i < 32; ++i) ASSERT_EQ(noise[i], reference[i]) << temperature << " " << i;
        const auto next = P::flowNoise(temperature, rng);
        for (std::size_t i = 0; i < 32; ++i) ASSERT_EQ(next[i], reference[32 + i]);
    }
    // And the generator adds exactly that noise to the transformer output it decodes.
    GenerationSetup setup;
    setup.chunks = {{"a", false}};
    setup.flow.eosAfter = 0;
    setup.temperature = 0.7f;
    setup.seed = 9;
    const auto got = generated(setup);
    ASSERT_GE(got.frames.size(), 2u);
    const auto constants = pockettest::kitConstants();
    const auto noise = pockettest::referenceNoise(9, 0.7f, 0, 64);
    for (std::size_t j = 0; j < 32; ++j) {
        // The sums are grouped as the models form them, the first latent and then the noise of the
        // second frame. Floats are compared exactly, and another grouping could differ in the last
        // bit.
        const float first = noise[j] + constants.bosEmbedding[j];
        EXPECT_EQ(got.frames[0].samples[j], first);
        EXPECT_EQ(got.frames[1].samples[j], noise[32 + j] + first);
    }
}

TEST(PocketTtsFrameGenerationTests, BadTemperaturesAreRefused) {
    // NaN needs its own row because an ordinary comparison such as temperature < 0 is false for
    // it.
    for (const float temperature : {-0.1f, std::numeric_limits<float>::quiet_NaN(), INFINITY}) {
        GenerationSetup setup;
        setup.temperature = temperature;
        const auto got = generated(setup);
        EXPECT_TRUE(got.frames.empty());
        EXPECT_NE(got.error.find("PocketTTS temperature must be a finite number of at least 0"), std::string::npos)
            << got.error;
    }
}

TEST(PocketTtsFrameGenerationTests, ErrorsKeepTheFramesAlreadySent) {
    GenerationSetup setup;
    setup.flow.failingPrediction = 3;
    const auto got = generated(setup);
    // The third run fails, so frames 0 and 1 have already been delivered and must not be lost.
    EXPECT_EQ(got.frames.size(), 2u);
    EXPECT_NE(got.error.find("Prediction 3"), std::string::npos) << got.error;
}

TEST(PocketTtsFrameGenerationTests, AConsumerThatLeavesEndsTheGeneration) {
    harness::TempFolder folder;
    GenerationSetup setup;
    setup.chunks = {{"a", false}, {"a", false}, {"a", false}};
    // Keeps the speech from ending by itself, so plenty of work is left when the consumer leaves.
    setup.flow.eosAfter = 0;
    auto generator = kitGenerator(folder, setup);
    // Taken before the generator is moved into the stream. A weak pointer does not keep the model
    // alive, so it shows at the end whether the generator released it.
    const std::weak_ptr<const coreml::MLModel> step = generator->stepModel;
    auto stream = P::makeStream(std::move(generator));
    ASSERT_TRUE(stream->next().has_value());
    ASSERT_TRUE(stream->next().has_value());
    stream->cancel();
    EXPECT_FALSE(stream->next().has_value());  // no error, no more frames
    // Letting go waits for the generator, which then holds nothing any more.
    stream.reset();
    EXPECT_TRUE(step.expired());
}

// Without "latent_final" the decoder's first listed output is read, its values whatever their type.
TEST(PocketTtsFrameGenerationTests, FlowDecoderOutputChoice) {
    harness::TempFolder folder;
    struct Row {
        const char* name;
        nlohmann::json outputs;
        std::string written;  // the output the kit fills
        std::string error;    // or the latent comes back
    };
    // Describes a float output of shape 1 by width in the form the bundle writer takes.
    const auto feature = [](const char* name, const char* type, int width) {
        return nlohmann::json{{"name", name}, {"dataType", type}, {"shape", {1, width}}};
    };
    const std::vector<Row> rows{
        {"named", {feature("a_first", "float32", 32), feature("latent_final", "float32", 32)}, "latent_final", ""},
        {"first listed, half", {feature("a_half", "float16", 32), feature("z_other", "float32", 32)}, "a_half", ""},
        {"renamed", {feature("latent", "float32", 32)}, "latent", ""},
        {"too short",
         {feature("latent", "float32", 16)},
         "latent",
         "Processing failed: PocketTTS flow decoder output holds 16 values, fewer than 32"},
        {"no array",
         {{{"name", "count"}, {"type", "int64"}}},
         "latent_final",
         "Processing failed: Missing fused flow decoder latent_final output"},
    };
    // Quarters up to 31 / 4 = 7.75 are exact in half precision too, so the float16 row can be
    // compared without a tolerance.
    auto transformer = coreml::MLMultiArray::make({1, 1, 1024}, coreml::MLMultiArrayDataType::float32);
    for (int i = 0; i < 32; ++i) transformer->dataAs<float>()[i] = static_cast<float>(i) / 4.0f;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        SCOPED_TRACE(row.name);
        // Each row gets a bundle name of its own, so the rows do not overwrite one another's
        // models.
        const auto bundle = folder.path() / ("flow" + std::to_string(r) + ".mlmodelc");
        const nlohmann::json inputs{{{"name", "transformer_out"}, {"shape", {1, 1024}}},
                                    {{"name", "latent_init"}, {"shape", {1, 32}}}};
        // The kit always writes 32 values: a decoder of 16 is a zeros stand-in.
        const std::string kind = row.name == std::string("too short") ? "zeros" : "pocket-flow-decoder";
        coreml::testing::writeBundle(bundle,
                                     {{"functions",
                                       {{{"name", "main"},
                                         {"inputs", inputs},
                                         {"outputs", row.outputs},
                                         {"executor", {{"kind", kind}, {"params", {{"output", row.written}}}}}}}}});
        const auto model = coreml::MLModel::load(bundle);
        vocalith::SeededRNG rng(1);
        std::vector<float> latent;
        std::string error;
        // Temperature 0 adds no noise, so a successful decode returns the first 32 transformer
        // values unchanged.
        if (const auto failure =
                caught<vocalith::PocketTTSError>([&] { latent = P::flowDecode(transformer, 0.0f, *model, rng); }))
            error = failure->what();
        EXPECT_EQ(error, row.error);
        if (row.error.empty()) {
            ASSERT_EQ(latent.size(), 32u);
            for (int i = 0; i < 32; ++i) EXPECT_EQ(latent[static_cast<std::size_t>(i)], static_cast<float>(i) / 4.0f);
        }
    }
}

TEST(PocketTtsFrameGenerationTests, ArrayBuilders) {
    const auto nan = P::createNaNSequence();
    EXPECT_EQ(nan->shape(), (std::vector<std::int64_t>{1, 1, 32}));
    // Compares bits, because a NaN is unequal even to itself.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(nan->dataAs<float>()[i]), 0x7FC00000u);
    // Longer than needed on purpose: the builders take the first 32 values, while the 31 values
    // further down are refused.
    const std::vector<float> values(40, 0.25f);
    EXPECT_EQ(P::createBosEmbedding(values)->shape(), (std::vector<std::int64_t>{32}));
    EXPECT_EQ(P::createSequenceFromLatent(values)->dataAs<float>()[31], 0.25f);
    EXPECT_TRUE(caught<vocalith::PocketTTSError>([] { P::createSequenceFromLatent(std::vector<float>(31)); }));
}

}  // namespace
