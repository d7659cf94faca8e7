/*
 * Runs the two models behind each decoding step and checks what they return before it is used. The
 * decoder takes the last token with the recurrent state and yields a projection, which is brought
 * into one fixed layout for the joint; the joint then pairs it with one encoder frame and answers
 * a token, its probability and a duration class. Both model calls share predictionOptions and
 * replace its output backings just before predicting, so calls on one instance must not overlap.
 * Missing, mistyped or misshapen outputs end in ASRError::processingFailed.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryUtils.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "platform/accel/BLAS.hpp"
#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/LinearCursor.hpp"

#include <cstring>
#include <limits>

namespace vocalith {
namespace {

using coreml::MLFeatureProvider;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr int64_t kWidth = ASRConstants::decoderHiddenSize;

// The BLAS copy takes its strides as int, so a wider value would be cut by the cast and address
// the wrong elements; 2147483648 is the first positive value refused.
bool fitsInt32Index(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// Null means the output has no such feature. runJointPrepared turns that into an error for its
// required outputs, while the extract functions pass it on as nullopt.
std::shared_ptr<MLMultiArray> arrayOutput(const MLFeatureProvider& output, const std::string& key) {
    std::optional<coreml::MLFeatureValue> value = output.featureValue(key);
    if (!value) return nullptr;
    return value->multiArrayValue();
}

// The first 32 bits of a one-element output as the joint writes them; a 16-bit element is
// converted instead, since its storage holds fewer than 32 bits.
template <class T>
T firstScalar(const MLMultiArray& array) {
    if (coreml::elementSize(array.dataType()) < sizeof(T)) {
        if constexpr (std::is_same_v<T, float>)
            return coreml::narrowToFloat(array.valueAt(int64_t{0}));
        else
            return coreml::clampToInt32(array.valueAt(int64_t{0}));
    }
    T value;
    std::memcpy(&value, array.dataPointer(), sizeof(T));
    return value;
}

// Copies the elements in logical order, with the cursor supplying each storage offset, so gaps
// between strided elements are not read as values. The storage is reinterpreted as T without
// conversion, so callers check the data type first.
template <class T>
std::vector<T> linearElements(const MLMultiArray& array) {
    std::vector<T> values;
    values.reserve(static_cast<size_t>(array.count()));
    const T* storage = array.dataAs<const T>();
    coreml::LinearCursor cursor(array);
    for (int64_t i = 0; i < array.count(); ++i, cursor.advance()) values.push_back(storage[cursor.offset()]);
    return values;
}

}  // namespace

std::string TdtModelInference::dataTypeText(MLMultiArrayDataType dataType) {
    switch (dataType) {
        case MLMultiArrayDataType::float16: return "float16";
        case MLMultiArrayDataType::float32: return "float32";
        case MLMultiArrayDataType::float64: return "float64";
        case MLMultiArrayDataType::int32: return "int32";
    }
    // A value outside the named cases is shown as its raw number, so an error message can still be
    // built for it.
    return std::to_string(static_cast<int32_t>(dataType));
}

// The state's hidden and cell arrays serve as both input and output backing, so a run can
// overwrite them although the state is passed as const. A caller that needs the earlier recurrent
// state must copy the arrays beforehand.
std::pair<std::shared_ptr<MLFeatureProvider>, TdtDecoderState> TdtModelInference::runDecoder(
    int token, const TdtDecoderState& state, const coreml::MLModel& model,
    const std::shared_ptr<MLMultiArray>& targetArray, const std::shared_ptr<MLMultiArray>& targetLengthArray) {
    // The target array is reused between calls; the token has to be in place before the prediction
    // reads it.
    targetArray->setValue(int64_t{0}, token);
    const coreml::MLDictionaryFeatureProvider input({
        {"targets", coreml::MLFeatureValue::featureValueWithMultiArray(targetArray)},
        {"target_length", coreml::MLFeatureValue::featureValueWithMultiArray(targetLengthArray)},
        {"h_in", coreml::MLFeatureValue::featureValueWithMultiArray(state.hiddenState)},
        {"c_in", coreml::MLFeatureValue::featureValueWithMultiArray(state.cellState)},
    });
    // Assigning the whole map also drops the joint's backings, which the previous runJointPrepared
    // call left in the shared options.
    predictionOptions.outputBackings = {{"h_out", state.hiddenState}, {"c_out", state.cellState}};
    std::shared_ptr<MLFeatureProvider> output = compatPrediction(model, input, predictionOptions);
    TdtDecoderState newState = state;
    newState.update(*output);
    return {std::move(output), std::move(newState)};
}

// Accepts a single-step float32 projection with the hidden axis either last or in the middle and
// copies it into a {1, kWidth, 1} array. The result is the given destination, or a newly allocated
// array when that is null.
std::shared_ptr<MLMultiArray> TdtModelInference::normalizeDecoderProjection(const MLMultiArray& projection,
                                                                            std::shared_ptr<MLMultiArray> destination) {
    const auto& shape = projection.shape();
    if (shape.size() != 3)
        throw ASRError::processingFailed("Invalid decoder projection rank: " + coreml::shapeText(shape));
    if (shape[0] != 1)
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (projection.dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Unsupported decoder projection type: " + dataTypeText(projection.dataType()));
    // The last axis is tried first. For {1, 1, kWidth} this picks axis 2 and the check below
    // requires axis 1 to be 1; for {1, kWidth, 1} the roles swap.
    size_t hiddenAxis = 0;
    if (shape[2] == kWidth)
        hiddenAxis = 2;
    else if (shape[1] == kWidth)
        hiddenAxis = 1;
    else
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + coreml::shapeText(shape));
    // Only one vector of kWidth values is copied, so further time steps would be lost silently if
    // they were let through.
    if (shape[hiddenAxis == 2 ? 1 : 2] != 1)
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + coreml::shapeText(shape));

    // The copy writes kWidth floats through the destination's stride, so a prepared array must
    // match in type and in every dimension.
    if (destination) {
        const auto& target = destination->shape();
        if (destination->dataType() != MLMultiArrayDataType::float32 || target != std::vector<int64_t>{1, kWidth, 1}) {
            std::string dims;
            for (size_t i = 0; i < target.size(); ++i) dims.append(i ? "x" : "").append(std::to_string(target[i]));
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + dims);
        }
    } else {
        destination = ANEMemoryUtils::createAlignedArray({1, kWidth, 1}, MLMultiArrayDataType::float32, true);
    }
    // Strides are read from the arrays because neither has to be densely packed. With a
    // destination stride of 16, for instance, consecutive values land at offsets 0, 16 and 32.
    const int64_t destinationStride = destination->strides()[1];
    const int64_t sourceStride = projection.strides()[hiddenAxis];
    if (!fitsInt32Index(destinationStride))
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    if (!fitsInt32Index(sourceStride))
        throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    platform::blas::cblas_scopy(static_cast<int>(kWidth), projection.dataAs<const float>(),
                                static_cast<int>(sourceStride), destination->dataAs<float>(),
                                static_cast<int>(destinationStride));
    return destination;
}

// The encoder frame reaches the model only through memory that the provider exposes, so
// encoderStepPointer has to point into the provider's encoder input, and the decoder step must be
// filled before the call.
TdtJointDecision TdtModelInference::runJointPrepared(
    const EncoderFrameView& encoderFrames, int64_t timeIndex, const coreml::MLModel& model, float* encoderStepPointer,
    int64_t encoderStepStride, const ReusableJointInputProvider& provider,
    const std::shared_ptr<MLMultiArray>& tokenIdBacking, const std::shared_ptr<MLMultiArray>& tokenProbBacking,
    const std::shared_ptr<MLMultiArray>& durationBacking, bool needsTopK) {
    encoderFrames.copyFrame(timeIndex, encoderStepPointer, encoderStepStride);
    predictionOptions.outputBackings = {
        {"token_id", tokenIdBacking}, {"token_prob", tokenProbBacking}, {"duration", durationBacking}};
    // Results are taken from the returned provider, not from the backing arrays, so decoding does
    // not depend on the model having written into them.
    const std::shared_ptr<MLFeatureProvider> output = compatPrediction(model, provider, predictionOptions);

    const auto tokenId = arrayOutput(*output, "token_id");
    if (!tokenId) throw ASRError::processingFailed("Joint decision output missing token_id");
    const auto tokenProb = arrayOutput(*output, "token_prob");
    if (!tokenProb) throw ASRError::processingFailed("Joint decision output missing token_prob");
    const auto duration = arrayOutput(*output, "duration");
    if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
    // firstScalar reads just the first element: an empty array would give it nothing valid to
    // read, and extra elements would go unnoticed.
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1)
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");

    TdtJointDecision decision;
    decision.label = firstScalar<int32_t>(*tokenId);
    decision.probability = firstScalar<float>(*tokenProb);
    decision.durationBin = firstScalar<int32_t>(*duration);
    if (needsTopK) {
        decision.topKIds = extractInt32Array(*output, "top_k_ids");
        decision.topKLogits = extractFloat32Array(*output, "top_k_logits");
        // Ids and logits are matched by position, so one without the other, or 5 ids against 4
        // logits, is an error. Both being absent is accepted and leaves the two fields empty.
        if (decision.topKIds.has_value() != decision.topKLogits.has_value())
            throw ASRError::processingFailed(
                "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        if (decision.topKIds && decision.topKIds->size() != decision.topKLogits->size())
            throw ASRError::processingFailed(
                "Joint decision top-K length mismatch: " + std::to_string(decision.topKIds->size()) + " vs " +
                std::to_string(decision.topKLogits->size()));
    }
    return decision;
}

std::optional<std::vector<int>> TdtModelInference::extractInt32Array(const MLFeatureProvider& output,
                                                                     const std::string& key) {
    const auto array = arrayOutput(output, key);
    if (!array) return std::nullopt;
    // The elements are read as raw int32 storage, so another type is refused here instead of being
    // misread.
    if (array->dataType() != MLMultiArrayDataType::int32)
        throw ASRError::processingFailed("Expected Int32 for " + key + ", got " +
                                         std::to_string(static_cast<int32_t>(array->dataType())));
    std::vector<int32_t> values = linearElements<int32_t>(*array);
    return std::vector<int>(values.begin(), values.end());
}

// Works like extractInt32Array, including nullopt for an absent output. Unlike firstScalar it does
// not convert 16-bit floats; they throw.
std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(const MLFeatureProvider& output,
                                                                         const std::string& key) {
    const auto array = arrayOutput(output, key);
    if (!array) return std::nullopt;
    if (array->dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Expected Float32 for " + key + ", got " +
                                         std::to_string(static_cast<int32_t>(array->dataType())));
    return linearElements<float>(*array);
}

}  // namespace vocalith
