#pragma once
// Building and reading the Core ML arrays that carry tensors between the StyleTTS2 stages.
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace vocalith::StyleTTS2MultiArray {

// A new row-major array of that shape holding the values (an empty shape holds one value).
// StyleTTS2Error::invalidTensorShape (stage "makeFloat32" / "makeInt32") when the shape's product
// is beyond StyleTTS2Constants::maxTensorElements or is not the number of values; the array
// constructor's MLMultiArrayError for a negative dimension or a product beyond int64.
std::shared_ptr<coreml::MLMultiArray> makeFloat32(const std::vector<float>& values, const std::vector<int64_t>& shape);
std::shared_ptr<coreml::MLMultiArray> makeInt32(const std::vector<int32_t>& values, const std::vector<int64_t>& shape);

// Every element as a float, in row-major order: float16 widened, float64 rounded to nearest, int32
// converted. Dense arrays are read as one block; others through their strides.
std::vector<float> extractFloats(const coreml::MLMultiArray& array);

std::vector<int64_t> shape(const coreml::MLMultiArray& array);

}  // namespace vocalith::StyleTTS2MultiArray
