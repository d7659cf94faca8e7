#pragma once
// The small pieces every engine needs around a prediction: an array as a feature value, a
// one-value int32 input, and an output's array by name.
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vocalith {

coreml::MLFeatureValue arrayValue(std::shared_ptr<coreml::MLMultiArray> array);
// An int32 array of the shape, zero but for `value` at element 0.
std::shared_ptr<coreml::MLMultiArray> int32Array(std::vector<int64_t> shape, int64_t value);
// The output's array, or null when the output lacks the name or holds no array there.
std::shared_ptr<coreml::MLMultiArray> outputArray(const coreml::MLFeatureProvider& output, const std::string& name);

}  // namespace vocalith
