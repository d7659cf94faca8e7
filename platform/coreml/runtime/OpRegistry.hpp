#pragma once
// Operations: each op type is registered with the opset its definition starts in; a function uses
// the newest definition not newer than its own opset.
//
// How an op is written. One .cpp per op family under runtime/ops/ defines a function
// `void registerXxxOps(OpRegistry&)` (declared in runtime/ops/OpFamilies.hpp) that adds a
// `Prepare` per op type and opset; `builtinOps()` calls every family's function, so that the static
// library keeps the family even though nothing else names its symbols. A `Prepare` runs once when
// a model loads: it checks the arguments through the LoadContext (names, kinds, element types,
// ranks, constants that must be constant), reads what is constant (a dtype, axes, an epsilon) and
// returns the Kernel, a closure that captures those facts. The Kernel runs at each prediction: it
// reads its inputs through the RunContext, computes each output's shape from the actual input
// shapes, makes the output tensors (RunContext::makeOutput checks the caps and puts them where the
// prediction's plan wants them) and hands them over with setOutput. The interpreter then checks every output against
// the declared result type (element type, rank, fixed dimensions). Faults go through ctx.fail (malformed program, or a
// prediction that breaks a rule) or ctx.unsupported (valid but not implemented here); the message need not name the op:
// the interpreter prefixes the model, function, op type, `name` and line. Kernels never write their inputs and never
// keep state between predictions. See ops/ConstantOps.cpp.
#include "platform/coreml/runtime/Program.hpp"
#include "platform/coreml/runtime/Value.hpp"

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace coreml::runtime {

namespace kernels {
struct SliceBox;
}

// The blocks of a control-flow op (`cond`, `while_loop`) as its Prepare sees them: the declared
// types of each block's parameters and of the values it returns.
struct BlockSignature {
    std::vector<ValueType> parameters;
    std::vector<ValueType> outputs;
};

// Runs one block of a control-flow op at a prediction: the block's parameters take the `values`
// given (each checked against its declared type), its statements run, and `values` then holds
// what it returns. (One vector in and out: a loop of a million iterations allocates nothing for
// it.) countIteration counts one loop iteration against the prediction's cap and fails beyond it.
// The interpreter provides it.
class BlockRunner {
public:
    virtual ~BlockRunner() = default;
    virtual void run(size_t block, std::vector<Value>& values) = 0;
    virtual void countIteration() = 0;
};

// Loop bodies one prediction may run, all `while_loop`s together: a condition that never turns
// false ends there, and so do nested loops that would multiply their counts.
constexpr int64_t kMaxLoopIterations = 1'000'000;

// An argument as the interpreter binds it: slots of the frame that hold its values.
struct BoundArgument {
    std::string name;
    bool tuple = false;
    std::vector<int32_t> slots;
};

// What an op's Prepare sees at load.
class LoadContext {
public:
    // `types` and `constants` are indexed by slot; a constant slot holds a value, others none.
    LoadContext(const Operation& operation, int opset, std::span<const BoundArgument> arguments,
                std::span<const ValueType* const> types, std::span<const Value> constants);

    int opset() const { return opset_; }
    const Operation& operation() const { return operation_; }

    // Fails unless every argument given is one of `names`.
    void allowOnly(std::initializer_list<std::string_view> names) const;
    bool has(std::string_view name) const;
    // Values bound to an argument: 1 for a single binding, n for a tuple of n.
    size_t count(std::string_view name) const;

    // The declared type of a single-valued argument (fails when absent or a tuple), or of one item.
    const ValueType& type(std::string_view name) const;
    const ValueType& type(std::string_view name, size_t item) const;
    // A tensor argument's type (fails for another kind); with element types it must be one of.
    const ValueType& tensorType(std::string_view name) const;
    const ValueType& tensorType(std::string_view name, std::initializer_list<ElementType> allowed) const;

    // The value when the argument is a constant (a literal, or a const op's result), else null.
    const Value* constant(std::string_view name) const;
    const Value* constant(std::string_view name, size_t item) const;
    // Constants the op requires: fail when the argument is not constant or not of the kind.
    // The forms with a fallback return it when the argument is absent.
    const Value& requireConstant(std::string_view name) const;
    std::string constText(std::string_view name) const;
    std::string constText(std::string_view name, std::string_view fallback) const;
    int64_t constInteger(std::string_view name) const;  // an integer scalar (or one-element tensor)
    int64_t constInteger(std::string_view name, int64_t fallback) const;
    bool constBool(std::string_view name) const;
    bool constBool(std::string_view name, bool fallback) const;
    double constNumber(std::string_view name) const;  // any numeric scalar
    double constNumber(std::string_view name, double fallback) const;
    std::vector<int64_t> constIntegers(std::string_view name) const;  // a rank-0 or rank-1 integer tensor

    size_t resultCount() const { return operation_.results.size(); }
    const ValueType& result(size_t index) const;
    // Fails unless the op declares exactly `count` results.
    void expectResults(size_t count) const;

    [[noreturn]] void fail(const std::string& message) const;
    [[noreturn]] void unsupported(const std::string& message) const;

    // The op's blocks, for control flow; fails unless it has `count`. The interpreter refuses
    // blocks on an op whose Prepare did not take them.
    std::span<const BlockSignature> blocks(size_t count) const;
    void setBlocks(std::span<const BlockSignature> blocks) { blocks_ = blocks; }
    bool blocksTaken() const { return blocksTaken_; }

private:
    const BoundArgument* find(std::string_view name) const;
    const BoundArgument& single(std::string_view name) const;

    std::span<const BlockSignature> blocks_;
    mutable bool blocksTaken_ = false;

    const Operation& operation_;
    int opset_;
    std::span<const BoundArgument> arguments_;
    std::span<const ValueType* const> types_;
    std::span<const Value> constants_;
};

// Decides where the results of the op running live (a plan's arena, an output backing); the
// interpreter provides it. Without one, results are made on their own.
class OutputPlacer {
public:
    virtual ~OutputPlacer() = default;
    // `cleared`: the result must read as zeros; else the kernel writes every element itself.
    virtual Tensor place(size_t index, ElementType type, Shape shape, bool cleared) = 0;
};

// The contents of a prediction's states, and tensors of it that hold only some of their elements: a
// state's content is converted from its fp16 buffer where it is read, so that a step reading or writing
// a slice of a large cache costs the slice. The interpreter provides it and makes every other input
// whole before an op runs: only the ops that read a slice (slice_by_index), replace one (slice_update)
// or write a state see a partial tensor, and each says here what it reads.
class PartialContents {
public:
    virtual ~PartialContents() = default;
    virtual bool partial(const Tensor& tensor) const = 0;
    // Makes the elements of `tensor` within `box` (over its shape) hold their values.
    virtual void makeBox(const Tensor& tensor, const kernels::SliceBox& box) = 0;
    // slice_update of a partial `x`: `update` (whole) in `box`, x's elements elsewhere, made as x's are.
    virtual Tensor updated(const Tensor& x, const kernels::SliceBox& box, const Tensor& update) = 0;
    // The content of a state as a read yields it: what the prediction wrote last, rounded to fp16, else
    // what the state held when it began.
    virtual Tensor readState(StateCell& cell) = 0;
    // Replaces the content of a state with `data`, which must have its shape (fails otherwise).
    virtual void writeState(StateCell& cell, const Tensor& data) = 0;
};

// What a Kernel sees at a prediction.
class RunContext {
public:
    RunContext(const Operation& operation, std::span<const BoundArgument> arguments, std::span<const Value> frame,
               std::span<Value> outputs);

    bool has(std::string_view name) const;
    size_t count(std::string_view name) const;
    const Value& value(std::string_view name) const;
    const Value& value(std::string_view name, size_t item) const;
    const Tensor& tensor(std::string_view name) const;
    const Tensor& tensor(std::string_view name, size_t item) const;

    const ValueType& result(size_t index) const;
    size_t resultCount() const { return outputs_.size(); }
    // A zero-filled tensor for result `index` (fails beyond the caps, as Tensor::make), wherever
    // the prediction's plan puts it; an element-wise op may find it in the place of an input that
    // dies at this op, holding that input, so such ops read each element before writing it.
    Tensor makeOutput(size_t index, ElementType type, Shape shape);
    // As makeOutput, for a kernel that writes every element of the result: neither a plan's place nor
    // a tensor made on its own is cleared first, so it may hold what an earlier value left there.
    Tensor makeOutputToOverwrite(size_t index, ElementType type, Shape shape);
    void setOutput(size_t index, Value value);
    // Counts work the kernel is about to do beyond reading its inputs and making its results
    // against the prediction's budget: `elements` results that each sum `perElement` products.
    // Fails beyond the budget (nothing is counted outside a prediction).
    void chargeWork(int64_t elements, int64_t perElement) const;

    [[noreturn]] void fail(const std::string& message) const;

    // Runs block `index` of the op (control flow only): `values` are its parameters, then what it returns.
    void runBlock(size_t index, std::vector<Value>& values);
    // Counts one loop iteration against the prediction's cap (control flow only).
    void countIteration();
    void setBlockRunner(BlockRunner* runner) { blockRunner_ = runner; }
    void setOutputPlacer(OutputPlacer* placer) { placer_ = placer; }
    // Null outside a prediction of a function with states: every input is then whole.
    PartialContents* partialContents() const { return partial_; }
    void setPartialContents(PartialContents* partial) { partial_ = partial; }

private:
    const BoundArgument& find(std::string_view name) const;

    BlockRunner* blockRunner_ = nullptr;
    OutputPlacer* placer_ = nullptr;
    PartialContents* partial_ = nullptr;

    const Operation& operation_;
    std::span<const BoundArgument> arguments_;
    std::span<const Value> frame_;
    std::span<Value> outputs_;
};

using Kernel = std::function<void(RunContext&)>;
using Prepare = Kernel (*)(LoadContext&);

class OpRegistry {
public:
    // Adds the definition of `type` from opset `sinceOpset` on (15 … 18); replaces an earlier one
    // of the same type and opset.
    void add(std::string type, int sinceOpset, Prepare prepare);
    // The newest definition not newer than `opset`, or null.
    Prepare find(std::string_view type, int opset) const;
    bool knows(std::string_view type) const;
    // Element-wise ops whose kernels read each element before writing the same position of the
    // result: a plan may give their result the place of an input of its shape that dies there.
    void allowInPlace(std::string type);
    bool allowsInPlace(std::string_view type) const;

private:
    std::map<std::string, std::map<int, Prepare>, std::less<>> definitions_;
    std::set<std::string, std::less<>> inPlace_;
};

// "op `add` \"attn_0\" at line 12" for messages.
std::string opLabel(const Operation& operation);

// Every built-in op family, registered once.
const OpRegistry& builtinOps();

}  // namespace coreml::runtime
