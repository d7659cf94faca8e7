#pragma once
// Model folders for the Chatterbox stand-in kit (tests/support/standin/ChatterboxKit.hpp): its
// four bundles at any cache and hidden size, tables whose text rows carry their id in column 0 (a
// zero in the position rows), a letter tokenizer, and a model set built from them in memory, so
// that a text's speech tokens can be told in advance (chatterboxKitScript).
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxModels.hpp"
#include "tools/programkit/token_tts/TokenTtsFiles.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace testsupport::token_tts {

struct ChatterboxKitSizes {
    std::int64_t hidden = 1024;
    std::int64_t layers = 30;
    std::int64_t layerElements = 2'097'152;
    std::int64_t condRows = 34;  // the voice's conditioning rows, which the prefill skips
    std::int64_t audioSamples = 480'000;
    std::string bundleSuffix = ".mlmodelc";
    // Outputs left undeclared ("prefill.logits", "decode.align_attn", "flow.mel", "vocoder.audio").
    std::set<std::string> omitted = {};
    // Declared shapes in place of the full ones, by the same names.
    std::map<std::string, std::vector<std::int64_t>> shapes = {};
    // Executor parameters added, by model ("prefill": {"script": […]}, "decode": {"endless": true}).
    std::map<std::string, nlohmann::json> params = {};
    // The model whose first prediction fails ("prefill", …).
    std::set<std::string> failing = {};
};

// The declared outputs of `model`, each named with its data type and full shape: those `sizes` omits
// left out, the others with the shape `sizes` gives "<model>.<name>" when it gives one.
nlohmann::json chatterboxKitOutputs(
    const ChatterboxKitSizes& sizes, const std::string& model,
    const std::vector<std::tuple<std::string, std::string, std::vector<std::int64_t>>>& outputs);
// The description of `model` run by the kit's executor `kind`: `params` with what `sizes` adds for the
// model, the `states`, and a first prediction that fails when `sizes` says so.
nlohmann::json chatterboxKitBundle(const ChatterboxKitSizes& sizes, const std::string& model, nlohmann::json inputs,
                                   nlohmann::json outputs, const std::string& kind, nlohmann::json params,
                                   nlohmann::json states = nlohmann::json::array());

// The decode model's cache states: "kv_k_<i>" and "kv_v_<i>" of each layer, float16 [layerElements].
nlohmann::json chatterboxKitStates(const ChatterboxKitSizes& sizes);

// Hidden 8, two layers of 512 cache values: a full request in a few megabytes.
ChatterboxKitSizes smallChatterboxKit();

// The stand-in descriptions of the four models.
nlohmann::json chatterboxKitPrefill(const ChatterboxKitSizes& sizes);
nlohmann::json chatterboxKitDecode(const ChatterboxKitSizes& sizes);
nlohmann::json chatterboxKitFlow(const ChatterboxKitSizes& sizes);
nlohmann::json chatterboxKitVocoder(const ChatterboxKitSizes& sizes);
// The four bundles in `repoDir` under the multilingual engine's bundle names.
void writeChatterboxKitBundles(const std::filesystem::path& repoDir, const ChatterboxKitSizes& sizes);

// The four tables `columns` wide at their least valid rows: text row r holds r in column 0, every
// position row 0 there; the rest as tableValue.
vocalith::ChatterboxTables chatterboxKitTables(std::int64_t columns);
std::vector<programkit::token_tts::SafetensorsEntry> chatterboxKitTablesEntries(std::int64_t columns,
                                                                                const std::string& dtype = "F16");

// A complete model folder: the bundles, "tables/tables.safetensors" (1024 wide),
// "tables/voice-default.safetensors" and the tokenizer file.
void writeChatterboxKitFolder(const std::filesystem::path& repoDir, const ChatterboxKitSizes& sizes = {},
                              const programkit::token_tts::VoiceOptions& voice = {});

// The bundles written into `folder` and loaded; the tokenizer written and read; the tables and the
// voice in memory at the kit's hidden size; the layout of `sizes`.
vocalith::ChatterboxModels chatterboxKitModels(const std::filesystem::path& folder, const ChatterboxKitSizes& sizes,
                                               programkit::token_tts::VoiceOptions voice = {});

// The speech tokens the kit says for text ids (start and stop included): id mod 6561, one more when
// that repeats the token before.
std::vector<std::int64_t> chatterboxKitScript(const std::vector<std::int64_t>& textIds);

}  // namespace testsupport::token_tts
