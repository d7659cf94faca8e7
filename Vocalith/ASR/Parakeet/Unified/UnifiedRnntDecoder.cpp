/*
 * Searches encoder frames greedily for tokens, feeding each emitted token back into the prediction
 * network before the joint is asked again. decode drives the search: it pairs one frame with the
 * latest prediction output, and a blank moves it to the next frame. hState_ and cState_ hold the
 * state from before lastToken_ was fed, not after it, which is why each decode first runs that
 * token again to regain its output. resetState starts a new hypothesis from the blank token and
 * fresh states.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/ModelBuffers/ModelFeatures.hpp"
#include "platform/coreml/ArrayCopy.hpp"

#include <limits>

namespace vocalith {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// The model's number is checked as a double before the cast, because converting a value outside
// int32 is undefined. The test is written as a negated range so that NaN, which fails both
// comparisons, is refused too.
int32_t decisionTokenOf(const MLMultiArray& tokenId) {
    const double value = tokenId.count() > 0 ? tokenId.valueAt(int64_t{0}) : -1.0;
    if (tokenId.count() < 1 || !(value >= 0 && value <= std::numeric_limits<int32_t>::max()))
        throw ASRError::processingFailed("Unified joint decision returned no token id");
    return static_cast<int32_t>(value);
}

}  // namespace

UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel,
                                       std::shared_ptr<coreml::MLModel> jointDecisionModel, UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)),
      jointDecisionModel_(std::move(jointDecisionModel)),
      config_(config),
      hState_(zeroState(config_)),
      cState_(zeroState(config_)),
      lastToken_(static_cast<int32_t>(config_.blankIdx)) {}

std::shared_ptr<MLMultiArray> UnifiedRnntDecoder::zeroState(const UnifiedConfig& config) {
    return MLMultiArray::make({config.decoderLayers, 1, config.decoderHidden}, MLMultiArrayDataType::float32);
}

// Both arrays are made before either member changes, so a failed allocation leaves the old
// hypothesis whole.
void UnifiedRnntDecoder::resetState() {
    auto h = zeroState(config_);
    auto c = zeroState(config_);
    hState_ = std::move(h);
    cState_ = std::move(c);
    lastToken_ = static_cast<int32_t>(config_.blankIdx);
}

// Feeds one token and hands the new states back in the step instead of storing them, which lets
// decode hold them until it knows the call succeeded.
UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(int32_t token, const std::shared_ptr<MLMultiArray>& h,
                                                               const std::shared_ptr<MLMultiArray>& c) const {
    const auto output =
        decoderModel_->prediction(UnifiedDecoderFeatureProvider(int32Array({1, 1}, token), int32Array({1}, 1), h, c));
    DecoderStep step{outputArray(*output, "decoder"), outputArray(*output, "h_out"), outputArray(*output, "c_out")};
    if (!step.decoderOutput || !step.hOut || !step.cOut) throw ASRError::processingFailed("Unified decoder failed");
    return step;
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MLMultiArray& encoded, int64_t first,
                                                                     int64_t end, int64_t globalFrameOffset) {
    const auto& shape = encoded.shape();
    if (encoded.dataType() != MLMultiArrayDataType::float32 || shape.size() != 3 || shape[0] < 1)
        throw ASRError::processingFailed("Unified encoder output has shape " + coreml::shapeText(shape) +
                                         " or is not float32; expected float32 [1, D, T]");
    // A range with end at or below first passes this check; it yields no emissions and leaves the
    // state alone, though the decoder has still run once by then.
    if (first < 0 || end > shape[2])
        throw ASRError::processingFailed("Frame range lies outside the unified encoder output");

    // Everything is worked on locally and stored only when the whole call succeeded.
    DecoderStep current = runDecoder(lastToken_, hState_, cState_);
    // These trail the search by one token: they are the states that went in with `last`. After
    // emitting A then B, they hold the state following A, and last is B, so the next call feeds B
    // from there and does not count it twice.
    auto committedH = hState_;
    auto committedC = cState_;
    int32_t last = lastToken_;
    std::vector<Emission> emissions;
    if (first >= end) return emissions;

    const int64_t depth = shape[1];
    const float* data = encoded.dataAs<float>();
    const auto& strides = encoded.strides();
    for (int64_t t = first; t < end; ++t) {
        auto step = MLMultiArray::make({1, depth, 1}, MLMultiArrayDataType::float32);
        float* to = step->dataAs<float>();
        // Copies frame t of the first batch entry into a packed column. The strides are used
        // because the encoder's array need not be contiguous; channel i of frame t lies at t *
        // strides[2] + i * strides[1].
        for (int64_t i = 0; i < depth; ++i) to[i] = data[t * strides[2] + i * strides[1]];
        // One frame may emit several tokens. The cap keeps a joint that never answers blank from
        // holding the loop on one frame; when it is reached, the search goes on to the next frame
        // with the current prediction.
        for (int64_t symbol = 0; symbol < config_.maxSymbolsPerFrame; ++symbol) {
            const auto joint =
                jointDecisionModel_->prediction(UnifiedJointDecisionFeatureProvider(step, current.decoderOutput));
            const auto tokenId = outputArray(*joint, "token_id");
            if (!tokenId) throw ASRError::processingFailed("Unified joint decision missing token_id");
            const int32_t token = decisionTokenOf(*tokenId);
            // A blank adds nothing to the hypothesis, so the prediction output stays valid and is
            // reused for the next frame without another decoder run.
            if (token == config_.blankIdx) break;
            const auto prob = outputArray(*joint, "token_prob");
            const float p = prob && prob->count() > 0 ? static_cast<float>(prob->valueAt(int64_t{0})) : 0.0f;
            emissions.push_back({token, globalFrameOffset + t, p});
            committedH = current.hOut;
            committedC = current.cOut;
            last = token;
            current = runDecoder(token, current.hOut, current.cOut);
        }
    }
    // Reached only when no step has thrown, so the three members change together.
    hState_ = std::move(committedH);
    cState_ = std::move(committedC);
    lastToken_ = last;
    return emissions;
}

}  // namespace vocalith
