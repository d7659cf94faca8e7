/*
 * Defines the failure cases as a variant of small structs, each tagged with its enum value, and
 * the error class built on them. TTSErrorCases supplies CaseError with the payload type, the tags
 * and the message text, while TTSError adds the named factories.
 */
#pragma once
// Failures of the shared synthesis code; what() is the user-facing message (errorDescription).
#include "Vocalith/Shared/Error.hpp"

#include <string>
#include <variant>

namespace vocalith {

struct TTSErrorCases {
    enum class Case { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    struct DownloadFailed {
        static constexpr Case errorCase = Case::downloadFailed;
        std::string text;
    };
    struct CorruptedModel {
        static constexpr Case errorCase = Case::corruptedModel;
        std::string text;
    };
    struct ModelNotFound {
        static constexpr Case errorCase = Case::modelNotFound;
        std::string text;
    };
    struct ProcessingFailed {
        static constexpr Case errorCase = Case::processingFailed;
        std::string text;
    };

    using Payload = std::variant<DownloadFailed, CorruptedModel, ModelNotFound, ProcessingFailed>;
    static std::string describe(const Payload& payload);
};

class TTSError : public CaseError<TTSErrorCases> {
public:
    using CaseError::CaseError;

    // The text is the variable part, not the whole message: describe() puts the fixed words around
    // it, so corruptedModel("a") reads "Model a is corrupted".
    static TTSError downloadFailed(std::string text);
    static TTSError corruptedModel(std::string text);
    static TTSError modelNotFound(std::string text);
    static TTSError processingFailed(std::string text);
};

}  // namespace vocalith
