// One chunk: log-mel features, the mel cache in front, one encoder call with the carried caches,
// then greedy RNN-T decoding of the encoder frames, through the fused decoder-and-joint model when
// the folder has one and through the prediction network and the joint otherwise. Everything is
// worked out on copies and committed only when the whole chunk succeeded, so a failed chunk can be
// decoded again from the very state it started from.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/Shared/ModelBuffers/ModelFeatures.hpp"
#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/LinearCursor.hpp"

#include <cmath>
#include <limits>
#include <map>

namespace vocalith {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Outputs are read as float32 through their strides; anything else would be misread.
void requireFloat32(const MLMultiArray& array, const std::string& what) {
    if (array.dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed(what + " is not a float32 array");
}

// [1, mels, frames] float32 with frames [first, first + count) of `from` copied to [at, at + count).
void copyFrames(const MLMultiArray& from, int64_t first, MLMultiArray& to, int64_t at, int64_t count) {
    const int64_t mels = from.shape()[1];
    const float* source = from.dataAs<float>();
    float* target = to.dataAs<float>();
    const auto& fs = from.strides();
    const auto& ts = to.strides();
    for (int64_t m = 0; m < mels; ++m)
        for (int64_t f = 0; f < count; ++f)
            target[m * ts[1] + (at + f) * ts[2]] = source[m * fs[1] + (first + f) * fs[2]];
}

// A carried cache output: it must keep the shape of the cache it replaces and becomes a dense
// array of that cache's element type.
std::shared_ptr<MLMultiArray> carriedCache(const std::shared_ptr<MLMultiArray>& output,
                                           const std::shared_ptr<MLMultiArray>& previous, const char* name) {
    if (!output) return previous;
    if (output->shape() != previous->shape())
        throw ASRError::processingFailed(std::string("Encoder output \"") + name + "\" has shape " +
                                         coreml::shapeText(output->shape()) + ", expected " +
                                         coreml::shapeText(previous->shape()));
    // The model's own array serves as it is when it already has the layout the next call takes.
    if (output->dataType() == previous->dataType() && coreml::isContiguous(*output)) return output;
    return coreml::denseCopy(*output, previous->dataType());
}

// The LSTM state a decoding call hands back, checked against the state it replaces.
std::shared_ptr<MLMultiArray> nextLstmState(const std::shared_ptr<MLMultiArray>& output,
                                            const std::shared_ptr<MLMultiArray>& previous, const char* name) {
    if (output->count() != previous->count())
        throw ASRError::processingFailed(std::string("Decoder output \"") + name + "\" has shape " +
                                         coreml::shapeText(output->shape()) + ", expected " +
                                         coreml::shapeText(previous->shape()));
    auto dense = MLMultiArray::make(previous->shape(), MLMultiArrayDataType::float32);
    coreml::LinearCursor cursor(*output);
    float* out = dense->dataAs<float>();
    for (int64_t i = 0; i < dense->count(); ++i, cursor.advance())
        out[i] = static_cast<float>(output->valueAtStorageOffset(cursor.offset()));
    return dense;
}

// The index of the largest logit, the lowest among equals; NaN never wins. None when every logit
// is NaN or there is none.
std::optional<int64_t> findMaxIndex(const MLMultiArray& logits) {
    std::optional<int64_t> best;
    float bestValue = 0;
    const float* data = logits.dataAs<float>();
    coreml::LinearCursor cursor(logits);
    for (int64_t i = 0; i < logits.count(); ++i, cursor.advance()) {
        const float value = data[cursor.offset()];
        if (std::isnan(value)) continue;
        if (!best || value > bestValue) {
            best = i;
            bestValue = value;
        }
    }
    return best;
}

}  // namespace

StreamingNemotronAsrManager::Prediction StreamingNemotronAsrManager::predict(
    int32_t token, const std::shared_ptr<MLMultiArray>& hidden, const std::shared_ptr<MLMultiArray>& cell) {
    scratch_.token->setValue(int64_t{0}, token);
    const auto output = decoder_->prediction(coreml::MLDictionaryFeatureProvider({
        {"token", arrayValue(scratch_.token)},
        {"token_length", arrayValue(scratch_.tokenLength)},
        {"h_in", arrayValue(hidden)},
        {"c_in", arrayValue(cell)},
    }));
    const auto decoderOut = outputArray(*output, "decoder_out");
    const auto hOut = outputArray(*output, "h_out");
    const auto cOut = outputArray(*output, "c_out");
    if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
    requireFloat32(*decoderOut, "Decoder output \"decoder_out\"");
    const auto& shape = decoderOut->shape();
    if (shape.size() != 3 || shape[0] < 1 || shape[2] < 1)
        throw ASRError::processingFailed("Decoder output \"decoder_out\" has shape " + coreml::shapeText(shape) +
                                         ", expected [1, H, U]");
    // Only the first position of the prediction network's output axis is used.
    const int64_t width = shape[1];
    auto projection = MLMultiArray::make({1, width, 1}, MLMultiArrayDataType::float32);
    const float* source = decoderOut->dataAs<float>();
    const auto& ds = decoderOut->strides();
    float* target = projection->dataAs<float>();
    for (int64_t i = 0; i < width; ++i) target[i] = source[i * ds[1]];
    return {std::move(projection), nextLstmState(hOut, hidden, "h_out"), nextLstmState(cOut, cell, "c_out")};
}

coreml::MLDictionaryFeatureProvider StreamingNemotronAsrManager::jointInputs(const Prediction& prediction) const {
    return coreml::MLDictionaryFeatureProvider(
        {{"encoder", arrayValue(scratch_.step)}, {"decoder", arrayValue(prediction.projection)}});
}

coreml::MLDictionaryFeatureProvider StreamingNemotronAsrManager::fusedInputs(
    const std::shared_ptr<MLMultiArray>& hidden, const std::shared_ptr<MLMultiArray>& cell) const {
    return coreml::MLDictionaryFeatureProvider({
        {"token", arrayValue(scratch_.token)},
        {"token_length", arrayValue(scratch_.tokenLength)},
        {"h_in", arrayValue(hidden)},
        {"c_in", arrayValue(cell)},
        {"encoder", arrayValue(scratch_.step)},
    });
}

StreamingNemotronAsrManager::FusedOutputs* StreamingNemotronAsrManager::fusedOutputs() {
    if (fusedOutputs_.model.lock() == decoderJoint_ && !fusedOutputs_.model.expired())
        return fusedOutputs_.logits ? &fusedOutputs_ : nullptr;
    fusedOutputs_ = FusedOutputs{};
    fusedOutputs_.model = decoderJoint_;
    const auto& outputs = decoderJoint_->modelDescription().outputDescriptionsByName;
    // A float32 output of one shape only: what an array made now can take every time.
    const auto fixedShape = [&](const char* name) -> std::optional<std::vector<int64_t>> {
        const auto it = outputs.find(name);
        if (it == outputs.end() || !it->second.multiArrayConstraint) return std::nullopt;
        const coreml::MLMultiArrayConstraint& constraint = *it->second.multiArrayConstraint;
        if (constraint.shapeConstraint.type != coreml::MLMultiArrayShapeConstraintType::unspecified ||
            constraint.dataType != MLMultiArrayDataType::float32)
            return std::nullopt;
        return constraint.shape;
    };
    const auto logits = fixedShape("logits");
    const auto hidden = fixedShape("h_out");
    const auto cell = fixedShape("c_out");
    // The logits of one call: a score per vocabulary piece and the blank. A declared shape beyond
    // any vocabulary of the family is left to the calls' own outputs.
    if (!logits || !checkedSize(*logits, NemotronStreamingLimits::vocabularySize + 1) ||
        hidden != state_.hState->shape() || cell != state_.cState->shape())
        return nullptr;
    fusedOutputs_.logits = MLMultiArray::make(*logits, MLMultiArrayDataType::float32);
    for (std::size_t i = 0; i < fusedOutputs_.hidden.size(); ++i) {
        fusedOutputs_.hidden[i] = MLMultiArray::make(*hidden, MLMultiArrayDataType::float32);
        fusedOutputs_.cell[i] = MLMultiArray::make(*cell, MLMultiArrayDataType::float32);
        fusedOutputs_.inputs.push_back(fusedInputs(fusedOutputs_.hidden[i], fusedOutputs_.cell[i]));
        coreml::MLPredictionOptions options;
        options.outputBackings = {
            {"logits", fusedOutputs_.logits}, {"h_out", fusedOutputs_.hidden[i]}, {"c_out", fusedOutputs_.cell[i]}};
        fusedOutputs_.options.push_back(std::move(options));
    }
    return &fusedOutputs_;
}

void StreamingNemotronAsrManager::processChunk(std::span<const float> samples, const std::stop_token& stop) {
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_ || !state_.caches.channel || !state_.caches.time ||
        !state_.caches.len || !state_.hState || !state_.cState)
        throw ASRError::notInitialized();
    const int64_t mels = config_.melFeatures;
    const int64_t pre = config_.preEncodeCache;
    const int64_t total = config_.totalMelFrames;

