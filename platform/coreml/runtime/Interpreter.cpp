#include "platform/coreml/runtime/Interpreter.hpp"

#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/OpHarness.hpp"
#include "platform/coreml/runtime/Parser.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace coreml::runtime {
namespace {

struct PreparedBlock;

struct PreparedOp {
    const Operation* operation;
    std::vector<BoundArgument> arguments;
    std::vector<int32_t> results;  // slots
    Kernel kernel;
    std::vector<int32_t> released;  // slots whose last use this op is
    std::vector<PreparedBlock> blocks;  // control flow only
};

// A block's statements over the function's one frame. The slots made while it was prepared,
// [first, end), are its own (parameters, results, literals): released within it after their last
// use, while what it reads from outside stays for the op that holds it.
struct PreparedBlock {
    std::vector<int32_t> parameters;
    std::vector<PreparedOp> ops;
    std::vector<int32_t> outputs;
    std::vector<uint8_t> handedOver;  // per output: its own computed slot, returned no later: moved out
    int32_t first = 0;
    int32_t end = 0;
};

// A failure already labelled with its op: an enclosing control-flow op passes it on as it is.
class LabelledFailure : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

struct ParameterSlot {
    const NamedType* parameter;
    int32_t slot;
};

// Ops whose inputs are all constants and whose results are decompressed weights: run once at load.
bool isFoldedAtLoad(const Operation& op) { return op.type.rfind("constexpr_", 0) == 0; }

// Every op of a block, those of its nested blocks included.
void forEachOp(const Block& block, const std::function<void(const Operation&)>& visit) {
    for (const auto& op : block.operations) {
        visit(op);
        for (const auto& nested : op.blocks) forEachOp(nested, visit);
    }
}

int64_t decompressedBytes(const ValueType& type) {
    const int64_t count = checkedElementCount(type.dimensions);
    const Storage storage = storageOf(type.element);
    return count * (storage == Storage::int64 ? 8 : storage == Storage::boolean ? 1 : 4);
}

int64_t physicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(pages) * pageSize;
}

Tensor tensorOfArray(const std::shared_ptr<MLMultiArray>& array, const ValueType& declared) {
    // A rank-0 parameter is offered as [1].
    Shape shape = declared.rank() == 0 ? Shape{} : array->shape();
    const int64_t count = checkedElementCount(shape);
    switch (array->dataType()) {
        case MLMultiArrayDataType::float32:
            return Tensor::view(ElementType::fp32, std::move(shape), std::shared_ptr<const void>(array, array->dataPointer()),
                                array->dataPointer());
        case MLMultiArrayDataType::int32:
            return Tensor::view(ElementType::int32, std::move(shape), std::shared_ptr<const void>(array, array->dataPointer()),
                                array->dataPointer());
        case MLMultiArrayDataType::float16: {
            Tensor tensor = Tensor::make(ElementType::fp16, std::move(shape));
            const uint16_t* from = array->dataAs<const uint16_t>();
            for (int64_t i = 0; i < count; ++i) tensor.f32()[i] = platform::halfBitsToFloat(from[i]);
            return tensor;
        }
        default: failMalformed("an array of an unexpected data type");
    }
}

// A state buffer (fp16, possibly with strides) as a tensor.
Tensor tensorOfState(const MLMultiArray& buffer, const ValueType& declared) {
    Tensor tensor = Tensor::make(ElementType::fp16, declared.rank() == 0 ? Shape{} : buffer.shape());
    float* to = tensor.f32();
    // Every prediction converts each whole state (a key-value cache is the largest value a program has):
    // the buffers makeState makes are dense fp16 and take the direct loop.
    if (isContiguous(buffer) && buffer.dataType() == MLMultiArrayDataType::float16) {
        const uint16_t* from = buffer.dataAs<const uint16_t>();
        for (int64_t i = 0; i < tensor.count(); ++i) to[i] = platform::halfBitsToFloat(from[i]);
        return tensor;
    }
    for (int64_t i = 0; i < tensor.count(); ++i) to[i] = static_cast<float>(buffer.valueAt(i));
    return tensor;
}

