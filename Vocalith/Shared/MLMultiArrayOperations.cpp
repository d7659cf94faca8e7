/*
 * Fills, copies and touches multi-arrays whose storage may hold gaps between elements. Fill and
 * copy each try a bulk operation on contiguous storage first and otherwise walk the elements with
 * a LinearCursor, which turns the logical order into storage offsets.
 */
#include "Vocalith/Shared/MLMultiArrayOperations.hpp"

#include "Vocalith/Shared/ArrayTraversal.hpp"

#include <algorithm>
#include <cstring>

namespace vocalith {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

void resetData(MLMultiArray& array, double value) {
    const int64_t count = array.count();
    if (count == 0) return;
    // Storage with exactly as many elements as the shape has no stride padding, so it can be
    // written as one flat run.
    const bool gapFree = array.storageCount() == count;
    // Negative zero also compares equal to 0 and is therefore stored as positive zero.
    if (gapFree && value == 0) {
        std::memset(array.dataPointer(), 0, array.storageByteCount());
        return;
    }
    if (gapFree) {
        switch (array.dataType()) {
            case MLMultiArrayDataType::int32:
                std::fill_n(array.dataAs<int32_t>(), count, coreml::clampToInt32(value));
                return;
            case MLMultiArrayDataType::float64: std::fill_n(array.dataAs<double>(), count, value); return;
            case MLMultiArrayDataType::float32:
                std::fill_n(array.dataAs<float>(), count, coreml::narrowToFloat(value));
                return;
            // Half floats have no bulk fill here and go on to the element loop below.
            case MLMultiArrayDataType::float16: break;
        }
    }
    LinearCursor cursor(array);
    for (int64_t i = 0; i < count; ++i) {
        array.setValueAtStorageOffset(cursor.offset(), value);
        cursor.advance();
    }
}

void copyData(MLMultiArray& array, const MLMultiArray& from) {
    const int64_t count = array.count();
    // A source that is too short leaves the target untouched; from a longer one only the first
    // `count` elements are taken.
    if (count == 0 || from.count() < count) return;
    const size_t size = coreml::elementSize(array.dataType());
    // Equal shapes and strides give both arrays the same layout, so the target's gap check covers
    // the source too.
    if (array.dataType() == from.dataType() && array.shape() == from.shape() && array.strides() == from.strides() &&
        array.storageCount() == count) {
        std::memmove(array.dataPointer(), from.dataPointer(), static_cast<size_t>(count) * size);
        return;
    }
    LinearCursor target(array);
    LinearCursor source(from);
    if (array.dataType() == from.dataType()) {
        // Same element type: move the element bytes, so that NaN payloads and halves stay exact.
        auto* to = static_cast<std::byte*>(array.dataPointer());
        const auto* src = static_cast<const std::byte*>(from.dataPointer());
        for (int64_t i = 0; i < count; ++i) {
            std::memcpy(to + target.offset() * static_cast<int64_t>(size),
                        src + source.offset() * static_cast<int64_t>(size), size);
            target.advance();
            source.advance();
        }
        return;
    }
    for (int64_t i = 0; i < count; ++i) {
        array.setValueAtStorageOffset(target.offset(), from.valueAtStorageOffset(source.offset()));
        target.advance();
        source.advance();
    }
}

void prefetchToNeuralEngine(const MLMultiArray& array) {
    if (array.count() == 0) return;
    // The volatile sink keeps the compiler from dropping these two reads, whose values are not
    // used.
    volatile double sink = array.valueAt(0);
    sink = array.valueAt(array.count() - 1);
    (void)sink;
}

}  // namespace vocalith
