#pragma once
// Walks an array's elements in row-major (linear index) order, yielding storage offsets,
// without the divisions that per-element index mapping would cost. The array must outlive it.
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <vector>

namespace coreml {

class LinearCursor {
public:
    explicit LinearCursor(const MLMultiArray& array)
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

// Visits every row (innermost dimension) of a non-empty `shape` in row-major order, giving the
// row's storage offsets in two layouts of that shape (pass one layout twice for a single array).
template <class Visit>
void forEachRow(const std::vector<int64_t>& shape, const std::vector<int64_t>& stridesA,
                const std::vector<int64_t>& stridesB, Visit visit) {
    const size_t outer = shape.size() - 1;
    for (size_t k = 0; k < outer; ++k)
        if (shape[k] == 0) return;
    std::vector<int64_t> index(outer, 0);
    int64_t a = 0;
    int64_t b = 0;
    while (true) {
        visit(a, b);
        size_t k = outer;
        while (k-- > 0) {
            a += stridesA[k];
            b += stridesB[k];
            if (++index[k] < shape[k]) break;
            a -= stridesA[k] * shape[k];
            b -= stridesB[k] * shape[k];
            index[k] = 0;
        }
        if (k == static_cast<size_t>(-1)) return;
    }
}

}  // namespace coreml
