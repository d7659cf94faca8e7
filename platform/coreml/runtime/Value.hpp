#pragma once
// Types a program declares and the values an op sees: a tensor, a text, a tuple of values, a
// dictionary (attributes only), a state, or a weight matrix kept compressed (a constant only linear
// reads as its weight: see CompressedMatrix.hpp).
#include "platform/coreml/runtime/Tensor.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace coreml::runtime {

class CompressedMatrix;

// A dimension the program leaves open (`?`): fixed only at prediction time.
constexpr int64_t kUnknownDimension = -1;

struct ValueType {
    enum class Kind : uint8_t { tensor, state, tuple, list, dict };
    Kind kind = Kind::tensor;
    ElementType element = ElementType::fp32;  // tensor: its element type
    // tensor: kUnknownDimension for `?`; empty for rank 0. Sized to the rank, not a Shape's room for
    // the largest: a program holds a type per value and per literal for as long as it is loaded.
    std::vector<int64_t> dimensions;
    // state: the wrapped tensor type; tuple: the members; list: the element type; dict: key, value.
    std::vector<ValueType> members;

    static ValueType tensor(ElementType element, Shape dimensions);
    static ValueType scalar(ElementType element) { return tensor(element, {}); }
    static ValueType state(ValueType wrapped);

    int rank() const { return static_cast<int>(dimensions.size()); }
    bool isTensor() const { return kind == Kind::tensor; }
    // Every dimension fixed.
    bool isFixed() const;
    // A shape fits when it has the rank and each fixed dimension.
    bool admits(std::span<const int64_t> shape) const;
    // "tensor<fp16, [1, ?, 512]>", "state<tensor<fp16, [2]>>"
    std::string text() const;
};

// A state during one prediction. The interpreter owns it; `write_state` sets `content` (empty until
// the prediction writes the state) and the model commits it only when the prediction succeeds.
struct StateCell {
    std::string name;
    Shape shape;  // of its buffer, for the prediction running
    Tensor content;
    // The tensors contents are copied into where the state's working copy cannot serve, kept from one
    // prediction to the next (reusableTensor).
    std::vector<Tensor> kept;
};

// A constant the program keeps in a weight file: a `BLOBFILE` literal as parsed, its record checked.
// The interpreter decodes it into a tensor before any op sees it.
struct BlobReference {
    std::string path;     // as written, "@model_path/weights/weight.bin"
    uint64_t offset = 0;  // of the blob's record
    ValueType type;       // the literal's declared tensor type
};

class Value {
public:
    enum class Kind : uint8_t { none, tensor, text, tuple, dict, state, blob, compressed };
    using Entries = std::vector<std::pair<Value, Value>>;

    Value() = default;
    Value(Tensor tensor);       // NOLINT: a tensor is a value
    Value(std::string text);    // NOLINT: a `string` scalar
    static Value tuple(std::vector<Value> items);
    static Value dict(Entries entries);
    static Value state(StateCell* cell);
    static Value blob(BlobReference reference);
    static Value compressed(std::shared_ptr<const CompressedMatrix> matrix);

    Kind kind() const;
    bool isNone() const { return kind() == Kind::none; }
    bool isTensor() const { return kind() == Kind::tensor; }

    // Each accessor fails (RuntimeFailure, generic) for another kind, saying what was expected.
    const Tensor& tensor() const;
    // The tensor, or null for another kind: asked of every argument of every op a prediction runs.
    const Tensor* tensorIfAny() const { return std::get_if<Tensor>(&content_); }
    const std::string& text() const;
    const std::vector<Value>& items() const;
    const Entries& entries() const;
    StateCell& stateCell() const;
    const BlobReference& blobReference() const;
    const std::shared_ptr<const CompressedMatrix>& compressedMatrix() const;

    // The value's type (rank and fixed dimensions as they are); a text is `string`.
    ValueType type() const;

private:
    std::variant<std::monostate, Tensor, std::string, std::shared_ptr<const std::vector<Value>>,
                 std::shared_ptr<const Entries>, StateCell*, std::shared_ptr<const BlobReference>,
                 std::shared_ptr<const CompressedMatrix>>
        content_;
};

// "tensor", "string", "tuple", "dict", "state", …
const char* kindName(Value::Kind kind);

}  // namespace coreml::runtime
