/*
 * Gives the offline diarization pipeline one throwable type whose payload is one of seven structs,
 * each tied to its enumerator by a static errorCase. The static factories move their argument into
 * the matching struct and hand it to a constructor inherited from CaseError. A new kind of failure
 * therefore needs an enumerator, a struct, a place in Payload, a branch in describe and a factory,
 * all kept in step.
 */
#pragma once
// Failures of the offline diarization pipeline; what() is the user-facing message (errorDescription).
#include "Vocalith/Shared/Error.hpp"

#include <string>
#include <variant>

namespace vocalith {

struct OfflineDiarizationErrorCases {
    enum class Case {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        invalidSpan,
        noSpeechDetected
    };

    struct ModelNotLoaded {
        // The tag is static, so it belongs to the type and takes no room in the payload; a struct
        // tagged with another's enumerator would still compile.
        static constexpr Case errorCase = Case::modelNotLoaded;
        std::string message;
    };
    struct InvalidConfiguration {
        static constexpr Case errorCase = Case::invalidConfiguration;
        std::string message;
    };
    struct InvalidBatchSize {
        static constexpr Case errorCase = Case::invalidBatchSize;
        std::string message;
    };
    struct ProcessingFailed {
        static constexpr Case errorCase = Case::processingFailed;
        std::string message;
    };
    struct ExportFailed {
        static constexpr Case errorCase = Case::exportFailed;
        std::string message;
    };
    struct InvalidSpan {
        static constexpr Case errorCase = Case::invalidSpan;
        std::string message;
    };
    // Carries no message, so its text can come only from the type of the payload.
    struct NoSpeechDetected {
        static constexpr Case errorCase = Case::noSpeechDetected;
    };

    using Payload = std::variant<ModelNotLoaded, InvalidConfiguration, InvalidBatchSize, ProcessingFailed, ExportFailed,
                                 InvalidSpan, NoSpeechDetected>;
    static std::string describe(const Payload& payload);
};

class OfflineDiarizationError : public CaseError<OfflineDiarizationErrorCases> {
public:
    using CaseError::CaseError;

    // The message is taken by value and moved on, so a temporary string reaches the payload
    // without a copy.
    static OfflineDiarizationError modelNotLoaded(std::string message) {
        return OfflineDiarizationError(ModelNotLoaded{std::move(message)});
    }
    static OfflineDiarizationError invalidConfiguration(std::string message) {
        return OfflineDiarizationError(InvalidConfiguration{std::move(message)});
    }
    static OfflineDiarizationError invalidBatchSize(std::string message) {
        return OfflineDiarizationError(InvalidBatchSize{std::move(message)});
    }
    static OfflineDiarizationError processingFailed(std::string message) {
        return OfflineDiarizationError(ProcessingFailed{std::move(message)});
    }
    static OfflineDiarizationError exportFailed(std::string message) {
        return OfflineDiarizationError(ExportFailed{std::move(message)});
    }
    static OfflineDiarizationError invalidSpan(std::string message) {
        return OfflineDiarizationError(InvalidSpan{std::move(message)});
    }
    static OfflineDiarizationError noSpeechDetected() { return OfflineDiarizationError(NoSpeechDetected{}); }
};

}  // namespace vocalith
