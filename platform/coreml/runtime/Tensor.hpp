#pragma once
// The values a program computes with. A tensor is an element type, a shape and shared storage;
// its storage is written only by the op that makes it, before the tensor is handed on, and is
// read-only afterwards, so that tensors can be shared freely (a reshape, a read of a state). A
// prediction's plan may then give the same place to a later value once nothing reads this one.
#include "platform/coreml/runtime/ElementType.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace coreml::runtime {

using Shape = std::vector<int64_t>;

// Caps on every tensor, constant or computed; beyond them making one fails (RuntimeFailure, generic).
constexpr int kMaxRank = 16;
constexpr int64_t kMaxElements = (int64_t{1} << 31) - 1;
constexpr int64_t kMaxTensorBytes = int64_t{1} << 32;

// "[1, 80, 3]"
std::string shapeText(std::span<const int64_t> shape);
// The element count of a shape within the caps (rank, negative dimensions, overflowing products);
// 1 for rank 0. Fails with a message naming the shape otherwise.
int64_t checkedElementCount(std::span<const int64_t> shape);

class Tensor {
public:
    Tensor() = default;  // no value

    // A zero-filled tensor; fails beyond the caps. String tensors are not made this way.
    static Tensor make(ElementType type, Shape shape);
    // A read-only tensor over storage someone else keeps alive (a mapped weight file): `data` must
    // hold count × the storage's element size bytes, aligned for the storage type.
    static Tensor view(ElementType type, Shape shape, std::shared_ptr<const void> owner, const void* data);
    // A writable tensor over memory someone else keeps alive (a prediction's arena, an output
    // backing): `data` must hold storageBytes(type, shape) bytes, aligned for the storage type. The
    // memory is taken as it is (zero it first where the op expects zeros).
    static Tensor placed(ElementType type, Shape shape, std::shared_ptr<const void> owner, void* data);
    // The bytes a tensor of this type and shape holds; fails beyond the caps as make does.
    static int64_t storageBytes(ElementType type, std::span<const int64_t> shape);

    bool empty() const { return !storage_; }
    ElementType type() const { return type_; }
    Storage storage() const { return storageOf(type_); }
    const Shape& shape() const { return shape_; }
    int rank() const { return static_cast<int>(shape_.size()); }
    int64_t count() const { return count_; }

    // The same storage under another shape of the same count, or another declared type of the same
    // storage (int8 ↔ int32, fp16 ↔ fp32); fails otherwise.
    Tensor reshaped(Shape shape) const;
    Tensor retyped(ElementType type) const;

    // Element access for the storage the type uses (a mismatch is a programming error and throws
    // std::logic_error). The writable forms are for the op that made the tensor.
    const float* f32() const;
    float* f32();
    const int32_t* i32() const;
    int32_t* i32();
    const int64_t* i64() const;
    int64_t* i64();
    const uint8_t* b8() const;  // bool: one byte, 0 or 1
    uint8_t* b8();

    // Any element as a double, whatever the storage (for shapes, scalars and tests).
    double number(int64_t index) const;
    // Any integer or bool tensor's elements as int64 (shapes, axes, indices).
    std::vector<int64_t> integers() const;

    bool sharesStorageWith(const Tensor& other) const { return storage_ && storage_ == other.storage_; }
    // Who keeps the storage alive, and where the elements start: a plan tells its values apart by them.
    const void* storageOwner() const { return storage_.get(); }
    const void* address() const { return view_; }
    std::weak_ptr<const void> storageWatch() const { return storage_; }

private:
    const void* readable(Storage expected) const;
    void* writable(Storage expected);

    ElementType type_ = ElementType::fp32;
    Shape shape_;
    int64_t count_ = 0;
    std::shared_ptr<const void> storage_;  // keeps the memory alive
    void* data_ = nullptr;                 // null for a view
    const void* view_ = nullptr;
};

// Rounds every element to fp16 (to nearest, ties to even, overflow to infinity) into a new fp16
// tensor; other types are returned as they are. The points where a program stores fp16 use it.
Tensor roundedToHalf(const Tensor& tensor);

}  // namespace coreml::runtime
