/*
 * Creates, checks and reads the tensors that programs compute with. A shape has to pass
 * checkedElementCount before a tensor takes it, so count_ can be relied on as a loop bound. Memory
 * comes from the open pool or the heap in make, and is borrowed in placed and view; in each case
 * storage_ owns or keeps it, and reshaped or retyped copies share it. Reads go through view_ and
 * writes through data_, which stays null for a read-only view. reusableTensor builds on make and
 * uses the reference count of storage_ to tell which kept tensors are free.
 */
#include "platform/coreml/runtime/Tensor.hpp"

#include "platform/coreml/Half.hpp"
#include "platform/coreml/runtime/Budget.hpp"
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/ValuePool.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

namespace coreml::runtime {
namespace {

// Bytes per element. The 0 for Storage::none is not used as a size by storageBytes, which rejects
// that storage before calling this.
size_t tensorStorageBytes(Storage storage) {
    switch (storage) {
        case Storage::float32: return sizeof(float);
        case Storage::int32: return sizeof(int32_t);
        case Storage::int64: return sizeof(int64_t);
        case Storage::boolean: return 1;
        case Storage::none: break;
    }
    return 0;
}

// Heap storage has to be freed with the same alignment it was allocated with, so the new and the
// delete in Tensor::make both use this constant.
constexpr std::align_val_t kTensorAlignment{64};

}  // namespace

// Shape calls this before a write would pass the end of its fixed array, so it must not return.
void failShapeRank(size_t rank) {
    failMalformed("a shape of rank " + std::to_string(rank) + " exceeds the rank limit of " + std::to_string(kMaxRank));
}

// A dimension of -1 prints as a question mark, so {1, -1, 3} gives "[1, ?, 3]"; other negative
// values print as they are, and rank 0 gives "[]".
std::string shapeText(std::span<const int64_t> shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += shape[i] == -1 ? std::string("?") : std::to_string(shape[i]);
    }
    return text + "]";
}

int64_t checkedElementCount(std::span<const int64_t> shape) {
    // A Shape cannot hold more than kMaxRank dimensions, but a span over other memory can.
    if (shape.size() > static_cast<size_t>(kMaxRank))
        failMalformed("a tensor of rank " + std::to_string(shape.size()) + " exceeds the rank limit of " +
                      std::to_string(kMaxRank));
    int64_t count = 1;
    for (int64_t dimension : shape) {
        if (dimension < 0) failMalformed("the shape " + shapeText(shape) + " has a negative dimension");
        // Even beside a 0, so that no product of the others (strides, row counts) can overflow.
        if (dimension > kMaxElements)
            failMalformed("a tensor of shape " + shapeText(shape) + " exceeds the limit of " +
                          std::to_string(kMaxElements) + " elements");
        // The loop goes on after a zero, so a negative or oversized dimension behind it is still
        // rejected.
        if (dimension == 0) count = 0;
    }
    // Besides being the answer, this return keeps the division below from dividing by zero.
    if (count == 0) return 0;
    for (int64_t dimension : shape) {
        // Dividing instead of multiplying tests the product before it is formed. For {65536,
        // 32768}, the second step has 2147483647 / 65536 = 32767, and 32768 is above that, so it
        // fails; {65536, 32767} passes.
        if (dimension > kMaxElements / count)
            failMalformed("a tensor of shape " + shapeText(shape) + " exceeds the limit of " +
                          std::to_string(kMaxElements) + " elements");
        count *= dimension;
    }
    return count;
}

int64_t Tensor::storageBytes(ElementType type, std::span<const int64_t> shape) {
    const Storage storage = storageOf(type);
    if (storage == Storage::none) failUnsupported("tensors of " + std::string(elementTypeName(type)) + " are constants only");
    const int64_t count = checkedElementCount(shape);
    // Cannot overflow: the count is below 2^31 and an element takes at most 8 bytes. The byte
    // limit can still be passed: 2^29 int64 elements are exactly 4 GiB and are accepted, one more
    // is not.
    const int64_t bytes = count * static_cast<int64_t>(tensorStorageBytes(storage));
    // A limit of this runtime, not a fault of the program.
    if (bytes > kMaxTensorBytes)
        failBeyondLimit("a tensor of shape " + shapeText(shape) + " exceeds this runtime's limit of 4 GiB");
    return bytes;
}

