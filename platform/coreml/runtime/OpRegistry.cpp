/*
 * Gives op definitions named access to their arguments and keeps the table of those definitions.
 * An argument name leads to a BoundArgument, whose slot numbers index the types and constants
 * while the op is prepared and the frame of values while its kernel runs. The accessors check
 * presence, kind and element type as they read, so that a definition can use what they return
 * directly; a failed check throws with a message that leaves out the op's name, which the caller
 * adds from opLabel. The registry maps each op type to its definitions by starting opset, and
 * builtinOps fills it on first use.
 */
#include "platform/coreml/runtime/OpRegistry.hpp"

#include "platform/coreml/runtime/Budget.hpp"
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"

#include <algorithm>

namespace coreml::runtime {
namespace {

std::string argumentQuoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string allowedList(std::initializer_list<ElementType> allowed) {
    std::string text;
    for (ElementType type : allowed) text += (text.empty() ? "" : ", ") + std::string(elementTypeName(type));
    return text;
}

// Goes by the element count, not the rank, so a tensor of shape [1] passes as well as a true
// scalar. Booleans count as integers here.
bool isIntegerScalar(const Value& value) {
    return value.isTensor() && value.tensor().count() == 1 &&
           (isInteger(value.tensor().type()) || value.tensor().type() == ElementType::boolean);
}

}  // namespace

// Nothing is copied: the operation and the arrays behind the spans must outlive the context.
LoadContext::LoadContext(const Operation& operation, int opset, std::span<const BoundArgument> arguments,
                         std::span<const ValueType* const> types, std::span<const Value> constants)
    : operation_(operation), opset_(opset), arguments_(arguments), types_(types), constants_(constants) {}

// Catches an argument the definition does not know, which would otherwise be ignored without a
// message.
void LoadContext::allowOnly(std::initializer_list<std::string_view> names) const {
    for (const auto& argument : arguments_)
        if (std::find(names.begin(), names.end(), argument.name) == names.end())
            fail("it takes no argument " + argumentQuoted(argument.name));
}

const BoundArgument* LoadContext::find(std::string_view name) const {
    for (const auto& argument : arguments_)
        if (argument.name == name) return &argument;
    return nullptr;
}

// The gate for accessors that need exactly one value: absent, tuple and wrong slot count all fail
// here, so callers may read slots[0]. A tuple of one item is refused too.
const BoundArgument& LoadContext::single(std::string_view name) const {
    const BoundArgument* argument = find(name);
    if (!argument) fail("the argument " + argumentQuoted(name) + " is missing");
    if (argument->tuple || argument->slots.size() != 1) fail("the argument " + argumentQuoted(name) + " must be one value, not a tuple");
    return *argument;
}

bool LoadContext::has(std::string_view name) const { return find(name) != nullptr; }

// An absent argument and an empty tuple both give 0; has tells them apart.
size_t LoadContext::count(std::string_view name) const {
    const BoundArgument* argument = find(name);
    return argument ? argument->slots.size() : 0;
}

const ValueType& LoadContext::type(std::string_view name) const {
    return *types_[static_cast<size_t>(single(name).slots[0])];
}

// Takes tuples as well as single values: item 0 of a single binding is its only value.
const ValueType& LoadContext::type(std::string_view name, size_t item) const {
    const BoundArgument* argument = find(name);
    if (!argument) fail("the argument " + argumentQuoted(name) + " is missing");
    if (item >= argument->slots.size()) fail("the argument " + argumentQuoted(name) + " has too few values");
    return *types_[static_cast<size_t>(argument->slots[item])];
}

const ValueType& LoadContext::tensorType(std::string_view name) const {
    const ValueType& declared = type(name);
    // A string tensor passes isTensor but holds no numeric elements, so it is refused separately.
    if (!declared.isTensor() || declared.element == ElementType::string)
        fail("the argument " + argumentQuoted(name) + " must be a tensor, not " + declared.text());
    return declared;
}

const ValueType& LoadContext::tensorType(std::string_view name, std::initializer_list<ElementType> allowed) const {
    const ValueType& declared = tensorType(name);
    if (std::find(allowed.begin(), allowed.end(), declared.element) == allowed.end())
        fail("the argument " + argumentQuoted(name) + " is " + std::string(elementTypeName(declared.element)) +
             ", not one of " + allowedList(allowed));
    return declared;
}

// Null covers an absent argument, a tuple and a value known only at a prediction. It is not a
// failure, so a definition can choose another path or leave the reading to the kernel.
const Value* LoadContext::constant(std::string_view name) const {
    const BoundArgument* argument = find(name);
    if (!argument || argument->tuple || argument->slots.size() != 1) return nullptr;
    const Value& value = constants_[static_cast<size_t>(argument->slots[0])];
    return value.isNone() ? nullptr : &value;
}

// Each item of a tuple is looked up by itself, so one item may be constant while its neighbour is
// not.
const Value* LoadContext::constant(std::string_view name, size_t item) const {
    const BoundArgument* argument = find(name);
    if (!argument || item >= argument->slots.size()) return nullptr;
    const Value& value = constants_[static_cast<size_t>(argument->slots[item])];
    return value.isNone() ? nullptr : &value;
}

const Value& LoadContext::requireConstant(std::string_view name) const {
    // Called for its checks alone: constant would answer null for a missing argument or a tuple,
    // and the message below would then give the wrong reason.
    single(name);
    const Value* value = constant(name);
    if (!value) fail("the argument " + argumentQuoted(name) + " must be a constant");
    return *value;
}

std::string LoadContext::constText(std::string_view name) const {
    const Value& value = requireConstant(name);
    if (value.kind() != Value::Kind::text) fail("the argument " + argumentQuoted(name) + " must be a string");
    return value.text();
}

// The fallback stands in only for an absent argument. One that is given but is not constant, or
// not a string, still fails; the other forms with a fallback behave the same way.
std::string LoadContext::constText(std::string_view name, std::string_view fallback) const {
    return has(name) ? constText(name) : std::string(fallback);
}

int64_t LoadContext::constInteger(std::string_view name) const {
    const Value& value = requireConstant(name);
    if (!isIntegerScalar(value)) fail("the argument " + argumentQuoted(name) + " must be an integer scalar");
    return value.tensor().integers()[0];
}

int64_t LoadContext::constInteger(std::string_view name, int64_t fallback) const {
    return has(name) ? constInteger(name) : fallback;
}

bool LoadContext::constBool(std::string_view name) const {
    const Value& value = requireConstant(name);
    if (!value.isTensor() || value.tensor().type() != ElementType::boolean || value.tensor().count() != 1)
        fail("the argument " + argumentQuoted(name) + " must be a bool scalar");
    return value.tensor().b8()[0] != 0;
}

bool LoadContext::constBool(std::string_view name, bool fallback) const { return has(name) ? constBool(name) : fallback; }

double LoadContext::constNumber(std::string_view name) const {
    const Value& value = requireConstant(name);
    // Integers are accepted as well as floating-point types; only boolean storage is refused.
    if (!value.isTensor() || value.tensor().count() != 1 || value.tensor().storage() == Storage::boolean)
        fail("the argument " + argumentQuoted(name) + " must be a numeric scalar");
    return value.tensor().number(0);
}

double LoadContext::constNumber(std::string_view name, double fallback) const {
    return has(name) ? constNumber(name) : fallback;
}

// A scalar gives a vector of one element, so a caller can treat one axis and a list of axes alike.
// Unlike constInteger, this takes no booleans unless isInteger counts them.
std::vector<int64_t> LoadContext::constIntegers(std::string_view name) const {
    const Value& value = requireConstant(name);
    if (!value.isTensor() || value.tensor().rank() > 1 || !isInteger(value.tensor().type()))
        fail("the argument " + argumentQuoted(name) + " must be an integer tensor of rank 0 or 1");
    return value.tensor().integers();
}

const ValueType& LoadContext::result(size_t index) const {
    if (index >= operation_.results.size()) fail("it declares too few results");
    return operation_.results[index].type;
}

void LoadContext::expectResults(size_t count) const {
    if (operation_.results.size() != count)
        fail("it declares " + std::to_string(operation_.results.size()) + " results, not " + std::to_string(count));
}

std::span<const BlockSignature> LoadContext::blocks(size_t count) const {
    if (blocks_.size() != count)
        fail("it has " + std::to_string(blocks_.size()) + " blocks, not " + std::to_string(count));
    // Recorded only once the count matches. The flag is mutable because taking the blocks is a
    // const call, and blocksTaken reports it afterwards.
    blocksTaken_ = true;
    return blocks_;
}

void LoadContext::fail(const std::string& message) const { failMalformed(message); }
void LoadContext::unsupported(const std::string& message) const { failUnsupported(message); }

RunContext::RunContext(const Operation& operation, std::span<const BoundArgument> arguments,
                       std::span<const Value> frame, std::span<Value> outputs)
    : operation_(operation), arguments_(arguments), frame_(frame), outputs_(outputs) {}

// For arguments the kernel cannot do without: it returns a reference and fails when the name is
// not bound. has and count search for themselves so that absence is an ordinary answer there.
const BoundArgument& RunContext::find(std::string_view name) const {
    for (const auto& argument : arguments_)
        if (argument.name == name) return argument;
    fail("the argument " + argumentQuoted(name) + " is missing");
}

bool RunContext::has(std::string_view name) const {
    for (const auto& argument : arguments_)
        if (argument.name == name) return true;
    return false;
}

size_t RunContext::count(std::string_view name) const {
    for (const auto& argument : arguments_)
        if (argument.name == name) return argument.slots.size();
    return 0;
}

// Reads item 0 without asking for a single binding, so on a tuple it gives the first item, where
// LoadContext::type would fail.
const Value& RunContext::value(std::string_view name) const { return value(name, 0); }

const Value& RunContext::value(std::string_view name, size_t item) const {
    const BoundArgument& argument = find(name);
    if (item >= argument.slots.size()) fail("the argument " + argumentQuoted(name) + " has too few values");
    return frame_[static_cast<size_t>(argument.slots[item])];
}

const Tensor& RunContext::tensor(std::string_view name) const { return value(name, 0).tensor(); }
const Tensor& RunContext::tensor(std::string_view name, size_t item) const { return value(name, item).tensor(); }

const ValueType& RunContext::result(size_t index) const {
    if (index >= operation_.results.size()) fail("it declares too few results");
    return operation_.results[index].type;
}

// Only makes the tensor; the kernel still has to pass it to setOutput. The index is checked first
// because a placer is asked for a place by result index.
Tensor RunContext::makeOutput(size_t index, ElementType type, Shape shape) {
    if (index >= outputs_.size()) fail("it declares too few results");
    if (placer_) return placer_->place(index, type, std::move(shape), true);
    return Tensor::make(type, std::move(shape));
}

// Passes false for cleared, or asks for unset contents, so an element the kernel skips would hold
// whatever was in that memory. A kernel that fills only part of its result needs makeOutput.
Tensor RunContext::makeOutputToOverwrite(size_t index, ElementType type, Shape shape) {
    if (index >= outputs_.size()) fail("it declares too few results");
    if (placer_) return placer_->place(index, type, std::move(shape), false);
    return Tensor::make(type, std::move(shape), Tensor::Contents::unset);
}

// The one place where outputs_ is written: a result that never passes through here stays as the
// caller initialised it. A second call for the same index replaces the first value.
void RunContext::setOutput(size_t index, Value value) {
    if (index >= outputs_.size()) fail("it declares too few results");
    outputs_[index] = std::move(value);
}

// The budget is looked up at each call instead of being held by the context; when none is current
// the call does nothing.
void RunContext::chargeWork(int64_t elements, int64_t perElement) const {
    if (PredictionBudget* budget = PredictionBudget::current()) budget->chargeWork(elements, perElement);
}

// The vector is used in both directions: it holds the block's parameters on entry and its returned
// values afterwards, so a loop can pass the same vector again.
void RunContext::runBlock(size_t index, std::vector<Value>& values) {
    if (!blockRunner_) fail("its blocks cannot run here");
    blockRunner_->run(index, values);
}

void RunContext::countIteration() {
    if (!blockRunner_) fail("its blocks cannot run here");
    blockRunner_->countIteration();
}

void RunContext::fail(const std::string& message) const { failMalformed(message); }

// The inner map is ordered by opset, which the search in find relies on.
void OpRegistry::add(std::string type, int sinceOpset, Prepare prepare) {
    definitions_[std::move(type)][sinceOpset] = prepare;
}

Prepare OpRegistry::find(std::string_view type, int opset) const {
    auto it = definitions_.find(type);
    if (it == definitions_.end()) return nullptr;
    // upper_bound gives the first definition newer than the opset, so the one before it is the
    // newest that applies. With definitions at 15 and 17, opset 16 stops at 17 and steps back to
    // 15, and opset 18 reaches the end and steps back to 17. Opset 14 stops at the first entry,
    // where there is nothing to step back to, and gives null.
    auto definition = it->second.upper_bound(opset);
    if (definition == it->second.begin()) return nullptr;
    return std::prev(definition)->second;
}

// Ignores the opset, so a caller can tell an unknown op type from one whose definitions all start
// later, for which find also gives null.
bool OpRegistry::knows(std::string_view type) const { return definitions_.find(type) != definitions_.end(); }

// Kept by type alone, so the permission covers the definitions of that type at every opset. A
// kernel that reads an input element after writing its position must not be listed, since the
// result may share that input's memory.
void OpRegistry::allowInPlace(std::string type) { inPlace_.insert(std::move(type)); }

bool OpRegistry::allowsInPlace(std::string_view type) const { return inPlace_.find(type) != inPlace_.end(); }

// The name is left out when empty and the line when it is not positive, as for an operation built
// in code instead of parsed.
std::string opLabel(const Operation& operation) {
    std::string label = "op `" + operation.type + "`";
    if (!operation.name.empty()) label += " " + argumentQuoted(operation.name);
    if (operation.at.line > 0) label += " at line " + std::to_string(operation.at.line);
    return label;
}

const OpRegistry& builtinOps() {
    // Built once, on the first call, and const from then on; initialisation of a local static is
    // thread-safe, so concurrent first calls wait for the same registry. Prepare functions found
    // in it can be used without a lock.
    static const OpRegistry registry = [] {
        // The order of the calls matters only if two families add the same type at the same opset,
        // in which case the later one replaces the earlier. A new family has to be called here for
        // its ops to be found.
        OpRegistry made;
        registerConstantOps(made);
        registerStateOps(made);
        // Operation families of the catalogue:
        registerBinaryOps(made);
        registerUnaryOps(made);
        registerActivationOps(made);
        registerMatrixOps(made);
        registerNormalisationOps(made);
        registerReductionOps(made);
        registerLayoutOps(made);
        registerRearrangeOps(made);
        registerEinsumOps(made);
        registerIndexingOps(made);
        registerCreationOps(made);
        registerConvolutionOps(made);
        registerDecompressionOps(made);
        registerQuantizationOps(made);
        registerRecurrentOps(made);
        registerAttentionOps(made);
        registerControlFlowOps(made);
        return made;
    }();
    return registry;
}

}  // namespace coreml::runtime
