/*
 * Copies elements between arrays that may differ in strides and element type. copyElements uses
 * one block move when layout and type allow it; otherwise it picks a row routine once from the two
 * run-time types and runs it for each row that forEachRow visits. denseCopy joins
 * uninitialisedArray and copyElements, so the storage is written a single time.
 */
#include "platform/coreml/ArrayCopy.hpp"

#include "platform/coreml/Half.hpp"
#include "platform/coreml/LinearCursor.hpp"

#include <cstdlib>
#include <cstring>

namespace coreml {
namespace {

using platform::Half;

// Converts as an element write of the value read would, without the trip through double where
// it cannot change the result.
template <class From, class To>
To converted(From value) {
    if constexpr (std::is_same_v<From, To>) {
        return value;
    } else if constexpr (std::is_same_v<To, Half>) {
        // An int32 fits a double exactly, so the only rounding is the one to half: 2049 lies
        // midway between 2048 and 2050 and becomes 2048, the even one.
        if constexpr (std::is_same_v<From, float>)
            return Half::fromBits(platform::floatToHalfBits(value));
        else
            return Half::fromBits(platform::doubleToHalfBits(static_cast<double>(value)));
    } else if constexpr (std::is_same_v<From, Half>) {
        // Float holds every half exactly, so this step loses nothing and the branches for float
        // finish the work.
        return converted<float, To>(value.toFloat());
    } else if constexpr (std::is_same_v<To, float>) {
        if constexpr (std::is_same_v<From, double>)
            return narrowToFloat(value);
        else
            return static_cast<float>(value);
    } else if constexpr (std::is_same_v<To, int32_t>) {
        // A plain cast of NaN or of a value outside the int32 range is undefined, hence the clamp;
        // widening a float to double first is exact.
        return clampToInt32(static_cast<double>(value));
    } else {
        // Only double is left as a target here, and it holds every float and int32 exactly.
        return static_cast<To>(value);
    }
}

using RowCopy = void (*)(const void* from, int64_t fromStride, void* to, int64_t toStride, int64_t length);

// Strides count elements, not bytes. The untyped pointers give all instantiations one signature,
// so that a RowCopy can point to any of them.
template <class From, class To>
void copyRow(const void* from, int64_t fromStride, void* to, int64_t toStride, int64_t length) {
    const From* source = static_cast<const From*>(from);
    To* target = static_cast<To*>(to);
    if constexpr (std::is_same_v<From, To>) {
        if (fromStride == 1 && toStride == 1) {
            std::memmove(target, source, static_cast<size_t>(length) * sizeof(To));
            return;
        }
    }
    for (int64_t j = 0; j < length; ++j) target[j * toStride] = converted<From, To>(source[j * fromStride]);
}

// Second half of the choice: the source type is already fixed, the target type selects the
// instantiation. The throw is reached only by a value that is none of the four enumerators.
template <class From>
RowCopy rowCopyTo(MLMultiArrayDataType to) {
    switch (to) {
        case MLMultiArrayDataType::float16: return copyRow<From, Half>;
        case MLMultiArrayDataType::float32: return copyRow<From, float>;
        case MLMultiArrayDataType::float64: return copyRow<From, double>;
        case MLMultiArrayDataType::int32: return copyRow<From, int32_t>;
    }
    throw MLMultiArrayError("unknown MLMultiArray data type");
}

RowCopy rowCopy(MLMultiArrayDataType from, MLMultiArrayDataType to) {
    switch (from) {
        case MLMultiArrayDataType::float16: return rowCopyTo<Half>(to);
        case MLMultiArrayDataType::float32: return rowCopyTo<float>(to);
        case MLMultiArrayDataType::float64: return rowCopyTo<double>(to);
        case MLMultiArrayDataType::int32: return rowCopyTo<int32_t>(to);
    }
    throw MLMultiArrayError("unknown MLMultiArray data type");
}

}  // namespace

// Walks from the last dimension outwards, keeping the stride a gapless layout would have. Shape
// [2, 1, 3] with strides [3, 99, 1] passes: 1 matches, 99 is ignored, and 3 matches 1 · 3 · 1.
// With a first stride of 4 it fails.
bool isContiguous(const MLMultiArray& array) {
    if (array.count() == 0) return true;
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    int64_t expected = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        // A dimension of one element never steps, whatever its stride.
        if (shape[i] != 1 && strides[i] != expected) return false;
        expected *= shape[i];
    }
    return true;
}

// Compares half-open byte ranges as integers, so ranges that merely touch do not overlap. Whole
// ranges count, not single elements: arrays that interleave within intersecting ranges are
// reported as overlapping.
bool overlaps(const MLMultiArray& a, const MLMultiArray& b) {
    if (a.count() == 0 || b.count() == 0) return false;
    const auto start = [](const MLMultiArray& x) { return reinterpret_cast<uintptr_t>(x.dataPointer()); };
    return start(a) < start(b) + b.storageByteCount() && start(b) < start(a) + a.storageByteCount();
}

void copyElements(const MLMultiArray& from, MLMultiArray& to) {
    if (from.shape() != to.shape())
        throw MLMultiArrayError("cannot copy an array of shape " + shapeText(from.shape()) + " into one of shape " +
                                shapeText(to.shape()));
    if (from.count() == 0) return;
    if (from.dataType() == to.dataType() && isContiguous(from) && isContiguous(to)) {
        std::memmove(to.dataPointer(), from.dataPointer(),
                     static_cast<size_t>(from.count()) * elementSize(from.dataType()));
        return;
    }
    // Resolved once, before the loop, so that no row or element has to look at the types again.
    const RowCopy copy = rowCopy(from.dataType(), to.dataType());
    const auto* source = static_cast<const std::byte*>(from.dataPointer());
    auto* target = static_cast<std::byte*>(to.dataPointer());
    const auto sourceSize = static_cast<int64_t>(elementSize(from.dataType()));
    const auto targetSize = static_cast<int64_t>(elementSize(to.dataType()));
    const int64_t length = from.shape().back();
    const int64_t sourceStride = from.strides().back();
    const int64_t targetStride = to.strides().back();
    // The offsets a and b are in elements, while the base pointers step in bytes, so each is
    // scaled by its own side's element size: offset 6 is byte 24 in a float32 array and byte 48 in
    // a float64 one.
    forEachRow(from.shape(), from.strides(), to.strides(), [&](int64_t a, int64_t b) {
        copy(source + a * sourceSize, sourceStride, target + b * targetSize, targetStride, length);
    });
}

std::shared_ptr<MLMultiArray> uninitialisedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) {
    const size_t bytes = MLMultiArray::denseStorageBytes(shape, dataType);
    void* memory = std::aligned_alloc(MLMultiArray::storageAlignment, bytes);
    if (memory == nullptr) throw MLMultiArrayError("MLMultiArray allocation failed");
    // Until make returns, the block belongs to this function, which frees it on a throw;
    // afterwards the deleter does, with free to match aligned_alloc.
    try {
        return MLMultiArray::make(
            memory, shape, dataType, MLMultiArray::denseStrides(shape), [](void* p) { std::free(p); }, bytes);
    } catch (...) {
        std::free(memory);
        throw;
    }
}

std::shared_ptr<MLMultiArray> denseCopy(const MLMultiArray& from, MLMultiArrayDataType dataType) {
    // Every element is written at once, so the storage needs no zero-fill first.
    std::shared_ptr<MLMultiArray> copy = uninitialisedArray(from.shape(), dataType);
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
