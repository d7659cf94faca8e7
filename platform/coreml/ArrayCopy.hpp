#pragma once
// Element copies between arrays of one shape, through both arrays' strides, converting the
// element type as element writes do.
#include "platform/coreml/MLMultiArray.hpp"

#include <memory>

namespace coreml {

// Throws MLMultiArrayError when the shapes differ.
void copyElements(const MLMultiArray& from, MLMultiArray& to);
// A new dense array of `dataType` with the elements of `from`.
std::shared_ptr<MLMultiArray> denseCopy(const MLMultiArray& from, MLMultiArrayDataType dataType);
// "[1, 3, 80]"
std::string shapeText(const std::vector<int64_t>& shape);

}  // namespace coreml
