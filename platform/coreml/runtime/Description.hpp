#pragma once
// The description of one function of a program: its features from the function (element types,
// ranks, fixed dimensions), the default shape and flexibility of an input from its `metadata.json`
// entry, else from the function's `FlexibleShapeInformation`, and the bundle's metadata.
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
// gives the flexibility of `?` dimensions and the model metadata. The function's attribute is read
// only for open inputs `metadata` has no entry for. Throws RuntimeFailure: backendUnavailable for a
// feature of a type this runtime cannot serve (or an attribute it needs written in a form it does
// not read), generic for metadata or an attribute that contradicts the program or is malformed.
FunctionDescription describeFunction(const Function& function, const nlohmann::json* metadata);

// The model metadata of `metadata.json` (author, description, version, creator-defined texts).
MLModelMetadata metadataOf(const nlohmann::json& metadata);

}  // namespace coreml::runtime
