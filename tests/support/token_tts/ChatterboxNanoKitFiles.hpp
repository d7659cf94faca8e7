#pragma once
// Model folders for Chatterbox Nano on the Chatterbox stand-in kit: the four bundles in Nano shapes
// for either capacity (flow and vocoder with N token slots and 2N frames), the Nano tables (text rows
// carry their id in column 0), a small byte-level vocabulary and the voice, under the Nano file
// names.
#include "Vocalith/ModelSelection.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"
#include "tests/support/token_tts/ChatterboxKitFiles.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

namespace testsupport::token_tts {

// Nano sizes: hidden 768, 12 layers of 1,179,648 cache values, condition rows 34.
ChatterboxKitSizes nanoKitSizes();

nlohmann::json nanoKitPrefill(const ChatterboxKitSizes& sizes);
nlohmann::json nanoKitDecode(const ChatterboxKitSizes& sizes);
nlohmann::json nanoKitFlow(const ChatterboxKitSizes& sizes, std::int64_t tokenSlots);
nlohmann::json nanoKitVocoder(const ChatterboxKitSizes& sizes, std::int64_t tokenSlots);

// The six bundles (both capacities' flow and vocoder) in `repoDir`.
void writeNanoKitBundles(const std::filesystem::path& repoDir, const ChatterboxKitSizes& sizes);
// Hidden 8, two layers of 2048 cache values (room for a script of 1000 tokens), 34 conditioning
// rows: a full Nano request in a few megabytes.
ChatterboxKitSizes smallNanoKit();
// The Nano tables at `columns`: nanoKitTextRows text rows (row r holds r in column 0), `speechRows`
// speech rows.
vocalith::ChatterboxTables::Nano nanoKitTables(std::int64_t columns,
                                               std::int64_t speechRows = programkit::token_tts::nanoKitSpeechRows);
// The prefill, decode and the capacity's flow and vocoder written into `folder` and loaded; the
// tokenizer written and read; the tables and the voice in memory at the kit's hidden size; the
// layout of `sizes`.
vocalith::ChatterboxNanoModels nanoKitModels(const std::filesystem::path& folder, const ChatterboxKitSizes& sizes,
                                             vocalith::ChatterboxNanoOutputCapacity capacity,
                                             programkit::token_tts::VoiceOptions voice = {},
                                             std::int64_t speechRows = programkit::token_tts::nanoKitSpeechRows);

// The complete folder: bundles, tables (50276 and 6563 rows of 768), the voice and the tokenizer.
void writeNanoKitFolder(const std::filesystem::path& repoDir, const ChatterboxKitSizes& sizes = nanoKitSizes(),
                        programkit::token_tts::VoiceOptions voice = {});

}  // namespace testsupport::token_tts
