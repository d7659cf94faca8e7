/*
 * Wraps one value in a variant whose active alternative alone decides the type; the getters never
 * convert, so int64Value() on a double of 3.0 gives 0.
 */
#include "platform/coreml/MLFeatureValue.hpp"

namespace coreml {

MLFeatureValue MLFeatureValue::featureValueWithMultiArray(std::shared_ptr<MLMultiArray> array) {
    MLFeatureValue value;
    // Storing a null pointer would select the array alternative and make type() report multiArray,
    // so the value stays empty instead.
    if (array) value.value_ = std::move(array);
    return value;
}

MLFeatureValue MLFeatureValue::featureValueWithInt64(int64_t number) {
    MLFeatureValue value;
    value.value_ = number;
    return value;
}

MLFeatureValue MLFeatureValue::featureValueWithDouble(double number) {
    MLFeatureValue value;
    value.value_ = number;
    return value;
}

MLFeatureValue MLFeatureValue::featureValueWithString(std::string text) {
    MLFeatureValue value;
    value.value_ = std::move(text);
    return value;
}

MLFeatureType MLFeatureValue::type() const {
    // The case numbers are positions in value_'s declaration, so reordering its alternatives means
    // renumbering here; index 0, the empty monostate, falls to default.
    switch (value_.index()) {
        case 1: return MLFeatureType::int64;
        case 2: return MLFeatureType::doubleType;
        case 3: return MLFeatureType::string;
        case 4: return MLFeatureType::multiArray;
        default: return MLFeatureType::invalid;
    }
}

const std::shared_ptr<MLMultiArray>& MLFeatureValue::multiArrayValue() const {
    // Static because a reference is returned: the null pointer must outlive the call.
    static const std::shared_ptr<MLMultiArray> none;
    const auto* array = std::get_if<std::shared_ptr<MLMultiArray>>(&value_);
    return array ? *array : none;
}

int64_t MLFeatureValue::int64Value() const {
    const auto* number = std::get_if<int64_t>(&value_);
    return number ? *number : 0;
}

double MLFeatureValue::doubleValue() const {
    const auto* number = std::get_if<double>(&value_);
    return number ? *number : 0.0;
}

const std::string& MLFeatureValue::stringValue() const {
    static const std::string none;
    const auto* text = std::get_if<std::string>(&value_);
    return text ? *text : none;
}

}  // namespace coreml
