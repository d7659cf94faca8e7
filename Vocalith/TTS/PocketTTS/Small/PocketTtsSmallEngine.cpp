/*
 * Runs a small pack's Core ML models, turning conditioning into cache contents and then one latent
 * at a time into audio. The KV cache lives in `mlState_`, which the prefill and the per-frame
 * model share, and `position_` counts its filled slots; the convolution tensors in `convState_`
 * and the counter `mimiFrame_` carry the Mimi decoder from frame to frame. A caller sets the cache
 * with `reset` or `resetToZero`, clears the Mimi side with `beginUtterance`, adds conditioning
 * with `prefill`, then calls `generateDecodeFrame` per frame. Cache and Mimi side are reset
 * separately, so a new utterance needs both. `mutex_` guards this state, and the private helpers
 * expect it to be held already.
 */
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallEngine.hpp"

#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "platform/accel/VImage.hpp"
#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Cases = PocketTtsSmallEngineErrorCases;

constexpr const char* kSmallEngineStateModel = "pocket_state.mlmodelc";
constexpr const char* kSmallEngineMimiModel = "mimi_decoder.mlmodelc";

// A lookup that fails, for example for lack of permission, reads as "not there" and so ends in the
// caller's modelNotFound error.
bool smallEngineExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// `function` picks one entry point of a model that has several; the Mimi decoder is loaded with
// none named.
std::shared_ptr<coreml::MLModel> smallEngineLoad(const fs::path& path, coreml::MLComputeUnits units,
                                                 std::optional<std::string> function) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.functionName = std::move(function);
    configuration.maximumElementOperations = PocketTtsConstants::maxElementOperations;
    return coreml::MLModel::load(path, configuration);
}

// A [shape] float32 array whose first values are `values`, cut to its size, the rest zero.
std::shared_ptr<MLMultiArray> smallEngineLeading(std::vector<std::int64_t> shape, std::span<const float> values) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    // The smaller of the two sizes bounds the copy, so neither side is overrun: 3 values into a
    // [1, 1, 8] array leave 5 zeros, and an empty span leaves all 8.
    std::copy_n(values.data(), std::min<std::size_t>(values.size(), static_cast<std::size_t>(array->count())),
                array->dataAs<float>());
    return array;
}

// An element count of a description's shape, held to the engine's limit.
std::int64_t smallEngineElements(const std::vector<std::int64_t>& shape, const std::string& name) {
    return checkedSize(std::span(shape), PocketTtsSmallEngineLimits::tensorElements, [&] {
        return PocketTTSError::processingFailed("PocketTTS small: tensor '" + name + "' is out of range");
    });
}

// The pointer leads into `features` and is valid only while that map lives. Null covers two cases,
// an absent name and a feature that is not a multi-array, which the constructor reports alike.
const coreml::MLMultiArrayConstraint* smallEngineConstraint(
    const std::map<std::string, coreml::MLFeatureDescription>& features, const std::string& name) {
    const auto it = features.find(name);
    if (it == features.end() || !it->second.multiArrayConstraint) return nullptr;
    return &*it->second.multiArrayConstraint;
}

// Counts of the description only compare; a hostile one reads as −1 rather than overflowing.
std::int64_t smallEngineShapeCount(const std::vector<std::int64_t>& shape) {
    return checkedSize(std::span(shape), PocketTtsSmallEngineLimits::tensorElements).value_or(-1);
}

// Returns shared ownership, so an array can outlive the provider it came from; this is how
// convolution outputs survive as the next frame's inputs.
std::shared_ptr<MLMultiArray> smallEngineOutputArray(const coreml::MLFeatureProvider& outputs,
                                                     const std::string& name) {
    const auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue()) throw PocketTtsSmallEngineError(Cases::MissingOutput{name});
    return value->multiArrayValue();
}

// The provider keeps the array alive for as long as the caller holds the outputs.
const MLMultiArray& smallEngineOutput(const coreml::MLFeatureProvider& outputs, const std::string& name) {
    return *smallEngineOutputArray(outputs, name);
}