std::shared_ptr<MLMultiArray> arrayOfTensor(const Tensor& tensor, MLMultiArrayDataType dataType) {
    Shape shape = tensor.rank() == 0 ? Shape{1} : tensor.shape();
    auto array = MLMultiArray::make(shape, dataType);
    const int64_t n = tensor.count();
    switch (dataType) {
        case MLMultiArrayDataType::float32: std::memcpy(array->dataPointer(), tensor.f32(), static_cast<size_t>(n) * 4); break;
        case MLMultiArrayDataType::int32: std::memcpy(array->dataPointer(), tensor.i32(), static_cast<size_t>(n) * 4); break;
        case MLMultiArrayDataType::float16: {
            // The one place an fp16 output is rounded: where the function stores it.
            uint16_t* to = array->dataAs<uint16_t>();
            for (int64_t i = 0; i < n; ++i) to[i] = platform::floatToHalfBits(tensor.f32()[i]);
            break;
        }
        default: failMalformed("an output of an unexpected data type");
    }
    return array;
}

void writeState(const Tensor& content, MLMultiArray& buffer) {
    const float* from = content.f32();
    if (isContiguous(buffer) && buffer.dataType() == MLMultiArrayDataType::float16) {
        uint16_t* to = buffer.dataAs<uint16_t>();
        for (int64_t i = 0; i < content.count(); ++i) to[i] = platform::floatToHalfBits(from[i]);
        return;
    }
    for (int64_t i = 0; i < content.count(); ++i) buffer.setValue(i, from[i]);
}

class Interpreter final : public Executor {
public:
    Interpreter(std::shared_ptr<const Program> program, const Function& function, const FunctionDescription& description,
                std::shared_ptr<WeightFiles> weights, std::string model)
        : program_(std::move(program)), function_(function), weights_(std::move(weights)), model_(std::move(model)),
          enumeratedInputs_(description.enumeratedInputs) {
        prepare();
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const Operation* current = nullptr;
        try {
            return execute(invocation, current);
        } catch (const MLModelError&) {
            throw;
        } catch (const RuntimeFailure& e) {
            throw MLModelError(e.kind(), prefix(current) + e.what());
        } catch (const std::bad_alloc&) {
            throw MLModelError(MLModelError::Kind::generic, prefix(current) + "out of memory");
        } catch (const std::exception& e) {
            throw MLModelError(MLModelError::Kind::generic, prefix(current) + e.what());
        }
    }

    void admit(const std::map<std::string, MLFeatureValue>& inputs) const override {
        for (const auto& [parameter, slot] : parameters_) {
            auto it = inputs.find(parameter->name);
            if (it == inputs.end() || !it->second.multiArrayValue()) continue;
            try {
                checkedElementCount(it->second.multiArrayValue()->shape());
            } catch (const RuntimeFailure& e) {
                throw MLModelError(MLModelError::Kind::generic, prefix(nullptr) + "the input \"" + parameter->name + "\": " + e.what());
            }
        }
    }

private:
    std::string prefix(const Operation* op) const {
        std::string text = "The model " + model_ + ", function \"" + function_.name + "\" failed";
        if (op) text += " in " + opLabel(*op);
        return text + ": ";
    }

    int32_t newSlot(ValueType type, Value constant = {}) {
        types_.push_back(std::move(type));
        constants_.push_back(std::move(constant));
        return static_cast<int32_t>(types_.size() - 1);
    }

    Value constantOf(const Value& literal) {
        if (literal.kind() == Value::Kind::blob) return Value(weights_->decode(literal.blobReference()));
        return literal;
    }

