#include "tests/support/token_tts/ChatterboxNanoKitFiles.hpp"

#include "Vocalith/ModelNames.hpp"
#include "platform/coreml/standin/WriteBundle.hpp"

#include <cstring>

namespace testsupport::token_tts {
namespace {

using nlohmann::json;

json nanoKitFeature(const std::string& name, const std::string& type, std::vector<std::int64_t> shape) {
    return {{"name", name}, {"dataType", type}, {"shape", std::move(shape)}};
}

json nanoKitOutputs(const ChatterboxKitSizes& sizes, const std::string& model,
                    const std::vector<std::tuple<std::string, std::string, std::vector<std::int64_t>>>& outputs) {
    json list = json::array();
    for (const auto& [name, type, shape] : outputs) {
        const std::string key = model + "." + name;
        if (sizes.omitted.contains(key)) continue;
        const auto it = sizes.shapes.find(key);
        list.push_back(nanoKitFeature(name, type, it == sizes.shapes.end() ? shape : it->second));
    }
    return list;
}

json nanoKitBundle(const ChatterboxKitSizes& sizes, const std::string& model, json inputs, json outputs,
                   const std::string& kind, json params, json states = json::array()) {
    if (const auto it = sizes.params.find(model); it != sizes.params.end()) params.update(it->second);
    json bundle = {{"states", std::move(states)},
                   {"functions",
                    {{{"name", "main"},
                      {"inputs", std::move(inputs)},
                      {"outputs", std::move(outputs)},
                      {"executor", {{"kind", kind}, {"params", std::move(params)}}}}}}};
    if (sizes.failing.contains(model)) bundle["failures"] = {{"prediction", 1}};
    return bundle;
}

}  // namespace

ChatterboxKitSizes nanoKitSizes() {
    ChatterboxKitSizes sizes;
    sizes.hidden = 768;
    sizes.layers = 12;
    sizes.layerElements = 1'179'648;
    sizes.condRows = 34;
    return sizes;
}

json nanoKitPrefill(const ChatterboxKitSizes& sizes) {
    return nanoKitBundle(
        sizes, "prefill",
        {nanoKitFeature("inputs_embeds", "float32", {1, 512, sizes.hidden}), nanoKitFeature("input_len", "int32", {1})},
        nanoKitOutputs(sizes, "prefill",
                       {{"logits", "float32", {1, 6563}},
                        {"kv_k", "float16", {sizes.layers, sizes.layerElements}},
                        {"kv_v", "float16", {sizes.layers, sizes.layerElements}}}),
        "chatterbox-prefill", {{"condRows", sizes.condRows}, {"speechRows", 1}});
}

json nanoKitDecode(const ChatterboxKitSizes& sizes) {
    json states = json::array();
    for (std::int64_t i = 0; i < sizes.layers; ++i)
        for (const char* prefix : {"kv_k_", "kv_v_"})
            states.push_back(nanoKitFeature(prefix + std::to_string(i), "float16", {sizes.layerElements}));
    return nanoKitBundle(
        sizes, "decode",
        {nanoKitFeature("inputs_embeds", "float32", {1, 1, sizes.hidden}), nanoKitFeature("cur_len", "int32", {1})},
        nanoKitOutputs(sizes, "decode", {{"logits", "float32", {1, 6563}}}), "chatterbox-decode", json::object(),
        states);
}

json nanoKitFlow(const ChatterboxKitSizes& sizes, std::int64_t tokenSlots) {
    const std::int64_t frames = 2 * tokenSlots;
    return nanoKitBundle(
        sizes, "flow",
        {nanoKitFeature("tokens", "int32", {1, tokenSlots}), nanoKitFeature("token_len", "int32", {1}),
         nanoKitFeature("prompt_len", "int32", {1}), nanoKitFeature("prompt_feat", "float32", {1, frames, 80}),
         nanoKitFeature("embedding", "float32", {1, 192}), nanoKitFeature("z", "float32", {1, 80, frames})},
        nanoKitOutputs(sizes, "flow", {{"mel", "float32", {1, 80, frames}}}), "chatterbox-flow", json::object());
}

json nanoKitVocoder(const ChatterboxKitSizes& sizes, std::int64_t tokenSlots) {
    const std::int64_t frames = 2 * tokenSlots;
    return nanoKitBundle(
        sizes, "vocoder",
        {nanoKitFeature("mel", "float32", {1, 80, frames}), nanoKitFeature("phase_vec", "float32", {1, 9, 1}),
         nanoKitFeature("noise", "float32", {1, 9, 480 * frames})},
        nanoKitOutputs(sizes, "vocoder", {{"audio", "float32", {1, 480 * frames}}}), "chatterbox-vocoder",
        json::object());
}

void writeNanoKitBundles(const std::filesystem::path& repoDir, const ChatterboxKitSizes& sizes) {
    namespace names = vocalith::ModelNames::ChatterboxNano;
    const auto at = [&](std::string_view name) { return repoDir / std::string(name); };
    coreml::testing::writeBundle(at(names::prefillFile), nanoKitPrefill(sizes));
    coreml::testing::writeBundle(at(names::decodeFile), nanoKitDecode(sizes));
    coreml::testing::writeBundle(at(names::flowFile), nanoKitFlow(sizes, 500));
    coreml::testing::writeBundle(at(names::vocoderFile), nanoKitVocoder(sizes, 500));
    coreml::testing::writeBundle(at(names::flowFileExtended), nanoKitFlow(sizes, 1000));
    coreml::testing::writeBundle(at(names::vocoderFileExtended), nanoKitVocoder(sizes, 1000));
}

void writeNanoKitTokenizer(const std::filesystem::path& repoDir) {
    nlohmann::json vocab = {{"\u0120", 220}};
    for (int i = 0; i < 26; ++i) vocab[std::string(1, static_cast<char>('a' + i))] = 64 + i;
    writeJson(repoDir / "tokenizer" / "vocab.json", vocab);
    writeText(repoDir / "tokenizer" / "merges.txt", "#version: 0.2\n");
    writeJson(repoDir / "tokenizer" / "added_tokens.json", nlohmann::json::object());
}

ChatterboxKitSizes smallNanoKit() {
    ChatterboxKitSizes sizes = nanoKitSizes();
    sizes.hidden = 8;
    sizes.layers = 2;
    sizes.layerElements = 2048;
    return sizes;
}

vocalith::ChatterboxTables::Nano nanoKitTables(std::int64_t columns, std::int64_t speechRows) {
    vocalith::ChatterboxTables::Nano tables;
    tables.textEmb = {nanoKitTextRows, columns, tableValues(nanoKitTextRows, columns)};
    for (std::int64_t r = 0; r < tables.textEmb.rows; ++r)
        tables.textEmb.values[static_cast<std::size_t>(r * columns)] = static_cast<float>(r);
    tables.speechEmb = {speechRows, columns, tableValues(speechRows, columns)};
    return tables;
}

vocalith::ChatterboxNanoModels nanoKitModels(const std::filesystem::path& folder, const ChatterboxKitSizes& sizes,
                                             vocalith::ChatterboxNanoOutputCapacity capacity, VoiceOptions voice,
                                             std::int64_t speechRows) {
    namespace names = vocalith::ModelNames::ChatterboxNano;
    const bool extended = capacity == vocalith::ChatterboxNanoOutputCapacity::extended;
    const std::int64_t slots = extended ? 1000 : 500;
    const auto load = [&](std::string_view name, const nlohmann::json& description) {
        const auto path = folder / std::string(name);
        coreml::testing::writeBundle(path, description);
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuAndGPU;
        return coreml::MLModel::load(path, configuration);
    };
    vocalith::ChatterboxNanoModels models;
    models.prefill = load(names::prefillFile, nanoKitPrefill(sizes));
    models.decode = load(names::decodeFile, nanoKitDecode(sizes));
    models.flow = load(extended ? names::flowFileExtended : names::flowFile, nanoKitFlow(sizes, slots));
    models.vocoder = load(extended ? names::vocoderFileExtended : names::vocoderFile, nanoKitVocoder(sizes, slots));
    models.capacity = capacity;
    writeNanoKitTokenizer(folder);
    models.tokenizer = std::make_shared<const vocalith::ChatterboxNanoTokenizer>(
        folder / std::string(names::vocabFile), folder / std::string(names::mergesFile),
        folder / std::string(names::addedTokensFile));
    models.tables = nanoKitTables(sizes.hidden, speechRows);
    voice.columns = sizes.hidden;
    voice.condRows = sizes.condRows;
    const auto voicePath = folder / std::string(names::defaultVoiceFile);
    writeSafetensors(voicePath, voiceEntries(voice));
    models.voice = vocalith::ChatterboxTables::loadVoice(voicePath);
    models.repoDir = folder;
    models.layout = {sizes.hidden, sizes.layers, sizes.layerElements};
    return models;
}

void writeNanoKitFolder(const std::filesystem::path& repoDir, const ChatterboxKitSizes& sizes, VoiceOptions voice) {
    writeNanoKitBundles(repoDir, sizes);
    // Text rows carry their id in column 0 (exact in halves up to 2048), so the kit's prefill reads
    // the text back. The values of nanoKitTables(768), made as halves straight away: the text table
    // is 77 MB, and its rows repeat but for column 0.
    constexpr std::int64_t columns = 768, textRows = nanoKitTextRows, speechRows = nanoKitSpeechRows;
    const auto pattern = halfBytes(tableValues(61, columns));
    std::vector<float> ids(textRows);
    for (std::int64_t r = 0; r < textRows; ++r) ids[static_cast<std::size_t>(r)] = static_cast<float>(r);
    const auto idHalves = halfBytes(ids);
    const std::size_t rowBytes = 2 * columns;
    std::vector<SafetensorsEntry> entries;
    entries.push_back({"text_emb", "F16", {textRows, columns}, std::vector<std::uint8_t>(textRows * rowBytes)});
    for (std::int64_t r = 0; r < textRows; ++r) {
        std::uint8_t* row = entries.back().data.data() + r * rowBytes;
        std::memcpy(row, pattern.data() + (r % 61) * rowBytes, rowBytes);
        std::memcpy(row, idHalves.data() + 2 * r, 2);
    }
    entries.push_back(floatTensor("speech_emb", {speechRows, columns}, tableValues(speechRows, columns), "F16"));
    writeSafetensors(repoDir / "tables" / "tables.safetensors", entries);
    voice.columns = 768;
    writeSafetensors(repoDir / "tables" / "voice-default.safetensors", voiceEntries(voice));
    writeNanoKitTokenizer(repoDir);
}

}  // namespace testsupport::token_tts
