#pragma once
// The flow language model's key-value cache where it travels through the models as arrays (every
// placement but the model-state one): the cache record, its capacity of 512 positions, conditioning
// it with a voice and a text through the conditioner ("cond_step" one token a call, "cond_prefill"
// up to 256), and one step of the flow language model. Positions come only from the models' own
// position outputs. Stateless functions; a state belongs to one caller at a time.
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFeatureDiscovery.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace vocalith::PocketTtsSynthesizer {

using ModelArray = std::shared_ptr<coreml::MLMultiArray>;

// Copying the record shares the arrays; cloneKVCacheState copies them.
struct KVCacheState {
    std::vector<ModelArray> caches;                  // split: keys [1, 512, 16, 64]; joint: [2, 1, 512, 16, 64]
    std::optional<std::vector<ModelArray>> vCaches;  // split layout only: values [1, 512, 16, 64]
    std::vector<ModelArray> positions;               // [1] float32: positions filled
};

struct FlowLMStepResult {
    ModelArray transformerOut;
    float eosLogit = 0;
};

// Throws PocketTTSError.processingFailed unless 0 ≤ current ≤ 512, additional ≥ 0 and their sum ≤ 512.
void validateKVCacheCapacity(std::int64_t currentPosition, std::int64_t additionalPositions);

KVCacheState emptyKVCacheState(std::int64_t layers, bool splitKV);
// Checks the layer count, then seqLen, then each layer's size before allocating anything.
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layers, bool splitKV);
KVCacheState cloneKVCacheState(const KVCacheState& state);
// Element 0 of every position array, truncated; all layers must agree.
std::int64_t kvCachePosition(const KVCacheState& state);

// `flat` holds tokenCount rows of 1024 floats, token after token.
// A `stop` reaches into the predictions here and below: a stop ends them with
// platform::CancellationError, the state as the last completed prediction left it.
void runCondPrefill(std::span<const float> flat, std::int64_t tokenCount, KVCacheState& state,
                    const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                    const std::stop_token& stop = {});
void runCondStep(const ModelArray& conditioning, KVCacheState& state, const coreml::MLModel& model,
                 const PocketTtsLayerKeys& layerKeys, const std::stop_token& stop = {});

KVCacheState prefillKVCacheText(KVCacheState state, const std::vector<std::vector<float>>& textEmbeddings,
                                const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                                const coreml::MLModel& prefillModel,
                                const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill,
                                const std::stop_token& stop = {});
// The separator, then the voice frames: promptLength + 1 positions.
KVCacheState prefillKVCacheVoice(KVCacheState state, const PocketTtsVoiceData& voiceData,
                                 const std::optional<std::vector<float>>& bosBeforeVoice, const coreml::MLModel& model,
                                 const PocketTtsLayerKeys& layerKeys, const coreml::MLModel& prefillModel,
                                 const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill);
// The whole conditioning of one chunk from a fresh state (or the voice's snapshot).
KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const coreml::MLModel& model,
                            const PocketTtsLayerKeys& layerKeys, const coreml::MLModel& prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill);

// "bos_emb" goes only to joint-cache models.
FlowLMStepResult runFlowLMStep(const ModelArray& sequence, const ModelArray& bosEmb, KVCacheState& state,
                               const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                               const std::stop_token& stop = {});

// A [1, 1, dim] float32 array of source[offset ..< offset + dim].
ModelArray createConditioningToken(std::span<const float> source, std::int64_t offset, std::int64_t dim);

// The state's position for a log line: the number, or "unknown" when the state has none that agree.
std::string kvCachePositionText(const KVCacheState& state);

}  // namespace vocalith::PocketTtsSynthesizer
