#pragma once
// The description of one function of a program: its features from the function (element types,
// ranks, fixed dimensions), its flexibility from `metadata.json` where that describes it, else the
// program, and the bundle's metadata.
#include "platform/coreml/MLModelDescription.hpp"
#include "platform/coreml/runtime/Program.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace coreml::runtime {

struct FunctionDescription {
    MLModelDescription description;
    // Inputs with enumerated shapes: a prediction must use one index for all of them.
    std::vector<std::string> enumeratedInputs;
};

// `metadata` is the object of `metadata.json` when it describes this function, else null; it
// gives the flexibility of `?` dimensions and the model metadata. Throws RuntimeFailure:
// backendUnavailable for a feature of a type this runtime cannot serve, generic for metadata that
// contradicts the program or is malformed.
FunctionDescription describeFunction(const Function& function, const nlohmann::json* metadata);

// The model metadata of `metadata.json` (author, description, version, creator-defined texts).
MLModelMetadata metadataOf(const nlohmann::json& metadata);

}  // namespace coreml::runtime
