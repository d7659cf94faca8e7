/*
 * Turns a parsed program back into model.mil text, and spells single floating-point numbers in
 * hexadecimal. The work descends from the program through its functions to operations and their
 * nested blocks, which append to one shared buffer, while types, literals, names and argument
 * bindings are built as separate strings and then joined in. A literal is made in two steps: its
 * written type is worked out first, and that type then decides how the elements are bracketed.
 * What has no spelling ends the printing with a failure, except in the attributes of the program
 * and of functions, where the entry is left out.
 */
#include "platform/coreml/runtime/Printer.hpp"

#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/Parser.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

namespace coreml::runtime {
namespace {

bool printerStartsName(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// Digits and the marks @ . : count only after the first character, so "a.1" passes and "1a" does
// not.
bool printerContinuesName(char c) {
    return printerStartsName(c) || (c >= '0' && c <= '9') || c == '@' || c == '.' || c == ':';
}

// One printer serves one program: program(), function() and operation() append to out_ in the
// order of the text, and the other helpers return strings without touching it.
class ProgramPrinter {
public:
    // The header is assigned rather than appended, so whatever out_ held before is dropped.
    std::string program(const Program& program) {
        out_ = "program(1.3)\n";
        const std::string attributes = lenientAttributes(program.attributes);
        if (!attributes.empty()) out_ += attributes + "\n";
        out_ += "{\n";
        for (const auto& f : program.functions) function(f);
        out_ += "}\n";
        // A member is not moved by a plain return, so the move is spelled out to avoid copying the
        // whole text.
        return std::move(out_);
    }

private:
    // The text's identifiers: a name the parser would not read back as one cannot be written.
    const std::string& name(const std::string& text, const char* what) {
        // An empty name fails here, before text[0] is judged as a first character.
        bool valid = !text.empty() && printerStartsName(text[0]);
        for (size_t i = 1; valid && i < text.size(); ++i) valid = printerContinuesName(text[i]);
        if (!valid) failMalformed(std::string(what) + " \"" + shortened(text) + "\" is no name model.mil can hold");
        return text;
    }
    // Makes an invalid name fit for an error message: at most 60 bytes of it, with each byte
    // outside printable ASCII shown as a question mark.
    static std::string shortened(const std::string& text) {
        std::string out;
        for (char c : text.substr(0, 60)) out += (c >= 32 && c < 127) ? c : '?';
        return out;
    }

    static std::string quoted(const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                default:
                    // The cast matters where char is signed: bytes of 0x80 and above would be
                    // negative and be taken for control characters. They pass through unchanged
                    // instead, which keeps UTF-8 text whole.
                    if (static_cast<unsigned char>(c) < 0x20) {
                        char escape[8];
                        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                        out += escape;
                    } else {
                        out += c;
                    }
            }
        }
        return out + "\"";
    }

    // An open dimension is written as a question mark, so {2, kUnknownDimension} gives [2, ?].
    static std::string shape(const Shape& dimensions) {
        std::string text = "[";
        for (size_t i = 0; i < dimensions.size(); ++i)
            text += (i ? ", " : "") +
                    (dimensions[i] == kUnknownDimension ? std::string("?") : std::to_string(dimensions[i]));
        return text + "]";
    }

    // The 1.3 spelling: a rank-0 tensor is its element type alone.
    static std::string type(const ValueType& t) {
        const auto members = [&t] {
            std::string text;
            for (size_t i = 0; i < t.members.size(); ++i) text += (i ? ", " : "") + type(t.members[i]);
            return text;
        };
        // State, tuple and dict differ only in the word before their members. A list keeps its
        // element type as its sole member and its length as its sole dimension, so any other count
        // is refused before either is indexed.
        switch (t.kind) {
            case ValueType::Kind::tensor:
                if (t.rank() == 0) return std::string(elementTypeName(t.element));
                return "tensor<" + std::string(elementTypeName(t.element)) + ", " + shape(t.dimensions) + ">";
            case ValueType::Kind::state: return "state<" + members() + ">";
            case ValueType::Kind::tuple: return "tuple<" + members() + ">";
            case ValueType::Kind::dict: return "dict<" + members() + ">";
            case ValueType::Kind::list:
                if (t.members.size() != 1 || t.dimensions.size() != 1)
                    failMalformed("a list type without its element type");
                return "list<" + type(t.members[0]) + ", " +
                       (t.dimensions[0] == kUnknownDimension ? std::string("?") : std::to_string(t.dimensions[0])) +
                       ">";
        }
        return "?";
    }

