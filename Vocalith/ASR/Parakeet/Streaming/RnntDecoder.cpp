/*
 * Turns encoder frames into tokens by running the models one symbol at a time. decodeWithEOU
 * copies one frame's column out of the encoder output and hands it to the fused or the two-model
 * step. Both step functions only read state_ and return the token with the candidate h and c
 * arrays; decodeWithEOU stores these only when the token is an ordinary one. Because state_
 * outlives the call, successive chunks of one stream have to be decoded in order, with resetState
 * between unrelated streams.
 */
#include "Vocalith/ASR/Parakeet/Streaming/RnntDecoder.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/ModelBuffers/ModelFeatures.hpp"
#include "platform/coreml/ArrayCopy.hpp"

#include <algorithm>
#include <limits>

namespace vocalith {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Treats an output that is absent and one that holds no array alike. The returned pointer shares
// ownership, so the array stays usable after the provider is gone.
std::shared_ptr<MLMultiArray> requiredOutput(const coreml::MLFeatureProvider& output, const char* name) {
    const auto value = output.featureValue(name);
    if (!value || !value->multiArrayValue()) throw RnntDecoderError::missingOutput(name);
    return value->multiArrayValue();
}

// Only the first batch entry is ever read, so a larger batch passes. A zero frame count passes too
// and simply decodes to nothing.
bool isFloat32Rank3(const MLMultiArray& array) {
    return array.dataType() == MLMultiArrayDataType::float32 && array.shape().size() == 3 && array.shape()[0] >= 1;
}

// Element 0 of "token_id" as a 32-bit token; a value that is no such token is refused rather than
// cast.
int32_t tokenOf(const MLMultiArray& tokenId) {
    if (tokenId.count() < 1) throw ASRError::processingFailed("Joint output \"token_id\" is empty");
    const double value = tokenId.valueAt(int64_t{0});
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well. The bounds are exact as doubles: 2147483647 passes and 2147483648 throws. A
    // fraction within range is truncated by the cast.
    if (!(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()))
        throw ASRError::processingFailed("Joint output \"token_id\" is not a token id");
    return static_cast<int32_t>(value);
}

// Column `t` of a [1, D, T] float32 array, read through its strides, as a new [1, D, 1] array.
std::shared_ptr<MLMultiArray> column(const MLMultiArray& source, int64_t t) {
    // There is no bounds check on t, so callers must keep it below the last dimension. Both do:
    // one loops below the frame count, the other passes the last index.
    const int64_t depth = source.shape()[1];
    auto step = MLMultiArray::make({1, depth, 1}, MLMultiArrayDataType::float32);
    const float* from = source.dataAs<float>();
    const auto& s = source.strides();
    float* to = step->dataAs<float>();
    // In a packed [1, 640, 4] source the strides are 2560, 4 and 1, so t = 2 and i = 3 read
    // element 2 * 1 + 3 * 4 = 14. Using the strides keeps this right for padded layouts.
    for (int64_t i = 0; i < depth; ++i) to[i] = from[t * s[2] + i * s[1]];
    return step;
}

}  // namespace

std::string RnntDecoderErrorCases::describe(const Payload& payload) {
    return "RNNT decoder missing expected output: " + std::get<MissingOutput>(payload).name;
}

RnntDecoderError RnntDecoderError::missingOutput(std::string name) {
    return RnntDecoderError(MissingOutput{std::move(name)});
}

RnntDecoder::RnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel, std::shared_ptr<coreml::MLModel> jointModel,
                         std::shared_ptr<coreml::MLModel> fusedModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)), fusedModel_(std::move(fusedModel)) {
    resetState();
}

void RnntDecoder::resetState() {
    // Fresh arrays are made instead of clearing the old ones, because a State copied out earlier
    // may still point to those.
    state_.hState = MLMultiArray::make({layers, 1, hiddenSize}, MLMultiArrayDataType::float32);
    state_.cState = MLMultiArray::make({layers, 1, hiddenSize}, MLMultiArrayDataType::float32);
    state_.lastToken = blankId;
}