    // Features and the encoder input: the cached frames, then this chunk's.
    const auto features = melExtractor_->melSpectrogram(samples);
    const int64_t computed = features->shape()[2];
    auto melInput = MLMultiArray::make({1, mels, total}, MLMultiArrayDataType::float32);
    if (state_.melCache) copyFrames(*state_.melCache, 0, *melInput, 0, std::min(state_.melCache->shape()[2], total));
    copyFrames(*features, 0, *melInput, pre, std::min(total - pre, computed));

    const coreml::MLDictionaryFeatureProvider encoderInput({
        {"mel", arrayValue(std::move(melInput))},
        {"mel_length", arrayValue(int32Array({1}, total))},
        {"cache_channel", arrayValue(state_.caches.channel)},
        {"cache_time", arrayValue(state_.caches.time)},
        {"cache_len", arrayValue(state_.caches.len)},
    });
    const auto encoderOutput = stoppablePrediction(*encoder_, encoderInput, stop);
    const auto updated = EncoderCacheManager::extractCachesFromOutput(*encoderOutput, "cache_channel_out",
                                                                      "cache_time_out", "cache_len_out");
    EncoderCacheManager::Caches caches{carriedCache(updated.channel, state_.caches.channel, "cache_channel_out"),
                                       carriedCache(updated.time, state_.caches.time, "cache_time_out"),
                                       carriedCache(updated.len, state_.caches.len, "cache_len_out")};
    const auto encoded = outputArray(*encoderOutput, "encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    requireFloat32(*encoded, "Encoder output \"encoded\"");
    if (encoded->shape().size() != 3 || encoded->shape()[0] < 1)
        throw ASRError::processingFailed("Encoder output \"encoded\" has shape " + coreml::shapeText(encoded->shape()) +
                                         ", expected [1, D, T]");

