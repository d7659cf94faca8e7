#pragma once
// Runs one op outside a program, as the interpreter would: the Prepare with the arguments' types
// and constants, then the Kernel, then the check of each output against its declared type.
// For tests of single ops and for folding constants at load.
#include "platform/coreml/runtime/OpRegistry.hpp"

#include <string>
#include <vector>

namespace coreml::runtime {

struct OpInput {
    std::string name;
    std::vector<Value> values;  // one, or the items of a tuple
    bool tuple = false;
    bool constant = false;  // seen as constant at load (a literal or a const op's result)
    // Declared types of the values; when empty, each value's own type.
    std::vector<ValueType> types;
};

// Convenience forms of an input: a constant, a computed tensor, a tuple of computed tensors.
OpInput constantInput(std::string name, Value value);
OpInput tensorInput(std::string name, Tensor tensor);
OpInput tupleInput(std::string name, std::vector<Value> values);

// Throws MLModelError (naming the op type, "op" as its name) as a program would fail.
std::vector<Value> evaluateOp(const std::string& type, int opset, const std::vector<OpInput>& inputs,
                              const std::vector<ValueType>& results, const Attributes& attributes = {});

// Checks a computed value against a declared type: kind, element type, rank, fixed dimensions.
// Fails (generic) saying which differs.
void checkAgainstDeclared(const Value& value, const ValueType& declared);

}  // namespace coreml::runtime
