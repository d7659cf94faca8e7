// The greedy transducer decode of one chunk, frame by frame, through whichever arrangement of
// prediction and joint networks is loaded (chosen afresh at every step), and the recording of
// emitted tokens with their timings and languages.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualEnvironment.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"

#include <cmath>
#include <limits>
#include <map>

namespace vocalith {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

MLFeatureValue arrayValue(std::shared_ptr<MLMultiArray> array) {
    return MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

std::shared_ptr<MLMultiArray> outputArray(const coreml::MLFeatureProvider& output, const char* name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

enum class Path { b3b1, b2, b1, bare };

const char* failureMessage(Path path) {
    switch (path) {
        case Path::b3b1: return "B3+B1 fused decoder_joint_noencproj failed";
        case Path::b2: return "Triple-fused decoder_joint_argmax failed";
        case Path::b1: return "Fused decoder_joint failed";
        case Path::bare: return "Decoder failed";
    }
    return "";
}

// Logits are read as float32; a model handing out another type would be misread.
void requireFloat32(const MLMultiArray& array, const std::string& failure, const char* name) {
    if (array.dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed(failure + " (\"" + std::string(name) + "\" is not float32)");
}

}  // namespace

int64_t StreamingNemotronMultilingualAsrManager::selectToken(const MLMultiArray& logits) {
    return findMaxIndex(logits);
}

void StreamingNemotronMultilingualAsrManager::runFrameLoop(const MLMultiArray& encoded,
                                                           const std::shared_ptr<MLMultiArray>& encoderProj,
                                                           int64_t frames, DecodeWork& work) {
    const NemotronMultilingualTokenizer& tokenizer = *tokenizer_;
    const coreml::MLPredictionOptions noOptions;
    for (int64_t t = 0; t < frames; ++t) {
        std::shared_ptr<MLMultiArray> step = encoderStepBuf_;
        if (step)
            fillEncoderStep(*step, encoded, t);
        else
            step = extractEncoderStep(encoded, t);
        std::shared_ptr<MLMultiArray> projStep;
        if (encoderProj && decoderJointNoEncProj_) {
            projStep = encoderProjStepBuf_;
            if (projStep)
                fillEncoderProjStep(*projStep, *encoderProj, t);
            else
                projStep = extractEncoderProjStep(*encoderProj, t);
        }
        const bool preallocate = !MultilingualEnvironment::tokenPreallocDisabled();

        for (int symbols = 0; symbols < maxSymbolsPerFrame;) {
            std::shared_ptr<MLMultiArray> token;
            if (preallocate && tokenInputBuf_) {
                token = tokenInputBuf_;
                token->setValue(int64_t{0}, static_cast<double>(work.currentToken));
            } else {
                token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
                token->setValue(int64_t{0}, static_cast<double>(work.currentToken));
            }
            std::shared_ptr<MLMultiArray> length;
            if (preallocate && tokenLenBuf_) {
                length = tokenLenBuf_;
            } else {
                length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
                length->setValue(int64_t{0}, 1.0);
            }

            Path path;
            if (decoderJointNoEncProj_ && projStep)
                path = Path::b3b1;
            else if (decoderJointArgmax_)
                path = Path::b2;
            else if (decoderJoint_)
                path = Path::b1;
            else if (decoder_ && joint_)
                path = Path::bare;
            else
                throw ASRError::processingFailed(noDecodePathMessage);
            const std::string failure = failureMessage(path);

            std::map<std::string, MLFeatureValue> inputs{{"token", arrayValue(token)},
                                                         {"token_length", arrayValue(length)},
                                                         {"h_in", arrayValue(work.currentH)},
                                                         {"c_in", arrayValue(work.currentC)}};
            std::shared_ptr<coreml::MLFeatureProvider> output;
            std::shared_ptr<MLMultiArray> hOut, cOut;
            int64_t next = 0;
            if (path == Path::bare) {
                output = decoder_->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)),
                                              decoderPredictionOptions_ ? *decoderPredictionOptions_ : noOptions);
                const auto decoderOut = outputArray(*output, "decoder_out");
                hOut = outputArray(*output, "h_out");
                cOut = outputArray(*output, "c_out");
                if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed(failure);
                const auto& shape = decoderOut->shape();
                if (decoderOut->dataType() != MLMultiArrayDataType::float32 || shape.size() != 3 || shape[0] < 1 ||
                    shape[2] < 1)
                    throw ASRError::processingFailed(failure + " (\"decoder_out\" is not float32 [1, H, U])");
                const auto jointOutput = joint_->prediction(
                    coreml::MLDictionaryFeatureProvider(
                        {{"encoder", arrayValue(step)}, {"decoder", arrayValue(sliceDecoderOutput(*decoderOut))}}),
                    jointPredictionOptions_ ? *jointPredictionOptions_ : noOptions);
                const auto logits = outputArray(*jointOutput, "logits");
                if (!logits) throw ASRError::processingFailed("Joint failed");
                requireFloat32(*logits, "Joint failed", "logits");
                next = selectToken(*logits);
            } else {
                if (path == Path::b3b1) {
                    inputs.emplace("encoder_proj", arrayValue(projStep));
                    output = decoderJointNoEncProj_->prediction(
                        coreml::MLDictionaryFeatureProvider(std::move(inputs)),
                        decoderJointNoEncProjPredictionOptions_ ? *decoderJointNoEncProjPredictionOptions_ : noOptions);
                } else {
                    inputs.emplace("encoder", arrayValue(step));
                    const auto& model = path == Path::b2 ? decoderJointArgmax_ : decoderJoint_;
                    const auto& options =
                        path == Path::b2 ? decoderJointArgmaxPredictionOptions_ : decoderJointPredictionOptions_;
                    output = model->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)),
                                               options ? *options : noOptions);
                }
                hOut = outputArray(*output, "h_out");
                cOut = outputArray(*output, "c_out");
                if (path == Path::b2) {
                    const auto tokenId = outputArray(*output, "token_id");
                    if (!tokenId || !hOut || !cOut || tokenId->count() < 1) throw ASRError::processingFailed(failure);
                    const double value = tokenId->valueAt(int64_t{0});
                    // The id is fed back as a 32-bit token; anything else is no token at all.
                    if (!std::isfinite(value) || value != std::trunc(value) || value < 0 ||
                        value > std::numeric_limits<int32_t>::max())
                        throw ASRError::processingFailed(failure + " (\"token_id\" is not a token id)");
                    next = static_cast<int64_t>(value);
                } else {
                    const auto logits = outputArray(*output, "logits");
                    if (!logits || !hOut || !cOut) throw ASRError::processingFailed(failure);
                    requireFloat32(*logits, failure, "logits");
                    next = selectToken(*logits);
                }
            }

            if (next == config_.blankIdx) break;
            work.newTokens.push_back(next);
            accumulatedTokenIds_.push_back(next);
            appendTokenTiming(next, t, tokenizer);
            work.currentH = std::move(hOut);
            work.currentC = std::move(cOut);
            // Logits are far shorter than 2^31 and arg-max ids are checked above.
            work.currentToken = static_cast<int32_t>(next);
            if (config_.langTagTokenIds.contains(next)) {
                if (const auto piece = tokenizerPiece(next, tokenizer)) {
                    const std::string language = NemotronMultilingualTokenizer::stripAngleBrackets(*piece);
                    if (!firstDetectedLanguage_) firstDetectedLanguage_ = language;
                }
            }
            ++symbols;
        }
    }
}

void StreamingNemotronMultilingualAsrManager::appendTokenTiming(int64_t tokenId, int64_t frameInChunk,
                                                                const NemotronMultilingualTokenizer& tokenizer) {
    if (config_.langTagTokenIds.contains(tokenId)) return;
    const double s = ASRConstants::secondsPerEncoderFrame;
    const double start = s * static_cast<double>(absoluteFrameBase_ + frameInChunk);
    accumulatedTokenTimings_.push_back({tokenizer.rawToken(tokenId).value_or(""), tokenId, start, start + s, 1.0f});
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::tokenizerPiece(
    int64_t forId, const NemotronMultilingualTokenizer& tokenizer) {
    const NemotronMultilingualDecoded decoded = tokenizer.decode({forId});
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    if (!decoded.text.empty()) return decoded.text;
    return std::nullopt;
}

}  // namespace vocalith