    // The index is flat, into the tensor's storage, and the storage rather than the element type
    // picks the spelling. A tensor without storage reaches the failure below.
    static std::string element(const Tensor& tensor, int64_t index) {
        switch (tensor.storage()) {
            case Storage::float32: return hexFloatText(tensor.f32()[index]);
            case Storage::int32: return std::to_string(tensor.i32()[index]);
            case Storage::int64: return std::to_string(tensor.i64()[index]);
            case Storage::boolean: return tensor.b8()[index] ? "true" : "false";
            case Storage::none: break;
        }
        failMalformed("a tensor of " + std::string(elementTypeName(tensor.type())) + " has no literal");
    }

    // One type for two entries of a dictionary: tensors of one element type and rank that differ
    // in dimensions leave those open (an attribute's shapes of several inputs); nothing otherwise.
    static std::optional<ValueType> common(const ValueType& a, const ValueType& b) {
        // Types that are not tensors can only be shared when their texts are equal.
        if (a.text() == b.text()) return a;
        if (!a.isTensor() || !b.isTensor() || a.element != b.element || a.rank() != b.rank()) return std::nullopt;
        // For example [1, 3, 224] and [1, 3, 256] give [1, 3, ?]. Folded over further entries, an
        // open dimension stays open, since it either differs from a fixed one or equals another
        // open one.
        ValueType t = a;
        for (size_t i = 0; i < t.dimensions.size(); ++i)
            if (a.dimensions[i] != b.dimensions[i]) t.dimensions[i] = kUnknownDimension;
        return t;
    }

    // The type a value's literal is written with: its own, with a dictionary's key and value types
    // taken from its entries (of one type each, as a literal requires, or tensors left open where
    // they differ).
    static ValueType literalType(const Value& value) {
        // A tuple is typed item by item, so that a dictionary inside it also gets its types from
        // its entries.
        if (value.kind() == Value::Kind::tuple) {
            ValueType t;
            t.kind = ValueType::Kind::tuple;
            for (const auto& item : value.items()) t.members.push_back(literalType(item));
            return t;
        }
        if (value.kind() != Value::Kind::dict) return value.type();
        ValueType t;
        t.kind = ValueType::Kind::dict;
        const Value::Entries& entries = value.entries();
        // With no entries to take types from, string keys and string values are written.
        if (entries.empty()) {
            t.members = {ValueType::scalar(ElementType::string), ValueType::scalar(ElementType::string)};
            return t;
        }
        t.members = {literalType(entries[0].first), literalType(entries[0].second)};
        // The first entry sets the types and each later one may only widen them, so the result
        // covers all entries whatever their order. The failure comes as soon as one entry shares
        // no type with those before it.
        for (const auto& [key, item] : entries) {
            auto keyType = common(t.members[0], literalType(key));
            auto itemType = common(t.members[1], literalType(item));
            if (!keyType || !itemType) failMalformed("a dictionary whose entries differ in type has no literal");
            t.members = {std::move(*keyType), std::move(*itemType)};
        }
        return t;
    }