// The caller's half-precision words as a dense array of `shape` that does not own them, so one
// element copy moves them to or from a state buffer of any strides.
std::shared_ptr<MLMultiArray> smallEngineWordsView(std::uint16_t* words, std::size_t count,
                                                   const std::vector<std::int64_t>& shape) {
    // The view borrows `words`, so it must be gone before that storage is resized or freed; both
    // callers use it for a single copy.
    return MLMultiArray::make(words, shape, MLMultiArrayDataType::float16, MLMultiArray::denseStrides(shape), {},
                              count * sizeof(std::uint16_t));
}

float smallEngineFirst(const MLMultiArray& array, const std::string& name) {
    if (array.count() < 1) throw PocketTtsSmallEngineError(Cases::OutputShapeMismatch{name, 1, array.count()});
    return static_cast<float>(array.valueAt(0));
}

}  // namespace

std::string PocketTtsSmallEngineErrorCases::describe(const Payload& payload) {
    // The last branch takes whatever type no earlier test named. A new error case without its own
    // branch would compile and print the generate_decode text.
    return std::visit(
        [](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, MissingOutput>)
                return "PocketTTS small: model output '" + p.name + "' missing";
            else if constexpr (std::is_same_v<P, StateBufferMismatch>)
                return "PocketTTS small: state buffer '" + p.name + "' has " + std::to_string(p.actual) +
                       " elements, expected " + std::to_string(p.expected);
            else if constexpr (std::is_same_v<P, UnsupportedStateLayout>)
                return "PocketTTS small: state buffer '" + p.name + "' is not fp16";
            else if constexpr (std::is_same_v<P, PerFrameModelMissing>)
                return std::string("PocketTTS small: the per-frame models for mimiPrecision .") +
                       (p.precision == PocketTtsSmallMimiPrecision::fp32 ? "fp32" : "fp16Fused") + " are not loaded";
            else if constexpr (std::is_same_v<P, UnexpectedInput>)
                return "PocketTTS small: mimi_decoder input '" + p.name + "' is not a multi-array";
            else if constexpr (std::is_same_v<P, OutputShapeMismatch>)
                return "PocketTTS small: output '" + p.name + "' has " + std::to_string(p.actual) +
                       " elements, expected " + std::to_string(p.expected);
            else if constexpr (std::is_same_v<P, PhaseOutOfRange>)
                return "PocketTTS small: Mimi phase " + std::to_string(p.phase) + " outside [0, " +
                       std::to_string(p.phases) + ")";
            else
                return "PocketTTS small: pocket_state.mlmodelc has no generate_decode function";
        },
        payload);
}

// Checks that the files exist before loading, so a missing bundle is reported by name. With
// fp16Fused one function does both step and decoding, and the separate Mimi bundle is neither
// checked nor loaded.
PocketTtsSmallModels PocketTtsSmallModels::load(const fs::path& packDirectory, coreml::MLComputeUnits computeUnits,
                                                PocketTtsSmallMimiPrecision mimiPrecision) {
    const fs::path statePath = packDirectory / kSmallEngineStateModel;
    if (!smallEngineExists(statePath))
        throw PocketTTSError::modelNotFound(std::string(kSmallEngineStateModel) + " missing in " +
                                            packDirectory.string());
    const fs::path mimiPath = packDirectory / kSmallEngineMimiModel;
    const bool fp32 = mimiPrecision == PocketTtsSmallMimiPrecision::fp32;
    if (fp32 && !smallEngineExists(mimiPath))
        throw PocketTTSError::modelNotFound(std::string(kSmallEngineMimiModel) + " missing in " +
                                            packDirectory.string() + " " +
                                            "(needed for mimiPrecision .fp32; re-download the pack or use .fp16Fused)");
    PocketTtsSmallModels models;
    models.mimiPrecision = mimiPrecision;
    models.prefill = smallEngineLoad(statePath, computeUnits, "prefill");
    if (fp32) {
        models.generate = smallEngineLoad(statePath, computeUnits, "generate");
        // The separate decoder runs on the CPU whatever `computeUnits` says; the caller's choice
        // reaches the state model's functions only.
        models.mimiDecoder = smallEngineLoad(mimiPath, coreml::MLComputeUnits::cpuOnly, std::nullopt);
        // The engine makes its single state object from this per-frame function and later passes
        // the same object to `prefill`, so both functions must describe the same state buffers.
        models.stateSource = models.generate;
    } else {
        models.generateDecode = smallEngineLoad(statePath, computeUnits, "generate_decode");
        models.stateSource = models.generateDecode;
    }
    return models;
}

