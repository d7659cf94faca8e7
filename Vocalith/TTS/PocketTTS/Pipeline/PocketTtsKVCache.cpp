/*
 * Builds the key-value cache that the conditioner and flow language models share, and passes it
 * through each prediction. A chunk starts from zeroed arrays or from a voice snapshot, takes the
 * voice rows and then the text rows, and after that advances by one flow step at a time. Each
 * prediction sends the cache and position arrays of the KVCacheState as inputs, and the state then
 * adopts the arrays the model returns, so the order of calls is the order of positions in the
 * cache. Nothing here counts positions itself: the room left is judged from the counters the
 * models last returned, before a prediction is made. Whether keys and values travel as two arrays
 * or one is fixed when the state is created.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <new>

namespace vocalith::PocketTtsSynthesizer {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr std::int64_t kKvCapacity = PocketTtsConstants::kvCacheMaxLen;
constexpr std::int64_t kKvRow = 1024;  // 16 heads × 64: one position of one cache, one conditioning token
// The fixed row count of the "conditioning" array given to the batched model. A shorter batch
// still sends an array of this size, with zero rows at the end.
constexpr std::int64_t kKvBatch = PocketTtsConstants::condPrefillMaxTokens;
constexpr std::int64_t kKvSlab = kKvCapacity * kKvRow;  // where a joint cache's values begin

const AppLogger& kvLogger() {
    static const AppLogger logger("PocketTtsSynthesizer");
    return logger;
}

PocketTTSError kvFailure(std::string message) { return PocketTTSError::processingFailed(std::move(message)); }

ModelArray kvFloatArray(std::vector<std::int64_t> shape) {
    return MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
}

ModelArray kvPositionArray(float value) {
    auto array = kvFloatArray({1});
    array->dataAs<float>()[0] = value;
    return array;
}

// The shape and the copying code must agree: 16 × 64 has to equal kKvRow, and in the joint shape
// the leading axis of 2 puts all keys before all values, which is what makes kKvSlab the start of
// the values. Changing the axis order here would misplace the snapshot copies.
std::vector<std::int64_t> kvCacheShape(bool splitKV) {
    return splitKV ? std::vector<std::int64_t>{1, kKvCapacity, 16, 64}
                   : std::vector<std::int64_t>{2, 1, kKvCapacity, 16, 64};
}

// Input names are built here from the layer number, such as "k_cache0", "v_cache0" and "position0"
// for a split state or "cache0" and "position0" for a joint one, whereas output names come from
// the keys. The layout follows the state, not the keys, so a state must have been created for the
// layout its model takes. Only the arrays' shared pointers go into the inputs.
void addCacheInputs(const KVCacheState& state, const PocketTtsLayerKeys& keys,
                    std::map<std::string, MLFeatureValue>& inputs) {
    const std::size_t layers = keys.cacheKeys.size();
    const bool split = state.vCaches.has_value();
    // The loop below indexes the vectors by the model's layer count, so a state with fewer layers
    // must be refused first. A state with more passes, and its extra layers are not sent.
    if (state.caches.size() < layers || state.positions.size() < layers || (split && state.vCaches->size() < layers))
        throw kvFailure("PocketTTS KV cache state holds " + std::to_string(state.caches.size()) +
                        " layers, the model has " + std::to_string(layers));
    for (std::size_t i = 0; i < layers; ++i) {
        const std::string index = std::to_string(i);
        if (split) {
            inputs["k_cache" + index] = MLFeatureValue::featureValueWithMultiArray(state.caches[i]);
            inputs["v_cache" + index] = MLFeatureValue::featureValueWithMultiArray((*state.vCaches)[i]);
        } else {
            inputs["cache" + index] = MLFeatureValue::featureValueWithMultiArray(state.caches[i]);
        }
        inputs["position" + index] = MLFeatureValue::featureValueWithMultiArray(state.positions[i]);
    }
}

// Gives null both for an output that does not exist and for one that holds no array, so callers
// need one test and can name the output in their error.
ModelArray outputArray(const coreml::MLFeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// Replaces the state's arrays with those the model returned; it writes nothing into the old
// arrays, so a record that shares them keeps its own view. It assumes addCacheInputs has already
// checked the state against the same keys, since it indexes the state without a test.
void takeCacheOutputs(const coreml::MLFeatureProvider& outputs, KVCacheState& state, const PocketTtsLayerKeys& keys,
                      const std::string& modelLabel) {
    for (std::size_t i = 0; i < keys.cacheKeys.size(); ++i) {
        auto cache = outputArray(outputs, keys.cacheKeys[i]);
        if (!cache) throw kvFailure("Missing " + modelLabel + " cache output: " + keys.cacheKeys[i]);
        // A list of position names shorter than the list of caches must not be read past its end.
        // The same guard is used for the value names below.
        const std::string& positionName = i < keys.positionKeys.size() ? keys.positionKeys[i] : std::string();
        auto position = outputArray(outputs, positionName);
        if (!position) throw kvFailure("Missing " + modelLabel + " position output: " + positionName);
        state.caches[i] = std::move(cache);
        state.positions[i] = std::move(position);
        if (keys.vCacheKeys) {
            const std::string& valueName = i < keys.vCacheKeys->size() ? (*keys.vCacheKeys)[i] : std::string();
            auto values = outputArray(outputs, valueName);
            if (!values) throw kvFailure("Missing " + modelLabel + " v-cache output: " + valueName);
            if (state.vCaches) (*state.vCaches)[i] = std::move(values);
        }
    }
}

std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model,
                                                   std::map<std::string, MLFeatureValue> inputs,
                                                   const std::stop_token& stop) {
    return stoppablePrediction(model, coreml::MLDictionaryFeatureProvider(std::move(inputs)), stop);
}

// Only a lower bound: a longer embedding is accepted, and both prefill paths then use just its
// first 1024 floats.
void requireEmbedding(const std::vector<float>& embedding, std::size_t index) {
    if (static_cast<std::int64_t>(embedding.size()) < kKvRow)
        throw kvFailure("PocketTTS text embedding " + std::to_string(index) + " holds " +
                        std::to_string(embedding.size()) + " floats, expected " + std::to_string(kKvRow));
}

// The batched path dereferences prefillLayerKeys, so the flag alone is not enough. Without the
// keys, prefilling falls back to one token per call.
bool takesBatches(bool useFastPrefill, const std::optional<PocketTtsLayerKeys>& prefillLayerKeys) {
    return useFastPrefill && prefillLayerKeys.has_value();
}

}  // namespace

void validateKVCacheCapacity(std::int64_t currentPosition, std::int64_t additionalPositions) {
    // Subtracting instead of adding keeps a huge request from overflowing, and the range test on
    // currentPosition comes first so that the difference is never negative. From position 500, 12
    // more positions pass (512 − 500 = 12) and 13 throw.
    if (currentPosition >= 0 && currentPosition <= kKvCapacity && additionalPositions >= 0 &&
        additionalPositions <= kKvCapacity - currentPosition)
        return;
    throw kvFailure("PocketTTS KV cache capacity exceeded: position " + std::to_string(currentPosition) + ", " +
                    "requested " + std::to_string(additionalPositions) + " additional position(s), capacity " +
                    std::to_string(kKvCapacity));
}

// Each layer gets arrays of its own at full capacity, so the shapes sent to the models stay the
// same however many positions are filled. The counters start at 0.
KVCacheState emptyKVCacheState(std::int64_t layers, bool splitKV) {
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    for (std::int64_t i = 0; i < layers; ++i) {
        state.caches.push_back(kvFloatArray(kvCacheShape(splitKV)));
        if (splitKV) state.vCaches->push_back(kvFloatArray(kvCacheShape(true)));
        state.positions.push_back(kvPositionArray(0.0f));
    }
    return state;
}

KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layers, bool splitKV) {
    const auto count = static_cast<std::int64_t>(snapshot.layers.size());
    if (count != layers)
        throw kvFailure("voice snapshot layer count " + std::to_string(count) + " != model layer count " +
                        std::to_string(layers));
    const std::int64_t seqLen = snapshot.cacheSeqLen;
    if (seqLen > kKvCapacity)
        throw kvFailure("voice snapshot seqLen " + std::to_string(seqLen) + " exceeds model capacity " +
                        std::to_string(kKvCapacity));
    if (seqLen < 0) throw kvFailure("voice snapshot seqLen " + std::to_string(seqLen) + " is negative");
    // seqLen is now known to lie in 0 to 512, so the product stays small, at most 1,048,576. For a
    // seqLen of 125, a layer must hold 125 × 2 × 1024 = 256,000 floats.
    const std::int64_t expected = seqLen * 2 * kKvRow;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto floats = static_cast<std::int64_t>(snapshot.layers[static_cast<std::size_t>(i)].cache.size());
        if (floats != expected)
            throw kvFailure("voice snapshot layer " + std::to_string(i) + " has " + std::to_string(floats) +
                            " floats, expected " + std::to_string(expected));
    }
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    // A snapshot layer is packed by its own length: seqLen rows of keys, then seqLen rows of
    // values. With a seqLen of 125 the values start at float 128,000 of the snapshot, not at the
    // place they take in the full-size cache.
    const auto half = static_cast<std::size_t>(seqLen * kKvRow);
    for (const auto& layer : snapshot.layers) {
        auto keys = kvFloatArray(kvCacheShape(splitKV));
        std::copy_n(layer.cache.data(), half, keys->dataAs<float>());
        if (splitKV) {
            auto values = kvFloatArray(kvCacheShape(true));
            std::copy_n(layer.cache.data() + half, half, values->dataAs<float>());
            state.vCaches->push_back(std::move(values));
        } else {
            // In the joint array the values begin after all 512 key rows, at float 524,288,
            // however short the snapshot is. The rows between the copied keys and that point stay
            // zero.
            std::copy_n(layer.cache.data() + half, half, keys->dataAs<float>() + kKvSlab);
        }
        state.caches.push_back(std::move(keys));
        // The counter is taken from the layer's own offset, not from seqLen. Layers whose offsets
        // differ are not refused here but at the next kvCachePosition call.
        state.positions.push_back(kvPositionArray(static_cast<float>(layer.offset)));
    }
    return state;
}

KVCacheState cloneKVCacheState(const KVCacheState& state) {
    const auto copyOf = [](const ModelArray& array) -> ModelArray {
        const auto dense = MLMultiArray::denseStrides(array->shape());
        // A byte copy is right only when the elements lie next to each other in order. An array
        // with other strides, or an empty one, is copied by element index into a new dense array.
        if (array->strides() != dense || array->count() == 0) {
            auto copy = MLMultiArray::make(array->shape(), array->dataType());
            for (std::int64_t i = 0; i < array->count(); ++i) copy->setValue(i, array->valueAt(i));
            return copy;
        }
        // One pass over the bytes: the new storage is written once, not zeroed first.
        const std::size_t bytes = array->storageByteCount();
        constexpr std::align_val_t alignment{64};
        void* data = ::operator new(bytes, alignment);
        std::memcpy(data, array->dataPointer(), bytes);
        try {
            // The new array takes over the buffer and frees it through the deleter, which must
            // pass the same alignment as the allocation. The catch block frees the buffer when no
            // array could be made to own it.
            return MLMultiArray::make(
                data, array->shape(), array->dataType(), dense,
                [alignment](void* p) { ::operator delete(p, alignment); }, bytes);
        } catch (...) {
            ::operator delete(data, alignment);
            throw;
        }
    };
    KVCacheState copy;
    for (const auto& cache : state.caches) copy.caches.push_back(copyOf(cache));
    if (state.vCaches) {
        copy.vCaches.emplace();
        for (const auto& values : *state.vCaches) copy.vCaches->push_back(copyOf(values));
    }
    for (const auto& position : state.positions) copy.positions.push_back(copyOf(position));
    return copy;
}

// The models keep one counter per layer, and the cache has a single position only if they all
// agree. A null or empty counter in a later layer therefore counts as a disagreement. A negative
// number can be returned here; validateKVCacheCapacity is what rejects it.
std::int64_t kvCachePosition(const KVCacheState& state) {
    if (state.positions.empty() || !state.positions.front() || state.positions.front()->count() < 1)
        throw kvFailure("PocketTTS KV cache state has no position counters");
    const auto positionOf = [](const ModelArray& array) -> std::optional<std::int64_t> {
        if (!array || array->count() < 1) return std::nullopt;
        const double value = std::trunc(array->valueAt(0));
        // A model's counter past any cache (or not a number) cannot be a position.
        if (!(std::fabs(value) <= 1e15)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    };
    const auto first = positionOf(state.positions.front());
    if (!first) throw kvFailure("PocketTTS KV cache layer positions are inconsistent");
    for (const auto& position : state.positions) {
        if (positionOf(position) != first) throw kvFailure("PocketTTS KV cache layer positions are inconsistent");
    }
    return *first;
}

// Serves logging only, so a state without a usable position must not turn a finished prefill into
// an error.
std::string kvCachePositionText(const KVCacheState& state) {
    try {
        return std::to_string(kvCachePosition(state));
    } catch (const PocketTTSError&) {
        return "unknown";
    }
}

void runCondPrefill(std::span<const float> flat, std::int64_t tokenCount, KVCacheState& state,
                    const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys, const std::stop_token& stop) {
    // Having nothing to add succeeds before the position is read, so the state is neither checked
    // nor changed.
    if (tokenCount < 1) return;
    // The whole request is checked once, ahead of the first batch, so tokens that do not fit are
    // refused while the state is still untouched.
    validateKVCacheCapacity(kvCachePosition(state), tokenCount);
    for (std::int64_t start = 0; start < tokenCount;) {
        const std::int64_t n = std::min(tokenCount - start, kKvBatch);
        auto conditioning = kvFloatArray({1, kKvBatch, kKvRow});
        const auto from = static_cast<std::size_t>(start * kKvRow);
        // If `flat` ends early, the missing rows stay zero but are still counted in valid_len, so
        // callers should pass tokenCount full rows, as both prefill functions here do.
        if (from < flat.size()) {
            const std::size_t take = std::min(static_cast<std::size_t>(n * kKvRow), flat.size() - from);
            std::copy_n(flat.data() + from, take, conditioning->dataAs<float>());
        }
        std::map<std::string, MLFeatureValue> inputs;
        inputs["conditioning"] = MLFeatureValue::featureValueWithMultiArray(std::move(conditioning));
        // The array size does not show how many rows are real, so the count goes along as a float.
        // With 300 tokens, the first call sends 256 rows and the second 44, followed by 212 zero
        // rows.
        inputs["valid_len"] = MLFeatureValue::featureValueWithMultiArray(kvPositionArray(static_cast<float>(n)));
        addCacheInputs(state, layerKeys, inputs);
        const auto outputs = predict(model, std::move(inputs), stop);
        takeCacheOutputs(*outputs, state, layerKeys, "cond_prefill");
        start += n;
    }
}

// Adds one row with a capacity check of its own, so a series of calls that outgrows the cache
// fails at the first row without room, after the earlier rows have been added.
void runCondStep(const ModelArray& conditioning, KVCacheState& state, const coreml::MLModel& model,
                 const PocketTtsLayerKeys& layerKeys, const std::stop_token& stop) {
    validateKVCacheCapacity(kvCachePosition(state), 1);
    std::map<std::string, MLFeatureValue> inputs;
    inputs["conditioning"] = MLFeatureValue::featureValueWithMultiArray(conditioning);
    addCacheInputs(state, layerKeys, inputs);
    const auto outputs = predict(model, std::move(inputs), stop);
    takeCacheOutputs(*outputs, state, layerKeys, "cond_step");
}

KVCacheState prefillKVCacheText(KVCacheState state, const std::vector<std::vector<float>>& textEmbeddings,
                                const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                                const coreml::MLModel& prefillModel,
                                const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill,
                                const std::stop_token& stop) {
    if (textEmbeddings.empty()) return state;
    // Every embedding is checked before the first prediction, so a short one late in the text
    // costs no model time. It also makes the fixed 1024-float copies below valid.
    for (std::size_t i = 0; i < textEmbeddings.size(); ++i) requireEmbedding(textEmbeddings[i], i);
    if (takesBatches(useFastPrefill, prefillLayerKeys)) {
        // runCondPrefill finds a token by multiplying its number by 1024, so each embedding is cut
        // to exactly that length before being appended.
        std::vector<float> flat;
        flat.reserve(textEmbeddings.size() * kKvRow);
        for (const auto& embedding : textEmbeddings)
            flat.insert(flat.end(), embedding.begin(), embedding.begin() + kKvRow);
        runCondPrefill(flat, static_cast<std::int64_t>(textEmbeddings.size()), state, prefillModel, *prefillLayerKeys,
                       stop);
        return state;
    }
    for (const auto& embedding : textEmbeddings)
        runCondStep(createConditioningToken(embedding, 0, kKvRow), state, model, layerKeys, stop);
    return state;
}

KVCacheState prefillKVCacheVoice(KVCacheState state, const PocketTtsVoiceData& voiceData,
                                 const std::optional<std::vector<float>>& bosBeforeVoice, const coreml::MLModel& model,
                                 const PocketTtsLayerKeys& layerKeys, const coreml::MLModel& prefillModel,
                                 const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill) {
    const std::int64_t frames = voiceData.promptLength;
    // A voice without frames adds nothing, not even the separator, and so does not need the
    // bos_before_voice constant.
    if (frames < 1) return state;
    if (!bosBeforeVoice)
        throw kvFailure(
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to "
            "get constants_bin/bos_before_voice.bin (added in the Vocalith #592 fix).");
    if (static_cast<std::int64_t>(bosBeforeVoice->size()) != kKvRow)
        throw kvFailure("bos_before_voice has " + std::to_string(bosBeforeVoice->size()) + " floats, expected " +
                        std::to_string(kKvRow));
    // Judged by division: promptLength × 1024 may not even be a number.
    if (frames > static_cast<std::int64_t>(voiceData.audioPrompt.size()) / kKvRow)
        throw kvFailure("PocketTTS voice prompt holds " + std::to_string(voiceData.audioPrompt.size()) +
                        " floats, fewer than " + std::to_string(frames) + " frames of " + std::to_string(kKvRow));
    // The division test above bounds this product by the size of audioPrompt, so it cannot
    // overflow. For 125 frames it is 128,000 floats; a prompt of 127,999 holds only 124 whole
    // frames and has already been refused.
    const auto promptFloats = static_cast<std::size_t>(frames * kKvRow);
    if (takesBatches(useFastPrefill, prefillLayerKeys)) {
        // The cache cannot take more than 512 rows: refuse before gathering a huge prompt.
        validateKVCacheCapacity(kvCachePosition(state), frames + 1);
        // The separator must be row 0, ahead of the first voice frame, and it takes a position
        // too: 125 frames make 126 rows, and an empty cache has room for 511 frames at most.
        std::vector<float> flat(*bosBeforeVoice);
        flat.insert(flat.end(), voiceData.audioPrompt.begin(), voiceData.audioPrompt.begin() + promptFloats);
        runCondPrefill(flat, frames + 1, state, prefillModel, *prefillLayerKeys);
        return state;
    }
    // The same order as in the batched path: separator first, then the frames one by one, with
    // each call starting from the cache the previous one returned.
    runCondStep(createConditioningToken(*bosBeforeVoice, 0, kKvRow), state, model, layerKeys);
    for (std::int64_t frame = 0; frame < frames; ++frame)
        runCondStep(createConditioningToken(voiceData.audioPrompt, frame * kKvRow, kKvRow), state, model, layerKeys);
    return state;
}

KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const coreml::MLModel& model,
                            const PocketTtsLayerKeys& layerKeys, const coreml::MLModel& prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill) {
    // The step model's keys decide the layer count and the layout, also when the batched model
    // does the prefilling, so both models must take the same cache.
    const auto layers = static_cast<std::int64_t>(layerKeys.cacheKeys.size());
    const bool split = layerKeys.vCacheKeys.has_value();
    KVCacheState state;
    // A snapshot stands in for the voice prefill altogether: audioPrompt and bosBeforeVoice are
    // then not looked at, and the text follows at the snapshot's offset.
    if (voiceData.cacheSnapshot) {
        state = kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, split);
    } else {
        state = prefillKVCacheVoice(emptyKVCacheState(layers, split), voiceData, bosBeforeVoice, model, layerKeys,
                                    prefillModel, prefillLayerKeys, useFastPrefill);
    }
    state = prefillKVCacheText(std::move(state), textEmbeddings, model, layerKeys, prefillModel, prefillLayerKeys,
                               useFastPrefill);
    kvLogger().info("KV cache prefilled to position " + kvCachePositionText(state));
    return state;
}

// Runs one step and advances the state. The end-of-speech value is handed back as the raw logit,
// so the threshold and the decision to stop belong to the caller.
FlowLMStepResult runFlowLMStep(const ModelArray& sequence, const ModelArray& bosEmb, KVCacheState& state,
                               const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                               const std::stop_token& stop) {
    validateKVCacheCapacity(kvCachePosition(state), 1);
    if (!layerKeys.transformerOut || !layerKeys.eosLogit)
        throw kvFailure("flowlm_step layer keys missing transformer/eos outputs");
    std::map<std::string, MLFeatureValue> inputs;
    inputs["sequence"] = MLFeatureValue::featureValueWithMultiArray(sequence);
    // Here the layout is read from the keys rather than from the state, so the two must match for
    // the model to receive the inputs it declares.
    if (!layerKeys.vCacheKeys) inputs["bos_emb"] = MLFeatureValue::featureValueWithMultiArray(bosEmb);
    addCacheInputs(state, layerKeys, inputs);
    const auto outputs = predict(model, std::move(inputs), stop);
    auto transformerOut = outputArray(*outputs, *layerKeys.transformerOut);
    if (!transformerOut) throw kvFailure("Missing flowlm_step transformer output");
    const auto eos = outputArray(*outputs, *layerKeys.eosLogit);
    if (!eos || eos->count() < 1) throw kvFailure("Missing flowlm_step EOS logit");
    const auto eosLogit = static_cast<float>(eos->valueAt(0));
    // The state moves on only after the transformer output and the logit have been found, so a
    // prediction lacking either one leaves the cache at its previous position.
    takeCacheOutputs(*outputs, state, layerKeys, "flowlm_step");
    return {std::move(transformerOut), eosLogit};
}

ModelArray createConditioningToken(std::span<const float> source, std::int64_t offset, std::int64_t dim) {
    // The offset is tested before it is subtracted from the size, so neither a large offset nor a
    // large dim can wrap round. With 2048 floats, offset 1024 and dim 1024 just fit, while offset
    // 1025 throws.
    if (offset < 0 || dim < 0 || offset > static_cast<std::int64_t>(source.size()) ||
        dim > static_cast<std::int64_t>(source.size()) - offset)
        throw kvFailure("PocketTTS conditioning token at " + std::to_string(offset) + " needs " + std::to_string(dim) +
                        " of " + std::to_string(source.size()) + " floats");
    auto token = kvFloatArray({1, 1, dim});
    std::copy_n(source.data() + offset, static_cast<std::size_t>(dim), token->dataAs<float>());
    return token;
}

}  // namespace vocalith::PocketTtsSynthesizer
