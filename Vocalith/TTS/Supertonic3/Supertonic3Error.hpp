/*
 * Defines the data model of the Supertonic-3 error: an enum of cases, one small struct per case
 * holding its details, and a variant over those structs. The cases type is handed to the shared
 * CaseError template as its parameter, and the error class derives from the result. Callers create
 * errors through the named factories and do not spell out payloads themselves. A new case touches
 * the enum, its struct, the variant, a factory and the wording in the .cpp together.
 */
#pragma once
// The one error of the Supertonic-3 engine; what() is the user-facing description.
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vocalith {

// Used only as a bundle of types and one static function; it has no data members of its own.
struct Supertonic3ErrorCases {
    // Each enumerator pairs with the struct of the same name below, which repeats it as its
    // errorCase.
    enum class Case {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedLanguage,
        voiceStyleLoadFailed,
        voiceStyleShapeMismatch,
        unicodeIndexerLoadFailed,
        configLoadFailed,
        textTooLong,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        emptyText,
    };

    // The static errorCase ties the struct's type to its enumerator, so the case follows from the
    // type and takes no room in the object. The structs below use the same pattern.
    struct ModelFileNotFound {
        static constexpr Case errorCase = Case::modelFileNotFound;
        std::string path;
    };
    // Here model says what failed to load and underlying carries the reason, which the message
    // puts in parentheses.
    struct CorruptedModel {
        static constexpr Case errorCase = Case::corruptedModel;
        std::string model;
        std::string underlying;
    };
    struct DownloadFailed {
        static constexpr Case errorCase = Case::downloadFailed;
        std::string detail;
    };
    struct UnsupportedLanguage {
        static constexpr Case errorCase = Case::unsupportedLanguage;
        std::string code;
    };
    struct VoiceStyleLoadFailed {
        static constexpr Case errorCase = Case::voiceStyleLoadFailed;
        std::string path;
        std::string underlying;
    };
    // The shapes stay numeric here, so a handler can compare them without parsing the message.
    struct VoiceStyleShapeMismatch {
        static constexpr Case errorCase = Case::voiceStyleShapeMismatch;
        std::string component;
        std::vector<std::int64_t> expected;
        std::vector<std::int64_t> got;
    };
    struct UnicodeIndexerLoadFailed {
        static constexpr Case errorCase = Case::unicodeIndexerLoadFailed;
        std::string detail;
    };
    struct ConfigLoadFailed {
        static constexpr Case errorCase = Case::configLoadFailed;
        std::string detail;
    };
    // Both counts are in the same unit, characters of one chunk and not of the whole input, as the
    // message words it.
    struct TextTooLong {
        static constexpr Case errorCase = Case::textTooLong;
        std::int64_t charCount;
        std::int64_t maxLength;
    };
    struct InferenceFailed {
        static constexpr Case errorCase = Case::inferenceFailed;
        std::string stage;
        std::string underlying;
    };
    // Shapes are plain text here, so a stage can describe an expectation that is not a fixed list
    // of numbers.
    struct InvalidTensorShape {
        static constexpr Case errorCase = Case::invalidTensorShape;
        std::string stage;
        std::string expected;
        std::string got;
    };
    // Carries no details, yet it must stay a type of its own, because the variant tells cases
    // apart by type.
    struct NotInitialized {
        static constexpr Case errorCase = Case::notInitialized;
    };
    struct EmptyText {
        static constexpr Case errorCase = Case::emptyText;
    };

    using Payload =
        std::variant<ModelFileNotFound, CorruptedModel, DownloadFailed, UnsupportedLanguage, VoiceStyleLoadFailed,
                     VoiceStyleShapeMismatch, UnicodeIndexerLoadFailed, ConfigLoadFailed, TextTooLong, InferenceFailed,
                     InvalidTensorShape, NotInitialized, EmptyText>;
    // Builds the message from the payload alone, through a visitor that must cover each
    // alternative of Payload.
    static std::string describe(const Payload& payload);
};

// Inherits the base constructors, which the factories use to wrap a payload. They return the error
// by value, so the caller writes the throw.
class Supertonic3Error : public CaseError<Supertonic3ErrorCases> {
public:
    using CaseError::CaseError;

    static Supertonic3Error modelFileNotFound(std::string path);
    static Supertonic3Error corruptedModel(std::string model, std::string underlying);
    static Supertonic3Error downloadFailed(std::string detail);
    static Supertonic3Error unsupportedLanguage(std::string code);
    static Supertonic3Error voiceStyleLoadFailed(std::string path, std::string underlying);
    static Supertonic3Error voiceStyleShapeMismatch(std::string component, std::vector<std::int64_t> expected,
                                                    std::vector<std::int64_t> got);
    static Supertonic3Error unicodeIndexerLoadFailed(std::string detail);
    static Supertonic3Error configLoadFailed(std::string detail);
    static Supertonic3Error textTooLong(std::int64_t charCount, std::int64_t maxLength);
    static Supertonic3Error inferenceFailed(std::string stage, std::string underlying);
    static Supertonic3Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    static Supertonic3Error notInitialized();
    static Supertonic3Error emptyText();
};

// "[1, 50, 256]": shapes in messages.
std::string supertonic3ShapeText(const std::vector<std::int64_t>& shape);

}  // namespace vocalith
