/*
 * Plays a speech recogniser whose transcript follows from which mel bands are loud. The encoder
 * turns band energy into on/off code channels, and the decoder reads runs of active codes as
 * tokens, one per step. Before it answers, the decoder checks the caller's bookkeeping: position,
 * fed token, self-attention mask and the marks that earlier steps left in the caches. The caller
 * must therefore feed each step's output caches into the next step, in order from position 0. A
 * slip yields the error token, and the unmarked slot it leaves makes the later steps fail too.
 */
#include "tests/support/standin/CohereKit.hpp"

#include "platform/coreml/LinearCursor.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

// Input frames averaged into one encoder output frame.
constexpr int64_t kFramesPerOutput = 8;
constexpr int64_t kLayers = 8;
constexpr int64_t kFirstAnswer = 9;  // the position that feeds the last prompt id
constexpr int kCohereEndToken = 3;

// Finds an array feature of the given rank. It relies on fail() not returning, since the iterator
// is dereferenced straight after. The reference points into the description, so the constructors
// copy what they keep.
const MLMultiArrayConstraint& cohereFeature(const std::map<std::string, MLFeatureDescription>& features,
                                            const std::string& name, size_t rank, const JsonReader& reader) {
    const auto it = features.find(name);
    if (it == features.end() || !it->second.multiArrayConstraint ||
        it->second.multiArrayConstraint->shape.size() != rank)
        reader.fail("needs a feature \"" + name + "\" of rank " + std::to_string(rank));
    return *it->second.multiArrayConstraint;
}

// Gives each listed band its own output channel, set to 1 where the band's mean over eight input
// frames exceeds the threshold.
class CohereEncoder : public Executor {
public:
    CohereEncoder(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("cohere-encoder");
        const json& bands = reader.member(params, "bands");
        if (!bands.is_array() || bands.empty()) reader.fail("\"bands\" must be a non-empty list");
        for (const auto& band : bands) bands_.push_back(reader.integer(band, "a band"));
        threshold_ = reader.number(reader.member(params, "threshold"), "threshold");
        const auto& features = cohereFeature(description.inputDescriptionsByName, "input_features", 3, reader);
        mels_ = features.shape[1];
        frames_ = features.shape[2];
        const auto& hidden = cohereFeature(description.outputDescriptionsByName, "hidden_states", 3, reader);
        outputShape_ = hidden.shape;
        dataType_ = hidden.dataType;
        // Channel k reports bands_[k], so the declared width must equal the length of the list.
        if (outputShape_[2] != static_cast<int64_t>(bands_.size())) reader.fail("one hidden channel per band");
        for (int64_t band : bands_)
            if (band < 0 || band >= mels_) reader.fail("a band lies outside the features");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const auto& features = *invocation.inputs.at("input_features").multiArrayValue();
        const double length = std::clamp(scalarValue(invocation.inputs.at("feature_length")), 0.0, double(frames_));
        const int64_t outputs = outputShape_[1];
        const auto codes = static_cast<int64_t>(bands_.size());
        // Rounds up so that a partly filled output frame still counts: with 80 input frames, 10
        // outputs and a length of 17, 17 × 10 / 80 = 2.125 gives 3 valid frames.
        const auto valid = static_cast<int64_t>(std::ceil(length * double(outputs) / double(frames_)));
        auto array = MLMultiArray::make(outputShape_, dataType_);
        for (int64_t e = 0; e < outputs; ++e) {
            const int64_t first = e * kFramesPerOutput;
            const int64_t last = std::min(first + kFramesPerOutput, frames_);
            for (int64_t k = 0; k < codes; ++k) {
                // Frames past the length light every code. A decoder call whose cross-attention
                // mask fails to hide them therefore sees extra runs, and the transcript shows the
                // mistake.
                bool active = e >= valid;
                // An output frame that starts beyond the input has nothing to average and stays 0
                // unless it is past the valid length.
                if (!active && last > first) {
                    double sum = 0;
                    // The input is laid out by band and then by frame, so band b at frame t is at
                    // b × frames_ + t.
                    for (int64_t t = first; t < last; ++t) sum += features.valueAt(bands_[size_t(k)] * frames_ + t);
                    // Divides by the frames really summed, so a shorter last group is not diluted.
                    active = sum / double(last - first) > threshold_;
                }
                array->setValue(e * codes + k, active ? 1.0 : 0.0);
            }
        }
        return {{"hidden_states", MLFeatureValue::featureValueWithMultiArray(std::move(array))}};
    }

private:
    std::vector<int64_t> bands_;
    double threshold_ = 0;
    int64_t mels_ = 0;
    int64_t frames_ = 0;
    std::vector<int64_t> outputShape_;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
};

