#pragma once
// Reading the small JSON files that come with a model folder (vocabularies, geometry).
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace vocalith {

// Largest model-folder JSON file read into memory; real ones are well below 1 MiB.
inline constexpr std::uintmax_t maxModelJsonBytes = std::uintmax_t{64} << 20;

// The whole file parsed with default options. Throws std::filesystem::filesystem_error when the
// file cannot be read or is larger than maxModelJsonBytes, nlohmann::json::parse_error when it is
// not JSON.
nlohmann::json readJsonFile(const std::filesystem::path& path);

}  // namespace vocalith
