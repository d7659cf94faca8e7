#include "tests/support/pocket/PocketPackWriter.hpp"

#include "tests/support/pocket/SentencePieceModelWriter.hpp"

#include <algorithm>
#include <bit>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

namespace testsupport::pocket {

std::vector<std::uint8_t> safetensorsRaw(std::uint64_t headerLength, const std::string& header,
                                         const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(headerLength >> (8 * i)));
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

std::vector<std::uint8_t> safetensorsFile(const std::vector<SafetensorsEntry>& entries) {
    nlohmann::ordered_json header;
    header["__metadata__"] = {{"format", "pt"}};
    std::vector<std::uint8_t> data;
    for (const auto& entry : entries) {
        const auto begin = data.size();
        data.insert(data.end(), entry.data.begin(), entry.data.end());
        header[entry.name] = {{"dtype", entry.dtype}, {"shape", entry.shape}, {"data_offsets", {begin, data.size()}}};
    }
    std::string text = header.dump();
    while ((8 + text.size()) % 8 != 0) text.push_back(' ');
    return safetensorsRaw(text.size(), text, data);
}

std::vector<std::uint8_t> floatBytes(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes;
    for (const float value : values) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return bytes;
}

std::vector<std::uint8_t> int64Bytes(std::int64_t value) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
    return bytes;
}

float voiceValue(std::int64_t layer, std::int64_t position) {
    return static_cast<float>(layer) + static_cast<float>(position) / 1e6f;
}

std::vector<SafetensorsEntry> voiceEntries(const std::vector<std::int64_t>& layers, std::int64_t cacheSeqLen) {
    std::vector<SafetensorsEntry> entries;
    for (const auto layer : layers) {
        std::vector<float> values(static_cast<std::size_t>(2 * cacheSeqLen * 1024));
        for (std::size_t k = 0; k < values.size(); ++k) values[k] = voiceValue(layer, static_cast<std::int64_t>(k));
        const std::string prefix = "transformer.layers." + std::to_string(layer) + ".self_attn/";
        entries.push_back({prefix + "cache", "F32", {2, 1, cacheSeqLen, 16, 64}, floatBytes(values)});
        entries.push_back({prefix + "offset", "I64", {1}, int64Bytes(100 + layer)});
    }
    return entries;
}

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeConstants(const std::filesystem::path& languageRoot, const ConstantsOptions& options) {
    const auto folder = languageRoot / "constants_bin";
    std::vector<float> bos(options.bosBytes / 4);
    for (std::size_t i = 0; i < bos.size(); ++i) bos[i] = static_cast<float>(i) / 10.0f;
    auto bosBytes = floatBytes(bos);
    bosBytes.resize(options.bosBytes, 0xAB);
    writeBytes(folder / "bos_emb.bin", bosBytes);
    std::vector<float> table(options.tableRows * 1024);
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<float>(i / 1024) + static_cast<float>(i % 1024) / 2048.0f;
    }
    writeBytes(folder / "text_embed_table.bin", floatBytes(table));
    if (options.bosBeforeVoiceBytes) {
        writeBytes(folder / "bos_before_voice.bin", std::vector<std::uint8_t>(*options.bosBeforeVoiceBytes, 0));
    }
    writeBytes(folder / "tokenizer.model", options.tokenizerModel ? *options.tokenizerModel : characterModel());
    for (const auto& voice : options.voices) {
        writeBytes(folder / (voice + ".safetensors"), safetensorsFile(voiceEntries({0, 1, 2, 3, 4, 5}, 4)));
    }
}

