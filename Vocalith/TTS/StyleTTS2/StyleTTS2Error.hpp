/*
 * Gives each way the engine can fail a small struct with the data that describes it, and gathers
 * those structs in the variant Payload. Every struct names its enumerator in a static errorCase,
 * so the tag follows from the type and takes no space in the object. StyleTTS2Error plugs the
 * cases into the shared CaseError base and has one factory per case, which engine code calls where
 * it throws, as in throw StyleTTS2Error::notInitialized().
 */
#pragma once
// The one error of the StyleTTS2 engine; what() is the user-facing description.
#include "Vocalith/Shared/Error.hpp"

#include <string>
#include <variant>

namespace vocalith {

struct StyleTTS2ErrorCases {
    // A new case needs an enumerator here, a struct with the matching errorCase, an entry in
    // Payload and a factory in StyleTTS2Error.
    enum class Case {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };

    struct ModelFileNotFound {
        static constexpr Case errorCase = Case::modelFileNotFound;
        std::string name;
    };
    struct CorruptedModel {
        static constexpr Case errorCase = Case::corruptedModel;
        std::string name;
        std::string underlying;
    };
    struct DownloadFailed {
        static constexpr Case errorCase = Case::downloadFailed;
        std::string detail;
    };
    // Covers both a recording the converter rejects, where detail is the converter's own message,
    // and one that converts but yields no mel frames.
    struct UnsupportedReferenceAudio {
        static constexpr Case errorCase = Case::unsupportedReferenceAudio;
        std::string detail;
    };
    struct TextTooLong {
        static constexpr Case errorCase = Case::textTooLong;
        long long tokenCount;
        long long maxLength;
    };
    struct NoBucketAvailable {
        static constexpr Case errorCase = Case::noBucketAvailable;
        long long tokenCount;
    };
    struct PhonemizationFailed {
        static constexpr Case errorCase = Case::phonemizationFailed;
        std::string detail;
    };
    struct InferenceFailed {
        static constexpr Case errorCase = Case::inferenceFailed;
        std::string stage;
        std::string underlying;
    };
    struct InvalidTensorShape {
        static constexpr Case errorCase = Case::invalidTensorShape;
        std::string stage;
        std::string expected;
        std::string got;
    };
    // Needs no data: the manager's accessors throw it whenever their pointer is null, which is so
    // before initialize() has finished and again after cleanup().
    struct NotInitialized {
        static constexpr Case errorCase = Case::notInitialized;
    };

    using Payload =
        std::variant<ModelFileNotFound, CorruptedModel, DownloadFailed, UnsupportedReferenceAudio, TextTooLong,
                     NoBucketAvailable, PhonemizationFailed, InferenceFailed, InvalidTensorShape, NotInitialized>;
    // Takes the whole variant, so its definition has to handle each alternative of Payload.
    static std::string describe(const Payload& payload);
};

class StyleTTS2Error : public CaseError<StyleTTS2ErrorCases> {
public:
    using CaseError::CaseError;

    static StyleTTS2Error modelFileNotFound(std::string name);
    static StyleTTS2Error corruptedModel(std::string name, std::string underlying);
    static StyleTTS2Error downloadFailed(std::string detail);
    static StyleTTS2Error unsupportedReferenceAudio(std::string detail);
    static StyleTTS2Error textTooLong(long long tokenCount, long long maxLength);
    static StyleTTS2Error noBucketAvailable(long long tokenCount);
    static StyleTTS2Error phonemizationFailed(std::string detail);
    static StyleTTS2Error inferenceFailed(std::string stage, std::string underlying);
    static StyleTTS2Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    static StyleTTS2Error notInitialized();
};

}  // namespace vocalith
