#pragma once
// A parsed `model.mil`: functions of statements in SSA form, with the positions that messages name.
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/Value.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace coreml::runtime {

struct SourcePosition {
    int line = 0;  // 1-based; 0 when the statement was not read from a text
    int column = 0;
};

// One value bound to an argument: a name visible where the op stands, or a literal. Most bindings
// are names: a literal's declared type is held with its value, not in every binding.
struct Binding {
    std::string name;                              // empty for a literal
    std::shared_ptr<const Value> literal;          // set for a literal
    std::shared_ptr<const ValueType> literalType;  // the literal's declared type, set with it
    SourcePosition at;

    // Makes the binding a literal of `type` (its name cleared).
    void setLiteral(Value value, ValueType type);
};

struct Argument {
    std::string name;
    std::vector<Binding> bindings;  // one, or several for a tuple
    bool tuple = false;             // written `name = (a, b, …)`
};

struct NamedType {
    std::string name;
    ValueType type;
    SourcePosition at;
};

using Attributes = std::map<std::string, Value>;
// Program and function attributes whose value could not be read: left out of the attributes, and
// kept with why, for the reader that depends on one.
using UnreadAttributes = std::map<std::string, RuntimeFailure>;

struct Block;

struct Operation {
    std::string type;                // "add", "const", …
    std::string name;                // the `name` attribute, empty when absent
    std::vector<NamedType> results;  // declared results, possibly none
    std::vector<Argument> arguments;
    Attributes attributes;
    std::vector<Block> blocks;  // control flow only
    SourcePosition at;

    const Argument* argument(std::string_view argumentName) const;
    const Value* attribute(std::string_view attributeName) const;
};

struct Block {
    std::vector<NamedType> parameters;
    std::vector<Operation> operations;
    std::vector<std::string> outputs;
    SourcePosition at;
};

// Operation sets as numbers: 15 … 18 for `ios15` … `ios18` (`CoreML5` … `CoreML8`), 19 for `CoreML9`.
constexpr int kOldestOpset = 15;
constexpr int kNewestOpset = 19;

struct Function {
    std::string name;
    std::string opsetText;  // as written
    int opset = kOldestOpset;
    std::vector<NamedType> parameters;
    Attributes attributes;
    UnreadAttributes unreadAttributes;
    Block body;
    SourcePosition at;
};

struct Program {
    std::string version;  // "1.0", "1.3", …
    Attributes attributes;
    UnreadAttributes unreadAttributes;
    std::vector<Function> functions;

    const Function* function(std::string_view functionName) const;
};

}  // namespace coreml::runtime
