/*
 * Creates dense or wrapped arrays, maps indices to storage offsets through the strides, and
 * converts elements to and from double. Both factories check shape, size and stride arithmetic for
 * overflow before an array exists, which lets the later offset arithmetic go without such checks.
 * Strides and offsets count elements, not bytes. Access by index passes the bounds checks of
 * storageOffset and then a typed read or write that takes its offset on trust. The arrays share no
 * state here but an atomic count of those made.
 */
#include "platform/coreml/MLMultiArray.hpp"

#include "platform/coreml/Half.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace coreml {
namespace {

std::atomic<uint64_t>& arraysMade() {
    static std::atomic<uint64_t> count{0};
    return count;
}

// The builtins return true on overflow; the negation makes true mean that out holds the exact
// result.
bool checkedMultiply(int64_t a, int64_t b, int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool checkedAdd(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// 1 + Σ (d − 1)·stride: the elements from the first to the last addressable one.
int64_t extent(std::span<const int64_t> shape, std::span<const int64_t> strides, int64_t count) {
    // Must come before the loop: a zero dimension would contribute a negative step. With elements,
    // shape {2, 3} and strides {4, 1} give 1·4 + 2·1 + 1 = 7, one more than the six elements
    // because of the gap.
    if (count == 0) return 0;
    int64_t last = 0;
    for (size_t i = 0; i < shape.size(); ++i) {
        int64_t step = 0;
        if (!checkedMultiply(shape[i] - 1, strides[i], step) || !checkedAdd(last, step, last))
            throw MLMultiArrayError("MLMultiArray strides address too much memory");
    }
    // Used for the check alone: 8 is the largest element size, so the extent in bytes fits int64
    // for every data type.
    int64_t bytes = 0;
    if (!checkedAdd(last, 1, last) || !checkedMultiply(last, 8, bytes))
        throw MLMultiArrayError("MLMultiArray strides address too much memory");
    return last;
}

}  // namespace

int64_t elementCount(std::span<const int64_t> shape) {
    if (shape.empty()) return 0;
    int64_t count = 1;
    // The loop does not stop at a zero, so a negative dimension after it still throws.
    for (int64_t d : shape) {
        if (d < 0) throw MLMultiArrayError("MLMultiArray shape has a negative dimension");
        if (!checkedMultiply(count, d, count)) throw MLMultiArrayError("MLMultiArray shape is too large");
    }
    return count;
}

size_t elementSize(MLMultiArrayDataType dataType) {
    switch (dataType) {
        case MLMultiArrayDataType::float16: return 2;
        case MLMultiArrayDataType::float32: return 4;
        case MLMultiArrayDataType::float64: return 8;
        case MLMultiArrayDataType::int32: return 4;
    }
    throw MLMultiArrayError("unknown MLMultiArray data type");
}

int32_t clampToInt32(double value) {
    // NaN fails both comparisons below and would reach the cast, where its conversion is
    // undefined. Both int32 limits are exact as doubles, so what passes them can be cast: -1.7
    // becomes -1.
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

float narrowToFloat(double value) {
    // Halfway between the largest float and 2^128: from there on, rounding gives infinity.
    constexpr double overflow = 0x1.ffffffp127;
    // NaN fails both tests and stays NaN through the cast.
    if (value >= overflow) return std::numeric_limits<float>::infinity();
    if (value <= -overflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

std::vector<int64_t> MLMultiArray::denseStrides(std::span<const int64_t> shape) {
    std::vector<int64_t> strides(shape.size());
    int64_t stride = 1;
    // Works from the last dimension outwards: {2, 3, 4} gives {12, 4, 1}. A zero dimension counts
    // as one, so strides stay positive: {2, 0, 4} gives {4, 4, 1}.
    for (size_t i = shape.size(); i-- > 0;) {
        strides[i] = stride;
        if (!checkedMultiply(stride, std::max<int64_t>(shape[i], 1), stride))
            throw MLMultiArrayError("MLMultiArray shape is too large");
    }
    return strides;
}

size_t MLMultiArray::denseStorageBytes(std::span<const int64_t> shape, MLMultiArrayDataType dataType) {
    const int64_t count = elementCount(shape);
    const size_t size = elementSize(dataType);
    // The division by 16 leaves headroom, so neither the product, the rounding up below nor the
    // extra boundary that make() adds can overflow size_t.
    if (static_cast<uint64_t>(count) > std::numeric_limits<size_t>::max() / 16 / size)
        throw MLMultiArrayError("MLMultiArray shape is too large");
    const size_t bytes = static_cast<size_t>(count) * size;
    // Rounds up to whole boundaries: 100 bytes become 128. Zero bytes would stay zero, so the
    // maximum raises them to 64.
    return std::max(storageAlignment, (bytes + storageAlignment - 1) / storageAlignment * storageAlignment);
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(std::vector<int64_t> shape, MLMultiArrayDataType dataType) {
    const int64_t count = elementCount(shape);
    const size_t bytes = denseStorageBytes(shape, dataType);
    // Zeroed by calloc rather than by a fill: memory fresh from the system is zero already, so the
    // pages of a large array (a state sized for the longest context) cost nothing until written.
    // calloc promises less alignment: the array starts at the first aligned address of the block.
    std::unique_ptr<void, decltype(&std::free)> block(std::calloc(1, bytes + storageAlignment), &std::free);
    if (block == nullptr) throw MLMultiArrayError("MLMultiArray allocation failed");
    auto* const first = static_cast<std::byte*>(block.get());
    // A block starting 16 bytes past a boundary skips 48. The outer remainder turns 64 into 0 for
    // one already aligned. At most 63 bytes are skipped, within the 64 allocated on top.
    const size_t skipped = (storageAlignment - reinterpret_cast<std::uintptr_t>(first) % storageAlignment) %
                           storageAlignment;
    std::byte* const data = first + skipped;
#if defined(__SANITIZE_ADDRESS__)
    // The block's bytes around the array are no part of it.
    ASAN_POISON_MEMORY_REGION(first, skipped);
    // The skipped bytes and this tail add up to the 64 extra: 48 before the array leave 16 after
    // it.
    ASAN_POISON_MEMORY_REGION(data + bytes, storageAlignment - skipped);
#endif
    auto strides = denseStrides(shape);
    // The deallocator ignores the data pointer it receives and frees the captured start, since
    // free() accepts only the address calloc returned. Dense storage has no gaps, so count serves
    // as the storage count too.
    auto array = std::make_shared<MLMultiArray>(Key{}, data, std::move(shape), dataType, std::move(strides), count,
                                                count, [start = block.get()](void*) { std::free(start); });
    // Ownership passes only now that the array exists; had anything above thrown, the unique_ptr
    // would have freed the block.
    block.release();
    // Includes the rounding: a {5, 5} float32 array has 25 elements but room for 128 / 4 = 32.
    array->storageCapacity_ = static_cast<int64_t>(bytes / elementSize(dataType));
    return array;
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(void* dataPointer, std::vector<int64_t> shape,
                                                 MLMultiArrayDataType dataType, std::vector<int64_t> strides,
                                                 Deallocator deallocator, std::optional<std::size_t> byteCount) {
    // A failed wrap leaves the memory with the caller, as the deallocator was never adopted.
    if (shape.size() != strides.size()) throw MLMultiArrayError("MLMultiArray shape and strides differ in length");
    // Called only for its throw on an unknown data type.
    elementSize(dataType);
    for (int64_t s : strides)
        if (s < 0) throw MLMultiArrayError("MLMultiArray strides must not be negative");
    const int64_t count = elementCount(shape);
    // Zero strides are accepted: shape {4} with stride {0} has four elements sharing one storage
    // element, an extent of 1.
    const int64_t storage = extent(shape, strides, count);
    if (dataPointer == nullptr && count > 0) throw MLMultiArrayError("MLMultiArray data pointer is null");
    int64_t capacity = storage;
    if (byteCount) {
        // A partial element at the end is dropped: 10 bytes hold two float32 values. The minimum
        // keeps a huge byte count from turning negative in the cast.
        capacity = static_cast<int64_t>(std::min<std::size_t>(*byteCount / elementSize(dataType), INT64_MAX));
        if (capacity < storage) throw MLMultiArrayError("MLMultiArray strides reach past the memory given");
    }
    auto array = std::make_shared<MLMultiArray>(Key{}, dataPointer, std::move(shape), dataType, std::move(strides),
                                                count, storage, std::move(deallocator));
    array->storageCapacity_ = capacity;
    return array;
}

// Checks nothing itself: the factories must pass counts that agree with the shape and strides.
// Capacity starts as the storage count, and they raise it afterwards where the memory holds more.
MLMultiArray::MLMultiArray(Key, void* data, std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<int64_t> strides, int64_t count, int64_t storageCount, Deallocator deallocator)
    : data_(data),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      dataType_(dataType),
      count_(count),
      storageCount_(storageCount),
      storageCapacity_(storageCount),
      deallocator_(std::move(deallocator)) {
    // Relaxed order is enough for a statistic that guards no other memory.
    arraysMade().fetch_add(1, std::memory_order_relaxed);
}

uint64_t MLMultiArray::instancesMade() noexcept { return arraysMade().load(std::memory_order_relaxed); }

MLMultiArray::~MLMultiArray() {
    // Also runs for a null data pointer, which an array without elements may have.
    if (deallocator_) deallocator_(data_);
}

int64_t MLMultiArray::storageOffset(int64_t linearIndex) const {
    // Also rules out division by zero below, as an array with any valid index has no zero
    // dimension.
    if (linearIndex < 0 || linearIndex >= count_) throw std::out_of_range("MLMultiArray index out of range");
    int64_t offset = 0;
    // Peels off the last dimension first. With shape {2, 3} and strides {4, 1}, index 5 gives 5 %
    // 3 = 2, then 5 / 3 = 1, so the offset is 2·1 + 1·4 = 6.
    for (size_t i = shape_.size(); i-- > 0;) {
        const int64_t d = shape_[i];
        offset += (linearIndex % d) * strides_[i];
        linearIndex /= d;
    }
    return offset;
}

int64_t MLMultiArray::storageOffset(std::span<const int64_t> indices) const {
    if (indices.size() != shape_.size()) throw std::out_of_range("MLMultiArray index has the wrong rank");
    int64_t offset = 0;
    for (size_t i = 0; i < indices.size(); ++i) {
        // Each index is checked by itself, as one too large could otherwise land on an element of
        // another row.
        if (indices[i] < 0 || indices[i] >= shape_[i]) throw std::out_of_range("MLMultiArray index out of range");
        offset += indices[i] * strides_[i];
    }
    return offset;
}

// Does no bounds check: the caller must keep the offset within the storage. Every value of the
// four types is exact as a double.
double MLMultiArray::valueAtStorageOffset(int64_t offset) const {
    switch (dataType_) {
        case MLMultiArrayDataType::float16:
            return platform::halfBitsToFloat(static_cast<const uint16_t*>(data_)[offset]);
        case MLMultiArrayDataType::float32: return static_cast<const float*>(data_)[offset];
        case MLMultiArrayDataType::float64: return static_cast<const double*>(data_)[offset];
        case MLMultiArrayDataType::int32: return static_cast<const int32_t*>(data_)[offset];
    }
    return 0;
}

void MLMultiArray::setValueAtStorageOffset(int64_t offset, double value) {
    switch (dataType_) {
        case MLMultiArrayDataType::float16:
            // Passes the double itself, as going through float first could round twice.
            static_cast<uint16_t*>(data_)[offset] = platform::doubleToHalfBits(value);
            return;
        case MLMultiArrayDataType::float32: static_cast<float*>(data_)[offset] = narrowToFloat(value); return;
        case MLMultiArrayDataType::float64: static_cast<double*>(data_)[offset] = value; return;
        case MLMultiArrayDataType::int32: static_cast<int32_t*>(data_)[offset] = clampToInt32(value); return;
    }
}

double MLMultiArray::valueAt(int64_t linearIndex) const { return valueAtStorageOffset(storageOffset(linearIndex)); }
// The index counts elements in row-major order whatever the strides; it equals the storage offset
// when they are dense.
void MLMultiArray::setValue(int64_t linearIndex, double value) {
    setValueAtStorageOffset(storageOffset(linearIndex), value);
}
double MLMultiArray::valueAt(std::span<const int64_t> indices) const {
    return valueAtStorageOffset(storageOffset(indices));
}
void MLMultiArray::setValue(std::span<const int64_t> indices, double value) {
    setValueAtStorageOffset(storageOffset(indices), value);
}

}  // namespace coreml
