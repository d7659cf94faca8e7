#pragma once
// The decoder (prediction network) and joint network calls of one decoding call. Outputs go into
// caller-supplied arrays: the decoder's new state into the very arrays it read, the joint's three
// scalars into three preallocated arrays. One value serves one decoding call at a time.
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "platform/coreml/MLModel.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vocalith {

struct TdtJointDecision {
    int label = 0;  // token id
    float probability = 0;
    int durationBin = 0;
    std::optional<std::vector<int>> topKIds;  // present together with topKLogits, or neither
    std::optional<std::vector<float>> topKLogits;
};

struct TdtModelInference {
    coreml::MLPredictionOptions predictionOptions;  // output backings replaced before each call

    // Feeds `token` (written into targetArray, int32 [1, 1]; targetLengthArray, int32 [1], holds 1)
    // with the state's arrays, which receive the new state through output backings. Returns the
    // output and the state with update(from:) applied. The model's errors pass through.
    std::pair<std::shared_ptr<coreml::MLFeatureProvider>, TdtDecoderState> runDecoder(
        int token, const TdtDecoderState& state, const coreml::MLModel& model,
        const std::shared_ptr<coreml::MLMultiArray>& targetArray,
        const std::shared_ptr<coreml::MLMultiArray>& targetLengthArray);

    // Copies a "decoder" output ([1, 1, 640] or [1, 640, 1] float32) into `destination` (float32
    // [1, 640, 1]; a new zeroed aligned one when null) and returns the destination. Throws
    // ASRError::processingFailed: "Invalid decoder projection rank: [..]", "Unsupported decoder
    // batch dimension: <d0>", "Unsupported decoder projection type: <type>", "Decoder projection
    // hidden size mismatch: [..]", "Decoder projection time axis must be 1: [..]", "Prepared decoder
    // step shape mismatch: 1x640x2", "Decoder destination stride exceeds supported range",
    // "Decoder projection stride exceeds supported range".
    static std::shared_ptr<coreml::MLMultiArray> normalizeDecoderProjection(
        const coreml::MLMultiArray& projection, std::shared_ptr<coreml::MLMultiArray> destination = nullptr);

    // One joint step at `timeIndex`: copies the frame into the provider's encoder step (through
    // encoderStepPointer with encoderStepStride), runs the joint with the three backings and reads
    // the token, its probability and the duration class; the top-K lists only when `needsTopK`.
    // Throws the frame view's errors, the model's errors, and ASRError::processingFailed "Joint
    // decision output missing token_id" (token_prob, duration), "Joint decision returned unexpected
    // tensor shapes", "Joint decision top-K outputs must be present as a pair (top_k_ids +
    // top_k_logits)", "Joint decision top-K length mismatch: <n> vs <m>".
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, int64_t timeIndex,
                                      const coreml::MLModel& model, float* encoderStepPointer,
                                      int64_t encoderStepStride, const ReusableJointInputProvider& provider,
                                      const std::shared_ptr<coreml::MLMultiArray>& tokenIdBacking,
                                      const std::shared_ptr<coreml::MLMultiArray>& tokenProbBacking,
                                      const std::shared_ptr<coreml::MLMultiArray>& durationBacking, bool needsTopK);

    // None when the output has no array under `key`; throws ASRError::processingFailed "Expected
    // Int32 for <key>, got <code>" ("Expected Float32 for …") for another data type. Elements are
    // read in linear order through the array's strides.
    static std::optional<std::vector<int>> extractInt32Array(const coreml::MLFeatureProvider& output,
                                                             const std::string& key);
    static std::optional<std::vector<float>> extractFloat32Array(const coreml::MLFeatureProvider& output,
                                                                 const std::string& key);

    // "float32", "float16", "float64", "int32" (the rendering in error messages).
    static std::string dataTypeText(coreml::MLMultiArrayDataType dataType);
};

}  // namespace vocalith
