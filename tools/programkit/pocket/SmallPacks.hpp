#pragma once
// Small Pocket packs: "arch.json" and "pocket_state.json" from a few dimensions, the "constants_bin"
// tables (little-endian floats with values that tell rows apart), a tiny "tokenizer.model",
// KV-snapshot voices in "constants_bin" and conditioning voices in "voices"; and the pack with its two
// compiled models as programs of the small-pack kit's behaviour. Text rows carry the kit's text tag in
// column 0, voices its voice tag.
#include "tools/programkit/pocket/PocketPackFiles.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace programkit::pocket {

inline constexpr float kSmallTextTag = 1.0f;
inline constexpr float kSmallVoiceTag = 2.0f;
// Samples at the end of every frame's audio that carry the kit's counters.
inline constexpr int64_t kSmallAudioFields = 5;

// The pack's dimensions and files; the bundle switches below "bundles" are the tests' stand-ins'
// (tests/support/pocket/SmallPackWriter.hpp), which the programs refuse but for the two bundles'
// presence.
struct SmallPackOptions {
    // arch.json
    std::int64_t dModel = 8;
    std::int64_t numLayers = 2;
    std::int64_t numKvHeads = 2;
    std::int64_t headDim = 4;
    std::int64_t ldim = 4;
    std::int64_t textVocab = 5;
    std::int64_t sampleRate = 24000;
    std::int64_t frameSize = 1920;
    bool insertBosBeforeVoice = true;
    std::optional<std::int64_t> eosTailExtra = std::nullopt;
    std::optional<bool> fadeIn = std::nullopt;
    std::optional<double> fadeInMs = std::nullopt;
    std::optional<std::string> fadeInShape = std::nullopt;
    // pocket_state.json
    std::vector<std::string> functions{"prefill", "generate"};
    std::int64_t kvCacheLen = 64;
    std::int64_t condPrefillTMax = 16;
    std::int64_t mimiCapacity = 12;
    std::int64_t mimiTokensPerFrame = 2;
    std::int64_t mimiPhases = 12;
    std::map<std::string, std::vector<std::int64_t>> mimiConvIO{{"conv0_prev", {1, 512, 6}}, {"res0_prev", {1, 8, 2}}};
    std::map<std::string, std::vector<std::int64_t>> mimiState{{"attn0_cache", {2, 1, 8, 250, 64}},
                                                               {"upsample_partial", {1, 512, 16}}};
    // constants_bin
    bool bosBeforeVoice = true;
    std::optional<std::int64_t> speakerProjRows = std::nullopt;              // rows of dModel floats; absent: no file
    std::optional<std::vector<std::uint8_t>> tokenizerModel = std::nullopt;  // absent: characterModel()
    std::vector<std::string> kvVoices{"alba"};
    std::int64_t kvVoiceLength = 3;
    // voices/
    std::vector<std::string> conditioningVoices = {};
    std::int64_t conditioningRows = 5;
    // bundles "pocket_state.mlmodelc" (functions "prefill", "generate", "generate_decode") and
    // "mimi_decoder.mlmodelc", each with coremldata.bin, model.mil, weights/weight.bin and standin.json
    bool bundles = true;
    bool mimiDecoderBundle = true;
    // Of every k_cache/v_cache state [1, L, heads, headDim].
    std::optional<std::vector<std::int64_t>> cacheStrides = std::nullopt;
    // The state model's own shapes, if they differ.
    std::map<std::string, std::vector<std::int64_t>> bundleMimiState = {};
    bool newPositionOutput = true;                                       // "prefill" declares "new_position"
    std::vector<std::string> missingOutputs = {};                        // left out of every function declaring them
    std::map<std::string, std::vector<std::int64_t>> outputShapes = {};  // declared shapes in place of the right ones
    nlohmann::json prefillParams = nlohmann::json::object();             // kit parameters
    nlohmann::json generateParams = nlohmann::json::object();            // of both generate functions
    nlohmann::json mimiParams = nlohmann::json::object();
    std::optional<std::int64_t> failingPrediction = std::nullopt;  // of every function
};

nlohmann::json smallArchJson(const SmallPackOptions& options = {});
nlohmann::json smallStateJson(const SmallPackOptions& options = {});

// Table values: bos i is i / 10; text row r column c is r + c / 1000 but 1.0 in column 0;
// bos-before-voice c is −c;
// projection row r column c is r − c / 1000.
float smallTableValue(std::int64_t row, std::int64_t column);
// KV voice: layer i's cache [2, 1, n, heads, headDim], element k of its keys i + k / 1e4, of its values
// −(i + k / 1e4), but 2.0 + i at the start of every slot of slotWidth values (both); the offset is n.
std::vector<SafetensorsEntry> smallKvVoiceEntries(std::int64_t layers, std::int64_t length, std::int64_t heads,
                                                  std::int64_t headDim);
float smallKvValue(std::int64_t layer, std::int64_t index, bool value, std::int64_t slotWidth = 8);
// Conditioning voice: one "emb" [1, rows, dModel], row r column c is 100 + r + c / 1000 but 2.0 in
// column 0.
std::vector<SafetensorsEntry> smallConditioningEntries(std::int64_t rows, std::int64_t dModel);
float smallConditioningValue(std::int64_t row, std::int64_t column);

// The pack's files but its bundles, paths relative to the pack folder.
std::vector<std::pair<std::string, std::string>> smallPackDataFiles(const SmallPackOptions& options = {});
// `text` as the whole file `path` (its folder made).
void writeText(const std::filesystem::path& path, const std::string& text);

// A small pack (its data files and, as asked, its two bundles) whose bundles are programs of the small-pack kit's
// behaviour (the tests' tests/support/standin/PocketSmallKit.hpp), every function declaring every state: "prefill"
// writes row r's tag + i into element 0 of slot position + r of layer i's keys and values;
// "generate" answers sequence + latent_init and the logit from layer 0's key tags; "generate_decode"
// adds the frame (0.5 but for the five fields: position, phase index, the first convolution input's
// element 0, the Mimi counter held in element 0 of the first other state, which it advances, and the
// sum of every slot's element 0) and each convolution output = input + 1. The separate Mimi decoder
// gives the same frame from its own inputs (its counter the last convolution input's element 0); the
// step it follows is another model's, so it writes 0 for position and sum. The kit's refusals, its
// "newPosition" override and its compute-unit check have no program form and are refused.
void writeSmallProgramPack(const std::filesystem::path& packFolder, const SmallPackOptions& options = {});

}  // namespace programkit::pocket
