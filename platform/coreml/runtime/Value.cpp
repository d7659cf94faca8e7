/*
 * Builds and describes the values an op sees and the types a program declares for them. A Value
 * holds one alternative of a variant: the factories fill it, kind() reads which one is held, and
 * the accessors hand out the content or fail through valueWrongKind. Value::type() goes back from
 * a value to a ValueType, whose admits() and text() serve shape checks and messages. Tuples, dicts
 * and blobs sit behind shared pointers to const, so copies of a Value share one content that no
 * copy can change.
 */
#include "platform/coreml/runtime/Value.hpp"

#include "platform/coreml/runtime/CompressedMatrix.hpp"
#include "platform/coreml/runtime/Failure.hpp"

namespace coreml::runtime {

ValueType ValueType::tensor(ElementType element, Shape dimensions) {
    ValueType type;
    type.kind = Kind::tensor;
    type.element = element;
    type.dimensions.assign(dimensions.begin(), dimensions.end());
    return type;
}

ValueType ValueType::state(ValueType wrapped) {
    ValueType type;
    type.kind = Kind::state;
    // The element and dimensions are repeated on the state itself, so rank(), isFixed() and
    // admits() answer for it without looking into members. They must be read before the move below
    // empties wrapped.
    type.element = wrapped.element;
    type.dimensions = wrapped.dimensions;
    type.members.push_back(std::move(wrapped));
    return type;
}

bool ValueType::isFixed() const {
    // Looks at this type's own dimensions only: rank 0 counts as fixed, and so does a tuple with
    // open members, since it has no dimensions itself.
    for (int64_t dimension : dimensions)
        if (dimension == kUnknownDimension) return false;
    return true;
}

bool ValueType::admits(std::span<const int64_t> shape) const {
    // Ranks must match before the loop indexes both. With dimensions [1, ?, 512], the shape [1, 7,
    // 512] fits, while [1, 7, 256] and [7, 512] do not.
    if (shape.size() != dimensions.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (dimensions[i] != kUnknownDimension && dimensions[i] != shape[i]) return false;
    return true;
}

std::string ValueType::text() const {
    // Calls text() on each member, so nested types are written from the inside out.
    const auto joined = [this] {
        std::string text;
        for (size_t i = 0; i < members.size(); ++i) text += (i ? ", " : "") + members[i].text();
        return text;
    };
    switch (kind) {
        case Kind::tensor:
            return "tensor<" + std::string(elementTypeName(element)) + ", " + shapeText(dimensions) + ">";
        case Kind::state: return "state<" + joined() + ">";
        case Kind::tuple: return "tuple<" + joined() + ">";
        case Kind::list: return "list<" + joined() + ">";
        case Kind::dict: return "dict<" + joined() + ">";
    }
    return "?";
}

Value::Value(Tensor tensor) : content_(std::move(tensor)) {}
Value::Value(std::string text) : content_(std::move(text)) {}

Value Value::tuple(std::vector<Value> items) {
    Value value;
    value.content_ = std::make_shared<const std::vector<Value>>(std::move(items));
    return value;
}

Value Value::dict(Entries entries) {
    Value value;
    value.content_ = std::make_shared<const Entries>(std::move(entries));
    return value;
}

Value Value::state(StateCell* cell) {
    Value value;
    // Only the pointer is kept: the cell must outlive every copy of this value, and all copies
    // reach the same cell.
    value.content_ = cell;
    return value;
}

Value Value::blob(BlobReference reference) {
    Value value;
    value.content_ = std::make_shared<const BlobReference>(std::move(reference));
    return value;
}

Value Value::compressed(std::shared_ptr<const CompressedMatrix> matrix) {
    Value value;
    value.content_ = std::move(matrix);
    return value;
}

Value::Kind Value::kind() const {
    // The numbers are positions in content_'s declaration, so a new alternative put anywhere but
    // at its end shifts them. Index 0, the monostate of a default Value, falls to none.
    switch (content_.index()) {
        case 1: return Kind::tensor;
        case 2: return Kind::text;
        case 3: return Kind::tuple;
        case 4: return Kind::dict;
        case 5: return Kind::state;
        case 6: return Kind::blob;
        case 7: return Kind::compressed;
        default: return Kind::none;
    }
}

const char* kindName(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::none: return "nothing";
        case Value::Kind::tensor: return "tensor";
        case Value::Kind::text: return "string";
        case Value::Kind::tuple: return "tuple";
        case Value::Kind::dict: return "dict";
        case Value::Kind::state: return "state";
        case Value::Kind::blob: return "weight blob";
        case Value::Kind::compressed: return "compressed weight";
    }
    return "?";
}

namespace {
// Being noreturn lets each accessor end in this call without a return. Asking a tensor for its
// entries says "a tensor where a dict is expected".
[[noreturn]] void valueWrongKind(Value::Kind expected, Value::Kind actual) {
    failMalformed(std::string("a ") + kindName(actual) + " where a " + kindName(expected) + " is expected");
}
}  // namespace

const Tensor& Value::tensor() const {
    if (const auto* t = std::get_if<Tensor>(&content_)) return *t;
    valueWrongKind(Kind::tensor, kind());
}

const std::string& Value::text() const {
    if (const auto* t = std::get_if<std::string>(&content_)) return *t;
    valueWrongKind(Kind::text, kind());
}

const std::vector<Value>& Value::items() const {
    // The first dereference reaches the shared pointer, the second the vector it owns; the
    // reference lasts only while some Value still holds that vector.
    if (const auto* t = std::get_if<std::shared_ptr<const std::vector<Value>>>(&content_)) return **t;
    valueWrongKind(Kind::tuple, kind());
}

const Value::Entries& Value::entries() const {
    if (const auto* t = std::get_if<std::shared_ptr<const Entries>>(&content_)) return **t;
    valueWrongKind(Kind::dict, kind());
}

StateCell& Value::stateCell() const {
    if (const auto* t = std::get_if<StateCell*>(&content_)) return **t;
    valueWrongKind(Kind::state, kind());
}

const BlobReference& Value::blobReference() const {
    if (const auto* t = std::get_if<std::shared_ptr<const BlobReference>>(&content_)) return **t;
    valueWrongKind(Kind::blob, kind());
}

const std::shared_ptr<const CompressedMatrix>& Value::compressedMatrix() const {
    if (const auto* t = std::get_if<std::shared_ptr<const CompressedMatrix>>(&content_)) return *t;
    valueWrongKind(Kind::compressed, kind());
}

ValueType Value::type() const {
    switch (kind()) {
        case Kind::tensor: return ValueType::tensor(tensor().type(), tensor().shape());
        case Kind::text: return ValueType::scalar(ElementType::string);
        case Kind::tuple: {
            ValueType type;
            type.kind = ValueType::Kind::tuple;
            for (const auto& item : items()) type.members.push_back(item.type());
            return type;
        }
        case Kind::dict: {
            ValueType type;
            // Members stay empty, so the entries' types are not reported and text() gives
            // "dict<>".
            type.kind = ValueType::Kind::dict;
            return type;
        }
        case Kind::state: {
            // States are fp16 only.
            return ValueType::state(ValueType::tensor(ElementType::fp16, stateCell().shape));
        }
        case Kind::blob: return blobReference().type;
        // Reported as a plain tensor type: only kind() tells a compressed weight from a tensor.
        case Kind::compressed: return ValueType::tensor(compressedMatrix()->element(), compressedMatrix()->shape());
        case Kind::none: break;
    }
    // Nothing yields the default type, a rank 0 fp32 tensor, the same as a real fp32 scalar gives;
    // isNone() tells them apart.
    return {};
}

}  // namespace coreml::runtime
