/*
 * Checks the KV cache state of PocketTTS through its whole life. A state starts empty or from a
 * voice snapshot, the prefill calls fill it with separator, voice and text rows, and a flow LM
 * step appends one more row at the current position. The kit models copy recognisable numbers from
 * their input into the cache, so keyAt and valueAt can show which token landed in which row. A
 * layer has 512 rows of 1024 floats for keys and as many for values, in one joint array or two
 * split ones. The refusals are compared by their full message.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/TTS/PocketTTS/PocketKitModels.hpp"
#include "tests/support/Caught.hpp"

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
using vocalith::PocketTTSError;

std::string kvFailureText(const std::function<void()>& body) {
    const auto error = caught<PocketTTSError>(body);
    return error ? error->what() : "<none>";
}

// Reads one cell of a layer's key block. Rows are 1024 floats wide, and the keys start at offset 0
// in both layouts.
float keyAt(const P::KVCacheState& state, std::size_t layer, std::int64_t row, std::int64_t column) {
    return state.caches[layer]->dataAs<float>()[row * 1024 + column];
}

// Reads the matching cell of the values. In the split layout they have an array of their own.
float valueAt(const P::KVCacheState& state, std::size_t layer, std::int64_t row, std::int64_t column) {
    if (state.vCaches) return (*state.vCaches)[layer]->dataAs<float>()[row * 1024 + column];
    // In the joint layout the values follow the full key block, 512 * 1024 = 524288 floats in,
    // however few rows are in use.
    return state.caches[layer]->dataAs<float>()[524288 + row * 1024 + column];
}

// Makes a joint state with one layer per given position. The counters are floats, so a test can
// also store fractions, NaN or huge numbers in them.
P::KVCacheState stateAt(const std::vector<float>& positions) {
    auto state = P::emptyKVCacheState(static_cast<std::int64_t>(positions.size()), false);
    for (std::size_t i = 0; i < positions.size(); ++i) state.positions[i]->setValue(0, positions[i]);
    return state;
}

TEST(PocketTtsKVCacheTests, CapacityCheck) {
    struct Row {
        std::int64_t position, additional;
        bool passes;
    };
    // Reaching 512 exactly is allowed: 300 + 212 passes and 300 + 213 does not. Negative arguments
    // are refused, and so is a position already past the end even when nothing is added. In the
    // last row 1 plus the largest int64 would overflow, so the check must not rest on that sum.
    const std::vector<Row> rows{
        {512, 0, true},   {512, 1, false}, {300, 213, false},
        {300, 212, true}, {0, 512, true},  {-1, 0, false},
        {0, -1, false},   {513, 0, false}, {1, std::numeric_limits<std::int64_t>::max(), false}};
    for (const auto& row : rows) {
        const auto text = kvFailureText([&] { P::validateKVCacheCapacity(row.position, row.additional); });
        if (row.passes) {
            EXPECT_EQ(text, "<none>") << row.position << " + " << row.additional;
        } else {
            EXPECT_EQ(text, "Processing failed: PocketTTS KV cache capacity exceeded: position " +
                                std::to_string(row.position) + ", requested " + std::to_string(row.additional) +
                                " additional position(s), capacity 512");
        }
    }
}

TEST(PocketTtsKVCacheTests, BatchedPrefillOf257TokensTakesTwoCalls) {
    harness::TempFolder folder;
    // The third prediction would fail, the second does: exactly two calls.
    for (const std::int64_t failing : {3, 2}) {
        // The failing run number serves as a probe for the number of model calls.
        KitOptions options{.layers = 2, .failingPrediction = failing};
        const auto model = pockettest::loadKitModel(folder, KitModel::condPrefill, options);
        const auto keys = pockettest::kitLayerKeys(*model, options, false);
        auto state = P::emptyKVCacheState(2, false);
        const auto rows = pockettest::kitEmbeddings(257);
        std::vector<float> flat;
        // The batched call takes the rows as one flat array, 1024 floats after another.
        for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
        const auto text = kvFailureText([&] {
            try {
                P::runCondPrefill(flat, 257, state, *model, keys);
            } catch (const coreml::MLModelError& e) {
                // kvFailureText looks for PocketTTSError, so the model's own error is rewrapped to
                // make its text visible.
                throw PocketTTSError::processingFailed(e.what());
            }
        });
        if (failing == 2) {
            EXPECT_NE(text.find("Prediction 2"), std::string::npos) << text;
            // After the expected failure there is no finished state to look at.
            continue;
        }
        ASSERT_EQ(text, "<none>");
        // The kit refuses a batch whose rows past "valid_len" are not zero, and one past its rows.
        EXPECT_EQ(P::kvCachePosition(state), 257);
        for (std::size_t layer = 0; layer < 2; ++layer) {
            // Row 0 opens the first batch, while rows 255 and 256 lie on either side of the change
            // to the second. A wrong write position for the second batch would show here.
            for (const std::int64_t row : {0, 255, 256}) {
                // Column 1 of a kit text embedding holds its index, and column 0 holds 1.
                EXPECT_EQ(keyAt(state, layer, row, 1), static_cast<float>(row));
                EXPECT_EQ(valueAt(state, layer, row, 0), 1.0f);
            }
            // The row after the last token must stay zero, so padding from the second batch does
            // not leak into the cache.
            EXPECT_EQ(keyAt(state, layer, 257, 0), 0.0f);
        }
    }
}

// With no rows to write, the prefill functions hand back the arrays they were given.
TEST(PocketTtsKVCacheTests, NothingToFeedLeavesTheStateAlone) {
    harness::TempFolder folder;
    const KitOptions options{.layers = 2};
    const auto model = pockettest::loadKitModel(folder, KitModel::condPrefill, options);
    const auto keys = pockettest::kitLayerKeys(*model, options, false);
    const auto state = P::emptyKVCacheState(2, false);
    const auto text = P::prefillKVCacheText(state, {}, *model, keys, *model, keys, true);
    // This compares pointers, not contents: the arrays must be the very same ones, without a copy
    // in between.
    EXPECT_EQ(text.caches, state.caches);
    EXPECT_EQ(text.positions, state.positions);
    vocalith::PocketTtsVoiceData silent;  // promptLength 0, and no separator either
    const auto voice = P::prefillKVCacheVoice(state, silent, std::nullopt, *model, keys, *model, keys, true);
    EXPECT_EQ(voice.caches, state.caches);
    EXPECT_EQ(P::kvCachePosition(voice), 0);
}

// Runs the complete prefill in both layouts, batched and token by token, and expects the same
// cache from the four combinations.
TEST(PocketTtsKVCacheTests, VoiceThenTextFromAnEmptyStateSeparatorFirst) {
    harness::TempFolder folder;
    struct Row {
        const char* name;
        bool split;
        bool batched;
    };
    for (const auto& row : std::vector<Row>{{"joint batched", false, true},
                                            {"joint steps", false, false},
                                            {"split batched", true, true},
                                            {"split steps", true, false}}) {
        SCOPED_TRACE(row.name);
        KitOptions options{.layers = 2, .split = row.split};
        const auto prefill = pockettest::loadKitModel(folder, KitModel::condPrefill, options);
        const auto step = pockettest::loadKitModel(folder, KitModel::condStep, options);
        // The keys are read from the batched model and used for the step model as well, so the two
        // must name their outputs alike.
        const auto keys = pockettest::kitLayerKeys(*prefill, options, false);
        const auto constants = pockettest::kitConstants();
        // Leaving out the prefill keys selects the token-by-token path, even though the last
        // argument below still asks for the batched one.
        const std::optional<vocalith::PocketTtsLayerKeys> prefillKeys =
            row.batched ? std::optional(keys) : std::nullopt;
        const auto state = P::prefillKVCache(pockettest::kitVoice(20), pockettest::kitEmbeddings(10),
                                             constants.bosBeforeVoice, *step, keys, *prefill, prefillKeys, true);
        // One separator, 20 voice frames and 10 text tokens make 31 rows.
        EXPECT_EQ(P::kvCachePosition(state), 31);
        ASSERT_EQ(state.vCaches.has_value(), row.split);
        for (std::size_t layer = 0; layer < 2; ++layer) {
            // The first column tells the sources apart: 5 for the separator in row 0, 2 for the
            // voice in rows 1 to 20, 1 for the text in rows 21 to 30. The second column counts
            // within voice and text, so row 20 holds 19 and row 30 holds 9. Row 31 is still
            // unused.
            EXPECT_EQ(keyAt(state, layer, 0, 0), 5.0f);
            EXPECT_EQ(valueAt(state, layer, 0, 0), 5.0f);
            EXPECT_EQ(keyAt(state, layer, 1, 0), 2.0f);
            EXPECT_EQ(keyAt(state, layer, 20, 1), 19.0f);
            EXPECT_EQ(keyAt(state, layer, 21, 0), 1.0f);
            EXPECT_EQ(keyAt(state, layer, 30, 1), 9.0f);
            EXPECT_EQ(valueAt(state, layer, 30, 1), 9.0f);
            EXPECT_EQ(keyAt(state, layer, 31, 0), 0.0f);
        }
    }
}

// A snapshot that does not fit the model is refused before a single array is made for it.
TEST(PocketTtsKVCacheTests, SnapshotChecksComeBeforeAnyAllocation) {
    // Builds a snapshot with known contents. If shortLayer names a layer, that one loses its last
    // float.
    const auto snapshotOf = [](std::int64_t layers, std::int64_t seqLen, std::int64_t shortLayer = -1) {
        vocalith::PocketTtsVoiceCacheSnapshot snapshot;
        snapshot.cacheSeqLen = seqLen;
        for (std::int64_t i = 0; i < layers; ++i) {
            // The size is clamped at zero, because a negative length cast to size_t would ask for
            // an enormous vector.
            std::vector<float> cache(static_cast<std::size_t>(std::max<std::int64_t>(0, seqLen)) * 2048);
            // The half keeps every stored number different from zero, so a filled cell cannot be
            // mistaken for an untouched one. The wrap at 4096 keeps the numbers small enough to be
            // exact as floats.
            for (std::size_t k = 0; k < cache.size(); ++k) cache[k] = static_cast<float>(k % 4096) + 0.5f;
            if (i == shortLayer) cache.pop_back();
            snapshot.layers.push_back({cache, seqLen});
        }
        return snapshot;
    };
    struct Row {
        const char* name;
        vocalith::PocketTtsVoiceCacheSnapshot snapshot;
        std::int64_t layers;
        std::string error;
    };
    // Four positions need 4 * 2048 = 8192 floats, so the layer that lost one has 8191.
    const std::vector<Row> rows{
        {"513 positions", snapshotOf(2, 513), 2, "voice snapshot seqLen 513 exceeds model capacity 512"},
        {"layer count", snapshotOf(2, 4), 3, "voice snapshot layer count 2 != model layer count 3"},
        {"one float short", snapshotOf(3, 4, 1), 3, "voice snapshot layer 1 has 8191 floats, expected 8192"},
        {"negative", snapshotOf(1, -1), 1, "voice snapshot seqLen -1 is negative"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Counts arrays before the call; the same count afterwards shows that the refusal came
        // first.
        const auto made = coreml::MLMultiArray::instancesMade();
        EXPECT_EQ(kvFailureText([&] { P::kvCacheStateFromSnapshot(row.snapshot, row.layers, false); }),
                  "Processing failed: " + row.error);
        EXPECT_EQ(coreml::MLMultiArray::instancesMade(), made);
    }
    for (const bool split : {false, true}) {
        const auto state = P::kvCacheStateFromSnapshot(snapshotOf(2, 512), 2, split);
        EXPECT_EQ(P::kvCachePosition(state), 512);
        // Keys from the first half of each layer, values from the second.
        EXPECT_EQ(keyAt(state, 1, 0, 0), 0.5f);
        // Index 3 * 1024 + 5 = 3077 is below 4096, so the cell holds 3077.5.
        EXPECT_EQ(keyAt(state, 1, 3, 5), static_cast<float>(3 * 1024 + 5) + 0.5f);
        EXPECT_EQ(valueAt(state, 1, 0, 0), static_cast<float>((512 * 1024) % 4096) + 0.5f);
        // The last float of the layer has index 1048575, and its remainder by 4096 is 4095.
        EXPECT_EQ(valueAt(state, 0, 511, 1023), static_cast<float>((1024 * 1024 - 1) % 4096) + 0.5f);
    }
    // Two positions put the values at offset 2048 in the snapshot, yet in the state they belong at
    // 524288. The halves must therefore be copied separately: a straight copy would leave the
    // values in rows 2 and 3 of the keys.
    const auto shortSnapshot = P::kvCacheStateFromSnapshot(snapshotOf(1, 2), 1, false);
    EXPECT_EQ(keyAt(shortSnapshot, 0, 2, 0), 0.0f);
    EXPECT_EQ(valueAt(shortSnapshot, 0, 1, 1023), static_cast<float>(4095) + 0.5f);
    EXPECT_EQ(valueAt(shortSnapshot, 0, 2, 0), 0.0f);
    // No layers on either side is a match and gives a state without arrays.
    EXPECT_TRUE(P::kvCacheStateFromSnapshot({}, 0, false).caches.empty());
}

TEST(PocketTtsKVCacheTests, PositionsMustAgree) {
    struct Row {
        std::vector<float> positions;
        std::string result;
    };
    // The counters are cut to whole numbers before they are compared, so 7.9 and 7.2 agree on 7.
    // NaN and 1e30 have no int64 value and count as inconsistent, even when there is one layer and
    // nothing to disagree with.
    const std::vector<Row> rows{
        {{7, 7, 8}, "Processing failed: PocketTTS KV cache layer positions are inconsistent"},
        {{7.9f, 7.2f}, "7"},
        {{}, "Processing failed: PocketTTS KV cache state has no position counters"},
        {{NAN, NAN}, "Processing failed: PocketTTS KV cache layer positions are inconsistent"},
        {{1e30f}, "Processing failed: PocketTTS KV cache layer positions are inconsistent"},
    };
    for (const auto& row : rows) {
        const auto state = stateAt(row.positions);
        std::string got;
        if (const auto error = caught<PocketTTSError>([&] { got = std::to_string(P::kvCachePosition(state)); }))
            got = error->what();
        EXPECT_EQ(got, row.result);
        // The text form is meant for messages and must not throw itself, so it answers "unknown"
        // where kvCachePosition refuses.
        EXPECT_EQ(P::kvCachePositionText(state), row.result.starts_with("Processing") ? "unknown" : row.result);
    }
    auto empty = stateAt({3});
    // A counter array without elements has no first value to read; this too must end in "unknown".
    empty.positions[0] = coreml::MLMultiArray::make({0}, coreml::MLMultiArrayDataType::float32);
    EXPECT_EQ(P::kvCachePositionText(empty), "unknown");
}

TEST(PocketTtsKVCacheTests, StartEmbeddingGoesOnlyToJointStepModels) {
    harness::TempFolder folder;
    // A sequence of NaN marks the start, where there is no earlier latent to feed.
    const auto nanSequence = [] {
        auto array = coreml::MLMultiArray::make({1, 1, 32}, coreml::MLMultiArrayDataType::float32);
        for (int i = 0; i < 32; ++i) array->dataAs<float>()[i] = std::numeric_limits<float>::quiet_NaN();
        return array;
    }();
    auto bos = coreml::MLMultiArray::make({32}, coreml::MLMultiArrayDataType::float32);
    // Counting from 100 sets the start embedding apart from the latent, whose values stay below 8.
    for (int i = 0; i < 32; ++i) bos->dataAs<float>()[i] = 100.0f + static_cast<float>(i);
    auto latent = coreml::MLMultiArray::make({1, 1, 32}, coreml::MLMultiArrayDataType::float32);
    for (int i = 0; i < 32; ++i) latent->dataAs<float>()[i] = static_cast<float>(i) / 4.0f;
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "joint");
        KitOptions options{.layers = 2, .split = split};
        const auto model = pockettest::loadKitModel(folder, KitModel::flowLMStep, options);
        const auto keys = pockettest::kitLayerKeys(*model, options, true);
        auto state = P::emptyKVCacheState(2, split);
        // Both layers are moved together, because a state with differing counters is refused.
        state.positions[0]->setValue(0, 9);
        state.positions[1]->setValue(0, 9);
        // The split kit declares no "bos_emb" and refuses a NaN start; the joint one answers it.
        const auto step = P::runFlowLMStep(split ? latent : nanSequence, bos, state, *model, keys);
        const float* out = step.transformerOut->dataAs<float>();
        // The joint model replaces the NaN start by the embedding, giving 100 to 131; the split
        // model echoes the latent, 0 to 31 / 4.
        EXPECT_EQ(out[0], split ? 0.0f : 100.0f);
        EXPECT_EQ(out[31], split ? 31.0f / 4.0f : 131.0f);
        // The kit reports the position it ran at, which is the one before the step; the counter
        // then stands at 10.
        EXPECT_EQ(out[32], 9.0f);
        EXPECT_EQ(P::kvCachePosition(state), 10);
        // The new row goes to index 9, the old position, and the kit marks a flow LM row with 3.
        EXPECT_EQ(keyAt(state, 1, 9, 0), 3.0f);
        EXPECT_EQ(step.eosLogit, 10.0f);  // no text rows: 1 own row ≥ 3 × 0
    }
}

// When a model does not deliver an output under the expected name, the error must tell which model
// and which output are meant.
TEST(PocketTtsKVCacheTests, MissingOutputsNameThemselves) {
    harness::TempFolder folder;
    struct Row {
        const char* name;
        KitModel model;
        bool split;
        // Spoils one entry of otherwise correct keys, so the row's message can have just one
        // cause.
        std::function<void(vocalith::PocketTtsLayerKeys&)> change;
        std::string error;
    };
    // The split rows are needed for the separate value cache, which joint keys do not have. In the
    // last row the keys list three caches while the state has two layers.
    const std::vector<Row> rows{
        {"prefill cache", KitModel::condPrefill, false, [](auto& k) { k.cacheKeys[1] = "x"; },
         "Missing cond_prefill cache output: x"},
        {"prefill position", KitModel::condPrefill, false, [](auto& k) { k.positionKeys[0] = "x"; },
         "Missing cond_prefill position output: x"},
        {"prefill values", KitModel::condPrefill, true, [](auto& k) { (*k.vCacheKeys)[1] = "x"; },
         "Missing cond_prefill v-cache output: x"},
        {"step cache", KitModel::condStep, false, [](auto& k) { k.cacheKeys[0] = "x"; },
         "Missing cond_step cache output: x"},
        {"flow cache", KitModel::flowLMStep, false, [](auto& k) { k.cacheKeys[0] = "x"; },
         "Missing flowlm_step cache output: x"},
        {"flow transformer", KitModel::flowLMStep, false, [](auto& k) { k.transformerOut = "x"; },
         "Missing flowlm_step transformer output"},
        {"flow logit", KitModel::flowLMStep, true, [](auto& k) { k.eosLogit = "x"; }, "Missing flowlm_step EOS logit"},
        {"flow keys", KitModel::flowLMStep, false, [](auto& k) { k.eosLogit.reset(); },
         "flowlm_step layer keys missing transformer/eos outputs"},
        {"state too short", KitModel::condPrefill, false, [](auto& k) { k.cacheKeys.push_back("more"); },
         "PocketTTS KV cache state holds 2 layers, the model has 3"},
    };
    const auto embeddings = pockettest::kitEmbeddings(1);
    auto sequence = coreml::MLMultiArray::make({1, 1, 32}, coreml::MLMultiArrayDataType::float32);
    auto bos = coreml::MLMultiArray::make({32}, coreml::MLMultiArrayDataType::float32);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KitOptions options{.layers = 2, .split = row.split};
        const auto model = pockettest::loadKitModel(folder, row.model, options);
        // Just the flow LM has transformer and logit keys to look up.
        auto keys = pockettest::kitLayerKeys(*model, options, row.model == KitModel::flowLMStep);
        row.change(keys);
        auto state = P::emptyKVCacheState(2, row.split);
        const auto text = kvFailureText([&] {
            // The three models are run by different functions, each with its own wording in the
            // errors.
            switch (row.model) {
                case KitModel::condPrefill: P::runCondPrefill(embeddings[0], 1, state, *model, keys); break;
                case KitModel::condStep:
                    P::runCondStep(P::createConditioningToken(embeddings[0], 0, 1024), state, *model, keys);
                    break;
                default: P::runFlowLMStep(sequence, bos, state, *model, keys); break;
            }
        });
        EXPECT_EQ(text, "Processing failed: " + row.error);
    }
}

// Sizes are checked before the data is read, so input that is too short ends in a message and not
// in a read past the end.
TEST(PocketTtsKVCacheTests, ShortInputsAreRefusedNotRead) {
    harness::TempFolder folder;
    const KitOptions options{.layers = 2};
    const auto model = pockettest::loadKitModel(folder, KitModel::condPrefill, options);
    const auto keys = pockettest::kitLayerKeys(*model, options, false);
    const auto constants = pockettest::kitConstants();
    auto shortVoice = pockettest::kitVoice(3);
    // One float less than three full frames, 3071 in place of 3072.
    shortVoice.audioPrompt.resize(3 * 1024 - 1);
    auto hugeVoice = pockettest::kitVoice(1);
    // This frame count times 1024 does not fit into an int64, so the size check must hold without
    // relying on that product.
    hugeVoice.promptLength = std::numeric_limits<std::int64_t>::max();
    auto shortEmbedding = pockettest::kitEmbeddings(2);
    shortEmbedding[1].resize(1023);
    std::vector<float> longSeparator(1025, 0.0f);
    struct Row {
        const char* name;
        std::function<void()> body;
        std::string error;
    };
    // The bodies capture the inputs above by reference, so those have to outlive the table.
    const std::vector<Row> rows{
        {"voice",
         [&] {
             P::prefillKVCacheVoice(P::emptyKVCacheState(2, false), shortVoice, constants.bosBeforeVoice, *model, keys,
                                    *model, keys, true);
         },
         "PocketTTS voice prompt holds 3071 floats, fewer than 3 frames of 1024"},
        {"huge voice",
         [&] {
             P::prefillKVCacheVoice(P::emptyKVCacheState(2, false), hugeVoice, constants.bosBeforeVoice, *model, keys,
                                    *model, keys, false);
         },
         "PocketTTS voice prompt holds 1024 floats, fewer than 9223372036854775807 frames of 1024"},
        {"embedding",
         [&] {
             P::prefillKVCacheText(P::emptyKVCacheState(2, false), shortEmbedding, *model, keys, *model, keys, true);
         },
         "PocketTTS text embedding 1 holds 1023 floats, expected 1024"},
        {"no separator",
         [&] {
             // A voice prompt cannot go in without its separator, unlike the empty voice in the
             // earlier test, which needs none.
             P::prefillKVCacheVoice(P::emptyKVCacheState(2, false), pockettest::kitVoice(1), std::nullopt, *model, keys,
                                    *model, keys, true);
         },
         "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to "
         "get constants_bin/bos_before_voice.bin (added in the Vocalith #592 fix)."},
        {"separator size",
         [&] {
             P::prefillKVCacheVoice(P::emptyKVCacheState(2, false), pockettest::kitVoice(1), longSeparator, *model,
                                    keys, *model, keys, true);
         },
         "bos_before_voice has 1025 floats, expected 1024"},
        {"voice past the cache",
         [&] {
             // The separator counts as well: 1 + 512 = 513 rows. The message names position 0, so
             // the whole request is checked before the first row is written.
             P::prefillKVCacheVoice(P::emptyKVCacheState(2, false), pockettest::kitVoice(512), constants.bosBeforeVoice,
                                    *model, keys, *model, keys, true);
         },
         "PocketTTS KV cache capacity exceeded: position 0, requested 513 additional position(s), capacity 512"},
        {"token past the source", [&] { P::createConditioningToken(constants.bosEmbedding, 1, 32); },
         "PocketTTS conditioning token at 1 needs 32 of 32 floats"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kvFailureText(row.body), "Processing failed: " + row.error);
    }
}

// Writes to a state after cloning it and expects the clone to keep the old contents.
TEST(PocketTtsKVCacheTests, CloneIsIndependent) {
    auto state = P::emptyKVCacheState(2, true);
    // The marked cells lie in different arrays, a key cache and a value cache, the latter at its
    // last index, 512 * 1024 - 1. A clone that left out one of the two or stopped early would
    // show.
    state.caches[1]->dataAs<float>()[7] = 3.5f;
    (*state.vCaches)[0]->dataAs<float>()[524287] = -1.0f;
    state.positions[0]->setValue(0, 4);
    state.positions[1]->setValue(0, 4);
    const auto clone = P::cloneKVCacheState(state);
    ASSERT_TRUE(clone.vCaches.has_value());
    // The pointers must differ, otherwise the equal contents below would prove nothing.
    EXPECT_NE(clone.caches[1], state.caches[1]);
    EXPECT_EQ(clone.caches[1]->dataAs<float>()[7], 3.5f);
    EXPECT_EQ((*clone.vCaches)[0]->dataAs<float>()[524287], -1.0f);
    EXPECT_EQ(P::kvCachePosition(clone), 4);
    state.caches[1]->dataAs<float>()[7] = 0.0f;
    // Now the source's own counters disagree, 4 and 5, so from here on the position is read from
    // the clone alone.
    state.positions[1]->setValue(0, 5);
    EXPECT_EQ(clone.caches[1]->dataAs<float>()[7], 3.5f);
    EXPECT_EQ(P::kvCachePosition(clone), 4);
    // A copy of the record shares the arrays.
    const auto shared = state;
    EXPECT_EQ(shared.caches[1], state.caches[1]);
}

}  // namespace
