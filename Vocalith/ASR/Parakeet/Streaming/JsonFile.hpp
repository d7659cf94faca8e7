#pragma once
// Reading the small JSON files that describe a model folder (metadata, geometry).
#include <filesystem>
#include <nlohmann/json.hpp>

namespace vocalith {

// The whole file parsed through the hub reader as model metadata. Throws
// std::filesystem::filesystem_error when the file cannot be read, nlohmann::json::parse_error when
// it is not JSON, ASRError::processingFailed naming the file and the cap when it is beyond a cap of
// HubFileKinds::metadata.
nlohmann::json readJsonFile(const std::filesystem::path& path);

}  // namespace vocalith
