#pragma once
// The description a stand-in bundle keeps in "standin.json": its functions with their features
// and executors, its state buffers, creator metadata and simulated failures.
//
// {
//   "metadata": {"author": "", "description": "", "version": "", "creatorDefined": {"key": "value"}},
//   "states": [{"name": "cache", "dataType": "float32", "shape": [1, 4],
//               "strides": [4, 1] (optional: dense row-major otherwise)}],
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

// What a description may hold. A real one is a few KB; the limits keep a hostile one (a bundle
// folder from a model hub can hold anything) from exhausting the process while loading or
// predicting. Beyond them loading fails with MLModelError.
inline constexpr uintmax_t kMaxDescriptionBytes = uintmax_t{1} << 20;
// Functions, states, the inputs or outputs of a function, the enumerated shapes of a feature.
inline constexpr size_t kMaxDeclarations = 256;
inline constexpr size_t kMaxRank = 16;
// Bytes of each declared array (every default and enumerated shape, every state), of the states
// together and of each function's outputs in their default shapes together.
inline constexpr int64_t kMaxArrayBytes = int64_t{256} << 20;

struct Function {
    std::string name;
    MLModelDescription description;  // without the states and metadata, which are the bundle's
    std::string executorKind;
    nlohmann::json executorParams;
};

struct Bundle {
    std::filesystem::path path;                        // canonical
    std::map<std::string, MLStateDescription> states;  // kept once: every function shares them
    MLModelMetadata metadata;
    std::vector<Function> functions;
    std::string defaultFunction;
    std::optional<std::string> loadFailure;
    bool rejectsOutputBackings = false;
    int64_t failingPrediction = 0;  // 0: none

    const Function* function(const std::string& name) const;
    // A function's full description: its features with the bundle's states and metadata.
    MLModelDescription descriptionOf(const Function& function) const;
};

// Throws MLModelError (generic) naming the problem.
Bundle parseBundle(const nlohmann::json& description, const std::filesystem::path& path);

// Reads a bundle folder. Throws MLModelError: io when the folder is missing or unreadable or its
// description is not a regular file, backendUnavailable when it has no stand-in description,
// generic when that is malformed or beyond the limits.
Bundle readBundle(const std::filesystem::path& bundle);

// The one refusal of a real model: "Cannot <action> the model <path>: no Core ML runtime ...".
MLModelError noCoreMLRuntime(const std::string& action, const std::filesystem::path& model);

MLMultiArrayDataType dataTypeNamed(const std::string& name);
const char* dataTypeName(MLMultiArrayDataType dataType);

}  // namespace coreml::standin