// Holds no decoding progress between calls: what came before is judged from the caches passed in.
// Its only lasting state is a pool of memory blocks.
class CohereDecoder : public Executor {
public:
    CohereDecoder(const json& params, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("cohere-decoder");
        const json& tokens = reader.member(params, "tokens");
        if (!tokens.is_array() || tokens.empty()) reader.fail("\"tokens\" must be a non-empty list");
        // The position in this list is the code, so it needs an entry for every encoder channel
        // that can become active.
        for (const auto& token : tokens) tokens_.push_back(reader.integer(token, "a token"));
        error_ = reader.integer(reader.member(params, "error"), "error");
        if (params.contains("prompt"))
            for (const auto& id : params.at("prompt")) prompt_.push_back(reader.integer(id, "a prompt id"));
        const auto& logits = cohereFeature(description.outputDescriptionsByName, "logits", 3, reader);
        logitsShape_ = logits.shape;
        logitsType_ = logits.dataType;
        const int64_t vocabulary = logitsShape_[2];
        for (int64_t id : tokens_)
            if (id < 0 || id >= vocabulary) reader.fail("a token lies outside the logits");
        // The end token is answered once the runs are used up, so the logits must reach index 3,
        // meaning at least four values.
        if (error_ < 0 || error_ >= vocabulary || vocabulary <= kCohereEndToken)
            reader.fail("the logits are too small");
        const auto& cache = cohereFeature(description.inputDescriptionsByName, "k_cache_0", 4, reader);
        // The third cache dimension is the number of positions, and so the limit on steps.
        slots_ = cache.shape[2];
        for (int64_t i = 0; i < kLayers; ++i)
            for (const char* prefix : {"k_cache_", "v_cache_"}) {
                const std::string name = prefix + std::to_string(i);
                if (cohereFeature(description.inputDescriptionsByName, name, 4, reader).shape != cache.shape)
                    reader.fail("caches of one shape");
                cohereFeature(description.outputDescriptionsByName, name + "_out", 4, reader);
            }
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const auto& in = invocation.inputs;
        const auto step = static_cast<int64_t>(scalarValue(in.at("position_id")));
        const auto fed = static_cast<int64_t>(scalarValue(in.at("input_id")));
        const std::vector<int64_t> runs = codeRuns(*in.at("encoder_hidden_states").multiArrayValue(),
                                                   *in.at("cross_attention_mask").multiArrayValue());
        // Any run number outside the list gives the end token, so asking on after the end keeps
        // returning it.
        auto tokenOfRun = [&](int64_t r) -> int64_t {
            return r >= 0 && r < int64_t(runs.size()) ? tokens_[size_t(runs[size_t(r)])] : kCohereEndToken;
        };

        // The range test on step comes first, because the cache check further down indexes slots
        // up to step.
        bool consistent = step >= 0 && step < slots_ && selfMaskShows(*in.at("attention_mask").multiArrayValue(), step);
        // The token fed at a step must be the answer of the step before. Step 9 answers run 0, so
        // step 10 must be fed the token of run 0 and itself answers run 1.
        if (step >= kFirstAnswer + 1 && fed != tokenOfRun(step - kFirstAnswer - 1)) consistent = false;
        // Without a "prompt" parameter the list is empty and the prompt ids are not checked.
        if (step >= 0 && step < int64_t(prompt_.size()) && fed != prompt_[size_t(step)]) consistent = false;
        // One stale cache among the sixteen is enough to fail the step; the loop ends at the first
        // layer that does.
        for (int64_t i = 0; i < kLayers && consistent; ++i)
            for (const char* prefix : {"k_cache_", "v_cache_"})
                consistent =
                    consistent && slotsHoldTheirSteps(*in.at(prefix + std::to_string(i)).multiArrayValue(), step);
        // An inconsistent step leaves its slot unmarked, so that every later step sees it too.
        std::map<std::string, MLFeatureValue> outputs;
        // All caches are returned even for an inconsistent step, so the caller can go on and meet
        // the error token again.
        for (int64_t i = 0; i < kLayers; ++i)
            for (const char* prefix : {"k_cache_", "v_cache_"}) {
                const std::string name = prefix + std::to_string(i);
                outputs[name + "_out"] = MLFeatureValue::featureValueWithMultiArray(
                    advanced(*in.at(name).multiArrayValue(), step, consistent ? double(step + 1) : 0.0));
            }

        // Stays 0 for correct prompt steps before position 9, whose logits carry no answer.
        int64_t answer = 0;
        if (!consistent)
            answer = error_;
        else if (step >= kFirstAnswer)
            answer = tokenOfRun(step - kFirstAnswer);
        auto logits = MLMultiArray::make(logitsShape_, logitsType_);
        logits->setValue(answer, 1.0);
        outputs["logits"] = MLFeatureValue::featureValueWithMultiArray(std::move(logits));
        return outputs;
    }

private:
    // The codes of the runs of active frames among the unmasked ones, in order of start.
    static std::vector<int64_t> codeRuns(const MLMultiArray& hidden, const MLMultiArray& mask) {
        // An array that is not of rank 3 counts as having no frames, so no runs are found and the
        // end token follows at once.
        const int64_t frames = std::min(hidden.shape().size() == 3 ? hidden.shape()[1] : 0, mask.count());
        const int64_t codes = hidden.shape().size() == 3 ? hidden.shape()[2] : 0;
        std::vector<int64_t> runs;
        std::vector<bool> before(size_t(codes), false);
        for (int64_t e = 0; e < frames; ++e) {
            // The mask is additive: 0 leaves a frame visible and any other value hides it. A
            // hidden frame also ends the runs in progress.
            const bool visible = mask.valueAt(e) == 0.0;
            for (int64_t k = 0; k < codes; ++k) {
                const bool active = visible && hidden.valueAt(e * codes + k) > 0.5;
                // Codes are tracked separately, and those starting in one frame are listed by code
                // number. Frames with codes {0}, {0}, {}, {0}, {0, 1} give the runs 0, 0, 1.
                if (active && !before[size_t(k)]) runs.push_back(k);
                before[size_t(k)] = active;
            }
        }
        return runs;
    }