    // Every weight blob the function's ops name, and every weight a constant-producing op expands:
    // their decoded size is checked before any is decoded.
    void checkConstantMemory() const {
        int64_t total = 0;
        const auto add = [&](const Value& value) {
            if (value.kind() == Value::Kind::blob) total += WeightFiles::decodedBytes(value.blobReference());
        };
        forEachOp(function_.body, [&](const Operation& op) {
            if (isFoldedAtLoad(op) && builtinOps().knows(op.type)) {
                for (const auto& result : op.results) {
                    if (!result.type.isTensor() || !result.type.isFixed())
                        failMalformed(opLabel(op) + ": a decompressed weight must declare a fixed shape, not " +
                                      result.type.text());
                    try {
                        total += decompressedBytes(result.type);
                    } catch (const RuntimeFailure& e) {
                        throw RuntimeFailure(e.kind(), opLabel(op) + ": " + e.what());
                    }
                }
            }
            for (const auto& [key, attribute] : op.attributes) add(attribute);
            for (const auto& argument : op.arguments)
                for (const auto& binding : argument.bindings)
                    if (binding.literal) add(*binding.literal);
        });
        if (total > physicalMemoryBytes())
            failMalformed("the constants of function \"" + function_.name + "\" take " + std::to_string(total) +
                          " bytes, more than this machine's memory");
    }

    void prepare() {
        checkConstantMemory();
        std::unordered_map<std::string, int32_t> slots;
        for (const auto& parameter : function_.parameters) {
            const int32_t slot = newSlot(parameter.type);
            slots[parameter.name] = slot;
            parameters_.push_back({&parameter, slot});
        }
        ops_ = prepareOps(function_.body.operations, slots, 0);
        for (const auto& name : function_.body.outputs) outputs_.emplace_back(name, slots.at(name));
        // Intermediates are dropped after their last use, so a prediction holds only live values.
        std::vector<int32_t> returned;
        for (const auto& [name, slot] : outputs_) returned.push_back(slot);
        lastUse_.assign(types_.size(), -1);
        planReleases(ops_, 0, static_cast<int32_t>(types_.size()), returned);
        lastUse_ = {};
        // Constants only a folded op read (compressed weights, their tables) are not kept.
        std::vector<bool> used(types_.size(), false);
        markUsed(ops_, used);
        for (const auto& [name, slot] : outputs_) used[static_cast<size_t>(slot)] = true;
        for (size_t slot = 0; slot < used.size(); ++slot)
            if (!used[slot]) constants_[slot] = Value();
    }

    std::vector<PreparedOp> prepareOps(const std::vector<Operation>& operations, std::unordered_map<std::string, int32_t>& slots,
                                       int depth) {
        const OpRegistry& registry = builtinOps();
        std::vector<PreparedOp> prepared;
        for (const auto& op : operations) {
            try {
                prepareOp(op, registry, slots, prepared, depth);
            } catch (const LabelledFailure&) {
                throw;
            } catch (const RuntimeFailure& e) {
                throw LabelledFailure(e.kind(), "function \"" + function_.name + "\", " + opLabel(op) + ": " + e.what());
            }
        }
        return prepared;
    }