// Runs the prediction network on the last token and state, then the joint on its features and the
// encoder frame. Nothing is stored here, so a throw at any point leaves state_ as it was.
RnntDecoder::Step RnntDecoder::runReferenceStep(const std::shared_ptr<MLMultiArray>& encoderStep) const {
    const auto decoderOutput = decoderModel_->prediction(coreml::MLDictionaryFeatureProvider({
        {"targets", arrayValue(int32Array({1, 1}, state_.lastToken))},
        {"target_length", arrayValue(int32Array({1}, 1))},
        {"h_in", arrayValue(state_.hState)},
        {"c_in", arrayValue(state_.cState)},
    }));
    auto features = requiredOutput(*decoderOutput, "decoder");
    // A network that hands back several steps is read at its last one.
    if (features->shape().size() == 3 && features->shape()[2] >= 2) {
        if (!isFloat32Rank3(*features))
            throw ASRError::processingFailed("Decoder output \"decoder\" has shape " +
                                             coreml::shapeText(features->shape()) + " or is not float32");
        // For features of shape [1, 640, 3] this keeps column 2. A single-step output skips the
        // block and goes to the joint unchanged.
        features = column(*features, features->shape()[2] - 1);
    }
    const auto jointOutput = jointModel_->prediction(coreml::MLDictionaryFeatureProvider({
        {"encoder_step", arrayValue(encoderStep)},
        {"decoder_step", arrayValue(std::move(features))},
    }));
    const auto tokenId = requiredOutput(*jointOutput, "token_id");
    auto h = requiredOutput(*decoderOutput, "h_out");
    auto c = requiredOutput(*decoderOutput, "c_out");
    return {tokenOf(*tokenId), std::move(h), std::move(c)};
}

// Gives the same kind of Step from one prediction: the encoder frame goes in with the token and
// state, and no target length is passed.
RnntDecoder::Step RnntDecoder::runFusedStep(const std::shared_ptr<MLMultiArray>& encoderStep) const {
    const auto output = fusedModel_->prediction(coreml::MLDictionaryFeatureProvider({
        {"targets", arrayValue(int32Array({1, 1}, state_.lastToken))},
        {"h_in", arrayValue(state_.hState)},
        {"c_in", arrayValue(state_.cState)},
        {"encoder_step", arrayValue(encoderStep)},
    }));
    const auto tokenId = requiredOutput(*output, "token_id");
    auto h = requiredOutput(*output, "h_out");
    auto c = requiredOutput(*output, "c_out");
    return {tokenOf(*tokenId), std::move(h), std::move(c)};
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, int64_t /*timeOffset*/,
                                                     int64_t skipFrames, std::optional<int64_t> validOutLen) {
    if (!isFloat32Rank3(encoderOutput))
        throw ASRError::processingFailed("Encoder output has shape " + coreml::shapeText(encoderOutput.shape()) +
                                         " or is not float32; expected float32 [1, D, T]");
    const int64_t frames = encoderOutput.shape()[2];
    // With 10 frames, a valid length of 14 gives 10 and one of 7 gives 7. Zero or a negative
    // length leaves the loop without a pass.
    const int64_t limit = !validOutLen || *validOutLen > frames ? frames : *validOutLen;

    DecodeResult result;
    for (int64_t t = std::max<int64_t>(skipFrames, 0); t < limit; ++t) {
        const auto encoderStep = column(encoderOutput, t);
        // The cap bounds the work per frame: after two tokens decoding moves on even if no blank
        // has come.
        for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            Step step = fusedModel_ ? runFusedStep(encoderStep) : runReferenceStep(encoderStep);
            // Tested before anything is stored, so the tokens found so far are returned and state_
            // still reflects the last ordinary token.
            if (step.token == eouId) {
                result.eouDetected = true;
                return result;
            }
            // A blank ends the frame and discards its h and c, so the next frame starts from the
            // same token and state.
            if (step.token == blankId) break;
            result.tokenIds.push_back(step.token);
            result.tokenFrames.push_back(t);
            // Token and states advance together, since the next step needs the state that belongs
            // to its input token. If frame 5 yields 17, its second step runs with 17 as target.
            state_.lastToken = step.token;
            state_.hState = std::move(step.h);
            state_.cState = std::move(step.c);
        }
    }
    return result;
}

}  // namespace vocalith
