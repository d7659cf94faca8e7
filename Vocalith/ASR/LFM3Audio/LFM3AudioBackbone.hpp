#pragma once
// The language-model backbone as a chain of Core ML stages. Each stage is a multifunction model
// with one function per call plan (rows per call, cache span); every function of a stage shares
// that stage's key/value cache state. A separate head turns the last hidden row into top-k
// candidates, from which the next token is picked greedily.
#include "Vocalith/ASR/LFM3Audio/LFM3AudioArrays.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioLanguageModel.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioPackConfig.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioPrefill.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"
#include "platform/coreml/MLState.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vocalith {

// A stage model loaded now, or a loader that loads it when its function is first needed.
struct LFM3AudioStageModel {
    using Loader = std::function<std::shared_ptr<coreml::MLModel>()>;
    std::variant<std::shared_ptr<coreml::MLModel>, Loader> value;
};

class LFM3AudioCoreMLBackbone final : public LFM3AudioLanguageModel {
public:
    // `stageModels` by "<stage index>:<function name>". Throws LFM3AudioError: invalidModel "pack
    // config has no RoPE tables", "pack config sizes" (hidden_size, head_dim or vocab_size not
    // positive), "pack config <key> is too large" (beyond LFM3AudioPackLimits), "… is negative"
    // (cache_len, fifo_len, sliding_window, q, span, prefill bucket), "pack has no decode
    // function", "missing tensor h" (head), or a model whose tensors cannot serve its calls (naming
    // the tensor); modelNotFound "backbone stage <j> function <name>". Load errors of the decode
    // function pass through.
    LFM3AudioCoreMLBackbone(LFM3AudioPackConfig config, LFM3AudioEmbeddingTable embedding,
                            const std::map<std::string, LFM3AudioStageModel>& stageModels,
                            std::shared_ptr<coreml::MLModel> head);
    ~LFM3AudioCoreMLBackbone() override;

    void prepare(std::int64_t rows) override;
    // On failure the old states, slot and padding stay.
    void reset() override;
    LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) override;

    // Cache slots written since the last reset, padding included.
    std::int64_t slot() const;

private:
    struct Stage;
    struct Function;

    Function& function(std::int64_t q);
    void build(Function& function);
    // Runs one chunk whose real rows are `rows` from `first` on.
    const coreml::MLMultiArray& call(const LFM3AudioChunk& chunk, const LFM3AudioRows& rows, std::int64_t first,
                                     std::int64_t& rowCursor);
    std::int32_t greedy(const platform::Half* row, const std::set<std::int32_t>& suppress);
    std::vector<std::shared_ptr<coreml::MLState>> makeStates();

    mutable std::mutex mutex_;
    LFM3AudioPackConfig config_;
    LFM3AudioEmbeddingTable embedding_;
    LFM3AudioRope ropeFull_, ropeSliding_;
    std::map<std::int64_t, std::vector<std::unique_ptr<Function>>> functions_;
    std::vector<std::int64_t> buckets_;
    std::shared_ptr<coreml::MLModel> head_;
    LFM3AudioArrayMap headArrays_;
    std::unique_ptr<LFM3AudioInputs> headInputs_;
    coreml::MLPredictionOptions headOptions_;
    LFM3AudioArrayMap headOutputs_;
    std::shared_ptr<coreml::MLMultiArray> headHidden_;
    std::vector<std::shared_ptr<coreml::MLState>> states_;
    std::int64_t slot_ = 0;
    std::int64_t nPad_ = 0;
};

}  // namespace vocalith
