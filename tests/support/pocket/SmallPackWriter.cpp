#include "tests/support/pocket/SmallPackWriter.hpp"

#include "tests/support/pocket/SentencePieceModelWriter.hpp"
#include "tests/support/standin/PocketSmallKit.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <algorithm>

namespace testsupport::pocket {
namespace {

using namespace coreml::testing;

std::string smallPackText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<float> smallTable(std::int64_t rows, std::int64_t columns, float (*value)(std::int64_t, std::int64_t)) {
    std::vector<float> values;
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < columns; ++c) values.push_back(value(r, c));
    return values;
}

}  // namespace

nlohmann::json smallArchJson(const SmallPackOptions& o) {
    nlohmann::json arch{{"model_id", "small-test"},
                        {"d_model", o.dModel},
                        {"num_layers", o.numLayers},
                        {"num_heads", 4},
                        {"num_kv_heads", o.numKvHeads},
                        {"head_dim", o.headDim},
                        {"attn_dim", o.numKvHeads * o.headDim},
                        {"kv_dim", o.numKvHeads * o.headDim},
                        {"ff_dim", 4 * o.dModel},
                        {"z_dim", 16},
                        {"ldim", o.ldim},
                        {"flow_type", "lsd"},
                        {"rope_max_period", 10000.0},
                        {"eos_threshold", -4.0},
                        {"temperature", 0.7},
                        {"min_frames_before_eos", 3},
                        {"text_vocab", o.textVocab},
                        {"insert_bos_before_voice", o.insertBosBeforeVoice},
                        {"sample_rate", o.sampleRate},
                        {"frame_size", o.frameSize},
                        {"upsample_stride", 16},
                        {"mimi_decoder_dim", 512},
                        {"mimi_decoder_layers", 2},
                        {"mimi_decoder_heads", 8},
                        {"mimi_decoder_head_dim", 64},
                        {"mimi_decoder_context", 250}};
    if (o.eosTailExtra) arch["eos_tail_extra"] = *o.eosTailExtra;
    if (o.fadeIn) arch["fade_in"] = *o.fadeIn;
    if (o.fadeInMs) arch["fade_in_ms"] = *o.fadeInMs;
    if (o.fadeInShape) arch["fade_in_shape"] = *o.fadeInShape;
    return arch;
}

nlohmann::json smallStateJson(const SmallPackOptions& o) {
    return {{"functions", o.functions},
            {"kv_cache_len", o.kvCacheLen},
            {"cond_prefill_t_max", o.condPrefillTMax},
            {"mimi_phases", o.mimiPhases},
            {"mimi_capacity", o.mimiCapacity},
            {"mimi_tokens_per_frame", o.mimiTokensPerFrame},
            {"mimi_conv_io", o.mimiConvIO},
            {"mimi_state", o.mimiState}};
}

namespace {

// A declared float32 array unless the options leave it out or reshape it; appended to `list`.
void smallKitFeature(nlohmann::json& list, const SmallPackOptions& o, const std::string& name,
                     std::vector<std::int64_t> shape, bool output) {
    if (output && std::find(o.missingOutputs.begin(), o.missingOutputs.end(), name) != o.missingOutputs.end()) return;
    // The descriptions may be hostile; the bundles stay loadable.
    for (auto& d : shape) d = std::max<std::int64_t>(d, 1);
    if (const auto it = o.outputShapes.find(name); output && it != o.outputShapes.end()) shape = it->second;
    list.push_back(arrayDeclaration(name, std::move(shape)));
}

// The per-frame Mimi inputs and outputs: "phase" and the convolution tensors (inputs), "audio" and
// each tensor's "_out" twin (outputs).
void smallMimiFeatures(const SmallPackOptions& o, nlohmann::json& inputs, nlohmann::json& outputs) {
    smallKitFeature(inputs, o, "phase", {1, o.mimiPhases}, false);
    for (const auto& [name, shape] : o.mimiConvIO) smallKitFeature(inputs, o, name, shape, false);
    smallKitFeature(outputs, o, "audio", {1, 1, o.frameSize}, true);
    for (const auto& [name, shape] : o.mimiConvIO) smallKitFeature(outputs, o, name + "_out", shape, true);
}

nlohmann::json smallKitDocument(nlohmann::json document, const SmallPackOptions& o) {
    if (o.failingPrediction) document["failures"] = {{"prediction", *o.failingPrediction}};
    return document;
}

}  // namespace

