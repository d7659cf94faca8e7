#pragma once
// Failures of the LS-EEND diarizer. The error has no text of its own: what() is the platform's
// generic description, the message is the payload.
#include "Vocalith/Shared/Error.hpp"

#include <string>
#include <variant>

namespace vocalith {

struct LSEENDErrorCases {
    enum class Case { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };
    template <Case C>
    struct Message {
        static constexpr Case errorCase = C;
        std::string message;
    };
    using InitializationFailed = Message<Case::initializationFailed>;
    using InferenceFailed = Message<Case::inferenceFailed>;
    using InvalidInputSize = Message<Case::invalidInputSize>;
    struct NotInitialized {
        static constexpr Case errorCase = Case::notInitialized;
    };
    using Payload = std::variant<InitializationFailed, InferenceFailed, InvalidInputSize, NotInitialized>;
    static std::string describe(const Payload& payload);
};

class LSEENDError : public CaseError<LSEENDErrorCases> {
public:
    using CaseError::CaseError;
    static LSEENDError initializationFailed(std::string m) { return LSEENDError(InitializationFailed{std::move(m)}); }
    static LSEENDError inferenceFailed(std::string m) { return LSEENDError(InferenceFailed{std::move(m)}); }
    static LSEENDError invalidInputSize(std::string m) { return LSEENDError(InvalidInputSize{std::move(m)}); }
    static LSEENDError notInitialized() { return LSEENDError(NotInitialized{}); }
    // The payload's message; empty for notInitialized.
    std::string message() const;
};

}  // namespace vocalith
