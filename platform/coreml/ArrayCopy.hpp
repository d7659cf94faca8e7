#pragma once
// Element copies between arrays of one shape, through both arrays' strides, converting the
// element type as element writes do.
#include "platform/coreml/MLMultiArray.hpp"

#include <memory>

namespace coreml {

// Copies row by row (one block when both arrays are contiguous and of one type). The arrays
// may overlap only when they have one layout and one element type. Throws MLMultiArrayError when the shapes differ.
void copyElements(const MLMultiArray& from, MLMultiArray& to);
// A new dense array whose storage is left as it was allocated, for a writer that sets every element
// next (MLMultiArray::make zero-fills).
std::shared_ptr<MLMultiArray> uninitialisedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType);
// A new dense array of `dataType` with the elements of `from`.
std::shared_ptr<MLMultiArray> denseCopy(const MLMultiArray& from, MLMultiArrayDataType dataType);
// Whether the elements lie in row-major order without gaps (strides of one-element dimensions
// do not matter).
bool isContiguous(const MLMultiArray& array);
// Whether the storage the two arrays reach shares any byte.
bool overlaps(const MLMultiArray& a, const MLMultiArray& b);
// "[1, 3, 80]"
std::string shapeText(const std::vector<int64_t>& shape);

}  // namespace coreml