nlohmann::json smallStateBundleJson(const SmallPackOptions& o) {
    nlohmann::json states = nlohmann::json::array();
    for (std::int64_t i = 0; i < o.numLayers; ++i)
        for (const std::string prefix : {"k_cache", "v_cache"}) {
            nlohmann::json state =
                arrayDeclaration(prefix + std::to_string(i),
                                 {1, std::max<std::int64_t>(o.kvCacheLen, 1), o.numKvHeads, o.headDim}, "float16");
            if (o.cacheStrides) state["strides"] = *o.cacheStrides;
            states.push_back(state);
        }
    for (const auto& [name, shape] : o.mimiState) {
        const auto own = o.bundleMimiState.find(name);
        states.push_back(arrayDeclaration(name, own == o.bundleMimiState.end() ? shape : own->second, "float16"));
    }
    nlohmann::json prefillIn = nlohmann::json::array(), prefillOut = nlohmann::json::array();
    smallKitFeature(prefillIn, o, "conditioning", {1, o.condPrefillTMax, o.dModel}, false);
    smallKitFeature(prefillIn, o, "valid_len", {1}, false);
    smallKitFeature(prefillIn, o, "position", {1}, false);
    if (o.newPositionOutput) smallKitFeature(prefillOut, o, "new_position", {1}, true);
    nlohmann::json stepIn = nlohmann::json::array(), stepOut = nlohmann::json::array();
    smallKitFeature(stepIn, o, "sequence", {1, 1, o.ldim}, false);
    smallKitFeature(stepIn, o, "latent_init", {1, o.ldim}, false);
    smallKitFeature(stepIn, o, "position", {1}, false);
    smallKitFeature(stepOut, o, "latent_final", {1, o.ldim}, true);
    smallKitFeature(stepOut, o, "is_eos", {1}, true);
    nlohmann::json fusedIn = stepIn, fusedOut = stepOut;
    smallMimiFeatures(o, fusedIn, fusedOut);
    return smallKitDocument(
        {{"states", states},
         {"functions",
          {functionDescription("prefill", prefillIn, prefillOut, "pocket-small-prefill", o.prefillParams),
           functionDescription("generate", stepIn, stepOut, "pocket-small-generate", o.generateParams),
           functionDescription("generate_decode", fusedIn, fusedOut, "pocket-small-generate-decode",
                               o.generateParams)}}},
        o);
}

nlohmann::json smallMimiBundleJson(const SmallPackOptions& o) {
    nlohmann::json inputs = nlohmann::json::array(), outputs = nlohmann::json::array();
    smallKitFeature(inputs, o, "latent", {1, o.ldim}, false);
    smallMimiFeatures(o, inputs, outputs);
    return smallKitDocument(mainFunctionDescription(inputs, outputs, "pocket-small-mimi-decoder", o.mimiParams), o);
}

float smallTableValue(std::int64_t row, std::int64_t column) {
    if (column == 0) return coreml::standin::kPocketSmallTextTag;
    return static_cast<float>(row) + static_cast<float>(column) / 1000.0f;
}

float smallKvValue(std::int64_t layer, std::int64_t index, bool value, std::int64_t slotWidth) {
    if (index % slotWidth == 0) return coreml::standin::kPocketSmallVoiceTag + static_cast<float>(layer);
    const float key = static_cast<float>(layer) + static_cast<float>(index) / 1e4f;
    return value ? -key : key;
}

std::vector<SafetensorsEntry> smallKvVoiceEntries(std::int64_t layers, std::int64_t length, std::int64_t heads,
                                                  std::int64_t headDim) {
    std::vector<SafetensorsEntry> entries;
    const std::int64_t half = length * heads * headDim;
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        std::vector<float> cache;
        for (int part = 0; part < 2; ++part)
            for (std::int64_t k = 0; k < half; ++k) cache.push_back(smallKvValue(layer, k, part == 1, heads * headDim));
        const std::string prefix = "transformer.layers." + std::to_string(layer) + ".self_attn/";
        entries.push_back({prefix + "cache", "F32", {2, 1, length, heads, headDim}, floatBytes(cache)});
        entries.push_back({prefix + "offset", "I64", {}, int64Bytes(length)});
    }
    return entries;
}