    // A tensor's elements in row-major order, in brackets nested as deep as its rank when its type
    // leaves dimensions open (flat otherwise, which the reader takes alike).
    std::string elements(const Tensor& tensor, bool nested) {
        if (!nested || tensor.rank() < 2) {
            std::string text = "[";
            for (int64_t i = 0; i < tensor.count(); ++i) {
                if (i) text += ", ";
                text += element(tensor, i);
                // Checked after each element, so a huge tensor stops early rather than being
                // spelled out in full first.
                if (text.size() > kMaxProgramBytes) tooLarge();
            }
            return text + "]";
        }
        const Shape& shape = tensor.shape();
        std::string text;
        // The nesting is walked with a counter per level instead of recursion. For shape [2, 2] it
        // writes [[a, b], [c, d]]: at[1] runs to 2, the inner bracket closes, at[1] returns to 0
        // and at[0] moves on.
        std::vector<int64_t> at(shape.size(), 0);  // the index of the next element at each level
        size_t level = 0;
        int64_t next = 0;
        text += "[";
        while (true) {
            // Tested before anything is written at this level, so a dimension of 0 gives an empty
            // pair of brackets: shape [2, 0] becomes [[], []]. Closing level 0 ends the walk.
            if (at[level] == shape[level]) {
                text += "]";
                if (level == 0) break;
                at[level] = 0;
                ++at[--level];
                continue;
            }
            if (at[level] > 0) text += ", ";
            if (level + 1 < shape.size()) {
                text += "[";
                ++level;
            } else {
                // Elements are taken in storage order, so next needs no computing from the
                // indices.
                text += element(tensor, next++);
                ++at[level];
            }
            if (text.size() > kMaxProgramBytes) tooLarge();
        }
        return text;
    }

    // What follows the type in a literal (also inside tuples and dictionaries).
    std::string payload(const Value& value, const ValueType& type) {
        switch (value.kind()) {
            case Value::Kind::text: return quoted(value.text());
            case Value::Kind::blob: {
                // Only the reference is written, its path and offset, not the data it points to.
                const BlobReference& blob = value.blobReference();
                return "BLOBFILE(path = string(" + quoted(blob.path) + "), offset = uint64(" +
                       std::to_string(blob.offset) + "))";
            }
            case Value::Kind::tensor: {
                const Tensor& tensor = value.tensor();
                if (tensor.rank() == 0) return element(tensor, 0);
                // With an open dimension in the type, the brackets are what still tells the shape.
                return elements(tensor, type.isTensor() && !type.isFixed());
            }
            case Value::Kind::tuple: {
                std::string text = "(";
                const auto& items = value.items();
                for (size_t i = 0; i < items.size(); ++i)
                    text +=
                        (i ? ", " : "") + payload(items[i], i < type.members.size() ? type.members[i] : ValueType());
                return text + ")";
            }
            case Value::Kind::dict: {
                std::string text = "{";
                const auto& entries = value.entries();
                const ValueType keyType = type.members.size() == 2 ? type.members[0] : ValueType();
                const ValueType itemType = type.members.size() == 2 ? type.members[1] : ValueType();
                for (size_t i = 0; i < entries.size(); ++i)
                    text += std::string(i ? ", " : "") + "{" + payload(entries[i].first, keyType) + ", " +
                            payload(entries[i].second, itemType) + "}";
                return text + "}";
            }
            case Value::Kind::state:
            case Value::Kind::compressed:
            case Value::Kind::none: break;
        }
        failMalformed(std::string("a ") + kindName(value.kind()) + " has no literal");
    }

    std::string literal(const Value& value) {
        // A blob takes its type from its reference, and its payload does not look at the type
        // argument, hence the empty one.
        if (value.kind() == Value::Kind::blob) return type(value.blobReference().type) + "(" + payload(value, {}) + ")";
        const ValueType written = literalType(value);
        return type(written) + "(" + payload(value, written) + ")";
    }

    std::string attributes(const Attributes& attributes) {
        if (attributes.empty()) return "";
        std::string text = "[";
        bool first = true;
        for (const auto& [key, value] : attributes) {
            text += (first ? "" : ", ") + name(key, "the attribute") + " = " + literal(value);
            first = false;
        }
        return text + "]";
    }

    // Keeps the attributes that can be spelled and drops the others. Each is tried alone, the text
    // thrown away, because one failure inside attributes() would lose the whole list. Operations
    // call attributes() directly, so there the same failure ends the printing.
    std::string lenientAttributes(const Attributes& given) {
        Attributes spelled;
        for (const auto& [key, value] : given) {
            try {
                literal(value);
                name(key, "the attribute");
                spelled.emplace(key, value);
            } catch (const RuntimeFailure&) {}
        }
        return attributes(spelled);
    }

    std::string parameters(const std::vector<NamedType>& list) {
        std::string text = "(";
        for (size_t i = 0; i < list.size(); ++i)
            text += (i ? ", " : "") + type(list[i].type) + " " + name(list[i].name, "the parameter");
        return text + ")";
    }

