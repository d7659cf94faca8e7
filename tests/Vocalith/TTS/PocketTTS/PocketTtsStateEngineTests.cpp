/*
 * Checks the engine that keeps the transformer's caches in model state: how it advances its
 * position, reads latents, and saves, restores and converts snapshots. Kit bundles supply working
 * prefill and generate functions, while hand-written bundles supply missing outputs or unsuitable
 * state buffers. Both kinds go through loadStateModels(), which has the bundle written first and
 * then loads it once per function. Tagged conditioning rows make a cache position recognisable
 * after a round trip. A snapshot holds one key and one value buffer per layer, each of 512
 * positions by 1024 half floats, or 524288 words, in logical order whatever the strides of the
 * state.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/TTS/PocketTTS/PocketKitModels.hpp"
#include "tests/support/Caught.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using pockettest::KitModel;
using pockettest::KitOptions;
using testsupport::caught;
using vocalith::PocketTTSError;
using vocalith::PocketTtsStateEngine;
using vocalith::PocketTtsStateError;
using vocalith::PocketTtsStateErrorCases;

// Storage ordered (head, value, position): no axis where a dense buffer has it.
const std::vector<std::int64_t> kTransposedStateStrides{524288, 1, 32768, 512};

// The callback must leave a complete bundle at the path it is given, because both loads follow at
// once. The name has to be new within the folder, or the earlier bundle is written over.
vocalith::PocketTtsStateModels loadStateModels(const harness::TempFolder& folder, const std::string& name,
                                               const std::function<void(const std::filesystem::path&)>& write) {
    const auto bundle = folder.path() / (name + ".mlmodelc");
    write(bundle);
    coreml::MLModelConfiguration prefill, generate;
    prefill.functionName = "prefill";
    generate.functionName = "generate";
    return {coreml::MLModel::load(bundle, prefill), coreml::MLModel::load(bundle, generate)};
}

vocalith::PocketTtsStateModels kitStateModels(const harness::TempFolder& folder, const KitOptions& options) {
    static int counter = 0;
    return loadStateModels(folder, "state" + std::to_string(++counter), [&](const std::filesystem::path& bundle) {
        testsupport::pocket::writeKitBundle(bundle, KitModel::state, options);
    });
}

// A bundle of the two functions written as given (states and outputs of the caller's choice).
vocalith::PocketTtsStateModels rawStateModels(const harness::TempFolder& folder, const std::string& name,
                                              const std::string& json) {
    return loadStateModels(folder, name, [&](const std::filesystem::path& bundle) {
        // The folder's write() takes a path relative to the folder, so only the bundle's own name
        // is passed on.
        folder.write(bundle.filename() / "standin.json", json);
        folder.write(bundle.filename() / "coremldata.bin", std::string(1, '\0'));
    });
}

std::string stateFailure(const std::function<void()>& body) {
    if (const auto error = caught<PocketTTSError>(body)) return error->what();
    return "<none>";
}

// Builds rows of 1024 values with 1 in the first column and the row number in the second, the rest
// zero. The number wraps at 1000, which keeps it well inside the integers a half float holds
// exactly (up to 2048), so a tag can be compared bit for bit after conversion.
std::vector<float> taggedRows(std::int64_t count) {
    std::vector<float> flat(static_cast<std::size_t>(count) * 1024, 0.0f);
    for (std::int64_t r = 0; r < count; ++r) {
        flat[r * 1024] = 1.0f;
        flat[r * 1024 + 1] = static_cast<float>(r % 1000);
    }
    return flat;
}

TEST(PocketTtsStateEngineTests, PrefillGoesInBlocksOf256AndTakesTheModelsPosition) {
    harness::TempFolder folder;
    // The second call fails: the position then tells how many rows the first one took.
    KitOptions failing;
    failing.layers = 2;
    // 300 rows make one block of 256 and one of 44. With the second call failing, the position
    // must stay at 256: it moves on after each block that succeeded, not once for the whole
    // prefill.
    failing.failingPrediction = 2;
    PocketTtsStateEngine split(kitStateModels(folder, failing), 2);
    EXPECT_THROW(split.prefill(taggedRows(300), 300), coreml::MLModelError);
    EXPECT_EQ(split.position(), 256.0f);

    // Runs with and without a position output from the model; both ways have to arrive at 300.
    for (const bool newPosition : {false, true}) {
        KitOptions options;
        options.layers = 2;
        options.stateNewPosition = newPosition;
        PocketTtsStateEngine engine(kitStateModels(folder, options), 2);
        engine.prefill(taggedRows(300), 300);
        EXPECT_EQ(engine.position(), 300.0f);
        const auto snapshot = engine.captureSnapshot();
        // Row 299 is the last one fed and carries its own number. Row 300 must still be zero: the
        // second block has room for 256 rows but holds 44, and its unused part must not leave
        // marks in the cache.
        EXPECT_EQ(snapshot.kBuffers[1][299 * 1024 + 1], platform::floatToHalfBits(299.0f));
        EXPECT_EQ(snapshot.vBuffers[0][300 * 1024], 0);
        // An empty prefill is accepted and leaves the position alone.
        engine.prefill({}, 0);
        EXPECT_EQ(engine.position(), 300.0f);
    }

    // A model that answers its own position is believed over the count fed.
    PocketTtsStateEngine believed(rawStateModels(folder, "zeros", R"({"functions": [
        {"name": "prefill", "inputs": [{"name": "conditioning", "shape": [1, 256, 1024]}, {"name": "valid_len", "shape": [1]},
          {"name": "position", "shape": [1]}], "outputs": [{"name": "new_position", "shape": [1]}], "executor": {"kind": "zeros"}},
        {"name": "generate", "outputs": [{"name": "is_eos", "shape": [1]}], "executor": {"kind": "zeros"}}]})"),
                                  1);
    // This model answers 0 for the new position, so the engine must stand at 0 even though five
    // rows were fed.
    believed.prefill(taggedRows(5), 5);
    EXPECT_EQ(believed.position(), 0.0f);
}

TEST(PocketTtsStateEngineTests, GenerateChecksTheCapacityFirstAndNeedsBothOutputs) {
    harness::TempFolder folder;
    KitOptions options;
    options.layers = 1;
    options.failingPrediction = 2;  // a second call would fail as a model error
    PocketTtsStateEngine engine(kitStateModels(folder, options), 1);
    // Starting from a captured snapshot gives buffers of the right size; only the position is
    // changed, to leave room for exactly one more frame.
    auto snapshot = engine.captureSnapshot();
    snapshot.position = 511;
    engine.reset(snapshot);
    const std::vector<float> sequence(32, 0.5f), noise(32, 0.25f);
    const auto frame = engine.generateFrame(sequence, noise);
    // The kit adds the noise to the sequence: 0.5 + 0.25.
    EXPECT_EQ(frame.latent, std::vector<float>(32, 0.75f));
    EXPECT_EQ(engine.position(), 512.0f);
    // At 512 the engine has to refuse before it calls the model, since a second call would raise
    // the kit's model error and not this message.
    EXPECT_EQ(stateFailure([&] { engine.generateFrame(sequence, noise); }),
              "Processing failed: PocketTTS KV cache capacity exceeded: position 512, requested 1 additional "
              "position(s), capacity 512");

    for (const auto& [present, missing] : std::vector<std::pair<std::string, std::string>>{
             {"is_eos", "latent_final"}, {"latent_final", "is_eos"}}) {
        // The bundle declares no states, so the engine is made with zero layers. Each round leaves
        // out one of the two outputs; the error has to name that one, and the failed frame must
        // not move the position.
        PocketTtsStateEngine partial(
            rawStateModels(folder, "without-" + missing, R"({"functions": [
            {"name": "prefill", "executor": {"kind": "zeros"}},
            {"name": "generate", "outputs": [{"name": ")" + present + R"(", "shape": [1, 32]}], "executor": {"kind": "zeros"}}]})"),
            0);
        const auto error = caught<PocketTtsStateError>([&] { partial.generateFrame(sequence, noise); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::get<PocketTtsStateErrorCases::MissingOutput>(error->payload()).name, missing);
        EXPECT_EQ(partial.position(), 0.0f);
    }
}

TEST(PocketTtsStateEngineTests, HalfLatentsAreReadElementByElement) {
    harness::TempFolder folder;
    KitOptions options;
    options.layers = 1;
    options.halfLatent = true;
    PocketTtsStateEngine engine(kitStateModels(folder, options), 1);
    std::vector<float> sequence(32);
    for (int i = 0; i < 32; ++i) sequence[i] = static_cast<float>(i);
    // The last element is 31 + 0.5, which a half float holds exactly. Checking the last of 32
    // values catches a read that steps through the buffer with the wrong element size.
    EXPECT_EQ(engine.generateFrame(sequence, std::vector<float>(32, 0.5f)).latent[31], 31.5f);
}

TEST(PocketTtsStateEngineTests, SnapshotsRoundTripThroughDenseAndStridedBuffers) {
    harness::TempFolder folder;
    std::vector<PocketTtsStateEngine::Fp16Snapshot> captured;
    for (const bool strided : {false, true}) {
        KitOptions options;
        options.layers = 2;
        // For shape (1, 512, 16, 64), position 20, head 1, value 2 lies at 20 × 1024 + 64 + 2 =
        // 20546 in a dense buffer, but at 20 + 32768 + 2 × 512 = 33812 with these strides. A plain
        // memory copy would therefore mix up rows.
        if (strided) options.stateStrides = kTransposedStateStrides;
        PocketTtsStateEngine engine(kitStateModels(folder, options), 2);
        engine.prefill(taggedRows(20), 20);
        engine.generateFrame(std::vector<float>(32, 0.0f), std::vector<float>(32, 0.0f));
        const auto first = engine.captureSnapshot();
        // The prefill filled rows 0 to 19, so the generated frame writes row 20, where the kit
        // leaves a 3 in the first column.
        EXPECT_EQ(first.kBuffers[0][20 * 1024], platform::floatToHalfBits(3.0f));  // the step's row, logical order
        EXPECT_EQ(first.kBuffers[0][1024 + 1], platform::floatToHalfBits(1.0f));
        engine.resetToZero();
        EXPECT_EQ(engine.position(), 0.0f);
        // Clearing is checked through a fresh capture, so the zeros must have reached the model's
        // state before reset() brings the old contents back.
        EXPECT_EQ(engine.captureSnapshot().kBuffers[1], std::vector<std::uint16_t>(524288, 0));
        engine.reset(first);
        EXPECT_EQ(engine.captureSnapshot(), first);
        captured.push_back(first);
    }
    // Both layouts were given the same input, so equal snapshots show that one taken from a dense
    // state also fits a strided one.
    EXPECT_EQ(captured[0], captured[1]);
}

TEST(PocketTtsStateEngineTests, StateBuffersOfAnotherTypeSizeOrLayoutAreRefused) {
    harness::TempFolder folder;
    const auto bundle = [](const std::string& state) {
        return R"({"states": [)" + state + R"(], "functions": [{"name": "prefill", "executor": {"kind": "zeros"}},
            {"name": "generate", "executor": {"kind": "zeros"}}]})";
    };
    struct Case {
        const char* label;
        std::string states;
        PocketTtsStateErrorCases::Case expected;
    };
    // The first case has the right shape but not half floats. The second has the right type and
    // size, but its two axes are transposed; strides are accepted for the four-axis shape above,
    // not for this one. The third is a dense half buffer, and fails because it holds 4 values
    // instead of 524288.
    const std::vector<Case> cases{
        {"float32", R"({"name": "k_cache0", "shape": [1, 512, 16, 64]})",
         PocketTtsStateErrorCases::Case::unsupportedStateLayout},
        {"strided 2-D", R"({"name": "k_cache0", "dataType": "float16", "shape": [512, 1024], "strides": [1, 512]})",
         PocketTtsStateErrorCases::Case::unsupportedStateLayout},
        {"four values", R"({"name": "k_cache0", "dataType": "float16", "shape": [1, 4]})",
         PocketTtsStateErrorCases::Case::stateBufferMismatch},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PocketTtsStateEngine engine(rawStateModels(folder, "bad" + std::to_string(++index), bundle(c.states)), 1);
        // The engine is built outside the checked body, so the refusal is expected when the
        // buffers are first touched and not at construction.
        const auto error = caught<PocketTtsStateError>([&] { engine.resetToZero(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), c.expected);
    }
    // A snapshot with fewer layers than the engine is refused before anything is written.
    KitOptions options;
    options.layers = 2;
    PocketTtsStateEngine engine(kitStateModels(folder, options), 2);
    auto snapshot = engine.captureSnapshot();
    snapshot.kBuffers.pop_back();
    // Differs from the engine's position of 0, so a reset that took over the position before
    // checking the layers would show below.
    snapshot.position = 9;
    EXPECT_NE(stateFailure([&] { engine.reset(snapshot); }), "<none>");
    EXPECT_EQ(engine.position(), 0.0f);
}

// Makes a stored voice whose layers hold seqLen × 1024 keys of 0.5 followed by as many values of
// -2, so a mix-up of the two halves is visible. The offsets differ from layer to layer: 10 and 11
// for two layers of length 10.
vocalith::PocketTtsVoiceCacheSnapshot storedVoice(std::int64_t layers, std::int64_t seqLen) {
    vocalith::PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = seqLen;
    for (std::int64_t i = 0; i < layers; ++i) {
        vocalith::PocketTtsVoiceCacheSnapshot::LayerCache layer;
        // A negative length gives an empty cache here; cast to an unsigned size, it would ask for
        // a huge one.
        layer.cache.assign(static_cast<std::size_t>(std::max<std::int64_t>(seqLen, 0)) * 2048, 0.5f);
        for (std::int64_t v = seqLen * 1024; v < seqLen * 2048; ++v) layer.cache[v] = -2.0f;
        layer.offset = seqLen + i;
        snapshot.layers.push_back(std::move(layer));
    }
    return snapshot;
}

TEST(PocketTtsStateEngineTests, StoredVoicesConvertToHalfBuffers) {
    struct Case {
        std::int64_t layers, seqLen, modelLayers;
        std::string failure;
    };
    auto shortLayer = storedVoice(2, 10);
    shortLayer.layers[1].cache.pop_back();
    // Zero layers are refused even when the model count agrees. Length 512 is the last that fits,
    // and 513 the first that does not.
    const std::vector<Case> cases{
        {6, 10, 24, "Processing failed: voice snapshot layer count 6 != model layer count 24"},
        {0, 10, 0, "Processing failed: voice snapshot layer count 0 != model layer count 0"},
        {2, 513, 2, "Processing failed: voice snapshot seqLen 513 exceeds capacity 512"},
        {2, 512, 2, "<none>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stateFailure([&] { PocketTtsStateEngine::fp16Snapshot(storedVoice(c.layers, c.seqLen), c.modelLayers); }),
                  c.failure);
    // A layer of length 10 needs 10 × 2048 = 20480 floats. The message must name layer 1, so
    // layers after the first are measured too.
    EXPECT_EQ(stateFailure([&] { PocketTtsStateEngine::fp16Snapshot(shortLayer, 2); }),
              "Processing failed: voice snapshot layer 1 has 20479 floats, expected 20480");

    const auto snapshot = PocketTtsStateEngine::fp16Snapshot(storedVoice(2, 10), 2);
    // The second layer's offset is 11, so the position must not be taken from there.
    EXPECT_EQ(snapshot.position, 10.0f);
    ASSERT_EQ(snapshot.kBuffers.size(), 2u);
    for (const auto* buffers : {&snapshot.kBuffers, &snapshot.vBuffers})
        for (const auto& words : *buffers) {
            ASSERT_EQ(words.size(), 524288u);
            // Ten rows fill words 0 to 10239, so this is the last one filled; everything after it
            // up to the full capacity must be zero.
            EXPECT_EQ(words[10239], platform::floatToHalfBits(buffers == &snapshot.kBuffers ? 0.5f : -2.0f));
            EXPECT_TRUE(std::all_of(words.begin() + 10240, words.end(), [](std::uint16_t w) { return w == 0; }));
        }
}

TEST(PocketTtsStateEngineTests, ContiguityCountsEveryAxis) {
    struct Case {
        std::vector<std::int64_t> shape, strides;
        bool contiguous;
    };
    // Dense strides are built from the last axis: 1, then 64, 64 × 16 = 1024, and 1024 × 512 =
    // 524288. For shape (1, 4) the first stride would have to be 4, so a 1 there is refused
    // although an axis of length 1 is not stepped along. A scalar with no axes counts as
    // contiguous, and a stride list of another length than the shape does not.
    const std::vector<Case> cases{
        {{1, 512, 16, 64}, {524288, 1024, 64, 1}, true},
        {{2, 3}, {3, 1}, true},
        {{1, 4}, {1, 1}, false},
        {{}, {}, true},
        {{2, 3}, {3}, false},
        {{1, 512, 16, 64}, kTransposedStateStrides, false},
    };
    for (const auto& c : cases) EXPECT_EQ(PocketTtsStateEngine::isContiguous(c.shape, c.strides), c.contiguous);
}

}  // namespace
