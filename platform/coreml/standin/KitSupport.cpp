#include "platform/coreml/standin/KitSupport.hpp"

#include "platform/coreml/LinearCursor.hpp"
#include "platform/coreml/MLModelError.hpp"

namespace coreml::standin {

// The result refers to an array held by the invocation's inputs, so it should not be kept after
// the run.
const MLMultiArray& requiredArray(const Invocation& invocation, const std::string& name) {
    const auto it = invocation.inputs.find(name);
    if (it == invocation.inputs.end() || !it->second.multiArrayValue())
        throw MLModelError(MLModelError::Kind::featureType, "Required input \"" + name + "\" was not given");
    return *it->second.multiArrayValue();
}

const MLMultiArrayConstraint& declaredArray(const JsonReader& reader,
                                            const std::map<std::string, MLFeatureDescription>& features,
                                            const std::string& name, const std::string& what) {
    const auto it = features.find(name);
    // A feature of another type, or one without a constraint, gets the same message as a missing
    // one.
    if (it == features.end() || it->second.type != MLFeatureType::multiArray || !it->second.multiArrayConstraint)
        reader.fail("needs the " + what + " \"" + name + "\"");
    return *it->second.multiArrayConstraint;
}

MLFeatureValue arrayValue(std::shared_ptr<MLMultiArray> array) {
    return MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

// values needs one entry per element, last dimension fastest: shape [2, 3] reads values[0] to
// values[5], and values[3] starts the second row.
MLFeatureValue filledArray(const std::vector<int64_t>& shape, MLMultiArrayDataType type,
                           const std::vector<float>& values) {
    auto array = MLMultiArray::make(shape, type);
    LinearCursor cursor(*array);
    for (int64_t i = 0; i < array->count(); ++i, cursor.advance())
        array->setValueAtStorageOffset(cursor.offset(), values[static_cast<std::size_t>(i)]);
    return arrayValue(std::move(array));
}

}  // namespace coreml::standin
