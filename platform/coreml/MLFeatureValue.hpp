#pragma once
// A model input or output: an array (shared, so its identity survives), an integer, a double or a
// string.
#include "platform/coreml/MLMultiArray.hpp"

#include <memory>
#include <string>
#include <variant>

namespace coreml {

enum class MLFeatureType { invalid, int64, doubleType, string, multiArray };

class MLFeatureValue {
public:
    MLFeatureValue() = default;
    // A null array gives an invalid value.
    static MLFeatureValue featureValueWithMultiArray(std::shared_ptr<MLMultiArray> array);
    static MLFeatureValue featureValueWithInt64(int64_t value);
    static MLFeatureValue featureValueWithDouble(double value);
    static MLFeatureValue featureValueWithString(std::string value);

    MLFeatureType type() const;
    // The array, or null when the value holds something else.
    const std::shared_ptr<MLMultiArray>& multiArrayValue() const;
    // 0 / 0.0 / "" when the value holds something else.
    int64_t int64Value() const;
    double doubleValue() const;
    const std::string& stringValue() const;

private:
    std::variant<std::monostate, int64_t, double, std::string, std::shared_ptr<MLMultiArray>> value_;
};

}  // namespace coreml