// Checks everything that can be checked before the first prediction: that the models for the
// chosen precision are present, that shapes agree with the descriptions, and that sizes are within
// limits. The state is created only after that.
PocketTtsSmallEngine::PocketTtsSmallEngine(PocketTtsSmallModels models,
                                           std::shared_ptr<const PocketTtsSmallConstants> constants)
    : constants_(std::move(constants)), models_(std::move(models)) {
    if (!constants_) throw PocketTTSError::processingFailed("PocketTTS small: no constants");
    const auto& arch = constants_->arch;
    const auto& state = constants_->state;
    if (models_.mimiPrecision == PocketTtsSmallMimiPrecision::fp16Fused) {
        if (!models_.generateDecode || !models_.prefill)
            throw PocketTtsSmallEngineError(Cases::PerFrameModelMissing{PocketTtsSmallMimiPrecision::fp16Fused});
        // The fused function's convolution shapes are taken from "pocket_state.json" as they
        // stand; the other branch reads them from the decoder's own description.
        convSpec_ = state.mimiConvIO;
    } else {
        if (!models_.mimiDecoder || !models_.generate || !models_.prefill)
            throw PocketTtsSmallEngineError(Cases::PerFrameModelMissing{PocketTtsSmallMimiPrecision::fp32});
        const auto& description = models_.mimiDecoder->modelDescription();
        const auto& inputs = description.inputDescriptionsByName;
        const auto& outputs = description.outputDescriptionsByName;
        // Only element counts are compared, so a [1, 32] and a [32] latent both pass for an `ldim`
        // of 32.
        for (const auto& [name, expected] : {std::pair<std::string, std::int64_t>{"latent", arch.ldim},
                                             std::pair<std::string, std::int64_t>{"phase", state.mimiPhases}}) {
            const auto* constraint = smallEngineConstraint(inputs, name);
            if (!constraint) throw PocketTtsSmallEngineError(Cases::UnexpectedInput{name});
            const std::int64_t count = smallEngineShapeCount(constraint->shape);
            if (count != expected) throw PocketTtsSmallEngineError(Cases::OutputShapeMismatch{name, expected, count});
        }
        const auto* audio = smallEngineConstraint(outputs, "audio");
        if (!audio) throw PocketTtsSmallEngineError(Cases::UnexpectedInput{"audio"});
        if (const std::int64_t count = smallEngineShapeCount(audio->shape); count != arch.frameSize)
            throw PocketTtsSmallEngineError(Cases::OutputShapeMismatch{"audio", arch.frameSize, count});
        // What remains after "latent" and "phase" is treated as carried state. Input "x" must have
        // an output "x_out" with as many elements, because that output is fed back as "x" on the
        // next frame.
        for (const auto& [name, feature] : inputs) {
            if (name == "latent" || name == "phase") continue;
            const auto* input = smallEngineConstraint(inputs, name);
            if (!input) throw PocketTtsSmallEngineError(Cases::UnexpectedInput{name});
            const std::string twin = name + "_out";
            const auto* output = smallEngineConstraint(outputs, twin);
            if (!output) throw PocketTtsSmallEngineError(Cases::UnexpectedInput{twin});
            const std::int64_t inputCount = smallEngineShapeCount(input->shape);
            const std::int64_t outputCount = smallEngineShapeCount(output->shape);
            // Two shapes that are both out of range would compare equal as −1; `makeZeroConvState`
            // below applies the same limit to the input shape and throws for it.
            if (inputCount != outputCount)
                throw PocketTtsSmallEngineError(Cases::OutputShapeMismatch{twin, inputCount, outputCount});
            convSpec_[name] = input->shape;
        }
    }
    // Called for its exception alone, as is the next check. `phaseArray` allocates this many
    // floats on every frame.
    checkedSize({state.mimiPhases}, PocketTtsSmallEngineLimits::phases,
                [] { return PocketTTSError::processingFailed("PocketTTS small: mimi_phases is out of range"); });
    // The product is what is bounded, since two factors that are each acceptable can still
    // multiply to an unreasonable buffer.
    checkedSize({state.condPrefillTMax, arch.dModel}, PocketTtsSmallEngineLimits::conditioningElements, [] {
        return PocketTTSError::processingFailed("PocketTTS small: cond_prefill_t_max × d_model is out of range");
    });
    mlState_ = models_.stateSource->makeState();
    for (const auto& [name, shape] : convSpec_) convNames_.push_back(name);  // a std::map walks sorted by string
    convState_ = makeZeroConvState(convSpec_);
}

