/*
 * Runs a model split into consecutive stages over rows of embeddings, keeping its cache in Core ML
 * states, and picks the next token with a separate head model. The constructor checks the pack
 * config and files one Function per call plan under its row count q; those with deferred stages
 * are built on first use. feed() plans the rows into chunks, call() runs each chunk through the
 * stages, and the last row then goes to greedy() or back to the caller. The states, slot_ and
 * nPad_ carry the context from one feed to the next until reset(). The public entry points that
 * touch them take mutex_, and the helpers they call rely on that lock being held.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioBackbone.hpp"

#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/Shared/CheckedSize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

namespace vocalith {

namespace {

LFM3AudioError backboneMissing(const std::string& name) {
    return LFM3AudioError(LFM3AudioError::InvalidModel{"missing tensor " + name});
}

// checkedSize refuses a negative size as it refuses a huge one; the message tells them apart.
LFM3AudioError backbonePackSize(const char* key, std::int64_t value) {
    return LFM3AudioError(LFM3AudioError::InvalidModel{std::string("pack config ") + key +
                                                       (value < 0 ? " is negative" : " is too large")});
}

LFM3AudioError backboneBadTensor(const std::string& name, const std::string& why) {
    return LFM3AudioError(LFM3AudioError::InvalidModel{"tensor " + name + " " + why});
}

// Equal storage and element counts mean the array has no gaps between rows, which the flat pointer
// arithmetic used on these tensors depends on.
bool backboneIsHalf(const coreml::MLMultiArray& array) {
    return array.dataType() == coreml::MLMultiArrayDataType::float16 && array.storageCount() == array.count();
}

std::span<platform::Half> backboneHalves(coreml::MLMultiArray& array) {
    return {array.dataAs<platform::Half>(), std::size_t(array.count())};
}

// A model's tensors are checked against what a call of q rows writes and reads, so that a model
// that cannot serve its calls fails when its function is built rather than writing out of bounds.
void backboneCheckHalf(const LFM3AudioArrayMap& arrays, const std::string& name, std::int64_t atLeast) {
    const auto it = arrays.find(name);
    // An absent tensor passes, because models may leave inputs out; call() skips the optional ones
    // and throws for "x" and "h", which it cannot do without.
    if (it == arrays.end()) return;
    if (!backboneIsHalf(*it->second)) throw backboneBadTensor(name, "is not float16");
    if (it->second->count() < atLeast)
        throw backboneBadTensor(name, "holds fewer than " + std::to_string(atLeast) + " values");
}

}  // namespace

// One stage's model with its own input provider and output backings. The arrays in outputs are the
// ones options hands to Core ML, so a prediction's results are read from outputs.
struct LFM3AudioCoreMLBackbone::Stage {
    std::shared_ptr<coreml::MLModel> model;
    std::unique_ptr<LFM3AudioInputs> inputs;
    coreml::MLPredictionOptions options;
    LFM3AudioArrayMap outputs;
};

// The stages that serve calls of exactly q rows ending at or before cache slot span. While pending
// has a value, stages and shared are empty; build() fills both and then clears pending. The arrays
// in shared are written once per call and read by each stage that declares their name.
struct LFM3AudioCoreMLBackbone::Function {
    std::int64_t q = 0;
    std::int64_t span = 0;
    std::vector<Stage> stages;
    LFM3AudioArrayMap shared;
    std::optional<std::vector<LFM3AudioStageModel>> pending;
};

LFM3AudioCoreMLBackbone::LFM3AudioCoreMLBackbone(LFM3AudioPackConfig config, LFM3AudioEmbeddingTable embedding,
                                                 const std::map<std::string, LFM3AudioStageModel>& stageModels,
                                                 std::shared_ptr<coreml::MLModel> head)
    : config_(std::move(config)), embedding_(std::move(embedding)), head_(std::move(head)) {
    const auto full = config_.rope.find("full");
    const auto sliding = config_.rope.find("sliding");
    if (full == config_.rope.end() || sliding == config_.rope.end())
        throw LFM3AudioError(LFM3AudioError::InvalidModel{"pack config has no RoPE tables"});
    if (config_.hiddenSize <= 0 || config_.headDim <= 0 || config_.vocabSize <= 0)
        throw LFM3AudioError(LFM3AudioError::InvalidModel{"pack config sizes"});
    // The rotary tables and the head's "rp" row are allocated from these.
    checkedSize({config_.headDim}, LFM3AudioPackLimits::headDim,
                [this] { return backbonePackSize("head_dim", config_.headDim); });
    // The three factors mirror the {1, 1, vocabSize} shape of the "rp" array made further down.
    checkedSize({1, 1, config_.vocabSize}, LFM3AudioPackLimits::vocabulary,
                [this] { return backbonePackSize("vocab_size", config_.vocabSize); });
    const auto checkPositions = [](std::int64_t value, const char* key) {
        checkedSize({value}, LFM3AudioPackLimits::positions, [key, value] { return backbonePackSize(key, value); });
    };
    checkPositions(config_.cacheLen, "cache_len");
    checkPositions(config_.fifoLen, "fifo_len");
    checkPositions(config_.slidingWindow, "sliding_window");
    for (const auto& stage : config_.stages)
        for (const auto& function : stage.functions) {
            checkPositions(function.q, "q");
            if (function.span) checkPositions(*function.span, "span");
        }
    for (const std::int64_t bucket : config_.prefill.buckets) checkPositions(bucket, "prefill bucket");
    ropeFull_ = LFM3AudioRope(full->second.theta, full->second.pairs, config_.headDim);
    ropeSliding_ = LFM3AudioRope(sliding->second.theta, sliding->second.pairs, config_.headDim);

    // A stage function named by several plans is one model: a deferred one loads once, at the
    // first of those functions to be built, and the others take that model.
    std::map<std::string, LFM3AudioStageModel> once;
    for (const auto& [key, stage] : stageModels) {
        const auto* loader = std::get_if<LFM3AudioStageModel::Loader>(&stage.value);
        if (!loader) {
            once[key] = stage;
            continue;
        }
        auto loaded = std::make_shared<std::shared_ptr<coreml::MLModel>>();
        // Copies of this loader share one cell through the outer shared_ptr, so the first to run
        // loads the model and the rest return it. If load() throws, the cell stays empty and the
        // next call tries again.
        once[key] = {LFM3AudioStageModel::Loader([loaded, load = *loader] {
            if (!*loaded) *loaded = load();
            return *loaded;
        })};
    }
    for (const LFM3AudioPackConfig::CallPlan& plan : config_.callPlans()) {
        auto function = std::make_unique<Function>();
        function->q = plan.q;
        function->span = plan.span;
        std::vector<LFM3AudioStageModel> models;
        bool deferred = false;
        for (std::size_t j = 0; j < plan.calls.size(); ++j) {
            // Stage models are keyed by stage index and function name, so a function called
            // "decode" in the second stage is looked up as "1:decode". The same name in two stages
            // therefore stands for two models.
            const auto found = once.find(std::to_string(j) + ":" + plan.calls[j]);
            if (found == once.end())
                throw LFM3AudioError(LFM3AudioError::ModelNotFound{"backbone stage " + std::to_string(j) +
                                                                   " function " + plan.calls[j]});
            // One deferred stage defers the whole function, as build() needs every stage's model
            // at once.
            deferred = deferred || std::holds_alternative<LFM3AudioStageModel::Loader>(found->second.value);
            models.push_back(found->second);
        }
        // build() takes its models from pending, so this must be set before the call, even when
        // nothing is deferred.
        function->pending = std::move(models);
        if (!deferred) build(*function);
        functions_[plan.q].push_back(std::move(function));
    }
    // A function of one row is required because makeStates() creates the cache states from it.
    if (!functions_.count(1)) throw LFM3AudioError(LFM3AudioError::InvalidModel{"pack has no decode function"});
    // Ascending spans let function() take the first fit as the smallest one, and let it report the
    // last entry as the largest span available.
    for (auto& [q, list] : functions_)
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->span < b->span; });
    buckets_ = config_.prefill.buckets;
    // Sorting comes first because unique drops only neighbouring duplicates: {16, 64, 16} becomes
    // {64, 16, 16} and then {64, 16}.
    std::sort(buckets_.begin(), buckets_.end(), std::greater<>());
    buckets_.erase(std::unique(buckets_.begin(), buckets_.end()), buckets_.end());

    if (!head_) throw backboneMissing("h");
    headArrays_ = LFM3AudioArrays::zeroInputs(head_->modelDescription());
    const auto hidden = headArrays_.find("h");
    if (hidden == headArrays_.end()) throw backboneMissing("h");
    backboneCheckHalf(headArrays_, "h", config_.hiddenSize);
    headHidden_ = hidden->second;
    // This replaces any "rp" array made from the description, and has to happen before headInputs_
    // copies the map's entries.
    headArrays_["rp"] = LFM3AudioArrays::float16({1, 1, config_.vocabSize}, platform::Half{});
    headInputs_ = std::make_unique<LFM3AudioInputs>(headArrays_);
    headOutputs_ = LFM3AudioArrays::outputBackings(head_->modelDescription());
    headOptions_.outputBackings = headOutputs_;
    // Creating the states builds the first one-row function if it is still pending, so the
    // constructor loads that one even when its stages are deferred.
    states_ = makeStates();
}

LFM3AudioCoreMLBackbone::~LFM3AudioCoreMLBackbone() = default;

// Turns a pending function into runnable stages. Everything is assembled in locals and moved in at
// the end, so a failed load or check throws with the function still pending and a later call can
// try again.
void LFM3AudioCoreMLBackbone::build(Function& function) {
    std::vector<std::shared_ptr<coreml::MLModel>> models;
    for (const LFM3AudioStageModel& stage : *function.pending) {
        if (const auto* loaded = std::get_if<std::shared_ptr<coreml::MLModel>>(&stage.value))
            models.push_back(*loaded);
        else
            models.push_back(std::get<LFM3AudioStageModel::Loader>(stage.value)());
        if (!models.back()) throw LFM3AudioError(LFM3AudioError::ModelNotFound{"backbone stage model"});
    }
    LFM3AudioArrayMap shared;
    // emplace keeps the first array seen under a name, so stages that declare the same input share
    // one array, with the shape the earliest of them gave it.
    for (const auto& model : models)
        for (auto& [name, array] : LFM3AudioArrays::zeroInputs(model->modelDescription()))
            shared.emplace(name, std::move(array));
    const std::int64_t q = function.q;
    backboneCheckHalf(shared, "x", q * config_.hiddenSize);
    for (const char* name : {"cos_g", "sin_g", "cos_s", "sin_s"}) backboneCheckHalf(shared, name, q * config_.headDim);
    // The fourth dimension is the mask's width, which call() passes on when it fills the mask; the
    // rank is checked first so that shape()[3] exists.
    if (const auto mask = shared.find("mask_g"); mask != shared.end()) {
        if (mask->second->shape().size() != 4) throw backboneBadTensor("mask_g", "is not four-dimensional");
        backboneCheckHalf(shared, "mask_g", q * mask->second->shape()[3]);
    }
    // Each of the q rows has fifoLen + q columns. With q = 4 and fifoLen = 32 that is 4 × 36 = 144
    // values.
    backboneCheckHalf(shared, "mask_s", q * (config_.fifoLen + q));
    // "onehot" is indexed by cache slot: it must reach the last slot the function can write.
    backboneCheckHalf(shared, "onehot", function.span);
    if (const auto it = shared.find("write_pos");
        it != shared.end() &&
        (it->second->dataType() != coreml::MLMultiArrayDataType::int32 || it->second->count() < 1))
        throw backboneBadTensor("write_pos", "is not int32");
    std::vector<Stage> stages;
    for (const auto& model : models) {
        Stage stage;
        stage.model = model;
        LFM3AudioArrayMap mine;
        // A provider gets only the names its own model declares, still pointing at the shared
        // arrays. For stages after the first, call() later rebinds "x" to the previous stage's
        // output.
        for (const auto& [name, feature] : model->modelDescription().inputDescriptionsByName)
            if (const auto it = shared.find(name); it != shared.end()) mine[name] = it->second;
        stage.inputs = std::make_unique<LFM3AudioInputs>(mine);
        stage.outputs = LFM3AudioArrays::outputBackings(model->modelDescription());
        backboneCheckHalf(stage.outputs, "h", q * config_.hiddenSize);
        stage.options.outputBackings = stage.outputs;
        stages.push_back(std::move(stage));
    }
    function.stages = std::move(stages);
    function.shared = std::move(shared);
    // Clearing pending marks the function as built and drops its references to the loaders, so
    // this comes last.
    function.pending.reset();
}

// Makes one state per stage of the one-row function with the smallest span. call() uses states_[i]
// for stage i of whichever function it runs, so prefill and decode functions work on the same
// cache. It takes no lock itself: reset() already holds mutex_.
std::vector<std::shared_ptr<coreml::MLState>> LFM3AudioCoreMLBackbone::makeStates() {
    const auto decode = functions_.find(1);
    if (decode == functions_.end() || decode->second.empty())
        throw LFM3AudioError(LFM3AudioError::InvalidModel{"no decode function"});
    Function& function = *decode->second.front();
    if (function.pending) build(function);
    std::vector<std::shared_ptr<coreml::MLState>> states;
    for (const Stage& stage : function.stages) states.push_back(stage.model->makeState());
    return states;
}

// Builds the deferred functions for this row count ahead of use, so that a later feed does not
// wait for loading. A row count without functions is ignored.
void LFM3AudioCoreMLBackbone::prepare(std::int64_t rows) {
    std::lock_guard lock(mutex_);
    const auto found = functions_.find(rows);
    if (found == functions_.end()) return;
    for (auto& function : found->second)
        if (function->pending) build(*function);
}

void LFM3AudioCoreMLBackbone::reset() {
    std::lock_guard lock(mutex_);
    // The new states are made before the old ones are dropped, so if this throws, the current
    // context, slot_ and nPad_ stay as they were.
    auto fresh = makeStates();
    states_ = std::move(fresh);
    slot_ = 0;
    nPad_ = 0;
}

std::int64_t LFM3AudioCoreMLBackbone::slot() const {
    std::lock_guard lock(mutex_);
    return slot_;
}

// Picks the function with the smallest span that still holds q more rows, building it if needed.
// At slot 100 with q = 16 the need is 116, so of spans 64 and 128 the second is chosen. If none
// fits, ContextFull carries the need and the largest span for this q, or 0 when no function takes
// q rows.
LFM3AudioCoreMLBackbone::Function& LFM3AudioCoreMLBackbone::function(std::int64_t q) {
    const auto found = functions_.find(q);
    const std::int64_t needed = slot_ + q;
    if (found != functions_.end())
        for (auto& function : found->second)
            if (function->span >= needed) {
                if (function->pending) build(*function);
                return *function;
            }
    const std::int64_t available = found == functions_.end() ? 0 : found->second.back()->span;
    const auto clamp = [](std::int64_t v) { return int(std::min<std::int64_t>(v, std::numeric_limits<int>::max())); };
    throw LFM3AudioError(LFM3AudioError::ContextFull{clamp(needed), clamp(available)});
}

// Runs one chunk through the stages and returns the last stage's "h". The reference points into a
// reused output backing, so the next call of the same function overwrites it. Here first is the
// index of the first real row to write, and rowCursor is handed on to rows.write from chunk to
// chunk.
const coreml::MLMultiArray& LFM3AudioCoreMLBackbone::call(const LFM3AudioChunk& chunk, const LFM3AudioRows& rows,
                                                          std::int64_t first, std::int64_t& rowCursor) {
    Function& function = this->function(chunk.q);
    if (chunk.nPad > 0 && chunk.slotStart != 0)
        throw LFM3AudioError(LFM3AudioError::ProcessingFailed{"padding after slot 0"});
    // The padding is remembered beyond its own chunk: those slots stay in the cache, so later
    // positions and masks must still account for them.
    if (chunk.nPad > 0) nPad_ = chunk.nPad;
    if (function.stages.empty()) throw LFM3AudioError(LFM3AudioError::InvalidModel{"function has no stages"});
    const auto x = function.shared.find("x");
    if (x == function.shared.end()) throw backboneMissing("x");
    // The array keeps the previous call's rows, so the padding rows are zeroed explicitly; the
    // real rows follow directly behind them.
    std::fill_n(x->second->dataAs<platform::Half>(), std::size_t(chunk.nPad * config_.hiddenSize), platform::Half{});
    rows.write(first, chunk.q - chunk.nPad, x->second->dataAs<platform::Half>() + chunk.nPad * config_.hiddenSize,
               embedding_, rowCursor);

    // Positions count real rows only. With 3 padding rows the first chunk starts at -3, which puts
    // the first real row at 0, and a chunk starting at slot 16 begins at position 13.
    const std::int64_t pos0 = chunk.slotStart - nPad_;
    const auto array = [&](const char* name) -> coreml::MLMultiArray* {
        const auto it = function.shared.find(name);
        return it == function.shared.end() ? nullptr : it->second.get();
    };
    // The rotary pair is filled only when the function has both arrays; a model that declares
    // neither simply goes without.
    if (auto* cos = array("cos_g"), *sin = array("sin_g"); cos && sin)
        ropeFull_.fill(backboneHalves(*cos), backboneHalves(*sin), pos0, chunk.q);
    if (auto* cos = array("cos_s"), *sin = array("sin_s"); cos && sin)
        ropeSliding_.fill(backboneHalves(*cos), backboneHalves(*sin), pos0, chunk.q);
    if (auto* mask = array("mask_g"))
        LFM3AudioMasks::full(backboneHalves(*mask), chunk.slotStart, chunk.q, mask->shape()[3], nPad_);
    if (auto* mask = array("mask_s"))
        LFM3AudioMasks::sliding(backboneHalves(*mask), chunk.slotStart, chunk.q, config_.slidingWindow, config_.fifoLen,
                                nPad_);
    if (auto* position = array("write_pos")) position->dataAs<std::int32_t>()[0] = std::int32_t(chunk.slotStart);
    if (auto* onehot = array("onehot")) {
        const auto values = backboneHalves(*onehot);
        // Clearing first removes the mark the previous call left, so exactly one slot is set.
        std::fill(values.begin(), values.end(), platform::Half{});
        values[std::size_t(chunk.slotStart)] = platform::Half(1.0f);
    }
    for (std::size_t i = 0; i < function.stages.size(); ++i) {
        Stage& stage = function.stages[i];
        if (i > 0) {
            const auto previous = function.stages[i - 1].outputs.find("h");
            if (previous == function.stages[i - 1].outputs.end()) throw backboneMissing("h");
            // The previous stage's output array becomes this stage's input without a copy. From
            // the second call of this function on, the same array is already bound and set()
            // returns at once.
            stage.inputs->set(previous->second, "x");
        }
        if (i >= states_.size()) throw LFM3AudioError(LFM3AudioError::InvalidModel{"no state for a stage"});
        // The prediction updates the stage's state and writes into its output backings, which the
        // next stage then reads, so the stages have to run in order.
        stage.model->prediction(*stage.inputs, *states_[i], stage.options);
    }
    // The slot advances only after the last stage has run, so a chunk that throws in a prediction
    // leaves slot_ where it was.
    slot_ = chunk.slotStart + chunk.q;
    const auto result = function.stages.back().outputs.find("h");
    if (result == function.stages.back().outputs.end()) throw backboneMissing("h");
    return *result->second;
}

// Scores one hidden row with the head and returns the best token not in suppress. The row is
// copied into headHidden_, the array headInputs_ already wraps, so nothing is rebound between
// tokens.
std::int32_t LFM3AudioCoreMLBackbone::greedy(const platform::Half* row, const std::set<std::int32_t>& suppress) {
    std::copy_n(row, std::size_t(config_.hiddenSize), headHidden_->dataAs<platform::Half>());
    head_->prediction(*headInputs_, headOptions_);
    const auto values = headOutputs_.find("topk_v");
    if (values == headOutputs_.end()) throw backboneMissing("topk_v");
    const auto indices = headOutputs_.find("topk_i");
    if (indices == headOutputs_.end()) throw backboneMissing("topk_i");
    const coreml::MLMultiArray& v = *values->second;
    const coreml::MLMultiArray& ix = *indices->second;
    if (!backboneIsHalf(v)) throw backboneBadTensor("topk_v", "is not float16");
    if (ix.dataType() != coreml::MLMultiArrayDataType::int32 || ix.storageCount() != ix.count() ||
        ix.count() < v.count())
        throw backboneBadTensor("topk_i", "is not int32 as long as topk_v");
    // Three-dimensional scores hold one list of candidates per vocabulary chunk, with the chunk
    // count in the middle dimension; any other rank is read as a single list.
    const std::int64_t chunks = v.shape().size() == 3 ? v.shape()[1] : 1;
    if (chunks <= 0) throw LFM3AudioError(LFM3AudioError::ProcessingFailed{"head returned no candidate"});
    const std::int64_t n = v.count() / chunks;
    const std::int64_t stride = config_.topk ? config_.topk->chunkSize : config_.vocabSize;
    const auto* scores = v.dataAs<platform::Half>();
    const auto* ids = ix.dataAs<std::int32_t>();
    float best = -std::numeric_limits<float>::infinity();
    std::optional<std::int64_t> chosen;
    for (std::int64_t c = 0; c < chunks; ++c)
        for (std::int64_t e = 0; e < n; ++e) {
            const float score = scores[c * n + e].toFloat();
            // The head's indices count from the start of their chunk. With a chunk size of 1000,
            // index 5 in chunk 2 is token 2 × 1000 + 5 = 2005.
            const std::int64_t id = c * stride + ids[c * n + e];
            // A candidate outside 32 bits cannot be a token; it is passed over like a suppressed one.
            if (!(score > best) || id < std::numeric_limits<std::int32_t>::min() ||
                id > std::numeric_limits<std::int32_t>::max() || suppress.count(std::int32_t(id)))
                continue;
            best = score;
            chosen = id;
        }
    if (!chosen) throw LFM3AudioError(LFM3AudioError::ProcessingFailed{"head returned no candidate"});
    return std::int32_t(*chosen);
}

// Appends the rows to the context and answers for the last of them, holding the lock throughout so
// that feeds cannot interleave their chunks.
LFM3AudioFeedResult LFM3AudioCoreMLBackbone::feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) {
    std::lock_guard lock(mutex_);
    const std::int64_t n = rows.rowCount(config_.hiddenSize);
    if (n <= 0) throw LFM3AudioError(LFM3AudioError::ProcessingFailed{"empty feed"});
    // Padding is allowed only at the very start of a context; call() rejects it at a later slot.
    const bool pad = slot_ == 0 && config_.prefill.padFirst;
    // A generated token is one unpadded row, as the plan would make it; it is placed without
    // planning so that decoding allocates nothing.
    const LFM3AudioChunk single{slot_, 1, 0};
    std::vector<LFM3AudioChunk> planned;
    if (n != 1 || pad || buckets_.empty()) planned = LFM3AudioPrefill::plan(n, buckets_, pad, slot_);
    const std::span<const LFM3AudioChunk> plan =
        n != 1 || pad || buckets_.empty() ? std::span<const LFM3AudioChunk>(planned) : std::span(&single, 1);
    if (plan.empty()) throw LFM3AudioError(LFM3AudioError::ProcessingFailed{"no backbone call"});
    std::int64_t consumed = 0;
    std::int64_t rowCursor = 0;
    const coreml::MLMultiArray* last = nullptr;
    std::int64_t lastQ = 0;
    for (const LFM3AudioChunk& chunk : plan) {
        last = &call(chunk, rows, consumed, rowCursor);
        // Only real rows count as consumed: a chunk of 16 with 12 padding rows moves on by 4, and
        // the next chunk starts at row 4 of the input.
        consumed += chunk.q - chunk.nPad;
        lastQ = chunk.q;
    }
    // Padding sits at the front of a chunk, so its last row is the newest real one. For q = 16 and
    // a hidden size of 1024 it starts at value 15 × 1024 = 15360.
    const platform::Half* row = last->dataAs<platform::Half>() + (lastQ - 1) * config_.hiddenSize;
    LFM3AudioFeedResult result;
    if (const auto* greedyWant = std::get_if<LFM3AudioWant::Greedy>(&want.value)) {
        result.token = greedy(row, greedyWant->suppress);
    } else {
        // Without a greedy request the head does not run: the token is -1 and the hidden row is
        // copied out, since its backing is reused by later calls.
        result.token = -1;
        result.hidden.assign(row, row + config_.hiddenSize);
    }
    return result;
}

}  // namespace vocalith
