/*
 * Name lookups over a parsed program, and the switch of a binding to a literal. Lists are scanned
 * in order, so the first of equal names wins, and a miss is a null pointer.
 */
#include "platform/coreml/runtime/Program.hpp"

namespace coreml::runtime {

void Binding::setLiteral(Value value, ValueType type) {
    struct Held {
        Value value;
        ValueType type;
    };
    // One allocation for both, each pointer sharing it.
    const auto held = std::make_shared<const Held>(Held{std::move(value), std::move(type)});
    name.clear();
    // An aliasing pointer aims at one member but counts for the whole pair, so neither member dies
    // while either pointer lives.
    literal = std::shared_ptr<const Value>(held, &held->value);
    literalType = std::shared_ptr<const ValueType>(held, &held->type);
}

const Argument* Operation::argument(std::string_view argumentName) const {
    for (const auto& argument : arguments)
        if (argument.name == argumentName) return &argument;
    return nullptr;
}

const Value* Operation::attribute(std::string_view attributeName) const {
    auto it = attributes.find(std::string(attributeName));
    return it == attributes.end() ? nullptr : &it->second;
}

const Function* Program::function(std::string_view functionName) const {
    for (const auto& function : functions)
        if (function.name == functionName) return &function;
    return nullptr;
}

}  // namespace coreml::runtime
