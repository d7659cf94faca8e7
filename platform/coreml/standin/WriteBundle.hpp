#pragma once
// Fixture bundles for tests and example repositories.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace coreml::testing {

// Writes a stand-in bundle folder (e.g. "Encoder.mlmodelc"): "coremldata.bin" with the given
// bytes and "standin.json" with the description (format in platform/coreml/standin/Bundle.hpp).
// Throws MLModelError when the description is malformed, std::filesystem::filesystem_error or
// std::runtime_error when the files cannot be written.
void writeBundle(const std::filesystem::path& bundle, const nlohmann::json& description,
                 const std::string& coremlData = "stand-in");

}  // namespace coreml::testing
