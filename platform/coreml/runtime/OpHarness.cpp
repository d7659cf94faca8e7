/*
 * Runs one op on its own. Each value of the named inputs gets the next slot of a frame, and the
 * declared types and the constants are kept in vectors indexed by the same slots. The Prepare
 * found for the opset reads the types and constants through a LoadContext and returns a kernel,
 * which reads the frame through a RunContext and fills the outputs. An output is returned only
 * once it has passed the check against its declared type. No block runner is set, so an op that
 * runs blocks fails here.
 */
#include "platform/coreml/runtime/OpHarness.hpp"

#include "platform/coreml/runtime/Failure.hpp"

namespace coreml::runtime {

OpInput constantInput(std::string name, Value value) {
    return OpInput{
        .name = std::move(name), .values = {std::move(value)}, .tuple = false, .constant = true, .types = {}};
}

OpInput tensorInput(std::string name, Tensor tensor) {
    return OpInput{
        .name = std::move(name), .values = {Value(std::move(tensor))}, .tuple = false, .constant = false, .types = {}};
}

OpInput tupleInput(std::string name, std::vector<Value> values) {
    return OpInput{.name = std::move(name), .values = std::move(values), .tuple = true, .constant = false, .types = {}};
}

void checkAgainstDeclared(const Value& value, const ValueType& declared) {
    // A string tensor is held as a text value, so only the kind can be compared; the declared
    // shape plays no part.
    if (declared.kind == ValueType::Kind::tensor && declared.element == ElementType::string) {
        if (value.kind() != Value::Kind::text)
            failMalformed("a " + std::string(kindName(value.kind())) + " where " + declared.text() + " is declared");
        return;
    }
    // For a tuple only the kind is compared, not its items. Any other declared kind that is not a
    // tensor fails whatever the value is.
    if (declared.kind != ValueType::Kind::tensor) {
        if (declared.kind == ValueType::Kind::tuple && value.kind() == Value::Kind::tuple) return;
        failMalformed("a " + std::string(kindName(value.kind())) + " where " + declared.text() + " is declared");
    }
    if (!value.isTensor())
        failMalformed("a " + std::string(kindName(value.kind())) + " where " + declared.text() + " is declared");
    const Tensor& tensor = value.tensor();
    if (tensor.type() != declared.element || !declared.admits(tensor.shape()))
        failMalformed("the result is tensor<" + std::string(elementTypeName(tensor.type())) + ", " +
                      shapeText(tensor.shape()) + "> where " + declared.text() + " is declared");
}

std::vector<Value> evaluateOp(const std::string& type, int opset, const std::vector<OpInput>& inputs,
                              const std::vector<ValueType>& results, const Attributes& attributes) {
    Operation operation;
    operation.type = type;
    operation.name = "op";
    operation.attributes = attributes;
    for (size_t i = 0; i < results.size(); ++i)
        operation.results.push_back(NamedType{"result_" + std::to_string(i), results[i], {}});
    std::vector<BoundArgument> arguments;
    std::vector<Value> frame;
    std::vector<ValueType> types;
    std::vector<Value> constants;
    // Slots are numbered across all inputs in order: a single x followed by a tuple of two gives x
    // slot 0 and the tuple slots 1 and 2.
    for (const auto& input : inputs) {
        BoundArgument argument{input.name, input.tuple, {}};
        for (size_t i = 0; i < input.values.size(); ++i) {
            argument.slots.push_back(static_cast<int32_t>(frame.size()));
            frame.push_back(input.values[i]);
            // The declared types may be fewer than the values; the values past their end take
            // their own type.
            types.push_back(i < input.types.size() ? input.types[i] : input.values[i].type());
            // An empty Value marks the slot as not constant, which LoadContext::constant reports
            // as null.
            constants.push_back(input.constant ? input.values[i] : Value());
        }
        arguments.push_back(std::move(argument));
    }
    const std::string where = "Cannot run " + opLabel(operation) + ": ";
    try {
        const Prepare prepare = builtinOps().find(type, opset);
        if (!prepare) failUnsupported("no definition for opset " + std::to_string(opset));
        std::vector<const ValueType*> typeOf;
        // These pointers go into the elements of types, so that vector must not grow from here on.
        for (const auto& t : types) typeOf.push_back(&t);
        LoadContext load(operation, opset, arguments, typeOf, constants);
        Kernel kernel = prepare(load);
        std::vector<Value> outputs(results.size());
        RunContext run(operation, arguments, frame, outputs);
        kernel(run);
        for (size_t i = 0; i < outputs.size(); ++i) {
            // A result the kernel never set is still none, and is reported by its index before its
            // type is looked at.
            if (outputs[i].isNone()) failMalformed("it gave no result " + std::to_string(i));
            checkAgainstDeclared(outputs[i], results[i]);
        }
        return outputs;
    } catch (const RuntimeFailure& e) {
        // The kind of the failure is kept; only the message gains the op label in front.
        throw MLModelError(e.kind(), where + e.what());
    } catch (const MLModelError& e) {
        throw MLModelError(e.kind(), where + e.what());
    } catch (const std::bad_alloc&) {
        throw MLModelError(MLModelError::Kind::generic, where + "out of memory");
    }
}

}  // namespace coreml::runtime
