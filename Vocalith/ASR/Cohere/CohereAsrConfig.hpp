/*
 * Gathers the constants, languages and error cases that the Cohere recogniser's code shares.
 * Several constants depend on one another but are written as separate literals, so changing one
 * means checking its partners. Language is a small value type over an enum whose numeric values
 * index a table in the source file. The error type pairs each payload struct with a tag and is
 * built through named factories.
 */
#pragma once
// The fixed facts of the Cohere Transcribe recogniser: audio format, windows, model dimensions,
// special tokens, the 14 languages with their decoder prompts, and the errors of its components.
#include "Vocalith/Shared/Error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vocalith {

namespace CohereAsrConfig {

inline constexpr int sampleRate = 16000;
inline constexpr float maxAudioSeconds = 35.0f;
// 35 s × 16000 Hz = 560000. This is a literal, so it does not follow a change to either factor.
inline constexpr int maxSamples = 560000;
inline constexpr float chunkOverlapSeconds = 5.0f;
// 35 − 5 = 30 s between window starts, which is 480000 samples.
inline constexpr float chunkHopSeconds = maxAudioSeconds - chunkOverlapSeconds;
inline constexpr int vocabSize = 16384;
inline constexpr int encoderHiddenSize = 1280;
inline constexpr int decoderHiddenSize = 1024;
inline constexpr int numEncoderLayers = 48;
inline constexpr int numDecoderLayers = 8;
inline constexpr int numDecoderHeads = 8;
// 8 heads × 128 = 1024, the decoder hidden size; the three must change together.
inline constexpr int headDim = 128;
inline constexpr int maxSeqLen = 108;
// The same count as MelSpec::nMels, stated twice; keep them equal.
inline constexpr int numMelBins = 128;

namespace MelSpec {
inline constexpr int nFFT = 512;
// 160 samples at 16 kHz is 10 ms, so a second has 100 hops and a full 35 s window 3500.
inline constexpr int hopLength = 160;
inline constexpr int nMels = 128;
inline constexpr float fMin = 0.0f;
// Half the sample rate, the highest frequency 16 kHz audio can represent.
inline constexpr float fMax = 8000.0f;
inline constexpr float preemphasis = 0.97f;
}  // namespace MelSpec

namespace SpecialTokens {
inline constexpr int unkToken = 0;
inline constexpr int noSpeechToken = 1;
inline constexpr int padToken = 2;
inline constexpr int eosToken = 3;
inline constexpr int startToken = 4;
inline constexpr int startOfContext = 7;
inline constexpr int emoUndefined = 16;
inline constexpr int pnc = 5;
inline constexpr int noitn = 9;
inline constexpr int notimestamp = 11;
inline constexpr int nodiarize = 13;
inline constexpr int wordBoundary = 13764;
}  // namespace SpecialTokens

class Language {
public:
    // Values run from 0 without gaps and serve as table indices; adding or reordering one means
    // changing the fact table, allCases and the array sizes of 14 alike.
    enum Value {
        english,
        french,
        german,
        spanish,
        italian,
        portuguese,
        dutch,
        polish,
        greek,
        arabic,
        japanese,
        chinese,
        vietnamese,
        korean
    };

    // Deliberately implicit in effect: an enumerator such as Language::french can be used wherever
    // a Language is expected, which the list in allCases relies on.
    constexpr Language(Value value) : value_(value) {}
    // Exactly one of the 14 two-letter codes, case-sensitive; anything else is none.
    static std::optional<Language> fromRawValue(std::string_view rawValue);
    static const std::array<Language, 14>& allCases();

    constexpr Value value() const { return value_; }
    std::string rawValue() const;
    std::string englishName() const;
    int tokenId() const;
    // Ten ids: word boundary, start of context, start, emotion undefined, the language token twice,
    // punctuation, no ITN, no timestamps, no diarization.
    std::vector<int> promptSequence() const;

    friend constexpr bool operator==(Language, Language) = default;

private:
    Value value_;
};

}  // namespace CohereAsrConfig

// Each payload struct carries its own Case tag, so the enum value can be read from the type
// without a separate lookup. A new case needs an enumerator, a struct, a place in Payload and a
// message in describe.
struct CohereAsrErrorCases {
    enum class Case { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

    struct ModelNotFound {
        static constexpr Case errorCase = Case::modelNotFound;
        std::string message;
    };
    struct EncodingFailed {
        static constexpr Case errorCase = Case::encodingFailed;
        std::string message;
    };
    struct DecodingFailed {
        static constexpr Case errorCase = Case::decodingFailed;
        std::string message;
    };
    struct InvalidInput {
        static constexpr Case errorCase = Case::invalidInput;
        std::string message;
    };
    struct GenerationFailed {
        static constexpr Case errorCase = Case::generationFailed;
        std::string message;
    };

    using Payload = std::variant<ModelNotFound, EncodingFailed, DecodingFailed, InvalidInput, GenerationFailed>;
    static std::string describe(const Payload& payload);
};

// The factories construct through the constructors inherited from CaseError, passing the payload
// struct that selects the case.
class CohereAsrError : public CaseError<CohereAsrErrorCases> {
public:
    using CaseError::CaseError;

    static CohereAsrError modelNotFound(std::string message);
    static CohereAsrError encodingFailed(std::string message);
    static CohereAsrError decodingFailed(std::string message);
    static CohereAsrError invalidInput(std::string message);
    static CohereAsrError generationFailed(std::string message);
};

}  // namespace vocalith