float PocketTtsSmallEngine::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

std::int64_t PocketTtsSmallEngine::mimiFrame() const {
    std::lock_guard lock(mutex_);
    return mimiFrame_;
}

// Elements in one layer's key buffer, and equally in its value buffer: 512 slots × 4 heads × 64
// per head give 131072. It reads constants only and takes no lock, so `resetToZero` can call it
// while holding `mutex_`.
std::int64_t PocketTtsSmallEngine::kvBufferElementCount() const {
    const auto& arch = constants_->arch;
    return constants_->state.kvCacheLen * arch.numKvHeads * arch.headDim;
}

// The map is copied under the lock but its arrays are shared with the engine. The engine puts new
// arrays in place of old ones and does not write into them itself; a caller that writes into one
// changes the next frame's input.
std::map<std::string, std::shared_ptr<MLMultiArray>> PocketTtsSmallEngine::convState() const {
    std::lock_guard lock(mutex_);
    return convState_;
}

std::map<std::string, std::shared_ptr<MLMultiArray>> PocketTtsSmallEngine::makeZeroConvState(
    const std::map<std::string, std::vector<std::int64_t>>& shapes) {
    std::map<std::string, std::shared_ptr<MLMultiArray>> state;
    for (const auto& [name, shape] : shapes) {
        // Called for its range check, so a bad shape throws before anything is allocated for it;
        // the count itself is not needed.
        smallEngineElements(shape, name);
        state[name] = MLMultiArray::make(shape, MLMultiArrayDataType::float32);  // zero-filled
    }
    return state;
}

// The cast loses nothing because `setPosition` admits whole numbers only and a frame adds exactly
// 1. It takes no lock; its callers hold `mutex_`.
std::int64_t PocketTtsSmallEngine::positionIndex() const { return static_cast<std::int64_t>(position_); }

void PocketTtsSmallEngine::setPosition(double value, const std::string& what) {
    // Only a whole number of slots within the cache becomes the position: a NaN or 1e30 from a
    // model would make every later conversion to an index undefined.
    const auto cacheLen = static_cast<double>(constants_->state.kvCacheLen);
    // The upper bound is included, since a full cache is a valid position. With 512 slots, 512
    // passes and the next frame is then refused by `generateDecodeFrame`, while 511.5 and 513 are
    // rejected here.
    if (!std::isfinite(value) || value != std::trunc(value) || value < 0 || value > cacheLen)
        throw PocketTTSError::processingFailed("PocketTTS small: " + what + " " + decimalText(value) +
                                               " is not a position within [0, " +
                                               std::to_string(constants_->state.kvCacheLen) + "]");
    // Reached only after the check, so a rejected value leaves the previous position in force.
    position_ = static_cast<float>(value);
}

