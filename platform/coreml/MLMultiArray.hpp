#pragma once
// Multi-dimensional arrays as the model runtime hands them around. An array is an identity:
// it is shared through std::shared_ptr so that a caller-supplied output backing and the array a
// prediction returns can be the very same object.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace coreml {

// Codes as on the platform: the low byte is the element size in bits.
enum class MLMultiArrayDataType : int32_t {
    float16 = 0x10010,
    float32 = 0x10020,
    float64 = 0x10040,
    int32 = 0x20020,
};

// Bytes per element of a data type.
size_t elementSize(MLMultiArrayDataType dataType);

class MLMultiArrayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Elements of a shape: the product of its dimensions, 0 for an empty shape. Throws
// MLMultiArrayError for a negative dimension or a product beyond int64.
int64_t elementCount(std::span<const int64_t> shape);

class MLMultiArray {
public:
    // Receives the data pointer when the array is destroyed.
    using Deallocator = std::function<void(void*)>;

    // A new zero-filled array with dense row-major strides, its storage 64-byte aligned.
    static std::shared_ptr<MLMultiArray> make(std::vector<int64_t> shape, MLMultiArrayDataType dataType);

    // Wraps memory the caller provides. The deallocator (may be empty) runs when the array goes.
    // `byteCount`, when given, is the size of the memory from the data pointer on.
    // Throws MLMultiArrayError when the shape or strides are negative, their lengths differ, the
    // addressed extent overflows or exceeds `byteCount`, or the pointer is null while elements exist.
    static std::shared_ptr<MLMultiArray> make(void* dataPointer, std::vector<int64_t> shape,
                                              MLMultiArrayDataType dataType, std::vector<int64_t> strides,
                                              Deallocator deallocator,
                                              std::optional<std::size_t> byteCount = std::nullopt);

    // Arrays made so far in this process (for measurements of allocation per step).
    static uint64_t instancesMade() noexcept;

    // Dense row-major strides of a shape.
    static std::vector<int64_t> denseStrides(std::span<const int64_t> shape);

    // New arrays' storage starts on this boundary and spans whole multiples of it.
    static constexpr size_t storageAlignment = 64;
    // The bytes of a new dense array's storage, at least one boundary's. Throws MLMultiArrayError
    // for a shape too large to allocate.
    static size_t denseStorageBytes(std::span<const int64_t> shape, MLMultiArrayDataType dataType);

    // Only the factories can make the key; the constructor is public for std::make_shared.
    class Key {
        friend class MLMultiArray;
        Key() = default;
    };
    MLMultiArray(Key, void* data, std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                 std::vector<int64_t> strides, int64_t count, int64_t storageCount, Deallocator deallocator);

    MLMultiArray(const MLMultiArray&) = delete;
    MLMultiArray& operator=(const MLMultiArray&) = delete;
    ~MLMultiArray();

    const std::vector<int64_t>& shape() const { return shape_; }
    const std::vector<int64_t>& strides() const { return strides_; }
    MLMultiArrayDataType dataType() const { return dataType_; }
    // Number of elements: the product of the shape, 0 for an empty shape.
    int64_t count() const { return count_; }
    void* dataPointer() const { return data_; }
    template <class T>
    T* dataAs() const {
        return static_cast<T*>(data_);
    }

    // Elements from the data pointer to the last element the strides reach (0 without elements).
    // Equals count() exactly when the storage has no gaps.
    int64_t storageCount() const { return storageCount_; }
    size_t storageByteCount() const { return static_cast<size_t>(storageCount_) * elementSize(dataType_); }
    // Whole elements the memory holds from the data pointer on: the allocation of an array made
    // here, the byte count given with wrapped memory, or else storageCount(). Never less than that.
    int64_t storageCapacity() const { return storageCapacity_; }

    // Storage offset (in elements) of the element at a linear, row-major index.
    // Throws std::out_of_range outside 0..<count().
    int64_t storageOffset(int64_t linearIndex) const;
    int64_t storageOffset(std::span<const int64_t> indices) const;

    // Element access through the strides, as numbers. Writing converts to the element type:
    // 16-bit floats round to nearest even, integers truncate toward zero, clamped to the int32
    // range, with NaN giving 0.
    double valueAt(int64_t linearIndex) const;
    void setValue(int64_t linearIndex, double value);
    double valueAt(std::span<const int64_t> indices) const;
    void setValue(std::span<const int64_t> indices, double value);

    double valueAtStorageOffset(int64_t offset) const;
    void setValueAtStorageOffset(int64_t offset, double value);

private:
    void* data_;
    std::vector<int64_t> shape_;
    std::vector<int64_t> strides_;
    MLMultiArrayDataType dataType_;
    int64_t count_;
    int64_t storageCount_;
    int64_t storageCapacity_;
    Deallocator deallocator_;
};

// Converts a number to int32 as element writes do: truncation toward zero, clamped, NaN → 0.
int32_t clampToInt32(double value);
// Narrows a double to float; values beyond the float range become infinities.
float narrowToFloat(double value);

}  // namespace coreml
