#pragma once
// Fills and copies on model arrays: block operations where the storage has no gaps, element
// access through the strides otherwise.
#include "platform/coreml/MLMultiArray.hpp"

namespace vocalith {

// Sets every element to `value` (converted as element writes convert).
void resetData(coreml::MLMultiArray& array, double value);

// Copies the first count() elements of `from`, in linear order, into `array`. Does nothing when
// `from` has fewer elements.
void copyData(coreml::MLMultiArray& array, const coreml::MLMultiArray& from);

// Touches the first and the last element so that both ends of the storage are resident.
void prefetchToNeuralEngine(const coreml::MLMultiArray& array);

}  // namespace vocalith