// Replaces one state buffer completely. The element type and the exact count are checked before
// the copy, so a mismatch throws with this buffer unchanged; nothing is padded or cut here, which
// is why `fp16Snapshot` brings its layers to full size first.
void PocketTtsSmallEngine::writeStateBuffer(std::span<const std::uint16_t> words, const std::string& name) {
    mlState_->withMultiArray(name, [&](MLMultiArray& array) {
        if (array.dataType() != MLMultiArrayDataType::float16)
            throw PocketTtsSmallEngineError(Cases::UnsupportedStateLayout{name});
        if (array.count() != static_cast<std::int64_t>(words.size()))
            throw PocketTtsSmallEngineError(
                Cases::StateBufferMismatch{name, static_cast<std::int64_t>(words.size()), array.count()});
        // The words are only read through the view.
        const auto view = smallEngineWordsView(const_cast<std::uint16_t*>(words.data()), words.size(), array.shape());
        coreml::copyElements(*view, array);
    });
}

std::vector<std::uint16_t> PocketTtsSmallEngine::readStateBuffer(const std::string& name) {
    std::vector<std::uint16_t> words;
    mlState_->withMultiArray(name, [&](MLMultiArray& array) {
        if (array.dataType() != MLMultiArrayDataType::float16)
            throw PocketTtsSmallEngineError(Cases::UnsupportedStateLayout{name});
        // The vector gets its final size before the view takes its address; resizing it afterwards
        // would leave the view pointing at freed memory.
        words.resize(static_cast<std::size_t>(array.count()));
        coreml::copyElements(array, *smallEngineWordsView(words.data(), words.size(), array.shape()));
    });
    return words;
}

// Reads the first `count` elements as floats. A longer array is accepted and its tail ignored; a
// shorter one throws instead of being read past its end.
std::vector<float> PocketTtsSmallEngine::readFloats(const MLMultiArray& array, std::int64_t count,
                                                    const std::string& name) {
    if (array.count() < count) throw PocketTtsSmallEngineError(Cases::OutputShapeMismatch{name, count, array.count()});
    std::vector<float> values(static_cast<std::size_t>(count));
    // A block copy is right only for float32 values packed without gaps. Half-precision or padded
    // outputs go through `valueAt`, which costs a call per element.
    if (array.dataType() == MLMultiArrayDataType::float32 &&
        PocketTtsStateEngine::isContiguous(array.shape(), array.strides())) {
        std::memcpy(values.data(), array.dataAs<const float>(), values.size() * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < count; ++i)
            values[static_cast<std::size_t>(i)] = static_cast<float>(array.valueAt(i));
    }
    return values;
}

// Returns the Mimi decoder to the start of an audio stream. The KV cache and `position_` are left
// alone, so a voice already loaded with `reset` stays in place.
void PocketTtsSmallEngine::beginUtterance() {
    std::lock_guard lock(mutex_);
    // In the fused variant part of the decoder's memory sits in `mlState_` beside the KV cache.
    // Without this loop the previous utterance would carry over into the new one.
    if (models_.mimiPrecision == PocketTtsSmallMimiPrecision::fp16Fused) {
        for (const auto& [name, shape] : constants_->state.mimiState) {
            const std::int64_t count = smallEngineElements(shape, name);  // 1 for an empty shape
            // An all-zero word is 0.0 in half precision, so the raw words need no conversion.
            const std::vector<std::uint16_t> zeros(static_cast<std::size_t>(count), 0);
            writeStateBuffer(zeros, name);
        }
    }
    convState_ = makeZeroConvState(convSpec_);
    // The phase is derived from this counter, so it has to restart together with the tensors
    // cleared above.
    mimiFrame_ = 0;
}

