#pragma once
// The description a stand-in bundle keeps in "standin.json": its functions with their features
// and executors, its state buffers, creator metadata and simulated failures.
//
// {
//   "metadata": {"author": "", "description": "", "version": "", "creatorDefined": {"key": "value"}},
//   "states": [{"name": "cache", "dataType": "float32", "shape": [1, 4]}],
//   "defaultFunction": "main",                       (optional: the first function otherwise)
//   "functions": [{
//     "name": "main",
//     "inputs":  [feature, ...],
//     "outputs": [feature, ...],
//     "executor": {"kind": "copy", "params": {...}}
//   }],
//   "failures": {"load": "message", "rejectOutputBackings": true, "prediction": 3}
// }
// feature: {"name": "x", "type": "multiArray" | "int64" | "double" | "string" (default multiArray),
//           "dataType": "float16" | "float32" | "float64" | "int32" (default float32),
//           "shape": [1, 80], "enumeratedShapes": [[1, 80], [1, 160]],
//           "shapeRange": [[1, 1], [1, -1]] (an upper bound of -1 is unbounded), "optional": false}
// "failures.prediction" fails the Nth prediction (from 1) of each loaded model.
#include "platform/coreml/MLModelDescription.hpp"
#include "platform/coreml/MLModelError.hpp"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace coreml::standin {

inline constexpr const char* kDescriptionFileName = "standin.json";

struct Function {
    std::string name;
    MLModelDescription description;  // states and metadata are the bundle's
    std::string executorKind;
    nlohmann::json executorParams;
};

struct Bundle {
    std::filesystem::path path;  // canonical
    std::vector<Function> functions;
    std::string defaultFunction;
    std::optional<std::string> loadFailure;
    bool rejectsOutputBackings = false;
    int64_t failingPrediction = 0;  // 0: none

    const Function* function(const std::string& name) const;
};

// Throws MLModelError (generic) naming the problem.
Bundle parseBundle(const nlohmann::json& description, const std::filesystem::path& path);

// Reads a bundle folder. Throws MLModelError: io when the folder is missing or unreadable,
// backendUnavailable when it has no stand-in description, generic when that is malformed.
Bundle readBundle(const std::filesystem::path& bundle);

// The one refusal of a real model: "Cannot <action> the model <path>: no Core ML runtime ...".
MLModelError noCoreMLRuntime(const std::string& action, const std::filesystem::path& model);

MLMultiArrayDataType dataTypeNamed(const std::string& name);
const char* dataTypeName(MLMultiArrayDataType dataType);

}  // namespace coreml::standin
