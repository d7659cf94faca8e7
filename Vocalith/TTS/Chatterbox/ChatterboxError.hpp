/*
 * Defines the failures as small payload structs joined in one variant, which the CaseError base
 * turns into an exception type. Each payload carries its Case tag as a static constant, so the tag
 * follows from the type and cannot disagree with the data beside it.
 */
#pragma once
// The one error of the Chatterbox family: the multilingual engine, Chatterbox Nano and their shared
// support raise it; what() is the user-facing description.
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace vocalith {

struct ChatterboxErrorCases {
    enum class Case {
        downloadFailed,
        modelNotFound,
        malformedAsset,
        unsupportedLanguage,
        textTooLong,
        generationTooLong,
        processingFailed
    };

    struct DownloadFailed {
        static constexpr Case errorCase = Case::downloadFailed;
        std::string message;
    };
    struct ModelNotFound {
        static constexpr Case errorCase = Case::modelNotFound;
        std::string message;
    };
    struct MalformedAsset {
        static constexpr Case errorCase = Case::malformedAsset;
        std::string message;
    };
    struct UnsupportedLanguage {
        static constexpr Case errorCase = Case::unsupportedLanguage;
        std::string code;
    };
    struct TextTooLong {
        static constexpr Case errorCase = Case::textTooLong;
        std::int64_t tokens;
        std::int64_t max;
    };
    // max is also what the message converts to seconds of audio, so it must be a count of speech
    // tokens, not of mel frames.
    struct GenerationTooLong {
        static constexpr Case errorCase = Case::generationTooLong;
        std::int64_t tokens;
        std::int64_t max;
    };
    struct ProcessingFailed {
        static constexpr Case errorCase = Case::processingFailed;
        std::string message;
    };

    using Payload = std::variant<DownloadFailed, ModelNotFound, MalformedAsset, UnsupportedLanguage, TextTooLong,
                                 GenerationTooLong, ProcessingFailed>;
    static std::string describe(const Payload& payload);
};

// The inherited constructors let a payload be wrapped directly, as in
// ChatterboxError(ChatterboxError::TextTooLong{tokens, max}); the functions below shorten this for
// two payloads that carry only a message.
class ChatterboxError : public CaseError<ChatterboxErrorCases> {
public:
    using CaseError::CaseError;

    static ChatterboxError malformedAsset(std::string message);
    static ChatterboxError processingFailed(std::string message);
};

}  // namespace vocalith
