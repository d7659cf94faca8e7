#pragma once
// The neural part of one small pack: "pocket_state.mlmodelc", whose functions share one model state
// (the per-layer KV caches and, fused, the Mimi decoder's streaming state), and for 32-bit Mimi the
// separate "mimi_decoder.mlmodelc" on the CPU. Prefill conditions the caches on embedding rows; each
// step takes the previous latent and a noise vector and gives the next latent, an end-of-speech
// logit and one frame of audio. The Mimi convolution tensors travel between steps as the outputs of
// one step handed back as the inputs of the next. Voices become half-precision cache snapshots.
// Thread-safe: one mutex serialises every operation (one session drives an engine at a time). It
// does not log.
#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallConstants.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallModel.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace vocalith {

struct PocketTtsSmallEngineErrorCases {
    enum class Case {
        missingOutput,
        stateBufferMismatch,
        unsupportedStateLayout,
        perFrameModelMissing,
        unexpectedInput,
        outputShapeMismatch,
        phaseOutOfRange,
        fusedFunctionMissing
    };

    struct MissingOutput {
        static constexpr Case errorCase = Case::missingOutput;
        std::string name;
    };
    struct StateBufferMismatch {
        static constexpr Case errorCase = Case::stateBufferMismatch;
        std::string name;
        std::int64_t expected = 0;
        std::int64_t actual = 0;
    };
    struct UnsupportedStateLayout {
        static constexpr Case errorCase = Case::unsupportedStateLayout;
        std::string name;
    };
    struct PerFrameModelMissing {
        static constexpr Case errorCase = Case::perFrameModelMissing;
        PocketTtsSmallMimiPrecision precision = PocketTtsSmallMimiPrecision::fp32;
    };
    struct UnexpectedInput {
        static constexpr Case errorCase = Case::unexpectedInput;
        std::string name;
    };
    struct OutputShapeMismatch {
        static constexpr Case errorCase = Case::outputShapeMismatch;
        std::string name;
        std::int64_t expected = 0;
        std::int64_t actual = 0;
    };
    struct PhaseOutOfRange {
        static constexpr Case errorCase = Case::phaseOutOfRange;
        std::int64_t phase = 0;
        std::int64_t phases = 0;
    };
    struct FusedFunctionMissing {
        static constexpr Case errorCase = Case::fusedFunctionMissing;
    };

    using Payload = std::variant<MissingOutput, StateBufferMismatch, UnsupportedStateLayout, PerFrameModelMissing,
                                 UnexpectedInput, OutputShapeMismatch, PhaseOutOfRange, FusedFunctionMissing>;
    static std::string describe(const Payload& payload);
};

class PocketTtsSmallEngineError : public CaseError<PocketTtsSmallEngineErrorCases> {
public:
    using CaseError::CaseError;
};

// Sizes of the model description and "pocket_state.json" that size the engine's arrays, far above
// the real packs (a Mimi tensor of a few hundred thousand values, 256 × 1,024 conditioning values, a
// few dozen phases).
struct PocketTtsSmallEngineLimits {
    static constexpr std::int64_t tensorElements = std::int64_t{1} << 26;
    static constexpr std::int64_t conditioningElements = std::int64_t{1} << 26;
    static constexpr std::int64_t phases = 65536;
};

// The functions of a pack for one Mimi precision: fp16Fused uses "generate_decode", fp32 "generate"
// and the Mimi decoder (loaded for the CPU only).
struct PocketTtsSmallModels {
    PocketTtsSmallMimiPrecision mimiPrecision = PocketTtsSmallMimiPrecision::fp16Fused;
    std::shared_ptr<coreml::MLModel> prefill;
    std::shared_ptr<coreml::MLModel> generate;        // fp32 only
    std::shared_ptr<coreml::MLModel> generateDecode;  // fp16Fused only
    std::shared_ptr<coreml::MLModel> mimiDecoder;     // fp32 only
    std::shared_ptr<coreml::MLModel> stateSource;     // the model the state is made from

    // PocketTTSError::modelNotFound "pocket_state.mlmodelc missing in <folder>", or for fp32
    // "mimi_decoder.mlmodelc missing in <folder> (needed for …)"; the runtime's load errors unchanged.
    static PocketTtsSmallModels load(const std::filesystem::path& packDirectory, coreml::MLComputeUnits computeUnits,
                                     PocketTtsSmallMimiPrecision mimiPrecision);
};

class PocketTtsSmallEngine {
public:
    using Fp16Snapshot = PocketTtsStateEngine::Fp16Snapshot;

    struct Frame {
        std::vector<float> latent;  // ldim values
        std::vector<float> audio;   // frameSize values
        float eosLogit = 0;
    };

    // Checks the per-frame models of the precision (and, fp32, the Mimi decoder's features), then
    // makes the state and zero convolution tensors.
    PocketTtsSmallEngine(PocketTtsSmallModels models, std::shared_ptr<const PocketTtsSmallConstants> constants);

    float position() const;
    std::int64_t mimiFrame() const;
    PocketTtsSmallMimiPrecision mimiPrecision() const { return models_.mimiPrecision; }
    const PocketTtsSmallArch& arch() const { return constants_->arch; }
    std::int64_t kvBufferElementCount() const;
    // The convolution tensors the next step is given, by name.
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> convState() const;

    // Zeroes the Mimi state (fused: its state buffers; both: the convolution tensors) and the frame
    // count; the caches and the position stay.
    void beginUtterance();
    // Caches of every layer, then the position, which must be a whole number of slots within the cache.
    void reset(const Fp16Snapshot& snapshot);
    void resetToZero();
    Fp16Snapshot captureSnapshot();
    // The voice's caches in half precision (cut or padded to a buffer), position its prompt length.
    // PocketTTSError::processingFailed for another layer count or a prompt longer than the cache.
    Fp16Snapshot fp16Snapshot(const PocketTtsSmallVoice& voice) const;
    // tokenCount rows of dModel floats, in runs of at most condPrefillTMax rows; the room in the
    // cache is checked first. A "new_position" answered by the model must be a whole number within
    // the cache, else PocketTTSError::processingFailed naming it.
    // A stop reaches into the predictions of both: it ends them with platform::CancellationError (a
    // reset then starts the engine afresh).
    void prefill(std::span<const float> flatConditioning, std::int64_t tokenCount, const std::stop_token& stop = {});
    // One step: shorter inputs are padded with zeros, longer ones cut. The position, frame count and
    // convolution tensors advance before the audio's length is checked.
    Frame generateDecodeFrame(std::span<const float> sequence, std::span<const float> noise,
                              const std::stop_token& stop = {});

private:
    void writeStateBuffer(std::span<const std::uint16_t> words, const std::string& name);
    std::vector<std::uint16_t> readStateBuffer(const std::string& name);
    static std::vector<float> readFloats(const coreml::MLMultiArray& array, std::int64_t count,
                                         const std::string& name);
    static std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> makeZeroConvState(
        const std::map<std::string, std::vector<std::int64_t>>& shapes);
    std::int64_t positionIndex() const;
    void setPosition(double value, const std::string& what);
    std::shared_ptr<coreml::MLMultiArray> phaseArray() const;

    std::shared_ptr<const PocketTtsSmallConstants> constants_;
    PocketTtsSmallModels models_;
    std::shared_ptr<coreml::MLState> mlState_;
    float position_ = 0;
    std::int64_t mimiFrame_ = 0;
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> convState_;
    std::map<std::string, std::vector<std::int64_t>> convSpec_;
    std::vector<std::string> convNames_;
    mutable std::mutex mutex_;
};

}  // namespace vocalith
