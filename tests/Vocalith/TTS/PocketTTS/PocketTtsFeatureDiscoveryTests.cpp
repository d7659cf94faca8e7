#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFeatureDiscovery.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/pocket/PocketPackWriter.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using testsupport::caught;
using testsupport::pocket::arrayFeature;
using testsupport::pocket::layerModelDescription;
using vocalith::PocketTtsLayerKeys;
using vocalith::PocketTtsLayerKeysError;
using vocalith::PocketTtsMimiKeys;
using vocalith::PocketTtsMimiKeysError;
using Kind = PocketTtsLayerKeys::ModelKind;
using Names = std::vector<std::string>;

// The order key of a cache name without a usable number, which puts such names after the numbered
// ones.
constexpr std::int64_t kDiscoveryMax = std::numeric_limits<std::int64_t>::max();

// Adds an array output under its name; an output already stored under that name is replaced.
void addOutput(coreml::MLModelDescription& description, const std::string& name, std::vector<std::int64_t> shape) {
    description.outputDescriptionsByName[name] = arrayFeature(name, std::move(shape));
}

// The model name passed in is fixed, so the messages below say cond_prefill even when the kind is
// flowLM.
std::string layerKeysFailure(const coreml::MLModelDescription& description, Kind kind, std::int64_t layers) {
    const auto error = caught<PocketTtsLayerKeysError>(
        [&] { PocketTtsLayerKeys::discover(description, kind, layers, "cond_prefill"); });
    return error ? error->what() : "<none>";
}

TEST(PocketTtsFeatureDiscoveryTests, LayerKeysInLayerOrderWhateverTheDeclarationOrder) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        // Twelve layers take the numbers past one digit: the cache names run from 1 to 23 in odd
        // steps. Sorting them as text would put new_cache_11_kv before new_cache_3_kv.
        const auto description = layerModelDescription({.layers = 12, .flowOutputs = true, .shuffleSeed = seed});
        const auto keys = PocketTtsLayerKeys::discover(description, Kind::flowLM, 12, "flowlm_step");
        ASSERT_EQ(keys.cacheKeys.size(), 12u);
        ASSERT_EQ(keys.positionKeys.size(), 12u);
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(keys.cacheKeys[i], "new_cache_" + std::to_string(2 * i + 1) + "_kv");
            EXPECT_EQ(keys.positionKeys[i], "pos_" + std::to_string(i));
        }
        EXPECT_EQ(keys.transformerOut, "transformer_out");
        EXPECT_EQ(keys.eosLogit, "eos_logit");
        // Discovered models have one cache output per layer, so the separate value keys stay
        // absent; aneKeys is what fills them.
        EXPECT_FALSE(keys.vCacheKeys.has_value());
    }
}

TEST(PocketTtsFeatureDiscoveryTests, LayerKeyFailures) {
    // This description has no flow outputs. A conditioner doesn't need them, so the same
    // description passes for one kind and fails for the other.
    const auto plain = layerModelDescription({.layers = 6});
    const auto conditioner = PocketTtsLayerKeys::discover(plain, Kind::conditioner, 6, "cond_prefill");
    EXPECT_EQ(conditioner.cacheKeys.size(), 6u);
    EXPECT_FALSE(conditioner.transformerOut.has_value());
    EXPECT_EQ(layerKeysFailure(plain, Kind::flowLM, 6),
              "PocketTTS cond_prefill missing flowlm outputs (transformer=false, eos=false)");
    auto onlyTransformer = plain;
    // The name says nothing, so the shape [1, 1, 1024] alone makes this the transformer output.
    addOutput(onlyTransformer, "t", {1, 1, 1024});
    EXPECT_EQ(layerKeysFailure(onlyTransformer, Kind::flowLM, 6),
              "PocketTTS cond_prefill missing flowlm outputs (transformer=true, eos=false)");

    auto fiveCaches = plain;
    // The last of six layers has the number 2 * 5 + 1 = 11.
    fiveCaches.outputDescriptionsByName.erase("new_cache_11_kv");
    EXPECT_EQ(layerKeysFailure(fiveCaches, Kind::conditioner, 6),
              "PocketTTS layer-key discovery on cond_prefill: expected 6 cache outputs, found 5");
    auto sevenPositions = plain;
    // A shape of [1] is enough to count as a position whatever the name, which gives seven
    // positions against six caches.
    addOutput(sevenPositions, "pos_extra", {1});
    EXPECT_EQ(layerKeysFailure(sevenPositions, Kind::conditioner, 6),
              "PocketTTS layer-key discovery on cond_prefill: 6 cache outputs but 7 position outputs");
    auto ignoredShapes = plain;
    // Near misses of the two shapes: a cache must start with 2 and have exactly five dimensions,
    // and a position needs one dimension, not none. The string output has no array shape at all.
    // None of them may change the counts.
    addOutput(ignoredShapes, "wide", {1, 2, 512, 16, 64});
    addOutput(ignoredShapes, "deep", {2, 1, 512, 16, 64, 1});
    addOutput(ignoredShapes, "scalar", {});
    ignoredShapes.outputDescriptionsByName["label"] =
        coreml::MLFeatureDescription{"label", coreml::MLFeatureType::string, false, std::nullopt};
    EXPECT_EQ(PocketTtsLayerKeys::discover(ignoredShapes, Kind::conditioner, 6, "c").cacheKeys, conditioner.cacheKeys);
}