namespace {

std::string textOf(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

std::vector<std::pair<std::string, std::string>> packFiles(const std::string& packFolder,
                                                           const PackFilesOptions& options) {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> bundles{"cond_prefill.mlmodelc",    "flowlm_step.mlmodelc",
                                     "flowlm_stepv2.mlmodelc",   "cond_prefill_ane.mlmodelc",
                                     "flowlm_step_ane.mlmodelc", "flow_decoder_fused.mlmodelc",
                                     "mimi_decoder.mlmodelc"};
    if (options.stateModel) bundles.emplace_back("pocket_state.mlmodelc");
    if (options.packEncoder) bundles.emplace_back("mimi_encoderv3.mlmodelc");
    for (const auto& bundle : bundles) {
        files.emplace_back(packFolder + "/" + bundle + "/coremldata.bin", bundle);
        files.emplace_back(packFolder + "/" + bundle + "/weights/weight.bin", std::string(64, 'w'));
    }
    const std::string constants = packFolder + "/constants_bin/";
    std::vector<float> bos(32, 0.5f);
    files.emplace_back(constants + "bos_emb.bin", textOf(floatBytes(bos)));
    files.emplace_back(constants + "text_embed_table.bin", textOf(floatBytes(std::vector<float>(2048, 0.25f))));
    files.emplace_back(constants + "bos_before_voice.bin", std::string(options.bosBeforeVoiceBytes, '\0'));
    files.emplace_back(constants + "speaker_proj_weight.bin", std::string(options.projectionBytes, '\0'));
    files.emplace_back(constants + "tokenizer.model", textOf(characterModel()));
    files.emplace_back(constants + "alba.safetensors", textOf(safetensorsFile(voiceEntries({0, 1, 2, 3, 4, 5}, 2))));
    files.emplace_back(packFolder + "/.DS_Store", "x");
    files.emplace_back(packFolder + "/verify.wav", "RIFF");
    files.emplace_back(packFolder + "/flowlm_step.mlpackage/Manifest.json", "{}");
    files.emplace_back(packFolder + "/constants/bos_emb.npy", "npy");
    return files;
}

std::vector<std::pair<std::string, std::string>> repositoryTopFiles(std::size_t projectionBytes) {
    return {{"encoder_recover_pinv.bin", std::string(projectionBytes, '\0')},
            {"mimi_encoderv2.mlmodelc/coremldata.bin", "shared encoder"}};
}

coreml::MLFeatureDescription arrayFeature(const std::string& name, std::vector<std::int64_t> shape) {
    coreml::MLFeatureDescription feature;
    feature.name = name;
    feature.multiArrayConstraint = coreml::MLMultiArrayConstraint{};
    feature.multiArrayConstraint->shape = std::move(shape);
    return feature;
}

coreml::MLModelDescription layerModelDescription(const LayerModelOptions& options) {
    std::vector<coreml::MLFeatureDescription> outputs;
    for (int i = 0; i < options.layers; ++i) {
        outputs.push_back(arrayFeature("new_cache_" + std::to_string(2 * i + 1) + "_kv", {2, 1, 512, 16, 64}));
        outputs.push_back(arrayFeature("new_cache_" + std::to_string(2 * i + 2) + "_len", {1, 1}));
        outputs.push_back(arrayFeature("pos_" + std::to_string(i), {1}));
    }
    if (options.flowOutputs) {
        outputs.push_back(arrayFeature("transformer_out", {1, 1, 1024}));
        outputs.push_back(arrayFeature("eos_logit", {1, 1, 1}));
    }
    std::mt19937_64 generator(options.shuffleSeed);
    std::shuffle(outputs.begin(), outputs.end(), generator);
    coreml::MLModelDescription description;
    description.inputDescriptionsByName.emplace("sequence", arrayFeature("sequence", {1, 1, 32}));
    for (auto& output : outputs) description.outputDescriptionsByName.emplace(output.name, output);
    return description;
}

coreml::MLModelDescription mimiDescription(bool sameNames) {
    coreml::MLModelDescription description;
    description.inputDescriptionsByName.emplace("latent", arrayFeature("latent", {1, 1, 32}));
    description.outputDescriptionsByName.emplace("audio", arrayFeature("audio", {1, 1, 1920}));
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> states{{"upsample_partial", {1, 512, 16}},
                                                                                {"attn0_cache", {2, 1, 8, 250, 64}},
                                                                                {"attn0_offset", {1}},
                                                                                {"conv0_prev", {1, 512, 6}},
                                                                                {"res0_conv0_prev", {1, 512, 6}}};
    int k = 100;
    for (const auto& [name, shape] : states) {
        description.inputDescriptionsByName.emplace(name, arrayFeature(name, shape));
        const std::string output = sameNames ? name : "var_" + std::to_string(k--);
        description.outputDescriptionsByName.emplace(output, arrayFeature(output, shape));
    }
    return description;
}

namespace {

nlohmann::json standInFeatures(const std::map<std::string, coreml::MLFeatureDescription>& features) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, feature] : features) {
        list.push_back({{"name", name}, {"shape", feature.multiArrayConstraint->shape}});
    }
    return list;
}

}  // namespace

