#pragma once
// Building and reading the Supertonic-3 models' arrays.
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace vocalith::Supertonic3MultiArray {

// A new array of the shape holding the values in order. invalidTensorShape ("makeFloat32",
// "makeInt32") when the shape's element count (1 for an empty shape) is not the number of values.
std::shared_ptr<coreml::MLMultiArray> makeFloat32(const std::vector<float>& values,
                                                  const std::vector<std::int64_t>& shape);
std::shared_ptr<coreml::MLMultiArray> makeInt32(const std::vector<std::int32_t>& values,
                                                const std::vector<std::int64_t>& shape);

// Every element from the start of the array's storage, as many as it holds, as 32-bit floats.
std::vector<float> extractFloats(const coreml::MLMultiArray& array);

}  // namespace vocalith::Supertonic3MultiArray
