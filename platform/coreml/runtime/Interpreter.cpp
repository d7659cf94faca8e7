#include "platform/coreml/runtime/Interpreter.hpp"

#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/runtime/Budget.hpp"
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/OpHarness.hpp"
#include "platform/coreml/runtime/Parser.hpp"
#include "platform/coreml/runtime/Plan.hpp"
#include "platform/coreml/runtime/StateContents.hpp"
#include "platform/coreml/runtime/ValuePool.hpp"
#include "platform/coreml/runtime/ops/AttentionKernels.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "platform/coreml/runtime/ops/OpFamilies.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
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
    std::vector<int32_t> reads;         // every slot it reads, its blocks' reads from outside included
    std::vector<int32_t> argumentSlots;  // the slots of its arguments, in one list
    bool inPlace = false;               // an element-wise op: its result may take a dying input's place
    bool view = false;                  // its result is its input seen under another shape
    int32_t partialArgument = -1;       // the argument it may take partial (PartialContents), or -1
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

std::atomic<bool>& replayingRecordings() {
    static std::atomic<bool> replaying{false};
    return replaying;
}

std::atomic<int64_t> heldConstantBytes{0};
// Interpreters alive: when the last goes, the arenas waiting for their predictions go too.
std::atomic<int64_t> interpretersAlive{0};

std::atomic<bool>& foldingEveryCompressedWeight() {
    static std::atomic<bool> folding{false};
    return folding;
}

// A prediction whose values did not come as its plan recorded (a shape that depends on values):
// it runs again, recording a new plan.
struct PlanMismatch {};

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

// The weight matrices of lstm, gru and rnn.
bool isRecurrentWeight(std::string_view argument) {
    return argument == "weight_ih" || argument == "weight_hh" || argument == "weight_ih_back" ||
           argument == "weight_hh_back";
}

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

// Beyond this, an fp16 input is converted at each prediction into a place of its plan rather than kept.
constexpr int64_t kKeptConversionFloats = int64_t{1} << 18;

// The shape an input is offered under: a rank-0 parameter is offered as [1].
Shape inputShape(const MLMultiArray& array, const ValueType& declared) {
    return declared.rank() == 0 ? Shape{} : Shape(array.shape());
}

// Whether an fp16 input is converted into a place of the prediction rather than a kept tensor.
bool convertedInPlan(const MLMultiArray& array, const ValueType& declared) {
    return array.dataType() == MLMultiArrayDataType::float16 &&
           checkedElementCount(inputShape(array, declared)) > kKeptConversionFloats;
}

// The floats of an fp16 array, into `to` of its count.
void convertHalves(const MLMultiArray& array, Tensor& to) {
    const uint16_t* from = array.dataAs<const uint16_t>();
    float* into = to.f32();
    for (int64_t i = 0, n = to.count(); i < n; ++i) into[i] = platform::halfBitsToFloat(from[i]);
}

// `kept`: tensors an fp16 array is converted into, kept between predictions (reusableTensor).
Tensor tensorOfArray(const std::shared_ptr<MLMultiArray>& array, const ValueType& declared, std::vector<Tensor>& kept) {
    Shape shape = inputShape(*array, declared);
    switch (array->dataType()) {
        case MLMultiArrayDataType::float32:
            return Tensor::view(ElementType::fp32, std::move(shape), std::shared_ptr<const void>(array, array->dataPointer()),
                                array->dataPointer());
        case MLMultiArrayDataType::int32:
            return Tensor::view(ElementType::int32, std::move(shape), std::shared_ptr<const void>(array, array->dataPointer()),
                                array->dataPointer());
        case MLMultiArrayDataType::float16: {
            Tensor tensor = reusableTensor(kept, ElementType::fp16, shape);
            convertHalves(*array, tensor);
            return tensor;
        }
        default: failMalformed("an array of an unexpected data type");
    }
}

// Into a dense array of the tensor's count: its data type decides the conversion.
void writeTensor(const Tensor& tensor, MLMultiArray& array) {
    const int64_t n = tensor.count();
    switch (array.dataType()) {
        case MLMultiArrayDataType::float32: std::memcpy(array.dataPointer(), tensor.f32(), static_cast<size_t>(n) * 4); break;
        case MLMultiArrayDataType::int32: std::memcpy(array.dataPointer(), tensor.i32(), static_cast<size_t>(n) * 4); break;
        case MLMultiArrayDataType::float16: {
            // The one place an fp16 output is rounded: where the function stores it.
            uint16_t* to = array.dataAs<uint16_t>();
            for (int64_t i = 0; i < n; ++i) to[i] = platform::floatToHalfBits(tensor.f32()[i]);
            break;
        }
        default: failMalformed("an output of an unexpected data type");
    }
}

std::shared_ptr<MLMultiArray> arrayOfTensor(const Tensor& tensor, MLMultiArrayDataType dataType) {
    // writeTensor sets every element: no zero-fill first.
    auto array = uninitialisedArray(tensor.rank() == 0 ? std::vector<int64_t>{1} : std::vector<int64_t>(tensor.shape()),
                                    dataType);
    writeTensor(tensor, *array);
    return array;
}

// The float working copies of one state object's states, by name: made by the first prediction on the
// state, then reused by every prediction of any function of the bundle on it, so that a step neither
// allocates nor faults in pages for them. What they hold between predictions is stale: each prediction
// converts from the fp16 buffers what it reads.
class WorkingCopies final : public StateWorkspace {
public:
    // The working copy of `name`, of `shape`; made on the heap the first time, never in a recording's pool.
    Tensor& copyOf(const std::string& name, const Shape& shape) {
        auto it = copies_.find(name);
        if (it != copies_.end() && it->second.shape() == shape) return it->second;
        const ValuePool::Open heap(nullptr);
        Tensor made = Tensor::make(ElementType::fp16, shape, Tensor::Contents::unset);
        if (it != copies_.end()) return it->second = std::move(made);
        return copies_.emplace(name, std::move(made)).first->second;
    }

private:
    std::map<std::string, Tensor, std::less<>> copies_;
};