    std::string returned(const std::vector<std::string>& outputs) {
        std::string text = " -> (";
        for (size_t i = 0; i < outputs.size(); ++i) text += (i ? ", " : "") + name(outputs[i], "the returned value");
        return text + ")";
    }

    // An argument's value is either a literal written in place or the name of a value.
    std::string binding(const Binding& b) {
        if (!b.literal) return name(b.name, "the value");
        return literal(*b.literal);
    }

    // A program its parser would refuse for its size is not printed further.
    [[noreturn]] static void tooLarge() {
        failMalformed("the program printed as model.mil is larger than " + std::to_string(kMaxProgramBytes >> 20) +
                      " MiB");
    }

    void operation(const Operation& op, const std::string& indent) {
        // Checked on entry to each operation, nested ones included, so an oversized program is
        // given up midway.
        if (out_.size() > kMaxProgramBytes) tooLarge();
        out_ += indent;
        for (size_t i = 0; i < op.results.size(); ++i)
            out_ += (i ? ", " : "") + type(op.results[i].type) + " " + name(op.results[i].name, "the result");
        if (!op.results.empty()) out_ += " = ";
        out_ += name(op.type, "the op") + "(";
        for (size_t i = 0; i < op.arguments.size(); ++i) {
            const Argument& argument = op.arguments[i];
            out_ += (i ? ", " : "") + name(argument.name, "the argument") + " = ";
            // Parentheses are left out only for a single binding not marked as a tuple: x = a, but
            // values = (a, b), and () when there are no bindings.
            if (argument.tuple || argument.bindings.size() != 1) {
                out_ += "(";
                for (size_t j = 0; j < argument.bindings.size(); ++j)
                    out_ += (j ? ", " : "") + binding(argument.bindings[j]);
                out_ += ")";
            } else {
                out_ += binding(argument.bindings[0]);
            }
        }
        out_ += ")" + attributes(op.attributes);
        for (const auto& block : op.blocks) {
            out_ += "\n" + indent + "    ";
            if (!block.parameters.empty()) out_ += parameters(block.parameters) + " ";
            out_ += "{\n";
            // Nested blocks recurse with eight more spaces, four for the block's braces and four
            // for its contents.
            for (const auto& inner : block.operations) operation(inner, indent + "        ");
            out_ += indent + "    }" + returned(block.outputs);
        }
        out_ += ";\n";
    }

    void function(const Function& f) {
        out_ += "    func " + name(f.name, "the function") + "<" + opsetTag(f) + ">" + parameters(f.parameters);
        const std::string attributes = lenientAttributes(f.attributes);
        if (!attributes.empty()) out_ += " " + attributes;
        out_ += " {\n";
        for (const auto& op : f.body.operations) operation(op, "            ");
        out_ += "        }" + returned(f.body.outputs) + ";\n";
    }

    std::string opsetTag(const Function& f) {
        // Opsets 15 to 18 are spelled from their number, as in ios17; any other must carry a text
        // that passes as a name.
        if (f.opset >= 15 && f.opset <= 18) return "ios" + std::to_string(f.opset);
        return name(f.opsetText, "the opset");
    }

    std::string out_;
};

}  // namespace

std::string printProgram(const Program& program) { return ProgramPrinter().program(program); }

// The sign is read with signbit and not by comparing with zero, so that negative zero and a
// negative NaN keep theirs.
std::string hexFloatText(double value) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // to_chars, not printf's %a, which writes the C locale's decimal separator ("0x1,8p+0" under a
    // comma-decimal locale a host may set): the sign, 0x, then to_chars's digits.
    char buffer[64] = "-0x";
    // The digits go after the three characters of the prefix. Without a precision, to_chars writes
    // the shortest form that reads back exactly, and fabs keeps it from adding a second minus.
    const auto [end, error] =
        std::to_chars(buffer + 3, buffer + sizeof buffer, std::fabs(value), std::chars_format::hex);
    if (error != std::errc()) failMalformed("a number that cannot be printed");
    // A value without a sign starts one character later, past the minus: 1.5 gives 0x1.8p+0 and
    // -1.5 gives -0x1.8p+0.
    return std::string(std::signbit(value) ? buffer : buffer + 1, end);
}

}  // namespace coreml::runtime
