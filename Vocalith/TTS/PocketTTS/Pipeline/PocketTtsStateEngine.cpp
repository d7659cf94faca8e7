/*
 * Drives a pair of models, prefill and generate, that share one state holding the key and value
 * caches of each layer. The engine keeps the write position beside that state, and the two must
 * move together: a reset sets both, a prefill advances them by its rows and a generated frame by
 * one. Snapshots hold the caches as raw half-precision words in dense row-major order, whatever
 * strides the state's buffers have, so they can be captured once and restored before each chunk.
 * The public operations that touch the state or the position hold the mutex throughout.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"

#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsRecords.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "platform/accel/VImage.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace vocalith {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr std::int64_t kStateRowValues = PocketTtsConstants::transformerDim;  // 1,024
constexpr std::int64_t kStateCapacity = PocketTtsConstants::kvCacheMaxLen;    // 512
// The prefill model's input has this many rows on each call, however few of them are filled.
constexpr std::int64_t kStateBatchRows = 256;
constexpr std::int64_t kStateLatent = PocketTtsConstants::latentDim;  // 32

// Copies at most 32 values, so a longer source is cut. The shape must have room for that many, as
// both callers' shapes do.
std::shared_ptr<MLMultiArray> leadingInto(std::vector<std::int64_t> shape, std::span<const float> values) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    std::copy_n(values.data(), std::min<std::size_t>(values.size(), kStateLatent), array->dataAs<float>());
    return array;
}

// Visits the storage offsets of a 4-D array in row-major index order.
template <class Visit>
void forEachOffset4(const MLMultiArray& array, Visit visit) {
    // `k` counts elements while the offset follows the strides and so steps over padding. For
    // shape [1, 1, 2, 3] with strides [8, 8, 4, 1], the fourth element has k = 3 but offset 4,
    // because offset 3 is padding.
    const auto& d = array.shape();
    const auto& s = array.strides();
    std::int64_t k = 0;
    for (std::int64_t i0 = 0; i0 < d[0]; ++i0)
        for (std::int64_t i1 = 0; i1 < d[1]; ++i1)
            for (std::int64_t i2 = 0; i2 < d[2]; ++i2)
                for (std::int64_t i3 = 0; i3 < d[3]; ++i3) visit(k++, i0 * s[0] + i1 * s[1] + i2 * s[2] + i3 * s[3]);
}

// The buffer's layout: dense, or a 4-D walk; anything else is refused.
bool denseHalfBuffer(const MLMultiArray& array, const std::string& name) {
    // The type comes first: callers treat the storage as 16-bit words, which would misread any
    // other element type.
    if (array.dataType() != MLMultiArrayDataType::float16)
        throw PocketTtsStateError(PocketTtsStateErrorCases::UnsupportedStateLayout{name});
    if (PocketTtsStateEngine::isContiguous(array.shape(), array.strides())) return true;
    if (array.shape().size() != 4) throw PocketTtsStateError(PocketTtsStateErrorCases::UnsupportedStateLayout{name});
    return false;
}

}  // namespace

std::string PocketTtsStateErrorCases::describe(const Payload& payload) {
    return std::visit(
        [](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            // The final branch takes whatever the first two do not, so a new error case needs its
            // own branch or it will be reported as a missing output.
            if constexpr (std::is_same_v<P, StateBufferMismatch>)
                return "PocketTTS state buffer " + p.name + " holds " + std::to_string(p.actual) + " elements, not " +
                       std::to_string(p.expected);
            else if constexpr (std::is_same_v<P, UnsupportedStateLayout>)
                return "PocketTTS state buffer " + p.name + " has an unsupported layout";
            else
                return "PocketTTS state model gave no " + p.name + " output";
        },
        payload);
}

// The state is made from models_, so models_ must be declared before mlState_ in the class:
// members are initialised in declaration order, not in the order written here. The generate model
// creates the state, and prefill runs against the same one.
PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, std::int64_t layers)
    : models_(std::move(models)), mlState_(models_.generate->makeState()), layers_(layers) {}

float PocketTtsStateEngine::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

// Takes no lock itself; prefill and generateFrame call it with mutex_ already held.
std::int64_t PocketTtsStateEngine::positionIndex() const {
    // A model-given position that is no count of positions is refused rather than converted.
    if (!std::isfinite(position_) || position_ < -1.0f || position_ > 1.0e9f)
        throw PocketTTSError::processingFailed("PocketTTS state position is not a position: " +
                                               std::to_string(position_));
    // The range test above keeps this cast defined. It cuts toward zero, so 130.9 becomes 130.
    return static_cast<std::int64_t>(position_);
}

// Walks from the last dimension, where the stride must be 1, and multiplies up. Shape [2, 512, 16]
// with strides [8192, 16, 1] is dense; a row stride of 32 would mean padding and gives false. A
// single block copy is correct only in the dense case.
bool PocketTtsStateEngine::isContiguous(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides) {
    if (shape.size() != strides.size()) return false;
    std::int64_t expected = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        if (strides[i] != expected) return false;
        expected *= shape[i];
    }
    return true;
}

// Copies bits without converting, so `words` must already be half-precision values in row-major
// order. Layout and count are both checked before the first write, so a refused buffer keeps its
// content.
void PocketTtsStateEngine::writeBuffer(const std::string& name, std::span<const std::uint16_t> words) {
    mlState_->withMultiArray(name, [&](MLMultiArray& array) {
        const bool dense = denseHalfBuffer(array, name);
        if (array.count() != static_cast<std::int64_t>(words.size()))
            throw PocketTtsStateError(PocketTtsStateErrorCases::StateBufferMismatch{
                name, static_cast<std::int64_t>(words.size()), array.count()});
        auto* storage = array.dataAs<std::uint16_t>();
        if (dense) {
            std::memcpy(storage, words.data(), words.size() * sizeof(std::uint16_t));
            return;
        }
        forEachOffset4(array, [&](std::int64_t k, std::int64_t offset) { storage[offset] = words[k]; });
    });
}

// The inverse of writeBuffer: padding is left out, so the words can go back into a buffer with the
// same element count even if its strides differ.
std::vector<std::uint16_t> PocketTtsStateEngine::readBuffer(const std::string& name) {
    std::vector<std::uint16_t> words;
    mlState_->withMultiArray(name, [&](MLMultiArray& array) {
        const bool dense = denseHalfBuffer(array, name);
        words.resize(static_cast<std::size_t>(array.count()));
        const auto* storage = array.dataAs<std::uint16_t>();
        if (dense) {
            std::memcpy(words.data(), storage, words.size() * sizeof(std::uint16_t));
            return;
        }
        forEachOffset4(array, [&](std::int64_t k, std::int64_t offset) { words[k] = storage[offset]; });
    });
    return words;
}

void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    // Checked before any buffer is written, so a snapshot with too few layers leaves the state as
    // it was. Layers beyond the model's count are ignored.
    if (static_cast<std::int64_t>(snapshot.kBuffers.size()) < layers_ ||
        static_cast<std::int64_t>(snapshot.vBuffers.size()) < layers_)
        throw PocketTTSError::processingFailed(
            "PocketTTS state snapshot holds " +
            std::to_string(std::min(snapshot.kBuffers.size(), snapshot.vBuffers.size())) + " layers, the model " +
            std::to_string(layers_));
    for (std::int64_t i = 0; i < layers_; ++i) {
        writeBuffer(keyCacheName(i), snapshot.kBuffers[i]);
        writeBuffer(valueCacheName(i), snapshot.vBuffers[i]);
    }
    // Set last, once every cache buffer has been replaced.
    position_ = snapshot.position;
}

void PocketTtsStateEngine::resetToZero() {
    std::lock_guard lock(mutex_);
    // One zero block serves all buffers. Each must hold exactly bufferWords elements, or
    // writeBuffer throws a mismatch.
    const std::vector<std::uint16_t> zeros(static_cast<std::size_t>(bufferWords), 0);
    for (std::int64_t i = 0; i < layers_; ++i) {
        writeBuffer(keyCacheName(i), zeros);
        writeBuffer(valueCacheName(i), zeros);
    }
    position_ = 0;
}

// Copies the words out, so later prefills and frames do not change the snapshot. Holding the lock
// for the whole walk keeps buffers and position from the same moment.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() {
    std::lock_guard lock(mutex_);
    Fp16Snapshot snapshot;
    for (std::int64_t i = 0; i < layers_; ++i) {
        snapshot.kBuffers.push_back(readBuffer(keyCacheName(i)));
        snapshot.vBuffers.push_back(readBuffer(valueCacheName(i)));
    }
    snapshot.position = position_;
    return snapshot;
}

void PocketTtsStateEngine::prefill(std::span<const float> flatConditioning, std::int64_t tokenCount,
                                   const std::stop_token& stop) {
    std::lock_guard lock(mutex_);
    // Nothing to add leaves state and position untouched, and no model call is made.
    if (tokenCount < 1) return;
    // Judges the whole count before the first run, so text that cannot fit is refused before part
    // of it has entered the cache.
    PocketTtsSynthesizer::validateKVCacheCapacity(positionIndex(), tokenCount);
    // position_ goes in by reference and the callback writes that same member, so either way of
    // advancing is seen by the next run.
    prefillRuns(
        *models_.prefill, *mlState_, flatConditioning, tokenCount, kStateBatchRows, kStateRowValues, position_,
        [this](double newPosition) { position_ = static_cast<float>(newPosition); }, stop);
}

// The name must match the state's own buffer name: layer 0 gives k_cache0.
std::string PocketTtsStateEngine::keyCacheName(std::int64_t layer) { return "k_cache" + std::to_string(layer); }

std::string PocketTtsStateEngine::valueCacheName(std::int64_t layer) { return "v_cache" + std::to_string(layer); }

std::shared_ptr<MLMultiArray> PocketTtsStateEngine::scalarInput(float value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
    array->dataAs<float>()[0] = value;
    return array;
}

// Feeds the rows in runs of at most batchRows, each starting where the one before ended: 300 rows
// in batches of 256 make runs of 256 and 44. takeNewPosition has to update the variable behind
// `position`, because the loop reads only that for the next run. If a prediction throws, the
// position covers just the completed runs.
void PocketTtsStateEngine::prefillRuns(const coreml::MLModel& prefill, coreml::MLState& state,
                                       std::span<const float> flatConditioning, std::int64_t tokenCount,
                                       std::int64_t batchRows, std::int64_t rowWidth, float& position,
                                       const std::function<void(double newPosition)>& takeNewPosition,
                                       const std::stop_token& stop) {
    for (std::int64_t start = 0; start < tokenCount;) {
        const std::int64_t n = std::min(tokenCount - start, batchRows);
        // Always the full batch size; `valid_len` tells the model how many leading rows count.
        auto conditioning = MLMultiArray::make({1, batchRows, rowWidth}, MLMultiArrayDataType::float32);
        const auto from = static_cast<std::size_t>(start * rowWidth);
        // Keeps the unsigned subtraction below from wrapping when the conditioning has fewer
        // values than tokenCount rows; the copy then takes only what is there.
        if (from < flatConditioning.size())
            std::copy_n(flatConditioning.data() + from,
                        std::min(static_cast<std::size_t>(n * rowWidth), flatConditioning.size() - from),
                        conditioning->dataAs<float>());
        std::map<std::string, MLFeatureValue> inputs;
        inputs["conditioning"] = MLFeatureValue::featureValueWithMultiArray(std::move(conditioning));
        inputs["valid_len"] = MLFeatureValue::featureValueWithMultiArray(scalarInput(static_cast<float>(n)));
        inputs["position"] = MLFeatureValue::featureValueWithMultiArray(scalarInput(position));
        const auto outputs =
            stoppablePrediction(prefill, coreml::MLDictionaryFeatureProvider(std::move(inputs)), state, stop);
        const auto newPosition = outputs->featureValue("new_position");
        // A position reported by the model wins; without one, the position grows by the rows just
        // fed.
        if (newPosition && newPosition->multiArrayValue() && newPosition->multiArrayValue()->count() > 0)
            takeNewPosition(newPosition->multiArrayValue()->valueAt(0));
        else
            position += static_cast<float>(n);
        start += n;
    }
}

PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(std::span<const float> sequence,
                                                                std::span<const float> noise,
                                                                const std::stop_token& stop) {
    std::lock_guard lock(mutex_);
    // A frame takes one cache position, so a full cache is refused before the model runs.
    PocketTtsSynthesizer::validateKVCacheCapacity(positionIndex(), 1);
    std::map<std::string, MLFeatureValue> inputs;
    inputs["sequence"] = MLFeatureValue::featureValueWithMultiArray(leadingInto({1, 1, kStateLatent}, sequence));
    inputs["latent_init"] = MLFeatureValue::featureValueWithMultiArray(leadingInto({1, kStateLatent}, noise));
    inputs["position"] = MLFeatureValue::featureValueWithMultiArray(scalarInput(position_));
    const auto outputs =
        stoppablePrediction(*models_.generate, coreml::MLDictionaryFeatureProvider(std::move(inputs)), *mlState_, stop);
    const auto latentFinal = outputs->featureValue("latent_final");
    // Both outputs are checked before the position moves, so a missing one does not count as a
    // frame.
    if (!latentFinal || !latentFinal->multiArrayValue())
        throw PocketTtsStateError(PocketTtsStateErrorCases::MissingOutput{"latent_final"});
    const auto isEos = outputs->featureValue("is_eos");
    if (!isEos || !isEos->multiArrayValue() || isEos->multiArrayValue()->count() < 1)
        throw PocketTtsStateError(PocketTtsStateErrorCases::MissingOutput{"is_eos"});
    position_ += 1.0f;
    Frame frame;
    // Copied into a vector of its own, so the frame does not depend on the model's output array,
    // its element type or its strides.
    frame.latent = PocketTtsSynthesizer::leadingFloats(*latentFinal->multiArrayValue(), kStateLatent,
                                                       "PocketTTS state latent_final");
    frame.eosLogit = static_cast<float>(isEos->multiArrayValue()->valueAt(0));
    return frame;
}

// Converts a voice's float caches to the words that reset writes. Each layer's cache holds all
// keys, then all values: a length of 125 gives 128,000 of each, so exactly 256,000 floats are
// expected. All layers are checked before any is converted.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot,
                                                                      std::int64_t layers) {
    const auto count = static_cast<std::int64_t>(snapshot.layers.size());
    // At least one layer is required because the position is taken from the first one at the end.
    if (count != layers || layers < 1)
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(count) +
                                               " != model layer count " + std::to_string(layers));
    const std::int64_t seqLen = snapshot.cacheSeqLen;
    if (seqLen > kStateCapacity)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) +
                                               " exceeds capacity " + std::to_string(kStateCapacity));
    // A negative length would turn into a huge count in the unsigned conversions below.
    if (seqLen < 0)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) + " is negative");
    const std::int64_t half = seqLen * kStateRowValues;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto floats = static_cast<std::int64_t>(snapshot.layers[i].cache.size());
        if (floats != 2 * half)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(floats) + " floats, expected " +
                                                   std::to_string(2 * half));
    }
    Fp16Snapshot out;
    for (const auto& layer : snapshot.layers) {
        // Sized for the whole buffer, as writeBuffer demands, with everything past the voice's own
        // rows left at zero.
        std::vector<std::uint16_t> keys(static_cast<std::size_t>(bufferWords), 0);
        std::vector<std::uint16_t> values(static_cast<std::size_t>(bufferWords), 0);
        platform::vimage::convertPlanarFtoPlanar16F(layer.cache.data(), keys.data(), static_cast<std::size_t>(half));
        platform::vimage::convertPlanarFtoPlanar16F(layer.cache.data() + half, values.data(),
                                                    static_cast<std::size_t>(half));
        out.kBuffers.push_back(std::move(keys));
        out.vBuffers.push_back(std::move(values));
    }
    // The position is the first layer's offset, not cacheSeqLen; the offsets of other layers are
    // not compared.
    out.position = static_cast<float>(snapshot.layers.front().offset);
    return out;
}

}  // namespace vocalith
