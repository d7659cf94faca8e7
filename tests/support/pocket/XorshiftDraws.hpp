#pragma once
// The 32-bit xorshift the Pocket twins' float64 references draw from (their fixtures' scripts): each
// draw is (k − 512) / 512 with k the state's ten high bits, exact in float32 and in float16.
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace testsupport::pocket {

struct XorshiftDraws {
    std::uint32_t state = 120;

    float next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float>(static_cast<int>(state >> 22) - 512) / 512.0f;
    }
    // A float32 array of `shape` filled with the next draws, in order.
    std::shared_ptr<coreml::MLMultiArray> array(std::vector<std::int64_t> shape) {
        auto array = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::float32);
        float* values = array->dataAs<float>();
        for (std::int64_t i = 0; i < array->count(); ++i) values[i] = next();
        return array;
    }
};

}  // namespace testsupport::pocket