Tensor Tensor::placed(ElementType type, Shape shape, std::shared_ptr<const void> owner, void* data) {
    Tensor tensor;
    tensor.count_ = checkedElementCount(shape);
    // Called only for its checks; the size it returns is not needed because the caller supplies
    // the memory.
    storageBytes(type, shape);
    tensor.type_ = type;
    tensor.shape_ = std::move(shape);
    tensor.storage_ = std::move(owner);
    tensor.data_ = data;
    tensor.view_ = data;
    return tensor;
}

Tensor Tensor::make(ElementType type, Shape shape, Contents contents) {
    const int64_t count = checkedElementCount(shape);
    const auto bytes = static_cast<size_t>(storageBytes(type, shape));
    Tensor tensor;
    tensor.type_ = type;
    tensor.shape_ = std::move(shape);
    tensor.count_ = count;
    // Made during a prediction: its elements count against the prediction's budget, and its bytes
    // until freed: a pool's place through the pages the pool keeps (charged to the pool's budget as
    // they become resident, ValuePool.hpp), any other storage by its own bytes.
    const std::shared_ptr<PredictionBudget>* owner = PredictionBudget::currentOwner();
    PredictionBudget* budget = owner ? owner->get() : nullptr;
    // Charged before memory is taken, so a charge that throws leaves nothing to give back.
    if (budget) budget->chargeWork(count);
    const std::shared_ptr<ValuePool>* pool = ValuePool::current();
    // A shared pointer that cannot be made calls its deleter, which gives the place or the bytes back.
    void* memory = pool && *pool ? (*pool)->take(static_cast<int64_t>(bytes)) : nullptr;
    if (memory) {
        // The deleter holds its own reference to the pool, so the pool outlives each place taken
        // from it, even when the tensor is freed after the pool is no longer the current one.
        tensor.storage_ = std::shared_ptr<void>(
            memory, [from = *pool, bytes](void* p) { from->give(p, static_cast<int64_t>(bytes)); });
    } else {
        if (budget) budget->chargeBytes(static_cast<int64_t>(bytes));
        // The deleter may run after the prediction has ended, so it shares ownership of the budget
        // rather than keeping the raw pointer.
        std::shared_ptr<PredictionBudget> held = budget ? *owner : nullptr;
        try {
            // A tensor without elements still allocates one byte and so has storage, which keeps
            // empty() false for it. The budget is charged and released with the same 0 bytes.
            memory = ::operator new(bytes == 0 ? 1 : bytes, kTensorAlignment);
        } catch (...) {
            // No deleter exists yet at this point, so the charge made above has to be undone by
            // hand.
            if (budget) budget->releaseBytes(static_cast<int64_t>(bytes));
            throw;
        }
        tensor.storage_ = std::shared_ptr<void>(memory, [held, bytes](void* p) {
            ::operator delete(p, kTensorAlignment);
            if (held) held->releaseBytes(static_cast<int64_t>(bytes));
        });
    }
    if (contents == Contents::zeros) std::memset(memory, 0, bytes);
    tensor.data_ = memory;
    tensor.view_ = memory;
    return tensor;
}

// Leaves data_ null, which is what makes writable() refuse this tensor and every reshaped or
// retyped copy of it.
Tensor Tensor::view(ElementType type, Shape shape, std::shared_ptr<const void> owner, const void* data) {
    if (storageOf(type) == Storage::none) failUnsupported("tensors of " + std::string(elementTypeName(type)) + " are constants only");
    Tensor tensor;
    tensor.type_ = type;
    tensor.count_ = checkedElementCount(shape);
    tensor.shape_ = std::move(shape);
    tensor.storage_ = std::move(owner);
    tensor.view_ = data;
    return tensor;
}

// Copies no elements: {2, 6} can become {3, 4} over the same memory, since both count 12. The
// result is writable if this tensor is.
Tensor Tensor::reshaped(Shape shape) const {
    const int64_t count = checkedElementCount(shape);
    if (count != count_)
        failMalformed("cannot reshape " + shapeText(shape_) + " (" + std::to_string(count_) + " elements) to " +
                      shapeText(shape) + " (" + std::to_string(count) + ")");
    Tensor tensor = *this;
    tensor.shape_ = std::move(shape);
    return tensor;
}

