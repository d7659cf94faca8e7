#pragma once
// Token ids and score rows from a model's [1, rows, vocabulary] score array. Row i starts at
// element i × strides[1]; only batch 0 is read. 32-bit floats are read in place, 16-bit floats
// converted one row at a time, other element types read element by element. Only rows that lie
// wholly inside the array's storage are read, so a caller may get fewer rows than it asked for
// (none for an array that is not of rank 3). Neither operation throws.
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <vector>

namespace vocalith::LogitsArgmax {

// The column of the largest score in each of the first `frames` rows (the lowest column among
// equal maxima; 0 for a row with nothing above −∞).
std::vector<int> argmaxPerFrame(const coreml::MLMultiArray& logits, int64_t frames);

// Copies of the first min(count, rows) rows, each shape[2] floats.
std::vector<std::vector<float>> leadingRows(const coreml::MLMultiArray& logits, int64_t count);

}  // namespace vocalith::LogitsArgmax
