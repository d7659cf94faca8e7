/*
 * Wraps arrays as feature values, builds one-value int32 inputs and fetches output arrays by name,
 * reporting a missing name as null.
 */
#include "Vocalith/Shared/ModelBuffers/ModelFeatures.hpp"

namespace vocalith {

coreml::MLFeatureValue arrayValue(std::shared_ptr<coreml::MLMultiArray> array) {
    return coreml::MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

std::shared_ptr<coreml::MLMultiArray> int32Array(std::vector<int64_t> shape, int64_t value) {
    auto array = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::int32);
    // Needs at least one element in the shape. The value passes through double, which represents
    // every int32 exactly.
    array->setValue(int64_t{0}, static_cast<double>(value));
    return array;
}

std::shared_ptr<coreml::MLMultiArray> outputArray(const coreml::MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

}  // namespace vocalith
