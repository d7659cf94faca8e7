#pragma once
// Greedy RNN-T search over a unified model set's encoder output with the one-step prediction
// network and the single-step joint decision (which returns the chosen token and its probability).
// The prediction network's state carries across calls, so consecutive windows continue one
// hypothesis; each call begins by feeding the last token once more.
//
// Not synchronised: its owner serialises the calls.
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace vocalith {

class UnifiedRnntDecoder {
public:
    struct Emission {
        int64_t token = 0;
        int64_t frame = 0;  // on the caller's time axis
        float prob = 0;     // 0 when the joint gives none
    };

    // Throws MLMultiArrayError when a state cannot be made.
    UnifiedRnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel,
                       std::shared_ptr<coreml::MLModel> jointDecisionModel, UnifiedConfig config);

    // Decodes frames [first, end) of a float32 [1, D, T] encoder output; each emission's frame is
    // globalFrameOffset plus its index. Throws ASRError::processingFailed for an encoder output of
    // another type or shape, a range outside it, a missing model output or a "token_id" that is no
    // token, and the models' errors; a failed call leaves the state as it was.
    std::vector<Emission> decode(const coreml::MLMultiArray& encoded, int64_t first, int64_t end,
                                 int64_t globalFrameOffset);
    void resetState();

    static std::shared_ptr<coreml::MLMultiArray> zeroState(const UnifiedConfig& config);
    int32_t lastToken() const { return lastToken_; }

private:
    struct DecoderStep {
        std::shared_ptr<coreml::MLMultiArray> decoderOutput, hOut, cOut;
    };
    DecoderStep runDecoder(int32_t token, const std::shared_ptr<coreml::MLMultiArray>& h,
                           const std::shared_ptr<coreml::MLMultiArray>& c) const;

    std::shared_ptr<coreml::MLModel> decoderModel_;
    std::shared_ptr<coreml::MLModel> jointDecisionModel_;
    UnifiedConfig config_;
    std::shared_ptr<coreml::MLMultiArray> hState_, cState_;
    int32_t lastToken_;
};

}  // namespace vocalith