float smallConditioningValue(std::int64_t row, std::int64_t column) {
    if (column == 0) return coreml::standin::kPocketSmallVoiceTag;
    return 100.0f + static_cast<float>(row) + static_cast<float>(column) / 1000.0f;
}

std::vector<SafetensorsEntry> smallConditioningEntries(std::int64_t rows, std::int64_t dModel) {
    return {{"emb", "F32", {1, rows, dModel}, floatBytes(smallTable(rows, dModel, smallConditioningValue))}};
}

std::vector<std::pair<std::string, std::string>> smallPackFiles(const SmallPackOptions& o) {
    std::vector<std::pair<std::string, std::string>> files;
    files.emplace_back("arch.json", smallArchJson(o).dump(2));
    files.emplace_back("pocket_state.json", smallStateJson(o).dump(2));
    if (o.bundles) {
        for (const std::string bundle : {"pocket_state.mlmodelc", "mimi_decoder.mlmodelc"}) {
            if (bundle == "mimi_decoder.mlmodelc" && !o.mimiDecoderBundle) continue;
            files.emplace_back(bundle + "/coremldata.bin", bundle);
            files.emplace_back(bundle + "/model.mil", "program(1.0)\n");
            files.emplace_back(bundle + "/weights/weight.bin", std::string(32, 'w'));
            const auto description =
                bundle == "pocket_state.mlmodelc" ? smallStateBundleJson(o) : smallMimiBundleJson(o);
            files.emplace_back(bundle + "/standin.json", description.dump());
        }
    }
    std::vector<float> bos;
    for (std::int64_t i = 0; i < o.ldim; ++i) bos.push_back(static_cast<float>(i) / 10.0f);
    files.emplace_back("constants_bin/bos_emb.bin", smallPackText(floatBytes(bos)));
    files.emplace_back("constants_bin/text_embed_table.bin",
                       smallPackText(floatBytes(smallTable(o.textVocab, o.dModel, smallTableValue))));
    if (o.bosBeforeVoice) {
        std::vector<float> separator;
        for (std::int64_t c = 0; c < o.dModel; ++c) separator.push_back(-static_cast<float>(c));
        files.emplace_back("constants_bin/bos_before_voice.bin", smallPackText(floatBytes(separator)));
    }
    if (o.speakerProjRows) {
        const auto projection = smallTable(*o.speakerProjRows, o.dModel, [](std::int64_t r, std::int64_t c) {
            return static_cast<float>(r) - static_cast<float>(c) / 1000.0f;
        });
        files.emplace_back("constants_bin/speaker_proj_weight.bin", smallPackText(floatBytes(projection)));
    }
    files.emplace_back("constants_bin/tokenizer.model",
                       smallPackText(o.tokenizerModel ? *o.tokenizerModel : characterModel()));
    for (const auto& voice : o.kvVoices) {
        files.emplace_back(
            "constants_bin/" + voice + ".safetensors",
            smallPackText(safetensorsFile(smallKvVoiceEntries(o.numLayers, o.kvVoiceLength, o.numKvHeads, o.headDim))));
    }
    for (const auto& voice : o.conditioningVoices) {
        files.emplace_back("voices/" + voice + ".safetensors",
                           smallPackText(safetensorsFile(smallConditioningEntries(o.conditioningRows, o.dModel))));
    }
    return files;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    writeBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void writeSmallPack(const std::filesystem::path& packFolder, const SmallPackOptions& options) {
    for (const auto& [path, content] : smallPackFiles(options)) writeText(packFolder / path, content);
    if (!options.bundles) return;
    // Checked as the runtime reads them; the placeholder program files stay beside them.
    coreml::testing::writeBundle(packFolder / "pocket_state.mlmodelc", smallStateBundleJson(options),
                                 "pocket_state.mlmodelc");
    if (options.mimiDecoderBundle)
        coreml::testing::writeBundle(packFolder / "mimi_decoder.mlmodelc", smallMimiBundleJson(options),
                                     "mimi_decoder.mlmodelc");
}

std::vector<std::string> smallPackDecoys() {
    return {".DS_Store",
            "samples/alba.wav",
            "manifest.json",
            "constants/bos_emb.npy",
            "flowlm_step.mlmodelc/coremldata.bin",
            "pocket_state.mlpackage/Data/weight.bin",
            "mimi_encoder.mlmodelc/model.mil"};
}

}  // namespace testsupport::pocket
