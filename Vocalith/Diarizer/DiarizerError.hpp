/*
 * Defines the diarizer's exception as a closed set of cases, where each case is a small struct
 * tagged with its enum value. DiarizerErrorCases bundles the tags, the payload variant and the
 * message function, and is handed to CaseError as its template argument. DiarizerError adds a
 * named factory for each case, which builds the payload struct and passes it to an inherited
 * constructor.
 */
#pragma once
// Failures of the chunked diarizer; what() is the user-facing message (errorDescription).
#include "Vocalith/Shared/Error.hpp"

#include <string>
#include <variant>

namespace vocalith {

// A new case touches several places together: the enum, a struct with its errorCase, the Payload
// list, an overload in the message visitor and a factory below.
struct DiarizerErrorCases {
    enum class Case {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds
    };

    struct ProcessingFailed {
        // The tag is static, so it can be read from the payload type alone and takes no room in
        // the object.
        static constexpr Case errorCase = Case::processingFailed;
        std::string message;
    };
    struct NotInitialized {
        static constexpr Case errorCase = Case::notInitialized;
    };
    struct ModelDownloadFailed {
        static constexpr Case errorCase = Case::modelDownloadFailed;
    };
    struct ModelCompilationFailed {
        static constexpr Case errorCase = Case::modelCompilationFailed;
    };
    struct EmbeddingExtractionFailed {
        static constexpr Case errorCase = Case::embeddingExtractionFailed;
    };
    struct InvalidAudioData {
        static constexpr Case errorCase = Case::invalidAudioData;
    };
    struct MemoryAllocationFailed {
        static constexpr Case errorCase = Case::memoryAllocationFailed;
    };
    struct InvalidArrayBounds {
        static constexpr Case errorCase = Case::invalidArrayBounds;
    };

    using Payload =
        std::variant<ProcessingFailed, NotInitialized, ModelDownloadFailed, ModelCompilationFailed,
                     EmbeddingExtractionFailed, InvalidAudioData, MemoryAllocationFailed, InvalidArrayBounds>;
    static std::string describe(const Payload& payload);
};

// The payload structs are named here without qualification, so they must stay reachable through
// the CaseError base.
class DiarizerError : public CaseError<DiarizerErrorCases> {
public:
    using CaseError::CaseError;

    static DiarizerError processingFailed(std::string message) {
        // Taken by value and moved, so a temporary string reaches the payload without being
        // copied.
        return DiarizerError(ProcessingFailed{std::move(message)});
    }
    static DiarizerError notInitialized() { return DiarizerError(NotInitialized{}); }
    static DiarizerError modelDownloadFailed() { return DiarizerError(ModelDownloadFailed{}); }
    static DiarizerError modelCompilationFailed() { return DiarizerError(ModelCompilationFailed{}); }
    static DiarizerError embeddingExtractionFailed() { return DiarizerError(EmbeddingExtractionFailed{}); }
    static DiarizerError invalidAudioData() { return DiarizerError(InvalidAudioData{}); }
    static DiarizerError memoryAllocationFailed() { return DiarizerError(MemoryAllocationFailed{}); }
    static DiarizerError invalidArrayBounds() { return DiarizerError(InvalidArrayBounds{}); }
};

}  // namespace vocalith
