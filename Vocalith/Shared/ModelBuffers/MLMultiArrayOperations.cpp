/*
 * Fills, copies and touches arrays whatever their strides. Each operation first looks for a layout
 * that permits a block operation, then falls back to walking rows, and copying has a last resort
 * that goes element by element with type conversion. The choice rests on comparing storageCount
 * with count: when they are equal, the strides leave no gaps.
 */
#include "Vocalith/Shared/ModelBuffers/MLMultiArrayOperations.hpp"

#include "platform/coreml/Half.hpp"
#include "platform/coreml/LinearCursor.hpp"

#include <algorithm>
#include <cstring>

namespace vocalith {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Writes one element value (already converted to the element type) through the strides.
template <class T>
void fillStrided(MLMultiArray& array, T value) {
    T* storage = array.dataAs<T>();
    const int64_t length = array.shape().back();
    const int64_t step = array.strides().back();
    // forEachRow walks two layouts at once; a fill has just one, so the same strides go in twice
    // and the second offset is ignored.
    coreml::forEachRow(array.shape(), array.strides(), array.strides(), [&](int64_t row, int64_t) {
        for (int64_t j = 0; j < length; ++j) storage[row + j * step] = value;
    });
}

// Copies elements of one type between two layouts of the same shape.
template <class T>
void copyStrided(MLMultiArray& to, const MLMultiArray& from) {
    T* target = to.dataAs<T>();
    const T* source = from.dataAs<const T>();
    const int64_t length = to.shape().back();
    const int64_t targetStep = to.strides().back();
    const int64_t sourceStep = from.strides().back();
    coreml::forEachRow(to.shape(), to.strides(), from.strides(), [&](int64_t a, int64_t b) {
        for (int64_t j = 0; j < length; ++j) target[a + j * targetStep] = source[b + j * sourceStep];
    });
}

}  // namespace

// Converts the value to the element type once, then writes it as a block or through the strides,
// so gaps in the storage are not overwritten.
void resetData(MLMultiArray& array, double value) {
    const int64_t count = array.count();
    if (count == 0) return;
    // Shape {2, 20} with strides {32, 1} has 40 elements but reaches further into storage, so it
    // is not gap-free.
    const bool gapFree = array.storageCount() == count;
    // All-zero bytes mean zero in each of the handled types. Negative zero also compares equal to
    // 0 and is stored here as positive zero.
    if (gapFree && value == 0) {
        std::memset(array.dataPointer(), 0, array.storageByteCount());
        return;
    }
    switch (array.dataType()) {
        case MLMultiArrayDataType::int32: {
            const int32_t element = coreml::clampToInt32(value);
            if (gapFree)
                std::fill_n(array.dataAs<int32_t>(), count, element);
            else
                fillStrided(array, element);
            return;
        }
        case MLMultiArrayDataType::float64:
            if (gapFree)
                std::fill_n(array.dataAs<double>(), count, value);
            else
                fillStrided(array, value);
            return;
        case MLMultiArrayDataType::float32: {
            const float element = coreml::narrowToFloat(value);
            if (gapFree)
                std::fill_n(array.dataAs<float>(), count, element);
            else
                fillStrided(array, element);
            return;
        }
        case MLMultiArrayDataType::float16:
            // Element by element, each set as a number is: the value rounds to the nearest half.
            fillStrided(array, platform::floatToHalfBits(coreml::narrowToFloat(value)));
            return;
    }
}

void copyData(MLMultiArray& array, const MLMultiArray& from) {
    const int64_t count = array.count();
    // Too short a source leaves the destination wholly unchanged rather than partly filled.
    if (count == 0 || from.count() < count) return;
    const size_t size = coreml::elementSize(array.dataType());
    const bool sameType = array.dataType() == from.dataType();
    // Equal strides matter as well as equal shapes: two gap-free arrays can still order their
    // elements differently.
    if (sameType && array.shape() == from.shape() && array.strides() == from.strides() &&
        array.storageCount() == count) {
        std::memmove(array.dataPointer(), from.dataPointer(), static_cast<size_t>(count) * size);
        return;
    }
    // Unsigned integers of the same width carry the bits, so no floating-point conversion can
    // alter them.
    if (sameType && array.shape() == from.shape()) {
        // Same elements in another layout: move them row by row, bits unchanged.
        switch (size) {
            case 2: copyStrided<uint16_t>(array, from); return;
            case 4: copyStrided<uint32_t>(array, from); return;
            case 8: copyStrided<uint64_t>(array, from); return;
        }
    }
    // Handles differing types or shapes by pairing elements in linear order: copying {2, 3} into
    // {6} puts element (1, 0) at index 3. Surplus source elements are ignored, since the
    // destination's count ends the loop.
    coreml::LinearCursor target(array);
    coreml::LinearCursor source(from);
    for (int64_t i = 0; i < count; ++i) {
        array.setValueAtStorageOffset(target.offset(), from.valueAtStorageOffset(source.offset()));
        target.advance();
        source.advance();
    }
}

void prefetchToNeuralEngine(const MLMultiArray& array) {
    if (array.count() == 0) return;
    // Volatile keeps the compiler from dropping reads whose results are not used.
    volatile double sink = array.valueAt(0);
    sink = array.valueAt(array.count() - 1);
    (void)sink;
}

}  // namespace vocalith