    // A block sees every name visible where its op stands, plus its parameters and its own
    // results, which vanish (uncovering any outer name they hid) when it ends.
    PreparedBlock prepareBlock(const Block& block, std::unordered_map<std::string, int32_t>& slots, int depth) {
        if (depth > kMaxNesting) failMalformed("blocks nest deeper than " + std::to_string(kMaxNesting) + " levels");
        std::vector<std::pair<std::string, std::optional<int32_t>>> hidden;
        const auto hide = [&](const std::string& name) {
            auto it = slots.find(name);
            hidden.emplace_back(name, it == slots.end() ? std::nullopt : std::optional<int32_t>(it->second));
        };
        for (const auto& parameter : block.parameters) hide(parameter.name);
        for (const auto& op : block.operations)
            for (const auto& result : op.results) hide(result.name);
        PreparedBlock prepared;
        prepared.first = static_cast<int32_t>(types_.size());
        for (const auto& parameter : block.parameters) {
            const int32_t slot = newSlot(parameter.type);
            slots[parameter.name] = slot;
            prepared.parameters.push_back(slot);
        }
        prepared.ops = prepareOps(block.operations, slots, depth);
        prepared.end = static_cast<int32_t>(types_.size());
        for (const auto& name : block.outputs) {
            auto it = slots.find(name);
            if (it == slots.end()) failMalformed("a block returns \"" + name + "\", which it does not see");
            prepared.outputs.push_back(it->second);
        }
        // A value returned twice is copied but the last time.
        std::unordered_map<int32_t, size_t> lastReturned;
        for (size_t i = 0; i < prepared.outputs.size(); ++i) lastReturned[prepared.outputs[i]] = i;
        for (size_t i = 0; i < prepared.outputs.size(); ++i) {
            const int32_t slot = prepared.outputs[i];
            prepared.handedOver.push_back(slot >= prepared.first && constants_[static_cast<size_t>(slot)].isNone() &&
                                          lastReturned[slot] == i);
        }
        for (auto it = hidden.rbegin(); it != hidden.rend(); ++it) {
            if (it->second) slots[it->first] = *it->second;
            else slots.erase(it->first);
        }
        return prepared;
    }

    // Marks, for each slot a block owns, the op of that block that reads it last (directly or
    // within its own blocks), and lists there the computed ones to release. Returns the slots from
    // outside the block that it reads.
    std::vector<int32_t> planReleases(std::vector<PreparedOp>& ops, int32_t first, int32_t end,
                                      const std::vector<int32_t>& returned) {
        std::vector<int32_t> owned;
        std::vector<int32_t> outside;
        const auto use = [&](int32_t slot, int32_t at) {
            if (slot < first || slot >= end) {
                outside.push_back(slot);
                return;
            }
            int32_t& last = lastUse_[static_cast<size_t>(slot)];
            if (last == -1) owned.push_back(slot);
            if (last != -2) last = at;
        };
        for (size_t i = 0; i < ops.size(); ++i) {
            for (const auto& argument : ops[i].arguments)
                for (int32_t slot : argument.slots) use(slot, static_cast<int32_t>(i));
            for (auto& block : ops[i].blocks)
                for (int32_t slot : planReleases(block.ops, block.first, block.end, block.outputs))
                    use(slot, static_cast<int32_t>(i));
        }
        // What the block returns is read after its last op: kept.
        for (int32_t slot : returned) {
            if (slot < first || slot >= end) {
                outside.push_back(slot);
            } else {
                if (lastUse_[static_cast<size_t>(slot)] == -1) owned.push_back(slot);
                lastUse_[static_cast<size_t>(slot)] = -2;
            }
        }
        for (int32_t slot : owned)
            if (lastUse_[static_cast<size_t>(slot)] >= 0 && constants_[static_cast<size_t>(slot)].isNone())
                ops[static_cast<size_t>(lastUse_[static_cast<size_t>(slot)])].released.push_back(slot);
        std::sort(outside.begin(), outside.end());
        outside.erase(std::unique(outside.begin(), outside.end()), outside.end());
        return outside;
    }

    static void markUsed(const std::vector<PreparedOp>& ops, std::vector<bool>& used) {
        for (const auto& op : ops) {
            for (const auto& argument : op.arguments)
                for (int32_t slot : argument.slots) used[static_cast<size_t>(slot)] = true;
            for (const auto& block : op.blocks) {
                markUsed(block.ops, used);
                for (int32_t slot : block.outputs) used[static_cast<size_t>(slot)] = true;
            }
        }
    }