    // Accepts either a mask over all slots or one that grows with the step. With 4 slots, step 2
    // needs 0, 0, 0, -10000, or just 0, 0, 0. Values are compared exactly.
    bool selfMaskShows(const MLMultiArray& mask, int64_t step) const {
        const int64_t length = mask.count();
        if (length != slots_ && length != step + 1) return false;
        for (int64_t p = 0; p < length; ++p) {
            const double expected = p <= step ? 0.0 : -10000.0;
            if (mask.valueAt(p) != expected) return false;
        }
        return true;
    }

    // Slot s must hold s + 1, the mark that advanced() wrote at that step. Only slots before the
    // current one are looked at, so step 0 passes with caches of any content.
    static bool slotsHoldTheirSteps(const MLMultiArray& cache, int64_t step) {
        const std::vector<int64_t>& shape = cache.shape();
        for (int64_t s = 0; s < step; ++s) {
            // One value, in the last head and last column, speaks for the whole slot, since
            // advanced() fills all of it with the same mark.
            const int64_t index[] = {0, shape[1] - 1, s, shape[3] - 1};
            if (cache.valueAt(index) != double(s + 1)) return false;
        }
        return true;
    }

    // Sixteen caches go in and sixteen new ones come out at every step: their blocks are reused
    // once the caller lets the old ones go, so that a long decode does not map and unmap memory
    // at every step.
    class CacheBlocks {
    public:
        // Needs no lock: the deleters of arrays in use share ownership of the pool, so it is
        // destroyed only after the last block has come back.
        ~CacheBlocks() {
            for (void* block : free_) std::free(block);
        }
        // The pool keeps blocks of one size at a time; a request for another size frees the idle
        // ones first. The content of a reused block is left over from before, so the caller must
        // overwrite it.
        void* take(size_t bytes) {
            {
                const std::lock_guard lock(mutex_);
                if (bytes_ != bytes) {
                    for (void* block : free_) std::free(block);
                    free_.clear();
                    bytes_ = bytes;
                }
                if (!free_.empty()) {
                    void* block = free_.back();
                    free_.pop_back();
                    return block;
                }
            }
            // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become
            // 128. The lock is already released here.
            void* block = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
            if (block == nullptr) throw MLModelError(MLModelError::Kind::generic, "cache allocation failed");
            return block;
        }
        // Runs as an array's deleter. A block whose size is no longer the pooled one is freed, so
        // that take() cannot hand out a block that is too small.
        void give(void* block, size_t bytes) {
            const std::lock_guard lock(mutex_);
            if (bytes == bytes_)
                free_.push_back(block);
            else
                std::free(block);
        }

