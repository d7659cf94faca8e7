#pragma once
// The values the sliding-window recogniser shares with its callers: how a 16 kHz stream is cut
// into overlapping windows (left context, centre chunk, right context) and when a window's text
// is confirmed; the update published once per decoded window; and the recogniser's errors.
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/ASRConfig.hpp"
#include "Vocalith/Shared/Audio/AudioSampleSource.hpp"
#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/Shared/Language.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vocalith {

// "microphone" or "system".
std::string_view audioSourceName(AudioSource source);

struct SlidingWindowAsrConfig {
    double chunkSeconds = 11.0;           // the centre of a window, and the hop between windows
    double hypothesisChunkSeconds = 2.0;  // carried along; the recogniser does not read it
    double leftContextSeconds = 2.0;
    double rightContextSeconds = 2.0;
    double minContextForConfirmation = 10.0;  // seconds received before any window may confirm
    double confirmationThreshold = 0.85;      // lowest window confidence that confirms
    std::optional<TdtConfig> tdtConfig;
    std::optional<Language> language;

    SlidingWindowAsrConfig() = default;
    SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds, double leftContextSeconds,
                           double rightContextSeconds, double minContextForConfirmation, double confirmationThreshold,
                           std::optional<TdtConfig> tdtConfig, std::optional<Language> language);
    // The `custom` values, threshold first.
    SlidingWindowAsrConfig(double confirmationThreshold, double chunkDuration);

    static SlidingWindowAsrConfig defaults() { return {}; }
    static SlidingWindowAsrConfig streaming();
    // hypothesisChunkSeconds = min(d × 0.5, 1.0), a NaN duration giving 1.0; contexts 2 s.
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

    SlidingWindowAsrConfig applying(TdtConfig tdtConfig) const;
    SlidingWindowAsrConfig applying(std::optional<Language> language) const;

    // Left, chunk and right context each truncated to whole samples at 16 kHz, then added. A part
    // that is NaN counts 0 samples and one beyond the integer range saturates (validate() refuses both).
    int64_t windowSamples() const;
    // The engine's configuration, built afresh: the TDT defaults unless tdtConfig is set.
    ASRConfig asrConfig() const;
    // Throws SlidingWindowAsrError::invalidConfiguration when a context or the chunk is negative
    // or not finite, when the window exceeds the engine's 240000 samples, or when the chunk is
    // shorter than one sample (the windows would never advance).
    void validate() const;

    bool operator==(const SlidingWindowAsrConfig&) const = default;
};

struct SlidingWindowTranscriptionUpdate {
    std::string text;  // this window's new text, after vocabulary rescoring
    bool isConfirmed = false;
    float confidence = 0;
    std::chrono::system_clock::time_point timestamp;
    std::vector<int> tokenIds;
    std::vector<TokenTiming> tokenTimings;  // seconds from the start of the stream
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;
    std::optional<std::vector<RescoringResult>> ctcReplacements;

    // The token text of each timing, in order.
    std::vector<std::string> tokens() const;
};

struct SlidingWindowAsrErrorCases {
    enum class Case {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow
    };

    struct StreamAlreadyExists {
        static constexpr Case errorCase = Case::streamAlreadyExists;
        AudioSource source;
    };
    struct AudioBufferProcessingFailed {
        static constexpr Case errorCase = Case::audioBufferProcessingFailed;
        std::exception_ptr error;
    };
    struct AudioConversionFailed {
        static constexpr Case errorCase = Case::audioConversionFailed;
        std::exception_ptr error;
    };
    struct ModelProcessingFailed {
        static constexpr Case errorCase = Case::modelProcessingFailed;
        std::exception_ptr error;
    };
    struct InvalidConfiguration {
        static constexpr Case errorCase = Case::invalidConfiguration;
        std::string message;
    };
    struct ModelsNotLoaded {
        static constexpr Case errorCase = Case::modelsNotLoaded;
    };
    struct BufferOverflow {
        static constexpr Case errorCase = Case::bufferOverflow;
    };

    using Payload = std::variant<StreamAlreadyExists, AudioBufferProcessingFailed, AudioConversionFailed,
                                 ModelProcessingFailed, InvalidConfiguration, ModelsNotLoaded, BufferOverflow>;
    static std::string describe(const Payload& payload);
};

class SlidingWindowAsrError : public CaseError<SlidingWindowAsrErrorCases> {
public:
    using CaseError::CaseError;

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source) {
        return SlidingWindowAsrError(StreamAlreadyExists{source});
    }
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr error) {
        return SlidingWindowAsrError(AudioBufferProcessingFailed{std::move(error)});
    }
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr error) {
        return SlidingWindowAsrError(AudioConversionFailed{std::move(error)});
    }
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr error) {
        return SlidingWindowAsrError(ModelProcessingFailed{std::move(error)});
    }
    static SlidingWindowAsrError invalidConfiguration(std::string message) {
        return SlidingWindowAsrError(InvalidConfiguration{std::move(message)});
    }
    static SlidingWindowAsrError modelsNotLoaded() { return SlidingWindowAsrError(ModelsNotLoaded{}); }
    static SlidingWindowAsrError bufferOverflow() { return SlidingWindowAsrError(BufferOverflow{}); }
};

}  // namespace vocalith
