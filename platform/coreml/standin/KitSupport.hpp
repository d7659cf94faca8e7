#pragma once
// Small pieces the built-in stand-in kits share: reading array inputs, checking declared arrays and
// making array outputs.
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLModelDescription.hpp"
#include "platform/coreml/standin/Executor.hpp"
#include "platform/coreml/standin/JsonReader.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace coreml::standin {

// The array input `name` of a run; MLModelError (featureType) when it was not given as an array.
const MLMultiArray& requiredArray(const Invocation& invocation, const std::string& name);

// The constraint of the declared array `name`; otherwise fails through `reader` with
// "needs the <what> \"name\"" (`what` as the kit has always worded it: "array", "array input"…).
const MLMultiArrayConstraint& declaredArray(const JsonReader& reader,
                                            const std::map<std::string, MLFeatureDescription>& features,
                                            const std::string& name, const std::string& what = "array");

MLFeatureValue arrayValue(std::shared_ptr<MLMultiArray> array);

// A new array of the shape and type holding `values` in row-major order (one per element).
MLFeatureValue filledArray(const std::vector<int64_t>& shape, MLMultiArrayDataType type,
                           const std::vector<float>& values);

// The checking encoders' test of the state a recogniser carries between calls: whether the mel
// (band-major, `frames` per band) or the cache length disagrees with what the previous call left
// in the time cache (null: nothing), [_, cache length, then each band's last preEncodeCache − 1
// frames]. A first call (cache length 0 there) must begin with zeros and a cache length of 1.
bool carriedStateMismatch(const float* mel, int64_t mels, int64_t frames, int64_t melLength, int64_t cacheLen,
                          int64_t preEncodeCache, const MLMultiArray* timeCache);

}  // namespace coreml::standin
