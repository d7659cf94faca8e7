/*
 * Defines a closed set of failures, each as a small struct with just the data its message needs.
 * KokoroAneErrorCases gathers the structs, their tags and the variant over them, and is handed to
 * the CaseError template as its description of the error; KokoroAneError adds the factories that
 * throwing code calls. A new failure needs an enumerator, a struct with its errorCase, a place in
 * Payload, a sentence in the visitor behind describe() and, to match the others, a factory.
 */
#pragma once
// The one error of the Kokoro front ends and of the Kokoro engine; what() is the user-facing
// message (errorDescription).
#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace vocalith {

struct KokoroAneErrorCases {
    // Plain tags for telling failures apart without touching their data. They stand in the same
    // order as the alternatives of Payload, but the link between the two is each struct's
    // errorCase, not the position.
    enum class Case {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        voiceNotFound,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        nonFiniteModelOutput,
        audioConversionFailed,
    };

    // The engine's phoneme limit, which the too-long message states whatever the count.
    static constexpr std::int64_t phonemeLimit = 510;

    struct ModelNotLoaded {
        // Ties the payload type to its tag at compile time, so generic code can read the tag from
        // the type without a switch. The structs below do the same; a wrong tag would still
        // compile, so check it when copying a struct.
        static constexpr Case errorCase = Case::modelNotLoaded;
        std::string name;
    };
    struct DownloadFailed {
        static constexpr Case errorCase = Case::downloadFailed;
        std::string text;
    };
    struct VocabMissing {
        static constexpr Case errorCase = Case::vocabMissing;
        std::filesystem::path location;
    };
    struct VocabParseFailed {
        static constexpr Case errorCase = Case::vocabParseFailed;
        std::filesystem::path location;
        std::string reason;
    };
    struct VoicePackMissing {
        static constexpr Case errorCase = Case::voicePackMissing;
        std::filesystem::path location;
    };
    struct VoiceNotFound {
        static constexpr Case errorCase = Case::voiceNotFound;
        std::string voice;
        // Kept beside the voice because the message names the variant for which the voice was
        // refused.
        KokoroAneVariant variant;
        // An owned copy of the names, so the error stays valid after the list it was built from is
        // gone.
        std::vector<std::string> available;
    };
    struct InvalidVoicePack {
        static constexpr Case errorCase = Case::invalidVoicePack;
        std::string text;
    };
    struct PhonemeSequenceTooLong {
        static constexpr Case errorCase = Case::phonemeSequenceTooLong;
        // The length that was refused; the limit is not stored, as phonemeLimit supplies it.
        std::int64_t count;
    };
    struct InputProcessingFailed {
        static constexpr Case errorCase = Case::inputProcessingFailed;
        std::string text;
    };
    struct AcousticFramesExceedCap {
        static constexpr Case errorCase = Case::acousticFramesExceedCap;
        std::int64_t have;
        std::int64_t cap;
    };
    // `underlying` is any error; its own description goes into the message.
    struct PredictionFailed {
        static constexpr Case errorCase = Case::predictionFailed;
        std::string stage;
        // May be null: the message then ends in the generic text instead of a cause.
        std::exception_ptr underlying;
    };
    struct UnexpectedOutputShape {
        static constexpr Case errorCase = Case::unexpectedOutputShape;
        std::string stage;
        std::string expected;
        std::string got;
    };
    struct NonFiniteModelOutput {
        static constexpr Case errorCase = Case::nonFiniteModelOutput;
        std::string stage;
        std::string output;
    };
    struct AudioConversionFailed {
        static constexpr Case errorCase = Case::audioConversionFailed;
        std::string text;
    };

    using Payload =
        std::variant<ModelNotLoaded, DownloadFailed, VocabMissing, VocabParseFailed, VoicePackMissing, VoiceNotFound,
                     InvalidVoicePack, PhonemeSequenceTooLong, InputProcessingFailed, AcousticFramesExceedCap,
                     PredictionFailed, UnexpectedOutputShape, NonFiniteModelOutput, AudioConversionFailed>;
    // Depends on nothing but the payload, so equal payloads give equal text. The definition sits
    // in the source file, which keeps the visitor out of this header.
    static std::string describe(const Payload& payload);
};

// Adds no data to its base, so it can be caught as the base without losing anything. The inherited
// constructors take the payload structs, and the static functions below are named after the
// enumerators.
class KokoroAneError : public CaseError<KokoroAneErrorCases> {
public:
    using CaseError::CaseError;

    static KokoroAneError modelNotLoaded(std::string name);
    static KokoroAneError downloadFailed(std::string text);
    static KokoroAneError vocabMissing(std::filesystem::path location);
    static KokoroAneError vocabParseFailed(std::filesystem::path location, std::string reason);
    static KokoroAneError voicePackMissing(std::filesystem::path location);
    static KokoroAneError voiceNotFound(std::string voice, KokoroAneVariant variant,
                                        std::vector<std::string> available);
    static KokoroAneError invalidVoicePack(std::string text);
    static KokoroAneError phonemeSequenceTooLong(std::int64_t count);
    // Also handed over by name as the error maker of the text-size check in KokoroAneManager, so
    // it has to stay callable with just a message; an overload could make that use ambiguous.
    static KokoroAneError inputProcessingFailed(std::string text);
    static KokoroAneError acousticFramesExceedCap(std::int64_t have, std::int64_t cap);
    static KokoroAneError predictionFailed(std::string stage, std::exception_ptr underlying);
    static KokoroAneError unexpectedOutputShape(std::string stage, std::string expected, std::string got);
    static KokoroAneError nonFiniteModelOutput(std::string stage, std::string output);
    static KokoroAneError audioConversionFailed(std::string text);
};

}  // namespace vocalith
