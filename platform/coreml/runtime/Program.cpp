#include "platform/coreml/runtime/Program.hpp"

namespace coreml::runtime {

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
