#pragma once
// Whole-vector operations of the diarizers.
#include <vector>

namespace vocalith::VDSPOperations {

// The vector scaled to unit Euclidean length; a norm of at most 1e-12 counts as 1e-12, so a zero
// vector stays zero. Empty stays empty.
std::vector<float> l2Normalize(const std::vector<float>& vector);

// log Σ e^x, from the largest value so that nothing overflows; −infinity for no values.
float logSumExp(const std::vector<float>& values);

}  // namespace vocalith::VDSPOperations
