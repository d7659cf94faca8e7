#pragma once
// Fixture bundles for tests and example repositories.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace coreml::testing {

// Writes a stand-in bundle folder (e.g. "Encoder.mlmodelc"): "coremldata.bin" with the given
// bytes and "standin.json" with the description (format in tests/support/standin/Bundle.hpp).
// Throws MLModelError when the description is malformed, std::filesystem::filesystem_error or
// std::runtime_error when the files cannot be written.
void writeBundle(const std::filesystem::path& bundle, const nlohmann::json& description,
                 const std::string& coremlData = "stand-in");

// The parts of a description (format in tests/support/standin/Bundle.hpp), so that the kits' fixtures
// spell each shape once. An array input or output of one fixed shape:
// {"name": …, "dataType": …, "shape": […]}.
nlohmann::json arrayDeclaration(const std::string& name, std::vector<int64_t> shape,
                                const std::string& dataType = "float32");
// One function: {"name", "inputs", "outputs", "executor": {"kind", "params"}}.
nlohmann::json functionDescription(const std::string& name, nlohmann::json inputs, nlohmann::json outputs,
                                   const std::string& kind, nlohmann::json params);
// A description whose one function is "main": {"functions": [functionDescription("main", …)]}.
nlohmann::json mainFunctionDescription(nlohmann::json inputs, nlohmann::json outputs, const std::string& kind,
                                       nlohmann::json params);

}  // namespace coreml::testing