    private:
        std::mutex mutex_;
        size_t bytes_ = 0;
        std::vector<void*> free_;
    };

    // Returns a copy of the cache with slot step filled with mark. The input is left unchanged, so
    // the caller may still use it.
    std::shared_ptr<MLMultiArray> advanced(const MLMultiArray& cache, int64_t step, double mark) const {
        std::shared_ptr<MLMultiArray> next;
        const std::vector<int64_t> dense = MLMultiArray::denseStrides(cache.shape());
        // A gapless layout can be copied in one go. Other strides take the slower path, which
        // pairs elements by position because source and copy may be laid out differently.
        if (cache.strides() == dense && cache.count() > 0) {
            const size_t bytes = static_cast<size_t>(cache.count()) * elementSize(cache.dataType());
            void* block = blocks_->take(bytes);
            // The deleter holds its own share of the pool, so an output array may outlive the
            // decoder that made it.
            next = MLMultiArray::make(
                block, cache.shape(), cache.dataType(), dense,
                [blocks = blocks_, bytes](void* p) { blocks->give(p, bytes); }, bytes);
            std::memcpy(block, cache.dataPointer(), bytes);
        } else {
            next = MLMultiArray::make(cache.shape(), cache.dataType());
            LinearCursor from(cache);
            LinearCursor to(*next);
            for (int64_t i = 0; i < cache.count(); ++i, from.advance(), to.advance())
                next->setValueAtStorageOffset(to.offset(), cache.valueAtStorageOffset(from.offset()));
        }
        const std::vector<int64_t>& shape = cache.shape();
        // An inconsistent step may lie outside the cache; it then gets a plain copy without a
        // mark.
        if (step >= 0 && step < shape[2])
            for (int64_t h = 0; h < shape[1]; ++h)
                for (int64_t d = 0; d < shape[3]; ++d) {
                    const int64_t index[] = {0, h, step, d};
                    next->setValue(index, mark);
                }
        return next;
    }

    std::vector<int64_t> tokens_;
    std::vector<int64_t> prompt_;
    int64_t error_ = 0;
    int64_t slots_ = 0;
    std::vector<int64_t> logitsShape_;
    MLMultiArrayDataType logitsType_ = MLMultiArrayDataType::float32;
    std::shared_ptr<CacheBlocks> blocks_ = std::make_shared<CacheBlocks>();
};

}  // namespace

// Every call of a factory builds a new executor, so each decoder has its own pool of cache blocks.
void registerCohereExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["cohere-encoder"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<CohereEncoder>(params, description);
    };
    registry["cohere-decoder"] = [](const json& params, const MLModelDescription& description) {
        return std::make_unique<CohereDecoder>(params, description);
    };
}

}  // namespace coreml::standin