class Interpreter final : public Executor {
public:
    Interpreter(std::shared_ptr<const Program> program, const Function& function, const FunctionDescription& description,
                std::shared_ptr<WeightFiles> weights, std::string model)
        : program_(std::move(program)), function_(function), weights_(std::move(weights)), model_(std::move(model)),
          enumeratedInputs_(description.enumeratedInputs) {
        prepare();
        heldConstantBytes.fetch_add(constantBytes_, std::memory_order_relaxed);
        interpretersAlive.fetch_add(1, std::memory_order_relaxed);
    }
    ~Interpreter() override {
        heldConstantBytes.fetch_sub(constantBytes_, std::memory_order_relaxed);
        if (interpretersAlive.fetch_sub(1, std::memory_order_acq_rel) == 1) ArenaCache::shared().releaseIdle();
    }
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        std::map<std::string, MLFeatureValue> outputs;
        runInto(invocation, outputs);
        return outputs;
    }

    void runInto(const Invocation& invocation, std::map<std::string, MLFeatureValue>& outputs) override {
        const Operation* current = nullptr;
        try {
            execute(invocation, current, outputs);
        } catch (const MLModelError&) {
            throw;
        } catch (const RuntimeFailure& e) {
            throw MLModelError(e.kind(), prefix(current) + e.what());
        } catch (const std::bad_alloc&) {
            throw MLModelError(MLModelError::Kind::resourceLimit, prefix(current) + "out of memory");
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

    PlanStatistics statistics() const {
        PlanStatistics statistics{plans_.size(), plansMade_, 0, budget_->elementOperations()};
        const Plan* last = nullptr;
        for (const auto& plan : plans_)
            if (!last || plan->lastUsed > last->lastUsed) last = plan.get();
        if (last) statistics.arenaBytes = last->arenaBytes;
        statistics.recordedBytes = recordedBytes_;
        return statistics;
    }

private:
    std::string prefix(const Operation* op) const {
        std::string text = "The model " + model_ + ", function \"" + function_.name + "\" failed";
        if (op) text += " in " + opLabel(*op);
        return text + ": ";
    }

    // `type` is the program's own (a parameter's, a result's, a literal's): the program outlives the
    // interpreter.
    int32_t newSlot(const ValueType& type, Value constant = {}) {
        types_.push_back(&type);
        constants_.push_back(std::move(constant));
        return static_cast<int32_t>(types_.size() - 1);
    }
    int32_t newSlot(ValueType&& type, Value constant = {}) = delete;

    Value constantOf(const Value& literal) {
        if (literal.kind() == Value::Kind::blob) return Value(weights_->decode(literal.blobReference()));
        return literal;
    }

    // As checkAgainstDeclared, for constants held in another form too (a weight blob left undecoded, a
    // weight kept compressed): their types stand for the tensors they hold.
    static void checkConstantAgainstDeclared(const Value& value, const ValueType& declared) {
        if (value.kind() != Value::Kind::blob && value.kind() != Value::Kind::compressed) {
            checkAgainstDeclared(value, declared);
            return;
        }
        const ValueType held = value.type();
        if (!declared.isTensor() || held.element != declared.element || !declared.admits(held.dimensions))
            failMalformed("the result is " + held.text() + " where " + declared.text() + " is declared");
    }

    // An fp16 weight blob viewed where its file holds it, its record checked as decoding it would.
    Value heldAsStored(const Value& literal) {
        const BlobReference& reference = literal.blobReference();
        weights_->check(reference);
        const WeightFiles::Stored stored = weights_->stored(reference);
        return Value::compressed(std::make_shared<const CompressedMatrix>(
            reference.type.dimensions, CompressedMatrix::Codes{ElementType::fp16, stored.owner, stored.data}));
    }

    // A weight blob left undecoded, its record checked as decoding it would.
    Value checkedBlob(const Value& literal) {
        weights_->check(literal.blobReference());
        return literal;
    }

    // Every weight blob the function's ops name, and every weight a constant-producing op expands:
    // their decoded size is checked before any is decoded. A weight kept compressed counts its scales
    // (and offsets) only: its codes stay in the mapped file.
    void checkConstantMemory() {
        int64_t total = 0;
        const auto add = [&](const Value& value) {
            if (value.kind() == Value::Kind::blob) total += WeightFiles::decodedBytes(value.blobReference());
        };
        forEachOp(function_.body, [&](const Operation& op) {
            const bool kept = keptCompressed_.contains(&op);
            if (isFoldedAtLoad(op) && builtinOps().knows(op.type)) {
                for (const auto& result : op.results) {
                    if (!result.type.isTensor() || !result.type.isFixed())
                        failMalformed(opLabel(op) + ": a decompressed weight must declare a fixed shape, not " +
                                      result.type.text());
                    try {
                        if (!kept) total += decompressedBytes(result.type);
                    } catch (const RuntimeFailure& e) {
                        throw RuntimeFailure(e.kind(), opLabel(op) + ": " + e.what());
                    }
                }
            }
            if (!undecodedData_.contains(&op) && !halfWeights_.contains(&op))
                for (const auto& [key, attribute] : op.attributes) add(attribute);
            for (const auto& argument : op.arguments)
                for (const auto& binding : argument.bindings)
                    if (binding.literal && !(kept && argument.name == "data")) add(*binding.literal);
        });
        constantBytes_ = 0;
        chargeConstants(total);
    }

    // Adds to the bytes the function's constants take, failing beyond the machine's memory.
    void chargeConstants(int64_t bytes) {
        constantBytes_ += bytes;
        if (constantBytes_ > physicalMemoryBytes())
            failBeyondLimit("the constants of function \"" + function_.name + "\" take " +
                          std::to_string(constantBytes_) + " bytes, more than this machine's memory");
    }

    // Which weights stay compressed (CompressedMatrix.hpp): each constexpr_blockwise_shift_scale of the
    // body whose one result only linear ops of the body read, all as their weight, with its data given
    // as an input. Its data stays undecoded when it is a weight blob: given as a literal, or by a const
    // op of the body that only such ops read. Uses are counted by name in nested blocks too: a block
    // that reads a name (or one of its own that hides it) keeps the weight folded.
    void planCompression() {
        if (foldingEveryCompressedWeight().load(std::memory_order_relaxed)) return;
        std::unordered_map<std::string, int64_t> weightUses, convUses, dataUses, otherUses;
        // Reads of ops that take an fp16 weight held as stored: a recurrent layer's weight matrices, a
        // matmul's constant operand (both expanded whole into scratch at each prediction), a gather's table
        // (its rows expanded as they are picked).
        std::unordered_map<std::string, int64_t> recurrentUses, matmulUses, tableUses;
        const std::function<void(const Block&, bool)> count = [&](const Block& block, bool body) {
            for (const auto& op : block.operations) {
                for (const auto& argument : op.arguments)
                    for (const auto& binding : argument.bindings) {
                        if (binding.literal) continue;
                        const bool single = body && !argument.tuple;
                        if (single && op.type == "linear" && argument.name == "weight")
                            ++weightUses[binding.name];
                        else if (single && (op.type == "conv" || op.type == "conv_transpose") &&
                                 argument.name == "weight")
                            ++convUses[binding.name];
                        else if (single && op.type == "constexpr_blockwise_shift_scale" && argument.name == "data")
                            ++dataUses[binding.name];
                        else if (single && (op.type == "lstm" || op.type == "gru" || op.type == "rnn") &&
                                 isRecurrentWeight(argument.name))
                            ++recurrentUses[binding.name];
                        else if (single && op.type == "matmul" && (argument.name == "x" || argument.name == "y"))
                            ++matmulUses[binding.name];
                        else if (single && op.type == "gather" && argument.name == "x")
                            ++tableUses[binding.name];
                        else
                            ++otherUses[binding.name];
                    }
                for (const auto& nested : op.blocks) {
                    count(nested, false);
                    for (const auto& name : nested.outputs) ++otherUses[name];
                }
            }
        };
        count(function_.body, true);
        for (const auto& name : function_.body.outputs) ++otherUses[name];
        std::unordered_map<std::string, int64_t> keptDataUses;
        for (const auto& op : function_.body.operations) {
            if (op.type != "constexpr_blockwise_shift_scale" || op.results.size() != 1) continue;
            const std::string& result = op.results[0].name;
            if (weightUses[result] == 0 || otherUses[result] > 0 || dataUses[result] > 0 || convUses[result] > 0 ||
                recurrentUses[result] > 0 || matmulUses[result] > 0 || tableUses[result] > 0)
                continue;
            const auto data = std::find_if(op.arguments.begin(), op.arguments.end(),
                                           [](const Argument& a) { return a.name == "data"; });
            if (data == op.arguments.end() || data->tuple || data->bindings.size() != 1) continue;
            keptCompressed_.insert(&op);
            if (!data->bindings[0].literal) ++keptDataUses[data->bindings[0].name];
        }
        for (const auto& op : function_.body.operations) {
            if (op.type != "const" || op.results.size() != 1) continue;
            const std::string& result = op.results[0].name;
            const Value* literal = op.attribute("val");
            if (!literal || literal->kind() != Value::Kind::blob || !op.results[0].type.isTensor() ||
                literal->blobReference().type.element != op.results[0].type.element ||
                !op.results[0].type.admits(literal->blobReference().type.dimensions) || keptDataUses[result] == 0 ||
                keptDataUses[result] != dataUses[result] || otherUses[result] > 0 || weightUses[result] > 0 ||
                convUses[result] > 0 || recurrentUses[result] > 0 || matmulUses[result] > 0 || tableUses[result] > 0)
                continue;
            undecodedData_.insert(&op);
        }
        // fp16 weights only products, recurrent layers and gathers read stay as their file stores them.
        for (const auto& op : function_.body.operations) {
            if (op.type != "const" || op.results.size() != 1) continue;
            const std::string& result = op.results[0].name;
            const Value* literal = op.attribute("val");
            if (!literal || literal->kind() != Value::Kind::blob) continue;
            const ValueType& stored = literal->blobReference().type;
            if (stored.element != ElementType::fp16 || op.results[0].type.element != ElementType::fp16 ||
                !op.results[0].type.admits(stored.dimensions) || stored.rank() < 1 || !stored.isFixed())
                continue;
            const int64_t expandedWhole = convUses[result] + recurrentUses[result] + matmulUses[result];
            if (weightUses[result] + expandedWhole + tableUses[result] == 0 || otherUses[result] > 0 ||
                dataUses[result] > 0)
                continue;
            if (weightUses[result] > 0 &&
                (stored.rank() != 2 || !kernels::compressedProductFits(stored.dimensions[0], stored.dimensions[1])))
                continue;
            // A convolution, a recurrent layer and a matmul expand the whole weight into a scratch slot at
            // each prediction.
            if (expandedWhole > 0 && !kernels::expandedWeightFits(checkedElementCount(stored.dimensions))) continue;
            if (recurrentUses[result] > 0 && stored.rank() != 2) continue;
            halfWeights_.insert(&op);
        }
    }

    // A weight of `op` (in keptCompressed_) kept compressed over its undecoded data blob, or nullopt
    // when it is folded after all: its data, decoded now, and its result count in full.
    std::optional<Value> keepCompressed(const Operation& seen, const Operation& op, const PreparedOp& prepared) {
        for (const auto& argument : prepared.arguments) {
            if (argument.name != "data" || argument.slots.size() != 1) continue;
            Value& data = constants_[static_cast<size_t>(argument.slots[0])];
            if (data.kind() == Value::Kind::blob) {
                const BlobReference reference = data.blobReference();
                const WeightFiles::Stored stored = weights_->stored(reference);
                LoadContext load(seen, function_.opset, prepared.arguments, types_, constants_);
                if (std::optional<Value> kept = keepBlockwiseCompressed(load, stored.owner, stored.data)) return kept;
                chargeConstants(WeightFiles::decodedBytes(reference));
                data = Value(weights_->decode(reference));
            }
        }
        for (const auto& result : op.results) chargeConstants(decompressedBytes(result.type));
        return std::nullopt;
    }

    void prepare() {
        planCompression();
        checkConstantMemory();
        std::unordered_map<std::string, int32_t> slots;
        for (const auto& parameter : function_.parameters) {
            const int32_t slot = newSlot(parameter.type);
            slots[parameter.name] = slot;
            parameters_.push_back({&parameter, slot});
        }
        ops_ = prepareOps(function_.body.operations, slots, 0);
        runsBlocks_ = std::any_of(ops_.begin(), ops_.end(), [](const PreparedOp& op) { return !op.blocks.empty(); });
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
        checkDeclaredArena();
        for (size_t slot = 0; slot < constants_.size(); ++slot)
            if (constants_[slot].isNone()) variableSlots_.push_back(static_cast<int32_t>(slot));
        // The frame starts as the constants, which stay in it from one prediction to the next: no
        // second list of them is kept.
        types_.shrink_to_fit();
        variableSlots_.shrink_to_fit();
        frame_ = std::move(constants_);
        frame_.shrink_to_fit();
        constants_ = {};
        for (const auto& [parameter, slot] : parameters_)
            if (parameter->type.kind == ValueType::Kind::state)
                cells_.push_back(StateCell{parameter->name, {}, {}, {}});
        stateBuffers_.resize(cells_.size());
        workingCopies_.resize(cells_.size());
        parameterTensors_.resize(parameters_.size());
    }

    // The arena the values the program declares with fixed shapes need at least, laid out as a
    // plan would lay them out: a program that could never predict within the caps (the bytes of one
    // prediction, the machine's memory) fails at load, naming the op whose value reaches highest. What
    // the process may use now is a prediction's concern: a cgroup all but full as a model loads may
    // have room when it predicts.
    void checkDeclaredArena() const {
        std::vector<int32_t> slotBlock(types_.size(), -1);
        std::vector<PlanBlock> blocks;
        for (size_t i = 0; i < ops_.size(); ++i) {
            const PreparedOp& op = ops_[i];
            const auto at = static_cast<int32_t>(i);
            for (int32_t slot : op.reads)
                if (const int32_t block = slotBlock[static_cast<size_t>(slot)]; block >= 0)
                    blocks[static_cast<size_t>(block)].end = std::max(blocks[static_cast<size_t>(block)].end, at);
            if (op.view) {
                if (!op.arguments.empty() && !op.arguments[0].slots.empty() && op.results.size() == 1)
                    slotBlock[static_cast<size_t>(op.results[0])] = slotBlock[static_cast<size_t>(op.arguments[0].slots[0])];
                continue;
            }
            // Ops that may hand on what they read make nothing of their own.
            const std::string& type = op.operation->type;
            if (!op.blocks.empty() || type == "identity" || type == "cast" || type == "read_state" ||
                type == "coreml_update_state")
                continue;
            for (size_t r = 0; r < op.results.size(); ++r) {
                const ValueType& declared = *types_[static_cast<size_t>(op.results[r])];
                if (!declared.isTensor() || !declared.isFixed() || storageOf(declared.element) == Storage::none) continue;
                PlanBlock block;
                try {
                    block.bytes = Tensor::storageBytes(declared.element, declared.dimensions);
                } catch (const RuntimeFailure& e) {
                    throw RuntimeFailure(e.kind(), "function \"" + function_.name + "\", " + opLabel(*op.operation) + ": " + e.what());
                }
                block.start = block.end = at;
                if (op.inPlace)
                    for (const auto& argument : op.arguments)
                        for (int32_t slot : argument.slots) {
                            const int32_t lender = slotBlock[static_cast<size_t>(slot)];
                            const ValueType& read = *types_[static_cast<size_t>(slot)];
                            if (lender >= 0 && read.dimensions == declared.dimensions &&
                                storageOf(read.element) == storageOf(declared.element))
                                block.lenders.push_back(lender);
                        }
                slotBlock[static_cast<size_t>(op.results[r])] = static_cast<int32_t>(blocks.size());
                blocks.push_back(std::move(block));
            }
        }
        for (const auto& [name, slot] : outputs_)
            if (const int32_t block = slotBlock[static_cast<size_t>(slot)]; block >= 0)
                blocks[static_cast<size_t>(block)].end = kLivesToEnd;
        const Operation* top = nullptr;
        try {
            checkArena(blocks, layOutBlocks(blocks), std::min(kMaxLiveBytes, memory_), top);
        } catch (const RuntimeFailure& e) {
            if (!top) throw;
            throw RuntimeFailure(e.kind(), "function \"" + function_.name + "\", " + opLabel(*top) + ": " + e.what());
        }
    }

    // Fails when a laid-out arena is beyond `limit`, what a prediction may hold, `top` then the op
    // whose value reaches highest in it.
    void checkArena(const std::vector<PlanBlock>& blocks, int64_t bytes, int64_t limit, const Operation*& top) const {
        try {
            checkArenaBytes(bytes, limit);
        } catch (const RuntimeFailure&) {
            if (const int32_t op = opAtArenaTop(blocks); op >= 0) top = ops_[static_cast<size_t>(op)].operation;
            throw;
        }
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
        prepared.shrink_to_fit();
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
                for (int32_t slot : argument.slots) {
                    use(slot, static_cast<int32_t>(i));
                    ops[i].reads.push_back(slot);
                }
            for (auto& block : ops[i].blocks)
                for (int32_t slot : planReleases(block.ops, block.first, block.end, block.outputs)) {
                    use(slot, static_cast<int32_t>(i));
                    ops[i].reads.push_back(slot);
                }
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
            Value value = undecodedData_.contains(&op) ? checkedBlob(*literal)
                          : halfWeights_.contains(&op) ? heldAsStored(*literal)
                                                       : constantOf(*literal);
            checkConstantAgainstDeclared(value, op.results[0].type);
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
        const bool kept = keptCompressed_.contains(&op);
        PreparedOp prepared;
        prepared.operation = &op;
        for (const auto& argument : op.arguments) {
            BoundArgument bound{argument.name, argument.tuple, {}};
            for (const auto& binding : argument.bindings) {
                if (binding.literal) {
                    const bool undecoded =
                        kept && argument.name == "data" && binding.literal->kind() == Value::Kind::blob;
                    bound.slots.push_back(newSlot(*binding.literalType, undecoded ? checkedBlob(*binding.literal)
                                                                                  : constantOf(*binding.literal)));
                } else {
                    bound.slots.push_back(slots.at(binding.name));
                }
            }
            prepared.argumentSlots.insert(prepared.argumentSlots.end(), bound.slots.begin(), bound.slots.end());
            prepared.arguments.push_back(std::move(bound));
        }
        std::vector<BlockSignature> signatures;
        for (const auto& block : op.blocks) {
            prepared.blocks.push_back(prepareBlock(block, slots, depth + 1));
            BlockSignature signature;
            for (int32_t slot : prepared.blocks.back().parameters)
                signature.parameters.push_back(*types_[static_cast<size_t>(slot)]);
            for (int32_t slot : prepared.blocks.back().outputs)
                signature.outputs.push_back(*types_[static_cast<size_t>(slot)]);
            signatures.push_back(std::move(signature));
        }
        if (kept) {
            if (std::optional<Value> compressed = keepCompressed(seen, op, prepared)) {
                checkConstantAgainstDeclared(*compressed, op.results[0].type);
                slots[op.results[0].name] = newSlot(op.results[0].type, std::move(*compressed));
                return;
            }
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
        prepared.inPlace = registry.allowsInPlace(op.type);
        prepared.view = op.type == "reshape" || op.type == "expand_dims" || op.type == "squeeze" || op.type == "flatten2d";
        // Ops that hand their input on unread, or say what they read of it.
        const char* partial =
            prepared.view || op.type == "identity" || op.type == "slice_by_index" || op.type == "slice_update" ? "x"
            : op.type == "write_state"                                                                         ? "data"
            : op.type == "coreml_update_state"                                                                 ? "value"
                                               : nullptr;
        for (size_t a = 0; partial && a < prepared.arguments.size(); ++a)
            if (prepared.arguments[a].name == partial) prepared.partialArgument = static_cast<int32_t>(a);
        ops.push_back(std::move(prepared));
    }

    // What the ops of one prediction share: the frame, the op running (a failure names it) and the
    // loop bodies run so far.
    struct Prediction {
        std::vector<Value>& frame;
        const Operation*& current;
        StateContents& states;
        int64_t iterations = 0;
    };

    // Whether the frame's hold on `op`'s partial argument ends with it: no later op reads that slot.
    static bool partialArgumentDies(const PreparedOp& op) {
        if (op.partialArgument < 0) return false;
        const std::vector<int32_t>& slots = op.arguments[static_cast<size_t>(op.partialArgument)].slots;
        if (slots.size() != 1) return false;
        const int32_t slot = slots[0];
        return std::count(op.argumentSlots.begin(), op.argumentSlots.end(), slot) == 1 &&
               std::find(op.released.begin(), op.released.end(), slot) != op.released.end();
    }

    // Before `op` runs: every partial tensor it reads whole, made whole.
    static void makeInputsWhole(const PreparedOp& op, const std::vector<Value>& frame, StateContents& states) {
        for (size_t a = 0; a < op.arguments.size(); ++a) {
            if (static_cast<int32_t>(a) == op.partialArgument) continue;
            for (int32_t slot : op.arguments[a].slots) makeWhole(frame[static_cast<size_t>(slot)], states);
        }
    }
    static void makeWhole(const Value& value, StateContents& states) {
        if (const Tensor* tensor = value.tensorIfAny()) {
            states.makeWhole(*tensor);
        } else if (value.kind() == Value::Kind::tuple) {
            for (const Value& item : value.items()) makeWhole(item, states);
        }
    }

    class PlanPlacer;

    // Runs the ops of the function's body or of a block; `current` follows the op running.
    // `placer` places the results of the body's ops (null for a block's).
    void runOps(const std::vector<PreparedOp>& ops, Prediction& prediction, PlanPlacer* placer = nullptr) const {
        std::vector<Value>& frame = prediction.frame;
        const Operation*& current = prediction.current;
        // Outputs of the usual few results live on the stack: a loop running ops a million times
        // allocates nothing for them.
        std::array<Value, 4> few;
        std::vector<Value> many;
        for (size_t index = 0; index < ops.size(); ++index) {
            const PreparedOp& op = ops[index];
            current = op.operation;
            std::span<Value> outputs;
            if (op.results.size() <= few.size()) {
                few.fill(Value());
                outputs = std::span<Value>(few).first(op.results.size());
            } else {
                many.assign(op.results.size(), Value());
                outputs = many;
            }
            // What the op reads counts against the prediction's element operations before it runs.
            int64_t read = 0;
            for (int32_t slot : op.argumentSlots)
                if (const Tensor* tensor = frame[static_cast<size_t>(slot)].tensorIfAny()) read += tensor->count();
            budget_->chargeOp(read);
            RunContext run(*op.operation, op.arguments, frame, outputs);
            if (!cells_.empty()) {
                if (prediction.states.any()) makeInputsWhole(op, frame, prediction.states);
                prediction.states.setArgumentDies(partialArgumentDies(op));
                run.setPartialContents(&prediction.states);
            }
            FrameBlocks blocks(*this, op, prediction);
            if (!op.blocks.empty()) run.setBlockRunner(&blocks);
            if (placer) {
                placer->begin(index, op, frame);
                run.setOutputPlacer(placer);
            }
            op.kernel(run);
            current = op.operation;
            if (placer) placer->end(outputs, frame);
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
            const ValueType& declared = *types_[static_cast<size_t>(slot)];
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
            interpreter_.budget_->checkStop();
            if (++prediction_.iterations > kMaxLoopIterations)
                failBeyondLimit("the loops of one prediction may run " + std::to_string(kMaxLoopIterations) +
                                " iterations together in this runtime; it would run more");
        }

    private:
        const Interpreter& interpreter_;
        const PreparedOp& op_;
        Prediction& prediction_;
    };

    // Places the results of the body's ops. Recording (the first prediction of a signature), it
    // makes each on its own and notes where the values came from and who reads them; replaying, it
    // hands out the places of the plan and checks that every value came as recorded.
    class PlanPlacer final : public OutputPlacer {
    public:
        // Recording into `plan` (empty but for its signature).
        PlanPlacer(Plan& plan, size_t slots, size_t ops) : plan_(plan), recording_(true) {
            slotBlock_.assign(slots, -1);
            plan_.firstResult.assign(ops, 0);
        }
        // Replaying `plan` in `arena`, of at least its bytes; `backings` per block: where a function
        // output goes instead of the arena.
        PlanPlacer(Plan& plan, const ArenaCache::Lease& arena, std::span<const std::shared_ptr<MLMultiArray>> backings)
            : plan_(plan), recording_(false), arena_(&arena), backings_(backings) {}

        void begin(size_t index, const PreparedOp& op, const std::vector<Value>& frame) {
            op_ = &op;
            index_ = static_cast<int32_t>(index);
            if (recording_) {
                plan_.firstResult[index] = static_cast<int32_t>(plan_.results.size());
                plan_.results.resize(plan_.results.size() + op.results.size());
                made_.assign(op.results.size(), nullptr);
                noteLenders(op, frame);
            }
        }

        Tensor place(size_t index, ElementType type, Shape shape, bool cleared) override {
            PlannedResult& result = plan_.results[static_cast<size_t>(plan_.firstResult[static_cast<size_t>(index_)]) + index];
            const Tensor::Contents contents = cleared ? Tensor::Contents::zeros : Tensor::Contents::unset;
            if (recording_) {
                Tensor tensor = lentPlace(type, shape);
                if (tensor.empty()) tensor = Tensor::make(type, std::move(shape), contents);
                result.type = type;
                result.shape = tensor.shape();
                made_[index] = tensor.address();
                return tensor;
            }
            if (result.origin != PlannedResult::Origin::made) return Tensor::make(type, std::move(shape), contents);
            if (result.type != type || result.shape != shape) throw PlanMismatch{};
            // The elements it makes count as Tensor::make counts them elsewhere.
            if (PredictionBudget* budget = PredictionBudget::current()) budget->chargeWork(checkedElementCount(shape));
            const auto block = static_cast<size_t>(result.block);
            char* at = baseOf(block);
            const std::shared_ptr<MLMultiArray>& backing = backings_[block];
            if (cleared && (backing || !plan_.blocks[block].inPlace))
                std::memset(at, 0, static_cast<size_t>(Tensor::storageBytes(type, shape)));
            std::shared_ptr<const void> owner =
                backing ? std::shared_ptr<const void>(backing, at) : std::shared_ptr<const void>(arena_->owner(), at);
            return Tensor::placed(type, std::move(shape), std::move(owner), at);
        }

        // After the op ran, before its results reach the frame.
        void end(std::span<Value> outputs, const std::vector<Value>& frame) {
            if (recording_) {
                record(outputs, frame);
            } else {
                verify(outputs);
            }
        }

        // Recording: the slots holding the function's outputs and what the states hold at the end
        // are read after the last op.
        void keepToEnd(std::span<const std::pair<std::string, int32_t>> outputs, std::span<const StateCell> cells) {
            plan_.outputBlock.assign(outputs.size(), -1);
            std::vector<uint8_t> claimed(plan_.blocks.size(), 0);
            for (size_t k = 0; k < outputs.size(); ++k) {
                const auto slot = static_cast<size_t>(outputs[k].second);
                const int32_t block = slotBlock_[slot];
                if (block < 0) continue;
                plan_.blocks[static_cast<size_t>(block)].end = kLivesToEnd;
                // An output's block can take its backing when the output is that block itself.
                if (madeFor_[static_cast<size_t>(block)] == static_cast<int32_t>(slot) && !claimed[static_cast<size_t>(block)]) {
                    claimed[static_cast<size_t>(block)] = 1;
                    plan_.outputBlock[k] = block;
                }
            }
            for (const auto& cell : cells)
                if (const int32_t block = blockSeeing(cell.content); block >= 0) plan_.blocks[static_cast<size_t>(block)].end = kLivesToEnd;
        }

    private:
        char* baseOf(size_t block) const {
            if (const auto& backing = backings_[block]) return static_cast<char*>(backing->dataPointer());
            return arena_->data() + plan_.blocks[block].offset;
        }

        // Recording an element-wise op: the values it reads that die here and that nothing else holds, each
        // a whole block this recording made. Its result takes the place of one of them, as the plan will
        // lay it out, so that recording holds no more at once than the arena will.
        void noteLenders(const PreparedOp& op, const std::vector<Value>& frame) {
            lenders_.clear();
            if (!op.inPlace) return;
            for (const auto& argument : op.arguments)
                for (int32_t slot : argument.slots) {
                    const int32_t block = slotBlock_[static_cast<size_t>(slot)];
                    const Tensor* in = frame[static_cast<size_t>(slot)].tensorIfAny();
                    if (block < 0 || !in || in->address() != blockAddress_[static_cast<size_t>(block)] ||
                        in->storageWatch().use_count() != 1 ||
                        std::find(op.released.begin(), op.released.end(), slot) == op.released.end() ||
                        std::find(lenders_.begin(), lenders_.end(), in) != lenders_.end())
                        continue;
                    lenders_.push_back(in);
                }
        }

        // A lender's place for a result of `type` and `shape`, holding the lender's elements (the op reads
        // each before writing it); empty when none fits.
        Tensor lentPlace(ElementType type, const Shape& shape) {
            for (auto it = lenders_.begin(); it != lenders_.end(); ++it) {
                const Tensor& in = **it;
                if (in.shape() != shape || in.storage() != storageOf(type)) continue;
                // The elements it makes count as Tensor::make counts them.
                if (PredictionBudget* budget = PredictionBudget::current()) budget->chargeWork(in.count());
                Tensor placed = Tensor::placed(type, shape, in.storageWatch().lock(), const_cast<void*>(in.address()));
                lenders_.erase(it);
                return placed;
            }
            return Tensor();
        }

    public:
        // Recording: fp16 input `p` converted into `tensor`, a value of the plan from the first op on.
        void recordParameter(size_t p, int32_t slot, const Tensor& tensor) {
            const auto block = static_cast<int32_t>(plan_.blocks.size());
            PlanBlock planned;
            planned.bytes = Tensor::storageBytes(tensor.type(), tensor.shape());
            planned.type = tensor.type();
            planned.shape = tensor.shape();
            planned.start = planned.end = 0;
            plan_.blocks.push_back(std::move(planned));
            if (plan_.parameterBlock.size() <= p) plan_.parameterBlock.resize(p + 1, -1);
            plan_.parameterBlock[p] = block;
            blockOfOwner_[tensor.storageOwner()] = {block, tensor.storageWatch()};
            blockAddress_.push_back(tensor.address());
            madeFor_.push_back(slot);
            slotBlock_[static_cast<size_t>(slot)] = block;
        }
        // Replaying: the place of fp16 input `p`, of `shape`; empty when the plan has none.
        Tensor parameterPlace(size_t p, const Shape& shape) const {
            if (p >= plan_.parameterBlock.size() || plan_.parameterBlock[p] < 0) return Tensor();
            const auto block = static_cast<size_t>(plan_.parameterBlock[p]);
            if (plan_.blocks[block].shape != shape) throw PlanMismatch{};
            // The elements it makes count as Tensor::make counts them elsewhere.
            if (PredictionBudget* budget = PredictionBudget::current()) budget->chargeWork(checkedElementCount(shape));
            char* at = baseOf(block);
            return Tensor::placed(ElementType::fp16, shape, std::shared_ptr<const void>(arena_->owner(), at), at);
        }

    private:
        int32_t blockSeeing(const Tensor& tensor) const {
            auto it = blockOfOwner_.find(tensor.storageOwner());
            if (it == blockOfOwner_.end() || it->second.second.expired()) return -1;
            return it->second.first;
        }

        void record(std::span<Value> outputs, const std::vector<Value>& frame) {
            const PreparedOp& op = *op_;
            for (int32_t slot : op.reads) {
                const int32_t block = slotBlock_[static_cast<size_t>(slot)];
                if (block >= 0) {
                    int32_t& end = plan_.blocks[static_cast<size_t>(block)].end;
                    end = std::max(end, index_);
                }
            }
            const auto first = static_cast<size_t>(plan_.firstResult[static_cast<size_t>(index_)]);
            // What the op made first: a result seeing another result of the same op then finds its block.
            for (size_t r = 0; r < outputs.size(); ++r) {
                if (!outputs[r].isTensor()) continue;
                const Tensor& tensor = outputs[r].tensor();
                if (!made_[r] || tensor.address() != made_[r]) continue;
                PlannedResult& result = plan_.results[first + r];
                const auto block = static_cast<int32_t>(plan_.blocks.size());
                PlanBlock planned;
                planned.bytes = Tensor::storageBytes(result.type, result.shape);
                planned.type = result.type;
                planned.shape = result.shape;
                planned.start = planned.end = index_;
                if (op.inPlace) {
                    for (const auto& argument : op.arguments)
                        for (int32_t slot : argument.slots) {
                            const int32_t lender = slotBlock_[static_cast<size_t>(slot)];
                            const Value& value = frame[static_cast<size_t>(slot)];
                            if (lender < 0 || !value.isTensor()) continue;
                            const Tensor& in = value.tensor();
                            if (in.shape() == tensor.shape() && in.storage() == tensor.storage() &&
                                in.address() == blockAddress_[static_cast<size_t>(lender)])
                                planned.lenders.push_back(lender);
                        }
                }
                plan_.blocks.push_back(std::move(planned));
                blockOfOwner_[tensor.storageOwner()] = {block, tensor.storageWatch()};
                blockAddress_.push_back(tensor.address());
                madeFor_.push_back(op.results[r]);
                result.origin = PlannedResult::Origin::made;
                result.block = block;
                slotBlock_[static_cast<size_t>(op.results[r])] = block;
            }
            for (size_t r = 0; r < outputs.size(); ++r) {
                PlannedResult& result = plan_.results[first + r];
                if (result.origin == PlannedResult::Origin::made || !outputs[r].isTensor()) continue;
                const int32_t block = blockSeeing(outputs[r].tensor());
                if (block < 0) continue;
                result.origin = PlannedResult::Origin::view;
                result.block = block;
                slotBlock_[static_cast<size_t>(op.results[r])] = block;
            }
        }

        void verify(std::span<Value> outputs) const {
            const auto first = static_cast<size_t>(plan_.firstResult[static_cast<size_t>(index_)]);
            for (size_t r = 0; r < outputs.size(); ++r) {
                const PlannedResult& result = plan_.results[first + r];
                if (!outputs[r].isTensor()) {
                    if (result.origin != PlannedResult::Origin::other) throw PlanMismatch{};
                    continue;
                }
                // An empty value has nothing to lose wherever it is.
                if (outputs[r].tensor().count() == 0) continue;
                const auto* at = static_cast<const char*>(outputs[r].tensor().address());
                if (result.origin == PlannedResult::Origin::other) {
                    if (inArena(at)) throw PlanMismatch{};
                    for (size_t b = 0; b < backings_.size(); ++b)
                        if (backings_[b] && within(at, b)) throw PlanMismatch{};
                    continue;
                }
                const auto block = static_cast<size_t>(result.block);
                if (result.origin == PlannedResult::Origin::made ? at != baseOf(block) : !within(at, block)) throw PlanMismatch{};
            }
        }

        bool inArena(const char* at) const {
            const char* arena = arena_->data();
            return at >= arena && at < arena + plan_.arenaBytes;
        }
        bool within(const char* at, size_t block) const {
            const char* base = baseOf(block);
            return at >= base && at < base + plan_.blocks[block].bytes;
        }

        Plan& plan_;
        bool recording_;
        const PreparedOp* op_ = nullptr;
        int32_t index_ = 0;
        // Recording only.
        std::vector<const void*> made_;
        std::vector<const Tensor*> lenders_;  // of the op running
        std::vector<int32_t> slotBlock_;
        std::vector<const void*> blockAddress_;
        std::vector<int32_t> madeFor_;  // per block: the slot it was made for
        std::unordered_map<const void*, std::pair<int32_t, std::weak_ptr<const void>>> blockOfOwner_;
        // Replaying only.
        const ArenaCache::Lease* arena_ = nullptr;
        std::span<const std::shared_ptr<MLMultiArray>> backings_;
    };

    void execute(const Invocation& invocation, const Operation*& current, std::map<std::string, MLFeatureValue>& outputs) {
        checkEnumeratedIndex(invocation);
        if (Plan* plan = findPlan(invocation)) {
            try {
                return runOnce(invocation, current, plan, &outputs);
            } catch (const PlanMismatch&) {
                dropPlan(plan);
            }
        }
        if (!replayingRecordings().load(std::memory_order_relaxed)) {
            runOnce(invocation, current, nullptr, &outputs);
            return reserveArenaOf(invocation);
        }
        runOnce(invocation, current, nullptr, nullptr);
        reserveArenaOf(invocation);
        try {
            return runOnce(invocation, current, findPlan(invocation), &outputs);
        } catch (const PlanMismatch&) {
            failMalformed("a prediction did not find its values where the plan it just recorded put them");
        }
    }

    // Once a recording has let its values go, the arena of the plan it recorded waits for the
    // predictions along it, so that the first of them allocates nothing either.
    void reserveArenaOf(const Invocation& invocation) {
        if (const Plan* plan = findPlan(invocation)) ArenaCache::shared().reserve(plan->arenaBytes);
    }

    // The plan of the inputs' shapes, now the most recently used; null when there is none.
    Plan* findPlan(const Invocation& invocation) {
        signature_.resize(parameters_.size());
        for (size_t i = 0; i < parameters_.size(); ++i) {
            auto it = invocation.inputs.find(parameters_[i].parameter->name);
            if (it != invocation.inputs.end() && it->second.multiArrayValue()) {
                signature_[i] = it->second.multiArrayValue()->shape();
            } else {
                signature_[i].assign(1, -1);
            }
        }
        for (auto& plan : plans_) {
            if (plan->signature == signature_) {
                plan->lastUsed = ++planClock_;
                return plan.get();
            }
        }
        return nullptr;
    }

    void dropPlan(const Plan* plan) {
        std::erase_if(plans_, [&](const std::unique_ptr<Plan>& kept) { return kept.get() == plan; });
    }

    Plan* keepPlan(std::unique_ptr<Plan> plan) {
        if (plans_.size() >= kMaxPlans) {
            auto oldest = std::min_element(plans_.begin(), plans_.end(), [](const auto& a, const auto& b) {
                return a->lastUsed < b->lastUsed;
            });
            plans_.erase(oldest);
        }
        plan->lastUsed = ++planClock_;
        ++plansMade_;
        plans_.push_back(std::move(plan));
        return plans_.back().get();
    }

    // The backing output `k` may be written into: given, dense, of its declared data type and of
    // `shape` (a scalar as [1]), and sharing no storage with an input or a state buffer.
    const std::shared_ptr<MLMultiArray>* usableBacking(const Invocation& invocation, size_t k,
                                                     std::span<const int64_t> shape) const {
        if (!invocation.outputBackings) return nullptr;
        const std::string& name = outputs_[k].first;
        auto it = invocation.outputBackings->find(name);
        if (it == invocation.outputBackings->end() || !it->second) return nullptr;
        const MLMultiArray& backing = *it->second;
        const auto& declared = invocation.description.outputDescriptionsByName.at(name).multiArrayConstraint;
        const std::vector<int64_t>& backingShape = backing.shape();
        const bool sameShape = shape.empty() ? backingShape.size() == 1 && backingShape[0] == 1
                                             : std::equal(shape.begin(), shape.end(), backingShape.begin(), backingShape.end());
        if (!sameShape || !declared || backing.dataType() != declared->dataType || !isContiguous(backing) ||
            !declared->allows(backingShape))
            return nullptr;
        for (const auto& [input, value] : invocation.inputs)
            if (value.multiArrayValue() && overlaps(backing, *value.multiArrayValue())) return nullptr;
        if (invocation.states)
            for (const auto& [state, buffer] : *invocation.states)
                if (overlaps(backing, *buffer)) return nullptr;
        return &it->second;
    }

    // What one run of the body holds beyond its own locals, let go in one order when the run ends,
    // however it ends: the charge of its outputs' copies, the output backings it writes into, the
    // recording's pool (closed: the pages no value holds go back to the system), the contents of the
    // states and of the fp16 inputs' cells, the frame's values (each place of the pool or the arena
    // given back), the run's own charges (its arena's, its scratch's), and last the arena, lent again
    // once no value holds it. The frame keeps the
    // constants from one prediction to the next; only what the run put in it goes.
    class RunScope {
    public:
        explicit RunScope(Interpreter& interpreter) : interpreter_(interpreter) {}
        ~RunScope() {
            PredictionBudget& budget = *interpreter_.budget_;
            budget.setReclaimable(nullptr);
            budget.releaseBytes(outputCharge_);
            if (backings)
                for (auto& backing : *backings) backing.reset();
            if (pool) pool->close();
            pool.reset();
            interpreter_.states_.clear();
            for (auto& cell : interpreter_.cells_) cell.content = Tensor();
            for (int32_t slot : interpreter_.variableSlots_) interpreter_.frame_[static_cast<size_t>(slot)] = Value();
            budget.endRun();
        }
        RunScope(const RunScope&) = delete;
        RunScope& operator=(const RunScope&) = delete;

        // Charges an output's copy, before it is made, to the prediction for the rest of the run: it
        // is made while the values it copies are still held.
        void chargeOutput(int64_t bytes) {
            interpreter_.budget_->chargeBytes(bytes);
            outputCharge_ += bytes;
        }
        // The run's pool of values, its kept pages given back when a charge would not fit beside them.
        void usePool(std::shared_ptr<ValuePool> made) {
            pool = std::move(made);
            interpreter_.budget_->setReclaimable(pool.get());
        }

        ArenaCache::Lease arena;                                      // along a plan
        std::shared_ptr<ValuePool> pool;                              // recording
        std::vector<std::shared_ptr<MLMultiArray>>* backings = nullptr;  // along a plan, per block

    private:
        Interpreter& interpreter_;
        int64_t outputCharge_ = 0;
    };

    // Runs the body once: along `plan`, or recording a new plan when it is null.
    // `produced` null: the outputs are not made and the states not written (a run replayed at once).
    void runOnce(const Invocation& invocation, const Operation*& current, Plan* plan,
                 std::map<std::string, MLFeatureValue>* produced) {
        RunScope run(*this);
        // A run along a plan borrows its arena first: the pages an earlier run touched are the
        // process's already, and the reading of the room as the run starts counts them once.
        if (plan) run.arena = ArenaCache::shared().borrow(plan->arenaBytes);
        // Each run of the body has the budget of a prediction. A plan's arena is held whole while its
        // prediction runs: its plan's bytes count, not those of the larger arena it may borrow.
        budget_->start(std::min(memory_, invocation.maximumPredictionBytes),
                       std::min(kMaxElementOperations, invocation.maximumElementOperations), invocation.stop,
                       plan ? ArenaCharge{run.arena.data(), plan->arenaBytes} : ArenaCharge{});
        const PredictionBudget::Open open(budget_);
        std::vector<Value>& frame = frame_;
        std::unique_ptr<Plan> recorded;
        std::optional<PlanPlacer> placer;
        if (plan) {
            plan->backings.resize(plan->blocks.size());
            run.backings = &plan->backings;
            for (size_t k = 0; k < outputs_.size(); ++k) {
                const int32_t block = plan->outputBlock[k];
                if (block < 0) continue;
                const PlanBlock& placed = plan->blocks[static_cast<size_t>(block)];
                // Only where the function's value is the backing's type: fp16 results are rounded on the way out.
                if (placed.type != ElementType::fp32 && placed.type != ElementType::int32) continue;
                if (const auto* backing = usableBacking(invocation, k, placed.shape))
                    plan->backings[static_cast<size_t>(block)] = *backing;
            }
            placer.emplace(*plan, run.arena, plan->backings);
            // A block's values (a loop body's, made again at each iteration) have no place in the plan:
            // they take theirs from a pool of this run, as a recording's values do, where an iteration
            // finds the last one's places free, rather than pages mapped, faulted in and given back per value.
            if (runsBlocks_) run.usePool(ValuePool::reserve(2 * budget_->liveLimit(), budget_));
        } else {
            recorded = std::make_unique<Plan>();
            recorded->signature = signature_;
            placer.emplace(*recorded, types_.size(), ops_.size());
            // Room for the values held at once twice over: what the pool cannot fit goes to the heap.
            run.usePool(ValuePool::reserve(2 * budget_->liveLimit(), budget_));
        }

        WorkingCopies* working = cells_.empty() ? nullptr : workingCopies(invocation);
        size_t cell = 0;
        for (size_t p = 0; p < parameters_.size(); ++p) {
            const auto& [parameter, slot] = parameters_[p];
            if (parameter->type.kind == ValueType::Kind::state) {
                if (!invocation.states || !invocation.states->contains(parameter->name))
                    throw MLModelError(MLModelError::Kind::parameters,
                                       "The state \"" + parameter->name + "\" was not given");
                MLMultiArray& buffer = *invocation.states->at(parameter->name);
                StateCell& state = cells_[cell];
                state.shape = parameter->type.rank() == 0 ? Shape{} : Shape(buffer.shape());
                stateBuffers_[cell] = &buffer;
                workingCopies_[cell] = &working->copyOf(parameter->name, state.shape);
                frame[static_cast<size_t>(slot)] = Value::state(&cells_[cell++]);
                continue;
            }
            auto it = invocation.inputs.find(parameter->name);
            if (it == invocation.inputs.end() || !it->second.multiArrayValue())
                throw MLModelError(MLModelError::Kind::featureType, "Required input \"" + parameter->name + "\" was not given");
            const std::shared_ptr<MLMultiArray>& array = it->second.multiArrayValue();
            const Shape shape = inputShape(*array, parameter->type);
            if (!parameter->type.admits(shape))
                throw MLModelError(MLModelError::Kind::featureType, "Input \"" + parameter->name + "\" has shape " +
                                                                        shapeText(shape) + ", not " + parameter->type.text());
            Tensor tensor;
            if (convertedInPlan(*array, parameter->type)) {
                // A value of the plan like the ops' results: in the recording's pool, then in the arena,
                // its place free again after its last reader.
                if (recorded) {
                    const ValuePool::Open values(run.pool ? &run.pool : nullptr);
                    tensor = Tensor::make(ElementType::fp16, shape, Tensor::Contents::unset);
                } else {
                    tensor = placer->parameterPlace(p, shape);
                }
                if (tensor.empty()) tensor = Tensor::make(ElementType::fp16, shape, Tensor::Contents::unset);
                convertHalves(*array, tensor);
                if (recorded) placer->recordParameter(p, slot, tensor);
            } else {
                tensor = tensorOfArray(array, parameter->type, parameterTensors_[p]);
            }
            frame[static_cast<size_t>(slot)] = Value(std::move(tensor));
        }
        states_.begin(cells_, stateBuffers_, workingCopies_);

        Prediction prediction{frame, current, states_};
        // Every setting may use the shared pool: here each unit is the CPU, and the ops that have
        // little work keep it on this thread by themselves.
        const kernels::KernelThreads threads(true);
        {
            const ValuePool::Open values(run.pool ? &run.pool : nullptr);
            runOps(ops_, prediction, &*placer);
        }
        current = nullptr;

        if (recorded) {
            placer->keepToEnd(outputs_, cells_);
            recordedBytes_ = run.pool ? run.pool->peakInUse() : 0;
            recorded->arenaBytes = layOutBlocks(recorded->blocks);
            // Against the limit the prediction started with: the recording's own pages, still held
            // here, would count against a reading taken now.
            checkArena(recorded->blocks, recorded->arenaBytes, budget_->liveLimit(), current);
            recorded->backings.resize(recorded->blocks.size());
            keepPlan(std::move(recorded));
        }

        if (!produced) return;
        // The entries of a map kept from the last run are reused: only names that are no output go.
        std::erase_if(*produced, [&](const auto& entry) {
            return std::none_of(outputs_.begin(), outputs_.end(), [&](const auto& output) { return output.first == entry.first; });
        });
        for (size_t k = 0; k < outputs_.size(); ++k) {
            const auto& [name, slot] = outputs_[k];
            const Tensor& tensor = frame[static_cast<size_t>(slot)].tensor();
            states_.makeWhole(tensor);
            const MLMultiArrayDataType dataType =
                invocation.description.outputDescriptionsByName.at(name).multiArrayConstraint->dataType;
            if (const auto* backing = usableBacking(invocation, k, tensor.shape())) {
                // Written there by its op, or copied there now: the model copies nothing more.
                if (tensor.address() != (*backing)->dataPointer()) writeTensor(tensor, **backing);
                (*produced)[name] = MLFeatureValue::featureValueWithMultiArray(*backing);
                continue;
            }
            run.chargeOutput(std::max<int64_t>(tensor.count(), 1) * static_cast<int64_t>(elementSize(dataType)));
            (*produced)[name] = MLFeatureValue::featureValueWithMultiArray(arrayOfTensor(tensor, dataType));
        }
        // Everything that can fail has run: the states take what the function wrote.
        states_.commit();
    }

    // The working copies of the prediction's state object: kept with it, or by this function when the
    // caller gives none; made the first time.
    WorkingCopies* workingCopies(const Invocation& invocation) {
        std::shared_ptr<StateWorkspace>& workspace =
            invocation.stateWorkspace ? *invocation.stateWorkspace : ownWorkspace_;
        if (auto* copies = dynamic_cast<WorkingCopies*>(workspace.get())) return copies;
        auto made = std::make_shared<WorkingCopies>();
        WorkingCopies* copies = made.get();
        workspace = std::move(made);
        return copies;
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
    std::vector<const ValueType*> types_;                  // per slot, the program's declared type
    std::vector<Value> constants_;                         // per slot while loading: the constant, or none
    std::unordered_set<const Operation*> keptCompressed_;  // decompressions kept compressed
    std::unordered_set<const Operation*> undecodedData_;   // const ops whose blob only those read
    std::unordered_set<const Operation*> halfWeights_;     // const ops whose fp16 blob stays as stored
    int64_t constantBytes_ = 0;                            // what the constants take, as counted at load
    std::vector<ParameterSlot> parameters_;
    std::vector<PreparedOp> ops_;
    bool runsBlocks_ = false;  // an op of the body runs blocks (control flow)
    std::vector<int32_t> lastUse_;  // while releases are planned: -1 unread, -2 returned, else the op
    std::vector<std::pair<std::string, int32_t>> outputs_;
    int64_t memory_ = physicalMemoryBytes();
    // Shared with the storage of the tensors its predictions make, which give their bytes back to it.
    std::shared_ptr<PredictionBudget> budget_ = std::make_shared<PredictionBudget>();
    std::vector<std::unique_ptr<Plan>> plans_;
    uint64_t planClock_ = 0;
    uint64_t plansMade_ = 0;
    std::vector<Shape> signature_;  // of the prediction running
    std::vector<Value> frame_;      // per slot: the constants, and the values of the prediction running
    std::vector<int32_t> variableSlots_;  // slots a prediction fills: all but the constants
    std::vector<StateCell> cells_;        // one per state parameter, in order; never resized after load
    StateContents states_;                // the contents of this prediction's states
    // Per cell, while a prediction runs: its buffer, and its working copy (in the state's workspace).
    std::vector<MLMultiArray*> stateBuffers_;
    std::vector<Tensor*> workingCopies_;
    std::shared_ptr<StateWorkspace> ownWorkspace_;       // for a caller that gives no state workspace
    int64_t recordedBytes_ = 0;
    std::vector<std::vector<Tensor>> parameterTensors_;  // per parameter: fp16 inputs converted
};

}  // namespace

HeldFigures heldFigures() {
    return {heldConstantBytes.load(std::memory_order_relaxed), ArenaCache::shared().figures().heldBytes};
}

void replayEveryRecordedPlan(bool on) { replayingRecordings().store(on, std::memory_order_relaxed); }

void foldEveryCompressedWeight(bool on) { foldingEveryCompressedWeight().store(on, std::memory_order_relaxed); }

PlanStatistics planStatistics(const Executor& executor) {
    const auto* interpreter = dynamic_cast<const Interpreter*>(&executor);
    return interpreter ? interpreter->statistics() : PlanStatistics{};
}

std::unique_ptr<Executor> makeInterpreter(std::shared_ptr<const Program> program, const Function& function,
                                          const FunctionDescription& description, std::shared_ptr<WeightFiles> weights,
                                          std::string model) {
    return std::make_unique<Interpreter>(std::move(program), function, description, std::move(weights),
                                         std::move(model));
}

}  // namespace coreml::runtime