    void prepareOp(const Operation& op, const OpRegistry& registry, std::unordered_map<std::string, int32_t>& slots,
                   std::vector<PreparedOp>& ops, int depth) {
        if (op.type == "const") {
            const Value* literal = op.attribute("val");
            if (!literal) failMalformed("it has no val");
            if (!op.arguments.empty()) failMalformed("it takes no arguments");
            if (op.results.size() != 1) failMalformed("it must declare one result");
            Value value = constantOf(*literal);
            checkAgainstDeclared(value, op.results[0].type);
            slots[op.results[0].name] = newSlot(op.results[0].type, std::move(value));
            return;
        }
        const Prepare prepareFn = registry.find(op.type, function_.opset);
        if (!prepareFn) {
            if (registry.knows(op.type))
                failMalformed("the op does not exist in opset " + function_.opsetText);
            failUnsupported("this runtime does not implement the op `" + op.type + "`");
        }
        // A constant-producing op of an older opset carries its parameters, blobs among them, as
        // attributes: its Prepare sees them decoded.
        const bool folded = isFoldedAtLoad(op);
        std::optional<Operation> decoded;
        if (folded) {
            decoded = op;
            for (auto& [key, attribute] : decoded->attributes) attribute = constantOf(attribute);
        }
        const Operation& seen = folded ? *decoded : op;
        PreparedOp prepared;
        prepared.operation = &op;
        for (const auto& argument : op.arguments) {
            BoundArgument bound{argument.name, argument.tuple, {}};
            for (const auto& binding : argument.bindings) {
                if (binding.literal) {
                    bound.slots.push_back(newSlot(binding.literalType, constantOf(*binding.literal)));
                } else {
                    bound.slots.push_back(slots.at(binding.name));
                }
            }
            prepared.arguments.push_back(std::move(bound));
        }
        std::vector<BlockSignature> signatures;
        for (const auto& block : op.blocks) {
            prepared.blocks.push_back(prepareBlock(block, slots, depth + 1));
            BlockSignature signature;
            for (int32_t slot : prepared.blocks.back().parameters) signature.parameters.push_back(types_[static_cast<size_t>(slot)]);
            for (int32_t slot : prepared.blocks.back().outputs) signature.outputs.push_back(types_[static_cast<size_t>(slot)]);
            signatures.push_back(std::move(signature));
        }
        LoadContext load(seen, function_.opset, prepared.arguments, types_, constants_);
        load.setBlocks(signatures);
        prepared.kernel = prepareFn(load);
        if (!op.blocks.empty() && !load.blocksTaken()) failMalformed("it takes no blocks");
        if (folded) {
            // Run once now; its results are constants like a const op's, shared by every prediction.
            std::vector<Value> outputs(op.results.size());
            RunContext run(seen, prepared.arguments, constants_, outputs);
            prepared.kernel(run);
            for (size_t i = 0; i < outputs.size(); ++i) {
                if (outputs[i].isNone()) failMalformed("it gave no result " + std::to_string(i));
                checkAgainstDeclared(outputs[i], op.results[i].type);
                slots[op.results[i].name] = newSlot(op.results[i].type, std::move(outputs[i]));
            }
            return;
        }
        for (const auto& result : op.results) {
            const int32_t slot = newSlot(result.type);
            slots[result.name] = slot;
            prepared.results.push_back(slot);
        }
        ops.push_back(std::move(prepared));
    }

    // What the ops of one prediction share: the frame, the op running (a failure names it) and the
    // loop bodies run so far.
    struct Prediction {
        std::vector<Value>& frame;
        const Operation*& current;
        int64_t iterations = 0;
    };

