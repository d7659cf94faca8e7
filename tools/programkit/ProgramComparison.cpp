/*
 * Two parsed programs are walked side by side, and the first difference comes back as text, with
 * an empty string meaning they are equal. The walk goes from functions to blocks to operations,
 * and from an operation back into its nested blocks, with literals and attribute values compared
 * along the way. On top of it sits a round-trip check that parses a text, prints the result,
 * parses that again and compares the two parses, throwing when they differ.
 */
#include "tools/programkit/ProgramComparison.hpp"

#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/Parser.hpp"
#include "platform/coreml/runtime/Printer.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace programkit {
namespace {

using namespace coreml::runtime;

// Every method returns "" for equal, and each caller puts its own place in front of a non-empty
// answer, so a message reads from the outside in: `function main: op 3 (add "y"): argument x:
// element 0: 0x1p+0 against 0x1p+1`.
class ProgramComparer {
public:
    explicit ProgramComparer(bool protobufForm) : protobufForm_(protobufForm) {}

    std::string programs(const Program& a, const Program& b) {
        // Must come before the loop, which indexes `b` by the size of `a`. Functions are paired by
        // position, so the same functions in another order count as a difference.
        if (a.functions.size() != b.functions.size()) return "function counts differ";
        if (auto d = attributes(a.attributes, b.attributes); !d.empty()) return "program attributes: " + d;
        for (size_t i = 0; i < a.functions.size(); ++i) {
            const Function& f = a.functions[i];
            const Function& g = b.functions[i];
            const std::string at = "function " + f.name + ": ";
            if (f.name != g.name) return at + "named " + g.name;
            if (f.opset != g.opset) return at + "opsets differ";
            if (auto d = named(f.parameters, g.parameters); !d.empty()) return at + "parameters: " + d;
            if (auto d = attributes(f.attributes, g.attributes); !d.empty()) return at + "attributes: " + d;
            if (auto d = block(f.body, g.body); !d.empty()) return at + d;
        }
        return "";
    }

private:
    static std::string named(const std::vector<NamedType>& a, const std::vector<NamedType>& b) {
        if (a.size() != b.size()) return "counts differ";
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i].name != b[i].name) return a[i].name + " against " + b[i].name;
            // Types are equal when they print alike.
            if (a[i].type.text() != b[i].type.text())
                return a[i].name + ": " + a[i].type.text() + " against " + b[i].type.text();
        }
        return "";
    }

    std::string attributes(const Attributes& a, const Attributes& b) {
        if (a.size() != b.size()) return "counts differ";
        // Looked up by key, so position does not matter. With the counts already equal, finding
        // each key of `a` in `b` leaves no room for an extra one in `b`.
        for (const auto& [key, value] : a) {
            auto it = b.find(key);
            if (it == b.end()) return key + " is missing";
            if (auto d = values(value, it->second); !d.empty()) return key + ": " + d;
        }
        return "";
    }

    // Stricter than `==` on zeros, as 0.0 and -0.0 have different bits, and looser on NaNs, which
    // match when their signs agree whatever their payload.
    static bool sameFloat(float x, float y) {
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y) && std::signbit(x) == std::signbit(y);
        return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
    }

    std::string values(const Value& a, const Value& b) {
        // The cases below read `b` through the accessor chosen by the kind of `a`, which relies on
        // this check.
        if (a.kind() != b.kind()) return std::string(kindName(a.kind())) + " against " + kindName(b.kind());
        switch (a.kind()) {
            case Value::Kind::none: return "";
            case Value::Kind::text:
                return a.text() == b.text() ? "" : "\"" + a.text() + "\" against \"" + b.text() + "\"";
            // Only the reference is compared (path, offset and type); the weight file's data is
            // not read here.
            case Value::Kind::blob: {
                const BlobReference& x = a.blobReference();
                const BlobReference& y = b.blobReference();
                if (x.path != y.path || x.offset != y.offset || x.type.text() != y.type.text())
                    return "blob references differ";
                return "";
            }
            case Value::Kind::tuple: {
                if (a.items().size() != b.items().size()) return "tuple sizes differ";
                for (size_t i = 0; i < a.items().size(); ++i)
                    if (auto d = values(a.items()[i], b.items()[i]); !d.empty())
                        return "item " + std::to_string(i) + ": " + d;
                return "";
            }
            case Value::Kind::dict: {
                if (a.entries().size() != b.entries().size()) return "dictionary sizes differ";
                // Entries are paired by position, unlike attributes, so the same pairs in another
                // order differ.
                for (size_t i = 0; i < a.entries().size(); ++i) {
                    if (auto d = values(a.entries()[i].first, b.entries()[i].first); !d.empty()) return "key: " + d;
                    if (auto d = values(a.entries()[i].second, b.entries()[i].second); !d.empty()) return "value: " + d;
                }
                return "";
            }
            // These two kinds yield a message even when both sides are the same, so a program
            // holding one as a value never compares equal.
            case Value::Kind::state: return "states have no literal";
            case Value::Kind::compressed: return "compressed weights have no literal";
            case Value::Kind::tensor: break;
        }
        const Tensor& x = a.tensor();
        const Tensor& y = b.tensor();
        // The loop takes its count and its accessor from `x` alone, so type and shape have to
        // agree first. Tensors without elements are then equal.
        if (x.type() != y.type() || x.shape() != y.shape()) return a.type().text() + " against " + b.type().text();
        for (int64_t i = 0; i < x.count(); ++i) {
            bool same = true;
            switch (x.storage()) {
                case Storage::float32: same = sameFloat(x.f32()[i], y.f32()[i]); break;
                case Storage::int32: same = x.i32()[i] == y.i32()[i]; break;
                case Storage::int64: same = x.i64()[i] == y.i64()[i]; break;
                case Storage::boolean: same = x.b8()[i] == y.b8()[i]; break;
                case Storage::none: break;
            }
            if (!same) {
                // `%a` prints exact hexadecimal, so neighbouring floats that round to the same
                // decimals still look different. The longest finite double takes 24 characters, so
                // two of them with " against " need 57 and fit.
                char text[96];
                std::snprintf(text, sizeof text, "%a against %a", x.number(i), y.number(i));
                return "element " + std::to_string(i) + ": " + text;
            }
        }
        return "";
    }

    std::string block(const Block& a, const Block& b) {
        if (auto d = named(a.parameters, b.parameters); !d.empty()) return "block parameters: " + d;
        // Names are compared as written and in order: a program that merely renames its values is
        // a different one.
        if (a.outputs != b.outputs) return "block outputs differ";
        if (a.operations.size() != b.operations.size()) return "operation counts differ";
        for (size_t i = 0; i < a.operations.size(); ++i)
            if (auto d = operation(a.operations[i], b.operations[i]); !d.empty())
                return "op " + std::to_string(i) + " (" + a.operations[i].type + " \"" + a.operations[i].name +
                       "\"): " + d;
        return "";
    }

    std::string operation(const Operation& a, const Operation& b) {
        if (a.type != b.type) return "type " + b.type;
        if (a.name != b.name) return "name \"" + b.name + "\"";
        if (auto d = named(a.results, b.results); !d.empty()) return "results: " + d;
        if (a.arguments.size() != b.arguments.size()) return "argument counts differ";
        for (size_t i = 0; i < a.arguments.size(); ++i) {
            const Argument& x = a.arguments[i];
            const Argument& y = b.arguments[i];
            if (x.name != y.name) return "argument " + x.name + " against " + y.name;
            // In protobuf form a tuple of one, `(a)`, matches a plain `a`. Arguments with two or
            // more bindings, or none, must still agree on being a tuple. The size check after this
            // one makes sure `y` has a single binding too.
            const bool looseTuple = protobufForm_ && x.bindings.size() == 1;
            if (x.tuple != y.tuple && !looseTuple) return "argument " + x.name + ": a tuple and a single value";
            if (x.bindings.size() != y.bindings.size()) return "argument " + x.name + ": binding counts differ";
            for (size_t j = 0; j < x.bindings.size(); ++j) {
                const Binding& p = x.bindings[j];
                const Binding& q = y.bindings[j];
                // The `!` on each side reduces the literals to present or absent, so past this
                // line `q.literal` may be dereferenced whenever `p.literal` is set.
                if (p.name != q.name || !p.literal != !q.literal) return "argument " + x.name + ": bindings differ";
                if (p.literal) {
                    // `literalType` is dereferenced unchecked: a binding with a literal must carry
                    // its type as well.
                    if (p.literalType->text() != q.literalType->text())
                        return "argument " + x.name + ": literal types " + p.literalType->text() + " against " +
                               q.literalType->text();
                    if (auto d = values(*p.literal, *q.literal); !d.empty()) return "argument " + x.name + ": " + d;
                }
            }
        }
        if (auto d = attributes(a.attributes, b.attributes); !d.empty()) return "attributes: " + d;
        if (a.blocks.size() != b.blocks.size()) return "block counts differ";
        // Recurses through `block`, so control flow is compared to whatever depth it is nested.
        for (size_t i = 0; i < a.blocks.size(); ++i)
            if (auto d = block(a.blocks[i], b.blocks[i]); !d.empty()) return "block " + std::to_string(i) + ": " + d;
        return "";
    }

    bool protobufForm_;
};

}  // namespace

// Where a message shows both sides, the expected one stands before "against" and the actual one
// after it.
std::string programDifference(const Program& expected, const Program& actual, bool protobufForm) {
    return ProgramComparer(protobufForm).programs(expected, actual);
}

void checkPrintedProgramReadsBack(const std::string& text) {
    Program parsed;
    try {
        parsed = parseProgram(text);
    } catch (const RuntimeFailure&) {
        // A text that does not parse has nothing to print, so it passes silently; this lets
        // deliberately damaged programs through. Exceptions of other types still propagate.
        return;
    }
    std::string printed;
    Program again;
    try {
        printed = printProgram(parsed);
        again = parseProgram(printed);
    } catch (const RuntimeFailure& e) {
        // The text parsed once already, so a failure from here on belongs to the printed form and
        // is rethrown as an error instead of being ignored.
        throw std::runtime_error(std::string("the printed program does not read back: ") + e.what());
    }
    if (const std::string d = programDifference(parsed, again); !d.empty())
        throw std::runtime_error("the printed program reads back otherwise: " + d);
}

}  // namespace programkit
