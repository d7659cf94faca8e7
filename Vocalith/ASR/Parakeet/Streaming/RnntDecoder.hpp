#pragma once
// Greedy RNN-T decoding of the end-of-utterance recogniser's encoder output: up to two tokens per
// frame, the prediction network's state and last token carried from chunk to chunk, and an early
// stop at the end-of-utterance token. Either two models per step (prediction network, then joint
// with its argmax inside) or one fused model.
//
// Not synchronised: its owner serialises the calls.
#include "Vocalith/Shared/Error.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vocalith {

struct RnntDecoderErrorCases {
    enum class Case { missingOutput };
    struct MissingOutput {
        static constexpr Case errorCase = Case::missingOutput;
        std::string name;
    };
    using Payload = std::variant<MissingOutput>;
    static std::string describe(const Payload& payload);
};

class RnntDecoderError : public CaseError<RnntDecoderErrorCases> {
public:
    using CaseError::CaseError;
    static RnntDecoderError missingOutput(std::string name);
};

class RnntDecoder {
public:
    struct DecodeResult {
        std::vector<int64_t> tokenIds;     // never blank, never the end-of-utterance token
        std::vector<int64_t> tokenFrames;  // frame index within the decoded output, per token
        bool eouDetected = false;
    };
    // What a decoding call carries on. The arrays are never written after they are stored, so a
    // copy of this record restores the decoder exactly.
    struct State {
        std::shared_ptr<coreml::MLMultiArray> hState;
        std::shared_ptr<coreml::MLMultiArray> cState;
        int32_t lastToken = 0;
    };

    static constexpr int32_t blankId = 1026;
    static constexpr int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr int64_t hiddenSize = 640;
    static constexpr int64_t layers = 1;

    RnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel, std::shared_ptr<coreml::MLModel> jointModel,
                std::shared_ptr<coreml::MLModel> fusedModel = nullptr);

    // Zero states and the blank as last token; the models stay.
    void resetState();

    // Decodes frames skipFrames ..< min(T, validOutLen) of a [1, D, T] float32 encoder output
    // (`timeOffset` has no effect). Stops at the end-of-utterance token without taking that
    // step's state. Throws ASRError::processingFailed for an encoder output or a "token_id" of
    // another type or shape, RnntDecoderError::missingOutput for an absent model output, and the
    // models' errors; the state changes made before a failure stay (see state()/restore()).
    DecodeResult decodeWithEOU(const coreml::MLMultiArray& encoderOutput, int64_t timeOffset, int64_t skipFrames,
                               std::optional<int64_t> validOutLen);

    State state() const { return state_; }
    void restore(State state) { state_ = std::move(state); }
    bool usesFusedModel() const { return fusedModel_ != nullptr; }

private:
    struct Step {
        int32_t token;
        std::shared_ptr<coreml::MLMultiArray> h;
        std::shared_ptr<coreml::MLMultiArray> c;
    };
    Step runReferenceStep(const std::shared_ptr<coreml::MLMultiArray>& encoderStep) const;
    Step runFusedStep(const std::shared_ptr<coreml::MLMultiArray>& encoderStep) const;

    std::shared_ptr<coreml::MLModel> decoderModel_;
    std::shared_ptr<coreml::MLModel> jointModel_;
    std::shared_ptr<coreml::MLModel> fusedModel_;
    State state_;
};

}  // namespace vocalith