// Loads a snapshot from `fp16Snapshot` or `captureSnapshot` into the KV cache. Layers beyond the
// model's count are ignored; too few throw before any buffer is written. Mimi state is not part of
// a snapshot, so `beginUtterance` is still needed for a new stream.
void PocketTtsSmallEngine::reset(const Fp16Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    const std::int64_t layers = constants_->arch.numLayers;
    if (static_cast<std::int64_t>(snapshot.kBuffers.size()) < layers ||
        static_cast<std::int64_t>(snapshot.vBuffers.size()) < layers)
        throw PocketTTSError::processingFailed(
            "PocketTTS small: snapshot holds " +
            std::to_string(std::min(snapshot.kBuffers.size(), snapshot.vBuffers.size())) + " layers, model has " +
            std::to_string(layers));
    for (std::int64_t i = 0; i < layers; ++i) {
        writeStateBuffer(snapshot.kBuffers[static_cast<std::size_t>(i)], PocketTtsStateEngine::keyCacheName(i));
        writeStateBuffer(snapshot.vBuffers[static_cast<std::size_t>(i)], PocketTtsStateEngine::valueCacheName(i));
    }
    // A snapshot can be built outside this class, so its position passes the same check as one
    // reported by a model.
    setPosition(snapshot.position, "snapshot position");
}

void PocketTtsSmallEngine::resetToZero() {
    std::lock_guard lock(mutex_);
    // One zero buffer serves every layer for both keys and values, as they all have the same
    // element count.
    const std::vector<std::uint16_t> zeros(static_cast<std::size_t>(kvBufferElementCount()), 0);
    for (std::int64_t i = 0; i < constants_->arch.numLayers; ++i) {
        writeStateBuffer(zeros, PocketTtsStateEngine::keyCacheName(i));
        writeStateBuffer(zeros, PocketTtsStateEngine::valueCacheName(i));
    }
    position_ = 0;
}

// Copies the cache out with its position so that `reset` can return to this point, for instance to
// reuse a prefilled prefix. Each call copies two full buffers per layer.
PocketTtsSmallEngine::Fp16Snapshot PocketTtsSmallEngine::captureSnapshot() {
    std::lock_guard lock(mutex_);
    Fp16Snapshot snapshot;
    for (std::int64_t i = 0; i < constants_->arch.numLayers; ++i) {
        snapshot.kBuffers.push_back(readStateBuffer(PocketTtsStateEngine::keyCacheName(i)));
        snapshot.vBuffers.push_back(readStateBuffer(PocketTtsStateEngine::valueCacheName(i)));
    }
    snapshot.position = position_;
    return snapshot;
}

// Converts a voice's float layers to the cache's half-precision format without touching the
// engine's state. It reads constants only, which is why it takes no lock; `reset` applies the
// result.
PocketTtsSmallEngine::Fp16Snapshot PocketTtsSmallEngine::fp16Snapshot(const PocketTtsSmallVoice& voice) const {
    const std::int64_t layers = constants_->arch.numLayers;
    // The layer count must match exactly here, whereas `reset` accepts a snapshot with extra
    // layers.
    const auto given = static_cast<std::int64_t>(voice.kLayers.size());
    if (given != layers || voice.vLayers.size() != voice.kLayers.size())
        throw PocketTTSError::processingFailed("voice " + voice.name + " has " + std::to_string(given) +
                                               " layers, model has " + std::to_string(layers));
    if (voice.promptLength > constants_->state.kvCacheLen || voice.promptLength < 0)
        throw PocketTTSError::processingFailed("voice " + voice.name + " prompt length " +
                                               std::to_string(voice.promptLength) + " exceeds the KV cache");
    const auto words = static_cast<std::size_t>(kvBufferElementCount());
    // Each layer becomes a full-size buffer: the conversion stops at the shorter of the two
    // lengths, so a short layer keeps zeros in its unused slots and a long one is cut.
    const auto half = [&](const std::vector<float>& layer) {
        std::vector<std::uint16_t> buffer(words, 0);
        platform::vimage::convertPlanarFtoPlanar16F(layer.data(), buffer.data(), std::min(words, layer.size()));
        return buffer;
    };
    Fp16Snapshot snapshot;
    for (const auto& layer : voice.kLayers) snapshot.kBuffers.push_back(half(layer));
    for (const auto& layer : voice.vLayers) snapshot.vBuffers.push_back(half(layer));
    snapshot.position = static_cast<float>(voice.promptLength);
    return snapshot;
}