TEST(PocketTtsFeatureDiscoveryTests, CacheAndPositionOrder) {
    coreml::MLModelDescription description;
    // The order key is (n - 1) / 2, so 10 and 9 both give 4 and the tie is settled by name, where
    // "10" comes before "9". -1 gives -1 and goes first. The other three have no usable number and
    // follow in name order.
    for (const auto* name : {"new_cache_10_a", "new_cache_9_a", "new_cache_-1_a", "new_cache_5", "cache",
                             "new_cache_-9223372036854775808_a"}) {
        addOutput(description, name, {2, 1, 512, 16, 64});
    }
    // Positions are sorted by the digits at the end of the name, so 2 comes before 10. Names
    // without such digits go last, again in name order.
    for (const auto* name : {"pos_10", "pos", "pos_2", "pos_x", "pos٣", "pos_-1"}) addOutput(description, name, {1});
    const auto keys = PocketTtsLayerKeys::discover(description, Kind::conditioner, 6, "c");
    EXPECT_EQ(keys.cacheKeys, (Names{"new_cache_-1_a", "new_cache_10_a", "new_cache_9_a", "cache",
                                     "new_cache_-9223372036854775808_a", "new_cache_5"}));
    // "-1" ends in the number 1; "٣" is numeric but not an ASCII digit.
    EXPECT_EQ(keys.positionKeys, (Names{"pos_-1", "pos_2", "pos_10", "pos", "pos_x", "pos٣"}));
}

TEST(PocketTtsFeatureDiscoveryTests, OrderKeysAndTrailingNumbers) {
    // Each layer spans two numbers: 1 and 2 give 0, and 3 gives 1. Division cuts toward zero, so 0
    // gives 0 and -2 gives -3 / 2 = -1. The number must follow "new_cache_" directly and have
    // another part after it, which rules out "new_cache_5" and "new_cache__1". The smallest int64
    // is treated as unusable, because subtracting 1 from it would overflow.
    const std::vector<std::pair<std::string, std::int64_t>> keys{
        {"new_cache_1_x", 0},
        {"new_cache_2_x", 0},
        {"new_cache_3_x", 1},
        {"new_cache_0_x", 0},
        {"new_cache_-2_x", -1},
        {"new_cache_+7_k", 3},
        {"new_cache_5", kDiscoveryMax},
        {"new_cache_x_1", kDiscoveryMax},
        {"cache_3_x", kDiscoveryMax},
        {"new_cache__1", kDiscoveryMax},
        {"new_cache_99999999999999999999_x", kDiscoveryMax},
        {"new_cache_-9223372036854775808_x", kDiscoveryMax},
        {"new_cache_9223372036854775807_x", 4611686018427387903},
    };
    for (const auto& [name, key] : keys) EXPECT_EQ(PocketTtsLayerKeys::cacheOrderKey(name), key) << name;

    // Only ASCII digits at the very end count, so "x_1½" has no number although a digit stands
    // before the last character. Leading zeros are fine, and a name may be all digits. A number
    // too large for int64 gives nothing instead of being clamped to the maximum.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> numbers{
        {"var_1033", 1033},
        {"cache", std::nullopt},
        {"x_007", 7},
        {"9", 9},
        {"", std::nullopt},
        {"x\u0663\u0664", std::nullopt},
        {"x_12345678901234567890", std::nullopt},
        {"x_9223372036854775807", kDiscoveryMax},
        {"x_½", std::nullopt},
        {"x_1½", std::nullopt},
    };
    for (const auto& [name, number] : numbers) EXPECT_EQ(PocketTtsLayerKeys::trailingNumber(name), number) << name;
}

