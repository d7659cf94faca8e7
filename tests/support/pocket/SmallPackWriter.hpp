#pragma once
// Writes small Pocket packs for tests: "arch.json" and "pocket_state.json" from a few dimensions,
// the "constants_bin" tables (little-endian floats with values that tell rows apart), a tiny
// "tokenizer.model", KV-snapshot voices in "constants_bin" and conditioning voices in "voices", and
// placeholder compiled models; on disk as a finished download leaves them, or served by a loopback
// hub under the pack's repository folder beside decoys a pack download must leave out.
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/pocket/PocketPackWriter.hpp"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport::pocket {

inline const std::string kSmallPackRepository = "Quorvane/pocket-tts-coreml";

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
    std::optional<std::int64_t> eosTailExtra;
    std::optional<bool> fadeIn;
    std::optional<double> fadeInMs;
    std::optional<std::string> fadeInShape;
    // pocket_state.json
    std::vector<std::string> functions{"prefill", "generate"};
    std::int64_t kvCacheLen = 64;
    std::int64_t condPrefillTMax = 16;
    std::int64_t mimiCapacity = 12;
    std::int64_t mimiTokensPerFrame = 2;
    std::int64_t mimiPhases = 12;
    // constants_bin
    bool bosBeforeVoice = true;
    std::optional<std::int64_t> speakerProjRows;              // rows of dModel floats; absent: no file
    std::optional<std::vector<std::uint8_t>> tokenizerModel;  // absent: characterModel()
    std::vector<std::string> kvVoices{"alba"};
    std::int64_t kvVoiceLength = 3;
    // voices/
    std::vector<std::string> conditioningVoices;
    std::int64_t conditioningRows = 5;
    // placeholder bundles "pocket_state.mlmodelc" and "mimi_decoder.mlmodelc" (coremldata.bin, model.mil)
    bool bundles = true;
};

nlohmann::json smallArchJson(const SmallPackOptions& options = {});
nlohmann::json smallStateJson(const SmallPackOptions& options = {});

// Table values: bos i is i / 10; text row r column c is r + c / 1000; bos-before-voice c is −c;
// projection row r column c is r − c / 1000.
float smallTableValue(std::int64_t row, std::int64_t column);
// KV voice: layer i's cache [2, 1, n, heads, headDim], element k of its keys i + k / 1e4, of its values
// −(i + k / 1e4); the offset is n.
std::vector<SafetensorsEntry> smallKvVoiceEntries(std::int64_t layers, std::int64_t length, std::int64_t heads,
                                                  std::int64_t headDim);
float smallKvValue(std::int64_t layer, std::int64_t index, bool value);
// Conditioning voice: one "emb" [1, rows, dModel], row r column c is 100 + r + c / 1000.
std::vector<SafetensorsEntry> smallConditioningEntries(std::int64_t rows, std::int64_t dModel);
float smallConditioningValue(std::int64_t row, std::int64_t column);

// The pack's files, paths relative to the pack folder.
std::vector<std::pair<std::string, std::string>> smallPackFiles(const SmallPackOptions& options = {});
void writeSmallPack(const std::filesystem::path& packFolder, const SmallPackOptions& options = {});
void writeText(const std::filesystem::path& path, const std::string& text);

// Paths relative to the pack folder that a pack download must not fetch.
std::vector<std::string> smallPackDecoys();
// The pack and its decoys on the hub at "main", below `subdirectory` ("v4/english_7m_2026-10").
void serveSmallPack(LoopbackHub& hub, const std::string& subdirectory, const SmallPackOptions& options = {});

}  // namespace testsupport::pocket