// Appends `tokenCount` conditioning vectors of `dModel` floats to the KV cache, starting at the
// current position. A count below 1 does nothing.
void PocketTtsSmallEngine::prefill(std::span<const float> flatConditioning, std::int64_t tokenCount,
                                   const std::stop_token& stop) {
    std::lock_guard lock(mutex_);
    if (tokenCount < 1) return;
    const auto& arch = constants_->arch;
    const auto& state = constants_->state;
    const std::int64_t p = positionIndex();
    // Comparing with the room left avoids a sum that could overflow for a huge `tokenCount`. With
    // 512 slots and position 500, 12 tokens fit and 13 are refused.
    if (tokenCount > state.kvCacheLen - p)
        throw PocketTTSError::processingFailed("PocketTTS small: conditioning (" + std::to_string(p) + " + " +
                                               std::to_string(tokenCount) + ") exceeds the " +
                                               std::to_string(state.kvCacheLen) + "-slot KV cache");
    // The position is not advanced by `tokenCount` here: the prefill model reports where it ended,
    // and the callback stores that value only after `setPosition` has checked it.
    PocketTtsStateEngine::prefillRuns(
        *models_.prefill, *mlState_, flatConditioning, tokenCount, state.condPrefillTMax, arch.dModel, position_,
        [this](double newPosition) { setPosition(newPosition, "new_position"); }, stop);
}

// Builds a one-hot row that tells the decoder which phase the current frame is in. With a capacity
// of 8 and 2 tokens per frame there are 8 phases: frame 3 sets element 3, frame 4 sets element 4,
// and frame 9 sets 4 + 9 mod 4 = 5.
std::shared_ptr<MLMultiArray> PocketTtsSmallEngine::phaseArray() const {
    const auto& state = constants_->state;
    const std::int64_t phase = state.mimiPhase(mimiFrame_);
    // The phase is used as a raw index into the array below, so anything outside it must throw
    // first.
    if (phase < 0 || phase >= state.mimiPhases)
        throw PocketTtsSmallEngineError(Cases::PhaseOutOfRange{phase, state.mimiPhases});
    auto array = MLMultiArray::make({1, state.mimiPhases}, MLMultiArrayDataType::float32);
    array->dataAs<float>()[phase] = 1.0f;
    return array;
}