    // The next mel cache comes from the features, so it holds the last computed frame the encoder
    // input left out.
    const int64_t kept = std::min(computed, pre);
    auto melCache = MLMultiArray::make({1, mels, kept}, MLMultiArrayDataType::float32);
    copyFrames(*features, computed - kept, *melCache, 0, kept);

    const int64_t channels = encoded->shape()[1];
    const int64_t frames = encoded->shape()[2];
    const float* encodedData = encoded->dataAs<float>();
    const auto& es = encoded->strides();

    // The decoding calls' inputs are made once and rewritten in place: the frame for each frame, the
    // token and the prediction (or the fused model's state) for each emitted token.
    if (!scratch_.step || scratch_.step->shape()[1] != channels) {
        scratch_.step = MLMultiArray::make({1, channels, 1}, MLMultiArrayDataType::float32);
        scratch_.token = int32Array({1, 1}, 0);
        scratch_.tokenLength = int32Array({1}, 1);
        fusedOutputs_ = FusedOutputs{};  // its inputs name the scratch arrays
    }
    float* stepData = scratch_.step->dataAs<float>();

    int32_t token = state_.lastToken;
    auto hidden = state_.hState;
    auto cell = state_.cState;
    const bool fused = decoderJoint_ != nullptr;
    // Without the fused model, the prediction network's answer for `token` on (hidden, cell): it
    // changes only when a token is emitted, so blank frames reuse it and the network runs once per
    // token. The fused model answers the prediction network and the joint in one call, so it runs at
    // every call and leaves no answer to keep.
    std::optional<Prediction> prediction = fused ? std::nullopt : state_.prediction;
    FusedOutputs* inPlace = fused ? fusedOutputs() : nullptr;
    // With outputs in place: the pair holding the call's recurrent input (-1: none, the state of an
    // earlier chunk decoded otherwise or freshly made), and a pair free for its outputs.
    int inputPair = -1;
    for (int i = 0; inPlace && i < int(inPlace->hidden.size()); ++i)
        if (inPlace->hidden[std::size_t(i)] == hidden && inPlace->cell[std::size_t(i)] == cell) inputPair = i;
    const auto freePair = [&] {
        int free = 0;
        while (free == inputPair || inPlace->hidden[std::size_t(free)] == state_.hState) ++free;
        return free;
    };
    int64_t decoderRuns = 0, jointRuns = 0;
    std::optional<coreml::MLDictionaryFeatureProvider> jointInput;
    if (prediction) jointInput.emplace(jointInputs(*prediction));
    if (fused) {
        scratch_.token->setValue(int64_t{0}, token);
        if (inputPair < 0) jointInput.emplace(fusedInputs(hidden, cell));
    }
    std::vector<int64_t> newIds;
    std::vector<TokenTiming> newTimings;
    for (int64_t t = 0; t < frames; ++t) {
        for (int64_t i = 0; i < channels; ++i) stepData[i] = encodedData[i * es[1] + t * es[2]];

        for (int symbols = 0; symbols < maxSymbolsPerFrame;) {
            if (!fused && !prediction) {
                prediction = predict(token, hidden, cell);
                ++decoderRuns;
                jointInput.emplace(jointInputs(*prediction));
            }
            std::shared_ptr<MLMultiArray> logits, hOut, cOut;
            const int outputPair = inPlace ? freePair() : -1;
            if (fused) {
                const auto output = outputPair < 0
                                        ? decoderJoint_->prediction(*jointInput)
                                        : decoderJoint_->prediction(
                                              inputPair < 0 ? *jointInput : inPlace->inputs[std::size_t(inputPair)],
                                              inPlace->options[std::size_t(outputPair)]);
                ++decoderRuns;
                ++jointRuns;
                logits = outputArray(*output, "logits");
                hOut = outputArray(*output, "h_out");
                cOut = outputArray(*output, "c_out");
                if (!logits || !hOut || !cOut) throw ASRError::processingFailed("Fused decoder_joint failed");
            } else {
                const auto jointOutput = joint_->prediction(*jointInput);
                ++jointRuns;
                logits = outputArray(*jointOutput, "logits");
                if (!logits) throw ASRError::processingFailed("Joint failed");
            }
            requireFloat32(*logits, "Output \"logits\"");
            const auto best = findMaxIndex(*logits);
            if (!best || *best == config_.blankIdx) break;

            const int64_t id = *best;
            newIds.push_back(id);
            const double start = secondsPerFrame * static_cast<double>(absoluteFrameBase_ + t);
            newTimings.push_back(
                {tokenizer_ ? tokenizer_->rawToken(id).value_or("") : "", id, start, start + secondsPerFrame, 1.0f});
            // An id beyond int32 cannot be fed back; the logits of any real model are far shorter.
            token = static_cast<int32_t>(std::min<int64_t>(id, std::numeric_limits<int32_t>::max()));
            if (fused) {
                scratch_.token->setValue(int64_t{0}, token);
                if (outputPair >= 0) {
                    // The state after the token is the pair just written: no copy, no new input.
                    inputPair = outputPair;
                    hidden = hOut;
                    cell = cOut;
                } else {
                    hidden = nextLstmState(hOut, hidden, "h_out");
                    cell = nextLstmState(cOut, cell, "c_out");
                    jointInput.emplace(fusedInputs(hidden, cell));
                }
            } else {
                hidden = prediction->hidden;
                cell = prediction->cell;
                prediction.reset();
            }
            ++symbols;
        }
    }

    // The whole chunk succeeded: commit.
    state_.caches = std::move(caches);
    state_.melCache = std::move(melCache);
    state_.hState = std::move(hidden);
    state_.cState = std::move(cell);
    state_.lastToken = token;
    state_.prediction = std::move(prediction);
    decoderRuns_ += decoderRuns;
    jointRuns_ += jointRuns;
    absoluteFrameBase_ += frames;
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), newIds.begin(), newIds.end());
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), newTimings.begin(), newTimings.end());
    ++processedChunks_;
    if (!newIds.empty() && partialCallback_ && tokenizer_)
        partialCallback_(StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_));
}

}  // namespace vocalith