    // Runs the ops of the function's body or of a block; `current` follows the op running.
    void runOps(const std::vector<PreparedOp>& ops, Prediction& prediction) const {
        std::vector<Value>& frame = prediction.frame;
        const Operation*& current = prediction.current;
        // Outputs of the usual few results live on the stack: a loop running ops a million times
        // allocates nothing for them.
        std::array<Value, 4> few;
        std::vector<Value> many;
        for (const auto& op : ops) {
            current = op.operation;
            std::span<Value> outputs;
            if (op.results.size() <= few.size()) {
                few.fill(Value());
                outputs = std::span<Value>(few).first(op.results.size());
            } else {
                many.assign(op.results.size(), Value());
                outputs = many;
            }
            RunContext run(*op.operation, op.arguments, frame, outputs);
            FrameBlocks blocks(*this, op, prediction);
            if (!op.blocks.empty()) run.setBlockRunner(&blocks);
            op.kernel(run);
            current = op.operation;
            for (size_t i = 0; i < outputs.size(); ++i) {
                if (outputs[i].isNone()) failMalformed("it gave no result " + std::to_string(i));
                checkAgainstDeclared(outputs[i], op.operation->results[i].type);
                frame[static_cast<size_t>(op.results[i])] = std::move(outputs[i]);
            }
            for (int32_t slot : op.released) frame[static_cast<size_t>(slot)] = Value();
        }
    }

    void runBlock(const PreparedOp& owner, size_t index, std::vector<Value>& values, Prediction& prediction) const {
        std::vector<Value>& frame = prediction.frame;
        if (index >= owner.blocks.size()) failMalformed("it has no block " + std::to_string(index + 1));
        const PreparedBlock& block = owner.blocks[index];
        const Block& written = owner.operation->blocks[index];
        if (values.size() != block.parameters.size())
            failMalformed("its block " + std::to_string(index + 1) + " takes " + std::to_string(block.parameters.size()) +
                          " values, not " + std::to_string(values.size()));
        for (size_t i = 0; i < values.size(); ++i) {
            const int32_t slot = block.parameters[i];
            const ValueType& declared = types_[static_cast<size_t>(slot)];
            try {
                checkAgainstDeclared(values[i], declared);
            } catch (const RuntimeFailure&) {
                failMalformed("the parameter \"" + written.parameters[i].name + "\" of its block " + std::to_string(index + 1) +
                              " is declared " + declared.text() + " but would take " + values[i].type().text());
            }
            frame[static_cast<size_t>(slot)] = std::move(values[i]);
        }
        runOps(block.ops, prediction);
        prediction.current = owner.operation;
        values.resize(block.outputs.size());
        for (size_t i = 0; i < block.outputs.size(); ++i) {
            Value& held = frame[static_cast<size_t>(block.outputs[i])];
            values[i] = block.handedOver[i] ? std::exchange(held, Value()) : held;
        }
    }

    // The blocks of the op running, as its kernel runs them.
    class FrameBlocks final : public BlockRunner {
    public:
        FrameBlocks(const Interpreter& interpreter, const PreparedOp& op, Prediction& prediction)
            : interpreter_(interpreter), op_(op), prediction_(prediction) {}
        void run(size_t block, std::vector<Value>& values) override { interpreter_.runBlock(op_, block, values, prediction_); }
        // Loops nested in loops share the cap: together they cannot run a prediction for ever.
        void countIteration() override {
            if (++prediction_.iterations > kMaxLoopIterations)
                failMalformed("the loops of one prediction may run " + std::to_string(kMaxLoopIterations) +
                              " iterations together; it would run more");
        }

    private:
        const Interpreter& interpreter_;
        const PreparedOp& op_;
        Prediction& prediction_;
    };

