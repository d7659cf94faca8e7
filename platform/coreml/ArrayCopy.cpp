#include "platform/coreml/ArrayCopy.hpp"

#include "platform/coreml/LinearCursor.hpp"

#include <cstring>

namespace coreml {
namespace {

bool isDense(const MLMultiArray& array) { return array.strides() == MLMultiArray::denseStrides(array.shape()); }

}  // namespace

void copyElements(const MLMultiArray& from, MLMultiArray& to) {
    if (from.shape() != to.shape())
        throw MLMultiArrayError("cannot copy an array of shape " + shapeText(from.shape()) + " into one of shape " +
                                shapeText(to.shape()));
    const int64_t count = from.count();
    if (count == 0) return;
    if (from.dataType() == to.dataType() && isDense(from) && isDense(to)) {
        std::memmove(to.dataPointer(), from.dataPointer(), from.storageByteCount());
        return;
    }
    LinearCursor source(from);
    LinearCursor target(to);
    for (int64_t i = 0; i < count; ++i) {
        to.setValueAtStorageOffset(target.offset(), from.valueAtStorageOffset(source.offset()));
        source.advance();
        target.advance();
    }
}

std::shared_ptr<MLMultiArray> denseCopy(const MLMultiArray& from, MLMultiArrayDataType dataType) {
    auto copy = MLMultiArray::make(from.shape(), dataType);
    copyElements(from, *copy);
    return copy;
}

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

}  // namespace coreml
