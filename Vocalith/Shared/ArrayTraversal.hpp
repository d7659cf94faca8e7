#pragma once
// Walks an array's elements in row-major (linear index) order, yielding storage offsets,
// without the divisions that per-element index mapping would cost.
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <vector>

namespace vocalith {

class LinearCursor {
public:
    explicit LinearCursor(const coreml::MLMultiArray& array)
        : shape_(array.shape()), strides_(array.strides()), index_(shape_.size(), 0) {}

    int64_t offset() const { return offset_; }

    void advance() {
        for (size_t i = shape_.size(); i-- > 0;) {
            offset_ += strides_[i];
            if (++index_[i] < shape_[i]) return;
            offset_ -= strides_[i] * shape_[i];
            index_[i] = 0;
        }
    }

private:
    const std::vector<int64_t>& shape_;
    const std::vector<int64_t>& strides_;
    std::vector<int64_t> index_;
    int64_t offset_ = 0;
};

}  // namespace vocalith