    std::map<std::string, MLFeatureValue> execute(const Invocation& invocation, const Operation*& current) {
        checkEnumeratedIndex(invocation);
        std::vector<Value> frame = constants_;
        std::vector<StateCell> cells;
        cells.reserve(parameters_.size());
        std::vector<std::pair<StateCell*, Tensor>> initial;
        for (const auto& [parameter, slot] : parameters_) {
            if (parameter->type.kind == ValueType::Kind::state) {
                if (!invocation.states || !invocation.states->contains(parameter->name))
                    throw MLModelError(MLModelError::Kind::parameters, "The state \"" + parameter->name + "\" was not given");
                cells.push_back(StateCell{parameter->name, tensorOfState(*invocation.states->at(parameter->name), parameter->type)});
                frame[static_cast<size_t>(slot)] = Value::state(&cells.back());
                continue;
            }
            auto it = invocation.inputs.find(parameter->name);
            if (it == invocation.inputs.end() || !it->second.multiArrayValue())
                throw MLModelError(MLModelError::Kind::featureType, "Required input \"" + parameter->name + "\" was not given");
            Tensor tensor = tensorOfArray(it->second.multiArrayValue(), parameter->type);
            if (!parameter->type.admits(tensor.shape()))
                throw MLModelError(MLModelError::Kind::featureType, "Input \"" + parameter->name + "\" has shape " +
                                                                        shapeText(tensor.shape()) + ", not " + parameter->type.text());
            frame[static_cast<size_t>(slot)] = Value(std::move(tensor));
        }
        for (auto& cell : cells) initial.emplace_back(&cell, cell.content);

        Prediction prediction{frame, current};
        const kernels::KernelThreads threads(invocation.computeUnits != MLComputeUnits::cpuOnly);
        runOps(ops_, prediction);
        current = nullptr;

        std::map<std::string, MLFeatureValue> produced;
        for (const auto& [name, slot] : outputs_) {
            const MLMultiArrayDataType dataType =
                invocation.description.outputDescriptionsByName.at(name).multiArrayConstraint->dataType;
            produced.emplace(name, MLFeatureValue::featureValueWithMultiArray(
                                       arrayOfTensor(frame[static_cast<size_t>(slot)].tensor(), dataType)));
        }
        // Everything that can fail has run: the states take what the function wrote.
        for (const auto& [cell, before] : initial)
            if (!cell->content.sharesStorageWith(before)) writeState(cell->content, *invocation.states->at(cell->name));
        return produced;
    }

    // Inputs with enumerated shapes must all use one index of their lists.
    void checkEnumeratedIndex(const Invocation& invocation) const {
        if (enumeratedInputs_.size() < 2) return;
        std::vector<bool> common;
        for (const auto& name : enumeratedInputs_) {
            auto it = invocation.inputs.find(name);
            if (it == invocation.inputs.end() || !it->second.multiArrayValue()) continue;
            const auto& shapes =
                invocation.description.inputDescriptionsByName.at(name).multiArrayConstraint->shapeConstraint.enumeratedShapes;
            if (common.empty()) common.assign(shapes.size(), true);
            for (size_t i = 0; i < shapes.size() && i < common.size(); ++i)
                common[i] = common[i] && shapes[i] == it->second.multiArrayValue()->shape();
        }
        for (bool possible : common)
            if (possible) return;
        throw MLModelError(MLModelError::Kind::featureType,
                           "The inputs with enumerated shapes must use one index of their shape lists together");
    }

    std::shared_ptr<const Program> program_;
    const Function& function_;
    std::shared_ptr<WeightFiles> weights_;
    std::string model_;
    std::vector<std::string> enumeratedInputs_;
    std::vector<ValueType> types_;
    std::vector<Value> constants_;
    std::vector<ParameterSlot> parameters_;
    std::vector<PreparedOp> ops_;
    std::vector<int32_t> lastUse_;  // while releases are planned: -1 unread, -2 returned, else the op
    std::vector<std::pair<std::string, int32_t>> outputs_;
};

}  // namespace

std::unique_ptr<Executor> makeInterpreter(std::shared_ptr<const Program> program, const Function& function,
                                          const FunctionDescription& description, std::shared_ptr<WeightFiles> weights,
                                          std::string model) {
    return std::make_unique<Interpreter>(std::move(program), function, description, std::move(weights),
                                         std::move(model));
}

}  // namespace coreml::runtime
