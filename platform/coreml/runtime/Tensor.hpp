#pragma once
// The values a program computes with. A tensor is an element type, a shape and shared storage;
// its storage is written only by the op that makes it, before the tensor is handed on, and is
// read-only afterwards, so that tensors can be shared freely (a reshape, a read of a state). A
// prediction's plan may then give the same place to a later value once nothing reads this one.
#include "platform/coreml/runtime/ElementType.hpp"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace coreml::runtime {

// Caps on every tensor, constant or computed; beyond them making one fails (RuntimeFailure, generic).
constexpr int kMaxRank = 16;

// Fails as a tensor beyond the rank cap does: a shape has no room past kMaxRank dimensions.
[[noreturn]] void failShapeRank(size_t rank);

// A shape held in place, with the part of std::vector's interface the runtime uses: ops build and
// compare shapes on every prediction, and a planned prediction must not touch the heap for them.
class Shape {
public:
    using value_type = int64_t;
    using size_type = size_t;
    using difference_type = std::ptrdiff_t;
    using reference = int64_t&;
    using const_reference = const int64_t&;
    using pointer = int64_t*;
    using const_pointer = const int64_t*;
    using iterator = int64_t*;
    using const_iterator = const int64_t*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    Shape() = default;
    explicit Shape(size_t count, int64_t value = 0) { assign(count, value); }
    Shape(std::initializer_list<int64_t> values) { assign(values.begin(), values.end()); }
    template <std::input_iterator It>
    Shape(It first, It last) { assign(first, last); }
    Shape(std::span<const int64_t> values) { assign(values.begin(), values.end()); }
    Shape(const std::vector<int64_t>& values) { assign(values.begin(), values.end()); }
    Shape(const Shape& other) { assign(other.begin(), other.end()); }
    Shape& operator=(const Shape& other) {
        if (this != &other) assign(other.begin(), other.end());
        return *this;
    }
    Shape& operator=(std::initializer_list<int64_t> values) {
        assign(values.begin(), values.end());
        return *this;
    }

    explicit operator std::vector<int64_t>() const { return std::vector<int64_t>(begin(), end()); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    static constexpr size_t capacity() { return kMaxRank; }
    static constexpr size_t max_size() { return kMaxRank; }
    void reserve(size_t count) {
        if (count > capacity()) failShapeRank(count);
    }
    void shrink_to_fit() {}

    int64_t* data() { return values_; }
    const int64_t* data() const { return values_; }
    int64_t& operator[](size_t i) { return values_[i]; }
    const int64_t& operator[](size_t i) const { return values_[i]; }
    int64_t& at(size_t i) {
        checkIndex(i);
        return values_[i];
    }
    const int64_t& at(size_t i) const {
        checkIndex(i);
        return values_[i];
    }
    int64_t& front() { return values_[0]; }
    const int64_t& front() const { return values_[0]; }
    int64_t& back() { return values_[size_ - 1]; }
    const int64_t& back() const { return values_[size_ - 1]; }

    iterator begin() { return values_; }
    const_iterator begin() const { return values_; }
    const_iterator cbegin() const { return values_; }
    iterator end() { return values_ + size_; }
    const_iterator end() const { return values_ + size_; }
    const_iterator cend() const { return values_ + size_; }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    void clear() { size_ = 0; }
    void push_back(int64_t value) {
        if (size_ == capacity()) failShapeRank(size_ + 1);
        values_[size_++] = value;
    }
    void emplace_back(int64_t value) { push_back(value); }
    void pop_back() { --size_; }
    void resize(size_t count, int64_t value = 0) {
        if (count > capacity()) failShapeRank(count);
        for (size_t i = size_; i < count; ++i) values_[i] = value;
        size_ = count;
    }
    void assign(size_t count, int64_t value) {
        size_ = 0;
        resize(count, value);
    }
    template <std::input_iterator It>
    void assign(It first, It last) {
        size_t count = 0;
        for (; first != last; ++first) {
            if (count == capacity()) failShapeRank(count + 1);
            values_[count++] = static_cast<int64_t>(*first);
        }
        size_ = count;
    }
    void assign(std::initializer_list<int64_t> values) { assign(values.begin(), values.end()); }

    iterator insert(const_iterator position, int64_t value) { return insert(position, size_t{1}, value); }
    iterator insert(const_iterator position, size_t count, int64_t value) {
        const size_t at = makeRoom(position, count);
        for (size_t i = 0; i < count; ++i) values_[at + i] = value;
        return values_ + at;
    }
    template <std::input_iterator It>
    iterator insert(const_iterator position, It first, It last) {
        // Copied first: the range may be this shape's own elements.
        Shape added;
        added.assign(first, last);
        const size_t at = makeRoom(position, added.size());
        for (size_t i = 0; i < added.size(); ++i) values_[at + i] = added.values_[i];
        return values_ + at;
    }
    iterator insert(const_iterator position, std::initializer_list<int64_t> values) {
        return insert(position, values.begin(), values.end());
    }
    iterator erase(const_iterator position) { return erase(position, position + 1); }
    iterator erase(const_iterator first, const_iterator last) {
        const size_t from = static_cast<size_t>(first - values_);
        const size_t to = static_cast<size_t>(last - values_);
        for (size_t i = to; i < size_; ++i) values_[from + i - to] = values_[i];
        size_ -= to - from;
        return values_ + from;
    }

    friend bool operator==(const Shape& a, const Shape& b) {
        if (a.size_ != b.size_) return false;
        for (size_t i = 0; i < a.size_; ++i)
            if (a.values_[i] != b.values_[i]) return false;
        return true;
    }
    friend bool operator==(const Shape& a, const std::vector<int64_t>& b) {
        return a == Shape(std::span<const int64_t>(b.data(), b.size()));
    }
    friend bool operator<(const Shape& a, const Shape& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    void checkIndex(size_t i) const {
        if (i >= size_) throw std::out_of_range("shape index");
    }
    size_t makeRoom(const_iterator position, size_t count) {
        const size_t at = static_cast<size_t>(position - values_);
        if (size_ + count > capacity()) failShapeRank(size_ + count);
        for (size_t i = size_; i > at; --i) values_[i - 1 + count] = values_[i - 1];
        size_ += count;
        return at;
    }

    size_t size_ = 0;
    int64_t values_[kMaxRank] = {};
};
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

    // What a made tensor's elements hold: zeros, or whatever its memory held before (for a maker that
    // writes every element itself).
    enum class Contents : uint8_t { zeros, unset };
    // A tensor; fails beyond the caps, or beyond the budget of the prediction running on this thread
    // (which it then counts against until freed). Its memory comes from the value pool open on this
    // thread (ValuePool.hpp) while it has room, else from the heap. String tensors are not made this way.
    static Tensor make(ElementType type, Shape shape, Contents contents = Contents::zeros);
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

// Rounds every element of an fp16 tensor to fp16 (to nearest, ties to even, overflow to infinity)
// into `to`, of its shape. The points where a program stores fp16 use it.
void roundToHalfInto(const Tensor& from, Tensor& to);

// A writable tensor of `type` and `shape` among `kept`, tensors kept from one prediction to the next:
// one that nothing else holds (no value reads it any more), else a new one, in the place of a free one
// of another shape or added. Its elements are stale: the caller writes every one. The reference lasts
// until the next call with the same `kept`.
Tensor& reusableTensor(std::vector<Tensor>& kept, ElementType type, const Shape& shape);

}  // namespace coreml::runtime