Tensor Tensor::retyped(ElementType type) const {
    if (storageOf(type) != storage())
        failMalformed("a " + std::string(elementTypeName(type_)) + " tensor cannot be seen as " +
                      std::string(elementTypeName(type)));
    Tensor tensor = *this;
    tensor.type_ = type;
    return tensor;
}

// Tests storage_ so that a tensor with no value throws instead of handing out a null pointer.
const void* Tensor::readable(Storage expected) const {
    if (storage() != expected || !storage_)
        throw std::logic_error("a " + std::string(elementTypeName(type_)) + " tensor was read as another storage");
    return view_;
}

void* Tensor::writable(Storage expected) {
    if (storage() != expected || !data_)
        throw std::logic_error("a " + std::string(elementTypeName(type_)) +
                               " tensor was written as another storage, or is a read-only view");
    return data_;
}

// Overloads are chosen by constness, not by use: calling f32() on a non-const Tensor takes the
// writable form, which throws for a view. Read views through a const reference.
const float* Tensor::f32() const { return static_cast<const float*>(readable(Storage::float32)); }
float* Tensor::f32() { return static_cast<float*>(writable(Storage::float32)); }
const int32_t* Tensor::i32() const { return static_cast<const int32_t*>(readable(Storage::int32)); }
int32_t* Tensor::i32() { return static_cast<int32_t*>(writable(Storage::int32)); }
const int64_t* Tensor::i64() const { return static_cast<const int64_t*>(readable(Storage::int64)); }
int64_t* Tensor::i64() { return static_cast<int64_t*>(writable(Storage::int64)); }
const uint8_t* Tensor::b8() const { return static_cast<const uint8_t*>(readable(Storage::boolean)); }
uint8_t* Tensor::b8() { return static_cast<uint8_t*>(writable(Storage::boolean)); }

double Tensor::number(int64_t index) const {
    if (index < 0 || index >= count_) throw std::out_of_range("tensor element index out of range");
    switch (storage()) {
        case Storage::float32: return f32()[index];
        case Storage::int32: return i32()[index];
        // Exact only up to 2^53 in magnitude; 2^53 + 1 comes back as 2^53.
        case Storage::int64: return static_cast<double>(i64()[index]);
        case Storage::boolean: return b8()[index];
        case Storage::none: break;
    }
    return 0;
}

std::vector<int64_t> Tensor::integers() const {
    std::vector<int64_t> values(static_cast<size_t>(count_));
    switch (storage()) {
        case Storage::int32:
            for (int64_t i = 0; i < count_; ++i) values[static_cast<size_t>(i)] = i32()[i];
            break;
        case Storage::int64:
            for (int64_t i = 0; i < count_; ++i) values[static_cast<size_t>(i)] = i64()[i];
            break;
        case Storage::boolean:
            for (int64_t i = 0; i < count_; ++i) values[static_cast<size_t>(i)] = b8()[i];
            break;
        // Float storage ends here too: values are never truncated to integers.
        default:
            failMalformed("a " + std::string(elementTypeName(type_)) + " tensor where integers are expected");
    }
    return values;
}

// Works element by element, reading each value before writing it, so both arguments may share
// storage. The loop runs to the count of `from`, so `to` needs at least that many elements.
void roundToHalfInto(const Tensor& from, Tensor& to) {
    const float* values = from.f32();
    float* rounded = to.f32();
    for (int64_t i = 0; i < from.count(); ++i) rounded[i] = platform::Half(values[i]).toFloat();
}

Tensor& reusableTensor(std::vector<Tensor>& kept, ElementType type, const Shape& shape) {
    Tensor* free = nullptr;
    for (Tensor& tensor : kept) {
        // A count of 1 means only the entry in `kept` holds the storage; the weak pointer adds
        // nothing to it. An entry with no value counts 0 and is skipped. Until the caller copies
        // the returned tensor its count stays 1, so another call with the same type and shape
        // returns the same one.
        if (tensor.storageWatch().use_count() != 1) continue;
        if (tensor.type() == type && tensor.shape() == shape) return tensor;
        free = &tensor;
    }
    // Kept from one prediction to the next: on the heap, never in a recording's pool.
    const ValuePool::Open heap(nullptr);
    Tensor made = Tensor::make(type, shape, Tensor::Contents::unset);
    // The old storage is released only once the new tensor exists, so a failure in make leaves
    // `kept` unchanged.
    if (free) return *free = std::move(made);
    kept.push_back(std::move(made));
    return kept.back();
}

}  // namespace coreml::runtime
