/*
 * Builds one exception type from a closed set of cases. Each case has a payload struct, a variant
 * holds whichever one occurred, and the exception class adds a factory per case on top of
 * CaseError. A throw site calls a factory, which wraps its message in the matching struct and
 * passes it to the inherited constructor. Adding a case means extending the enum, the variant and
 * the switch in describe together.
 */
#pragma once
// Failures of the Sortformer diarizers, streaming and offline.
#include "Vocalith/Shared/Error.hpp"

#include <string>
#include <variant>

namespace vocalith {

struct SortformerErrorCases {
    // The order is shared with Payload, because describe casts the variant's index to this enum:
    // invalidState is 3 here and InvalidState is alternative 3 there.
    enum class Case {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData
    };
    // The case parameter makes each alias a distinct type although all hold one string; std::get
    // by type compiles only when the type occurs once in the variant.
    template <Case C>
    struct Message {
        static constexpr Case errorCase = C;
        std::string message;
    };
    using ModelLoadFailed = Message<Case::modelLoadFailed>;
    using PreprocessorFailed = Message<Case::preprocessorFailed>;
    using InferenceFailed = Message<Case::inferenceFailed>;
    using InvalidState = Message<Case::invalidState>;
    using ConfigurationError = Message<Case::configurationError>;
    using InsufficientChunkLength = Message<Case::insufficientChunkLength>;
    using InsufficientPredsLength = Message<Case::insufficientPredsLength>;
    // Carries no message, since describe supplies the full sentence.
    struct NotInitialized {
        static constexpr Case errorCase = Case::notInitialized;
    };
    struct InvalidAudioData {
        static constexpr Case errorCase = Case::invalidAudioData;
    };
    using Payload = std::variant<ModelLoadFailed, PreprocessorFailed, InferenceFailed, InvalidState, ConfigurationError,
                                 InsufficientChunkLength, InsufficientPredsLength, NotInitialized, InvalidAudioData>;
    static std::string describe(const Payload& payload);
};

class SortformerError : public CaseError<SortformerErrorCases> {
public:
    using CaseError::CaseError;
    static SortformerError modelLoadFailed(std::string m) { return SortformerError(ModelLoadFailed{std::move(m)}); }
    static SortformerError preprocessorFailed(std::string m) {
        return SortformerError(PreprocessorFailed{std::move(m)});
    }
    static SortformerError inferenceFailed(std::string m) { return SortformerError(InferenceFailed{std::move(m)}); }
    static SortformerError invalidState(std::string m) { return SortformerError(InvalidState{std::move(m)}); }
    static SortformerError configurationError(std::string m) {
        return SortformerError(ConfigurationError{std::move(m)});
    }
    static SortformerError insufficientChunkLength(std::string m) {
        return SortformerError(InsufficientChunkLength{std::move(m)});
    }
    static SortformerError insufficientPredsLength(std::string m) {
        return SortformerError(InsufficientPredsLength{std::move(m)});
    }
    static SortformerError notInitialized() { return SortformerError(NotInitialized{}); }
    static SortformerError invalidAudioData() { return SortformerError(InvalidAudioData{}); }
};

}  // namespace vocalith