TEST(PocketTtsFeatureDiscoveryTests, NeuralEngineNames) {
    // These names are generated from the layer count alone, with no description to search. Keys
    // and values have separate caches here, and the end flag is called is_eos instead of
    // eos_logit.
    const auto flow = PocketTtsLayerKeys::aneKeys(2, Kind::flowLM);
    EXPECT_EQ(flow.cacheKeys, (Names{"new_k_cache0", "new_k_cache1"}));
    EXPECT_EQ(flow.vCacheKeys, (Names{"new_v_cache0", "new_v_cache1"}));
    EXPECT_EQ(flow.positionKeys, (Names{"new_position0", "new_position1"}));
    EXPECT_EQ(flow.transformerOut, "transformer_out");
    EXPECT_EQ(flow.eosLogit, "is_eos");
    const auto conditioner = PocketTtsLayerKeys::aneKeys(24, Kind::conditioner);
    // Numbering starts at 0, so the last of 24 layers is 23.
    EXPECT_EQ(conditioner.cacheKeys.back(), "new_k_cache23");
    EXPECT_FALSE(conditioner.eosLogit.has_value());
    const auto none = PocketTtsLayerKeys::aneKeys(0, Kind::conditioner);
    // Even with no layers the value list is present but empty. That keeps it distinct from
    // discovered keys, where it is absent.
    ASSERT_TRUE(none.vCacheKeys.has_value());
    EXPECT_TRUE(none.vCacheKeys->empty());
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(PocketTtsFeatureDiscoveryTests, MimiPairsByNameThenByShape) {
    const auto same = PocketTtsMimiKeys::discover(testsupport::pocket::mimiDescription(true));
    EXPECT_EQ(same.audioOutput, "audio");
    // The mapping is an ordered list of input and output names, so the comparison pins the order
    // of the states as well as the pairs.
    EXPECT_EQ(same.stateMapping, (Pairs{{"upsample_partial", "upsample_partial"},
                                        {"attn0_cache", "attn0_cache"},
                                        {"attn0_offset", "attn0_offset"},
                                        {"conv0_prev", "conv0_prev"},
                                        {"res0_conv0_prev", "res0_conv0_prev"}}));
    EXPECT_EQ(same.stateShapes.size(), 5u);
    // The latent is a model input but not a state, so it gets no shape entry.
    EXPECT_FALSE(same.stateShapes.contains("latent"));

    // var_100 … var_96 in canonical order; the two [1, 512, 6] outputs are var_97 and var_96, so the
    // smaller number goes to conv0_prev. Names ending in 7 and 12 behave the same way.
    auto renamed = testsupport::pocket::mimiDescription(false);
    renamed.outputDescriptionsByName.erase("var_97");
    renamed.outputDescriptionsByName.erase("var_96");
    // As text "out_12" would come before "out_7". The expected pairs, with conv0_prev taking
    // out_7, therefore hold only if the ending is compared as a number.
    addOutput(renamed, "out_12", {1, 512, 6});
    addOutput(renamed, "out_7", {1, 512, 6});
    // No output has the shape [3], yet discovery succeeds: the input is listed with its shape but
    // gets no pair.
    renamed.inputDescriptionsByName["extra_state"] = arrayFeature("extra_state", {3});
    const auto keys = PocketTtsMimiKeys::discover(renamed);
    EXPECT_EQ(keys.stateMapping, (Pairs{{"upsample_partial", "var_100"},
                                        {"attn0_cache", "var_99"},
                                        {"attn0_offset", "var_98"},
                                        {"conv0_prev", "out_7"},
                                        {"res0_conv0_prev", "out_12"}}));
    EXPECT_EQ(keys.stateShapes.at("extra_state"), (std::vector<std::int64_t>{3}));
}

std::string mimiFailure(const coreml::MLModelDescription& description) {
    const auto error = caught<PocketTtsMimiKeysError>([&] { PocketTtsMimiKeys::discover(description); });
    return error ? error->what() : "<none>";
}

TEST(PocketTtsFeatureDiscoveryTests, MimiFailuresAndEdges) {
    auto unmatched = testsupport::pocket::mimiDescription(false);
    // attn0_offset is the state that needs a [1] output, so removing var_98 leaves it without a
    // partner.
    unmatched.outputDescriptionsByName.erase("var_98");
    EXPECT_EQ(mimiFailure(unmatched), "PocketTTS Mimi decoder: no output of shape [1] for state input 'attn0_offset'");

    auto noAudio = testsupport::pocket::mimiDescription(false);
    noAudio.outputDescriptionsByName.erase("audio");
    noAudio.outputDescriptionsByName.erase("var_98");  // would fail as unmatched if looked at first
    EXPECT_EQ(mimiFailure(noAudio), "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");

    // The smallest description that works: a latent input and one frame-shaped output, which is
    // taken as audio although it is called "frame". Without states both collections are empty and
    // no error is raised.
    coreml::MLModelDescription bare;
    bare.inputDescriptionsByName["latent"] = arrayFeature("latent", {1, 1, 32});
    addOutput(bare, "frame", {1, 1, 1920});
    const auto empty = PocketTtsMimiKeys::discover(bare);
    EXPECT_EQ(empty.audioOutput, "frame");
    EXPECT_TRUE(empty.stateMapping.empty());
    EXPECT_TRUE(empty.stateShapes.empty());

    // Of several frame-shaped outputs the audio is one no state input names, the smallest such name;
    // an output named like the input "latent" is no state.
    auto several = testsupport::pocket::mimiDescription(true);
    // This state has the same shape as the audio, so shape alone can't tell the two outputs apart.
    several.inputDescriptionsByName["conv_final_prev"] = arrayFeature("conv_final_prev", {1, 1, 1920});
    addOutput(several, "conv_final_prev", {1, 1, 1920});
    addOutput(several, "b_audio", {1, 1, 1920});
    addOutput(several, "latent", {1, 1, 1920});
    const auto picked = PocketTtsMimiKeys::discover(several);
    EXPECT_EQ(picked.audioOutput, "audio");
    // The pairing by name still holds for the frame-shaped state, so it is neither picked as audio
    // nor lost from the mapping.
    EXPECT_EQ(picked.stateMapping.back(), (std::pair<std::string, std::string>{"conv_final_prev", "conv_final_prev"}));
}

}  // namespace
