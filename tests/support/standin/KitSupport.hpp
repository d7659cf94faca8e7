#pragma once
// Small pieces the built-in stand-in kits share: reading array inputs, checking declared arrays and
// making array outputs.
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLModelDescription.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/JsonReader.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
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

// A new array of the shape and type, element i = value(i) in row-major order. With a `rowGap` above 0
// every row of each dimension is followed by that many unused elements, as in a padded output of
// the real runtime.
MLFeatureValue generatedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType type, int64_t rowGap,
                              const std::function<double(int64_t)>& value);

// The checking encoders' test of the state a recogniser carries between calls: whether the mel
// (band-major, `frames` per band) or the cache length disagrees with what the previous call left
// in the time cache (null: nothing), [_, cache length, then each band's last preEncodeCache − 1
// frames, as the cache's type holds them]. A first call (cache length 0 there) must begin with
// zeros and a cache length of 1.
bool carriedStateMismatch(const float* mel, int64_t mels, int64_t frames, int64_t melLength, int64_t cacheLen,
                          int64_t preEncodeCache, const MLMultiArray* timeCache);

// What a checking encoder leaves in the time cache for the next call to be tested against:
// `previous` + 1 (the last frame's class, 0 for none), `cacheLen` + 1, then each band's last
// preEncodeCache − 1 frames of the mel (zeros where it is shorter).
void writeCarriedState(MLMultiArray& timeCache, int64_t previous, int64_t cacheLen, const float* mel, int64_t mels,
                       int64_t frames, int64_t preEncodeCache);

// Makes the executor `Kind` from the parameters and the description, or by default when it takes
// neither.
template <class Kind>
ExecutorFactory factoryOf() {
    return [](const nlohmann::json& params, const MLModelDescription& description) -> std::unique_ptr<Executor> {
        if constexpr (std::is_constructible_v<Kind, const nlohmann::json&, const MLModelDescription&>)
            return std::make_unique<Kind>(params, description);
        else
            return std::make_unique<Kind>();
    };
}

// The first element of an array value, or the integer value.
double scalarValue(const MLFeatureValue& value);

// The index of the largest of `count` elements from `first`, `stride` apart (the lowest among
// equals); the second form looks at the whole array.
int64_t argMax(const MLMultiArray& array, int64_t first, int64_t count, int64_t stride);
int64_t argMax(const MLMultiArray& array);

// The "blank" parameter of a decoding executor (a token id), or `fallback` when not given.
int64_t blankParam(const nlohmann::json& params, const JsonReader& reader, int64_t fallback);

}  // namespace coreml::standin
