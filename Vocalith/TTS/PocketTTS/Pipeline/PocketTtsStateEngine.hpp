#pragma once
// The flow language model of the "ane-state" placement: one multifunction model whose key-value
// cache lives in the model's state. "prefill" feeds conditioning in batches of up to 256 rows,
// "generate" runs one flow-LM step and the flow decoding per frame. The cache moves in and out as
// raw half-precision words, so a voice prefix is computed once and restored before every chunk.
// Thread-safe: one mutex serialises every operation on the state.
#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "platform/coreml/MLState.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace vocalith {

struct PocketTtsStateErrorCases {
    enum class Case { stateBufferMismatch, unsupportedStateLayout, missingOutput };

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
    struct MissingOutput {
        static constexpr Case errorCase = Case::missingOutput;
        std::string name;
    };

    using Payload = std::variant<StateBufferMismatch, UnsupportedStateLayout, MissingOutput>;
    static std::string describe(const Payload& payload);
};

class PocketTtsStateError : public CaseError<PocketTtsStateErrorCases> {
public:
    using CaseError::CaseError;
};

class PocketTtsStateEngine {
public:
    // 512 positions × 1,024 values of one layer's keys (or values).
    static constexpr std::int64_t bufferWords = 524288;

    struct Fp16Snapshot {
        std::vector<std::vector<std::uint16_t>> kBuffers;  // per layer, row-major half bits
        std::vector<std::vector<std::uint16_t>> vBuffers;
        float position = 0;
        bool operator==(const Fp16Snapshot&) const = default;
    };

    struct Frame {
        std::vector<float> latent;  // 32 values
        float eosLogit = 0;
    };

    // The state is made from the "generate" handle; position 0.
    PocketTtsStateEngine(PocketTtsStateModels models, std::int64_t layers);

    float position() const;

    // k then v per layer, the position last: a failing write leaves the position as it was. A
    // snapshot with fewer buffers than layers is refused before anything is written.
    void reset(const Fp16Snapshot& snapshot);
    void resetToZero();
    Fp16Snapshot captureSnapshot();
    // tokenCount rows of 1,024 floats, token-major; the capacity is checked before any call. A stop
    // reaches into the predictions of both: it ends them with platform::CancellationError, the state
    // as the last completed prediction left it.
    void prefill(std::span<const float> flatConditioning, std::int64_t tokenCount, const std::stop_token& stop = {});
    Frame generateFrame(std::span<const float> sequence, std::span<const float> noise,
                        const std::stop_token& stop = {});

    // A stored voice prefix in half precision, rows beyond seqLen zero. Throws
    // PocketTTSError.processingFailed for a layer count other than `layers` (or 0), seqLen above 512
    // or a layer of the wrong size.
    static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layers);
    // Dense row-major, extent-1 axes included.
    static bool isContiguous(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides);

    // What the small packs' engine does alike on its own state. The state buffers of layer `layer`.
    static std::string keyCacheName(std::int64_t layer);
    static std::string valueCacheName(std::int64_t layer);
    // [1] float32 holding `value`: the valid-length and position inputs.
    static std::shared_ptr<coreml::MLMultiArray> scalarInput(float value);
    // tokenCount rows of rowWidth floats (token-major; values past the span are zero) through the
    // "prefill" function in runs of at most batchRows rows, inputs "conditioning", "valid_len" and
    // "position". After each run `position` is what `takeNewPosition` makes of the model's
    // "new_position", or grows by the run's rows without that output. The caller checks the room.
    static void prefillRuns(const coreml::MLModel& prefill, coreml::MLState& state,
                            std::span<const float> flatConditioning, std::int64_t tokenCount, std::int64_t batchRows,
                            std::int64_t rowWidth, float& position,
                            const std::function<void(double newPosition)>& takeNewPosition,
                            const std::stop_token& stop = {});

private:
    void writeBuffer(const std::string& name, std::span<const std::uint16_t> words);
    std::vector<std::uint16_t> readBuffer(const std::string& name);
    std::int64_t positionIndex() const;

    PocketTtsStateModels models_;
    std::shared_ptr<coreml::MLState> mlState_;
    const std::int64_t layers_;
    mutable std::mutex mutex_;
    float position_ = 0;
};

}  // namespace vocalith