// Produces one frame: a step on the KV cache gives the latent and the end-of-speech value, and
// Mimi decoding turns the latent into audio. The returned latent is what a caller would pass as
// `sequence` for the following frame.
PocketTtsSmallEngine::Frame PocketTtsSmallEngine::generateDecodeFrame(std::span<const float> sequence,
                                                                      std::span<const float> noise,
                                                                      const std::stop_token& stop) {
    std::lock_guard lock(mutex_);
    const auto& arch = constants_->arch;
    const std::int64_t p = positionIndex();
    // A frame takes one slot, so the last one is generated at position kvCacheLen − 1.
    if (constants_->state.kvCacheLen < p + 1)
        throw PocketTTSError::processingFailed("PocketTTS small: KV cache exhausted at position " + std::to_string(p));
    std::map<std::string, MLFeatureValue> inputs;
    inputs["sequence"] = MLFeatureValue::featureValueWithMultiArray(smallEngineLeading({1, 1, arch.ldim}, sequence));
    inputs["latent_init"] = MLFeatureValue::featureValueWithMultiArray(smallEngineLeading({1, arch.ldim}, noise));
    inputs["position"] = MLFeatureValue::featureValueWithMultiArray(PocketTtsStateEngine::scalarInput(position_));
    // Computed before any prediction, so a bad phase throws while the cache is still untouched.
    const auto phase = phaseArray();

    Frame frame;
    std::shared_ptr<coreml::MLFeatureProvider> mimiOutputs;
    std::shared_ptr<coreml::MLFeatureProvider> stepOutputs;
    // The branch follows which model is loaded, not `mimiPrecision`; the constructor has made sure
    // the model for the chosen precision is there.
    if (models_.generateDecode) {
        inputs["phase"] = MLFeatureValue::featureValueWithMultiArray(phase);
        for (const auto& [name, array] : convState_) inputs[name] = MLFeatureValue::featureValueWithMultiArray(array);
        stepOutputs = stoppablePrediction(*models_.generateDecode,
                                          coreml::MLDictionaryFeatureProvider(std::move(inputs)), *mlState_, stop);
        // These lookups discard their result and serve only to throw MissingOutput before any
        // value is read or any member changed.
        smallEngineOutput(*stepOutputs, "latent_final");
        smallEngineOutput(*stepOutputs, "is_eos");
        frame.latent = readFloats(smallEngineOutput(*stepOutputs, "latent_final"), arch.ldim, "latent_final");
        smallEngineOutput(*stepOutputs, "audio");
        // One prediction delivered everything, so the shared code below reads step and decoder
        // outputs from the same provider.
        mimiOutputs = stepOutputs;
    } else {
        if (!models_.generate || !models_.mimiDecoder)
            throw PocketTtsSmallEngineError(Cases::PerFrameModelMissing{PocketTtsSmallMimiPrecision::fp32});
        // In the two-model path the step runs first, because its latent is the decoder's input.
        // Only this call receives `mlState_`; the Mimi decoder's memory travels entirely through
        // `convState_`.
        stepOutputs = stoppablePrediction(*models_.generate, coreml::MLDictionaryFeatureProvider(std::move(inputs)),
                                          *mlState_, stop);
        smallEngineOutput(*stepOutputs, "latent_final");
        smallEngineOutput(*stepOutputs, "is_eos");
        frame.latent = readFloats(smallEngineOutput(*stepOutputs, "latent_final"), arch.ldim, "latent_final");
        std::map<std::string, MLFeatureValue> mimiInputs;
        mimiInputs["latent"] =
            MLFeatureValue::featureValueWithMultiArray(smallEngineLeading({1, arch.ldim}, frame.latent));
        mimiInputs["phase"] = MLFeatureValue::featureValueWithMultiArray(phase);
        for (const auto& [name, array] : convState_)
            mimiInputs[name] = MLFeatureValue::featureValueWithMultiArray(array);
        mimiOutputs =
            stoppablePrediction(*models_.mimiDecoder, coreml::MLDictionaryFeatureProvider(std::move(mimiInputs)), stop);
        smallEngineOutput(*mimiOutputs, "audio");
    }
    // Every convolution output is found before any replaces its input, so a missing one leaves the
    // tensors as they were.
    std::map<std::string, std::shared_ptr<MLMultiArray>> next;
    // Output "x_out" is stored under the input name "x", so the next call can pass the map on
    // unchanged.
    for (const auto& name : convNames_) next[name] = smallEngineOutputArray(*mimiOutputs, name + "_out");
    convState_ = std::move(next);
    // Both counters move together with the tensors: the step filled one cache slot, and the next
    // frame needs the following phase.
    position_ += 1.0f;
    ++mimiFrame_;
    // The value is returned raw; comparing it with the pack's threshold is left to the caller. It
    // comes from the step's outputs, since the separate decoder is not asked for it.
    frame.eosLogit = smallEngineFirst(smallEngineOutput(*stepOutputs, "is_eos"), "is_eos");
    frame.audio = readFloats(smallEngineOutput(*mimiOutputs, "audio"), arch.frameSize, "audio");
    return frame;
}

}  // namespace vocalith