void writeStandInBundle(const std::filesystem::path& bundle, const coreml::MLModelDescription& description,
                        const std::vector<std::string>& functions) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& function : functions) {
        list.push_back({{"name", function},
                        {"inputs", standInFeatures(description.inputDescriptionsByName)},
                        {"outputs", standInFeatures(description.outputDescriptionsByName)},
                        {"executor", {{"kind", "zeros"}}}});
    }
    const nlohmann::json document{{"functions", list}};
    const std::string text = document.dump();
    writeBytes(bundle / "standin.json", std::vector<std::uint8_t>(text.begin(), text.end()));
    writeBytes(bundle / "coremldata.bin", {0});
}

void writeStandInPack(const std::filesystem::path& languageRoot, const StandInPackOptions& options) {
    const auto conditioner = layerModelDescription({.layers = options.layers});
    const auto flow = layerModelDescription({.layers = options.layers, .flowOutputs = options.flowOutputs});
    for (const auto* bundle : {"cond_prefill.mlmodelc", "cond_prefill_ane.mlmodelc"}) {
        writeStandInBundle(languageRoot / bundle, conditioner);
    }
    for (const auto* bundle : {"flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc", "flowlm_step_ane.mlmodelc"}) {
        writeStandInBundle(languageRoot / bundle, flow);
    }
    coreml::MLModelDescription flowDecoder;
    flowDecoder.inputDescriptionsByName.emplace("transformer_out", arrayFeature("transformer_out", {1, 1024}));
    flowDecoder.outputDescriptionsByName.emplace("latent", arrayFeature("latent", {1, 32}));
    writeStandInBundle(languageRoot / "flow_decoder_fused.mlmodelc", flowDecoder);
    writeStandInBundle(languageRoot / "mimi_decoder.mlmodelc", mimiDescription(false));
    coreml::MLModelDescription encoder;
    encoder.inputDescriptionsByName.emplace("audio", arrayFeature("audio", {1, 1, 24000}));
    encoder.outputDescriptionsByName.emplace("latents", arrayFeature("latents", {1, 12, 512}));
    if (options.stateModel) {
        coreml::MLModelDescription state;
        state.inputDescriptionsByName.emplace("sequence", arrayFeature("sequence", {1, 1, 32}));
        state.outputDescriptionsByName.emplace("out", arrayFeature("out", {1, 1, 1024}));
        writeStandInBundle(languageRoot / "pocket_state.mlmodelc", state, {"prefill", "generate"});
    }
    if (options.packEncoder) writeStandInBundle(languageRoot / "mimi_encoderv3.mlmodelc", encoder);
    const auto repository = languageRoot.parent_path().parent_path();
    if (options.sharedEncoder) writeStandInBundle(repository / "mimi_encoderv2.mlmodelc", encoder);
    if (options.pinvBytes) {
        writeBytes(repository / "encoder_recover_pinv.bin",
                   floatBytes(std::vector<float>(*options.pinvBytes / 4, 0.5f)));
    }
    writeConstants(languageRoot, options.constants);
    if (options.speakerProjBytes) {
        writeBytes(languageRoot / "constants_bin" / "speaker_proj_weight.bin",
                   floatBytes(std::vector<float>(*options.speakerProjBytes / 4, 0.25f)));
    }
}

}  // namespace testsupport::pocket
