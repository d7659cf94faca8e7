#include "tests/support/token_tts/ChatterboxKitFiles.hpp"

#include "platform/coreml/MLModel.hpp"
#include "tests/support/standin/WriteBundle.hpp"

namespace testsupport::token_tts {
namespace {

using namespace coreml::testing;
using nlohmann::json;

std::vector<std::int64_t> kitShape(const ChatterboxKitSizes& sizes, const std::string& name,
                                   std::vector<std::int64_t> full) {
    // A given shape replaces the full one as a whole; it is not merged by dimension.
    const auto it = sizes.shapes.find(name);
    return it == sizes.shapes.end() ? full : it->second;
}

}  // namespace

json chatterboxKitOutputs(const ChatterboxKitSizes& sizes, const std::string& model,
                          const std::vector<std::tuple<std::string, std::string, std::vector<std::int64_t>>>& outputs) {
    json list = json::array();
    for (const auto& [name, type, shape] : outputs) {
        const std::string key = model + "." + name;
        // The key joins model and output, as in "prefill.logits", because "logits" and
        // "align_attn" occur in two models. An omitted output stays out even when a shape is given
        // for it.
        if (!sizes.omitted.contains(key)) list.push_back(arrayDeclaration(name, kitShape(sizes, key, shape), type));
    }
    return list;
}

json chatterboxKitBundle(const ChatterboxKitSizes& sizes, const std::string& model, json inputs, json outputs,
                         const std::string& kind, json params, json states) {
    // update() overwrites keys that are already there, so a test can replace a built-in parameter
    // such as the prefill's "condRows" as well as add new ones.
    if (const auto it = sizes.params.find(model); it != sizes.params.end()) params.update(it->second);
    json bundle = mainFunctionDescription(std::move(inputs), std::move(outputs), kind, std::move(params));
    bundle["states"] = std::move(states);
    // The failure is looked up by model name, so the other models of the same kit keep working.
    if (sizes.failing.contains(model)) bundle["failures"] = {{"prediction", 1}};
    return bundle;
}

// Members not named keep their defaults: condRows stays 34 and audioSamples 480,000, so only the
// cache and the embeddings shrink.
ChatterboxKitSizes smallChatterboxKit() { return {.hidden = 8, .layers = 2, .layerElements = 512}; }

// The cache outputs hold one row per layer, and row i is as long as the decode model's states
// "kv_k_<i>" and "kv_v_<i>". The small kit gives [2, 512] here and four states of 512 there.
json chatterboxKitPrefill(const ChatterboxKitSizes& sizes) {
    return chatterboxKitBundle(
        sizes, "prefill",
        {arrayDeclaration("inputs_embeds", {2, 256, sizes.hidden}), arrayDeclaration("input_len", {1}, "int32")},
        chatterboxKitOutputs(sizes, "prefill",
                             {{"logits", "float32", {2, 8194}},
                              {"align_attn", "float32", {3, 2, 1024}},
                              {"kv_k", "float16", {sizes.layers, sizes.layerElements}},
                              {"kv_v", "float16", {sizes.layers, sizes.layerElements}}}),
        "chatterbox-prefill", {{"condRows", sizes.condRows}});
}

json chatterboxKitStates(const ChatterboxKitSizes& sizes) {
    json states = json::array();
    // Key and value alternate within a layer: kv_k_0, kv_v_0, kv_k_1, kv_v_1 and so on.
    for (std::int64_t i = 0; i < sizes.layers; ++i)
        for (const char* prefix : {"kv_k_", "kv_v_"})
            states.push_back(arrayDeclaration(prefix + std::to_string(i), {sizes.layerElements}, "float16"));
    return states;
}

json chatterboxKitDecode(const ChatterboxKitSizes& sizes) {
    return chatterboxKitBundle(
        sizes, "decode",
        {arrayDeclaration("inputs_embeds", {2, 1, sizes.hidden}), arrayDeclaration("cur_len", {1}, "int32")},
        chatterboxKitOutputs(sizes, "decode", {{"logits", "float32", {2, 8194}}, {"align_attn", "float32", {3, 1024}}}),
        "chatterbox-decode", json::object(), chatterboxKitStates(sizes));
}

// Nothing here depends on the hidden size or the cache, so the small kit has the same flow model
// as the full one.
json chatterboxKitFlow(const ChatterboxKitSizes& sizes) {
    return chatterboxKitBundle(
        sizes, "flow",
        {arrayDeclaration("tokens", {1, 500}, "int32"), arrayDeclaration("token_len", {1}, "int32"),
         arrayDeclaration("prompt_len", {1}, "int32"), arrayDeclaration("prompt_feat", {1, 1000, 80}),
         arrayDeclaration("embedding", {1, 192}), arrayDeclaration("z", {1, 80, 1000})},
        chatterboxKitOutputs(sizes, "flow", {{"mel", "float32", {1, 80, 1000}}}), "chatterbox-flow", json::object());
}

// audioSamples changes the declared output alone, while "noise" keeps its 480,000 columns. A shape
// given for "vocoder.audio" wins over audioSamples.
json chatterboxKitVocoder(const ChatterboxKitSizes& sizes) {
    return chatterboxKitBundle(sizes, "vocoder",
                               {arrayDeclaration("mel", {1, 80, 1000}), arrayDeclaration("phase_vec", {1, 9, 1}),
                                arrayDeclaration("noise", {1, 9, 480000})},
                               chatterboxKitOutputs(sizes, "vocoder", {{"audio", "float32", {1, sizes.audioSamples}}}),
                               "chatterbox-vocoder", json::object());
}

void writeChatterboxKitBundles(const std::filesystem::path& repoDir, const ChatterboxKitSizes& sizes) {
    // The suffix is joined to the stem as text, so it has to bring its own dot.
    // chatterboxKitModels builds its paths from the same stems and suffix; a name changed here
    // must change there too.
    const auto name = [&](const char* stem) { return repoDir / (std::string(stem) + sizes.bundleSuffix); };
    coreml::testing::writeBundle(name("T3-Prefill-T256-M1024-fp16"), chatterboxKitPrefill(sizes));
    coreml::testing::writeBundle(name("T3-Decode-M1024-fp16-stateful"), chatterboxKitDecode(sizes));
    coreml::testing::writeBundle(name("Flow-N500-fp16"), chatterboxKitFlow(sizes));
    coreml::testing::writeBundle(name("HiFT-T1000-fp16"), chatterboxKitVocoder(sizes));
}

vocalith::ChatterboxTables chatterboxKitTables(std::int64_t columns) {
    const auto table = [&](std::int64_t rows, bool idColumn) {
        return vocalith::ChatterboxTables::Table{
            rows, columns, programkit::token_tts::chatterboxKitTableValues(rows, columns, idColumn)};
    };
    // Row counts, order and the id flag match chatterboxKitTablesEntries, so tables made in memory
    // and tables read from a file describe the same kit. Change both together.
    return {table(2454, true), table(8194, false), table(256, false), table(1024, false)};
}

std::vector<programkit::token_tts::SafetensorsEntry> chatterboxKitTablesEntries(std::int64_t columns,
                                                                                const std::string& dtype) {
    const auto entry = [&](const char* name, std::int64_t rows, bool idColumn) {
        return programkit::token_tts::floatTensor(
            name, {rows, columns}, programkit::token_tts::chatterboxKitTableValues(rows, columns, idColumn), dtype);
    };
    return {entry("text_emb", 2454, true), entry("speech_emb", 8194, false), entry("text_pos_emb", 256, false),
            entry("speech_pos_emb", 1024, false)};
}

void writeChatterboxKitFolder(const std::filesystem::path& repoDir, const ChatterboxKitSizes& sizes,
                              const programkit::token_tts::VoiceOptions& voice) {
    writeChatterboxKitBundles(repoDir, sizes);
    programkit::token_tts::writeSafetensors(repoDir / "tables" / "tables.safetensors",
                                            chatterboxKitTablesEntries(1024));
    // The voice is copied so that its width can be forced to the 1024 columns of the tables file,
    // whatever the caller set. Its condRows stays the caller's, whereas chatterboxKitModels takes
    // that from sizes.
    programkit::token_tts::VoiceOptions fullVoice = voice;
    fullVoice.columns = 1024;
    programkit::token_tts::writeSafetensors(repoDir / "tables" / "voice-default.safetensors",
                                            programkit::token_tts::voiceEntries(fullVoice));
    programkit::token_tts::writeJson(repoDir / "tokenizer" / "grapheme_mtl_merged_expanded_v1.json",
                                     programkit::token_tts::chatterboxKitTokenizer());
}

vocalith::ChatterboxModels chatterboxKitModels(const std::filesystem::path& folder, const ChatterboxKitSizes& sizes,
                                               programkit::token_tts::VoiceOptions voice) {
    // Bundles, tokenizer and voice are written first because the loads below read them back from
    // this folder.
    writeChatterboxKitBundles(folder, sizes);
    const auto tokenizerPath = folder / "tokenizer" / "grapheme_mtl_merged_expanded_v1.json";
    programkit::token_tts::writeJson(tokenizerPath, programkit::token_tts::chatterboxKitTokenizer());
    // Overrides the caller's values: the voice must be as wide as the embeddings the models
    // declare, and its condRows the number chatterboxKitPrefill passes to its executor.
    voice.columns = sizes.hidden;
    voice.condRows = sizes.condRows;
    const auto voicePath = folder / "tables" / "voice-default.safetensors";
    programkit::token_tts::writeSafetensors(voicePath, programkit::token_tts::voiceEntries(voice));

    vocalith::ChatterboxModels models;
    const auto load = [&](const char* stem) {
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuAndGPU;
        return coreml::MLModel::load(folder / (std::string(stem) + sizes.bundleSuffix), configuration);
    };
    models.prefill = load("T3-Prefill-T256-M1024-fp16");
    models.decode = load("T3-Decode-M1024-fp16-stateful");
    models.flow = load("Flow-N500-fp16");
    models.vocoder = load("HiFT-T1000-fp16");
    models.tokenizer = std::make_shared<const vocalith::ChatterboxTokenizer>(tokenizerPath);
    // Made in memory at the hidden size, so no "tables.safetensors" is written to this folder.
    models.tables = chatterboxKitTables(sizes.hidden);
    models.voice = vocalith::ChatterboxTables::loadVoice(voicePath);
    models.repoDir = folder;
    models.layout = {sizes.hidden, sizes.layers, sizes.layerElements};
    return models;
}

std::vector<std::int64_t> chatterboxKitScript(const std::vector<std::int64_t>& textIds) {
    std::vector<std::int64_t> script;
    for (const std::int64_t id : textIds) {
        std::int64_t token = id % 6561;
        // The comparison is with the token last put out, not with the id before, so two equal
        // tokens do not follow each other. Ids 5, 5, 5 give 5, 6, 5, and 6560, 6560 gives 6560, 0
        // because the second modulo wraps the step.
        if (!script.empty() && token == script.back()) token = (token + 1) % 6561;
        script.push_back(token);
    }
    return script;
}

}  // namespace testsupport::token_tts
