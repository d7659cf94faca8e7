#pragma once
// What a loaded model (one function of a bundle) takes, gives and keeps.
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace coreml {

enum class MLMultiArrayShapeConstraintType { unspecified, enumerated, range };

struct MLDimensionRange {
    int64_t minimum = 0;
    int64_t maximum = std::numeric_limits<int64_t>::max();  // inclusive
};

struct MLMultiArrayShapeConstraint {
    MLMultiArrayShapeConstraintType type = MLMultiArrayShapeConstraintType::unspecified;
    std::vector<std::vector<int64_t>> enumeratedShapes;
    std::vector<MLDimensionRange> sizeRangeForDimension;
};

struct MLMultiArrayConstraint {
    std::vector<int64_t> shape;  // the default shape
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    MLMultiArrayShapeConstraint shapeConstraint;

    // Unspecified: exactly the default shape; enumerated: one of the listed shapes; range: the
    // same rank with every dimension inside its range.
    bool allows(const std::vector<int64_t>& candidate) const;
};

struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::multiArray;
    bool isOptional = false;
    std::optional<MLMultiArrayConstraint> multiArrayConstraint;  // for multi-array features
};

struct MLStateDescription {
    std::string name;
    MLMultiArrayConstraint arrayConstraint;
    // The buffer's strides when it is not dense row-major; empty: dense.
    std::vector<int64_t> strides;
};

struct MLModelMetadata {
    std::string author;
    std::string description;
    std::string version;
    std::map<std::string, std::string> creatorDefined;
};

struct MLModelDescription {
    std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
    std::map<std::string, MLStateDescription> stateDescriptionsByName;
    MLModelMetadata metadata;
};

}  // namespace coreml
