/*
 * Describes a failure as one of three kinds, each with a free message. The named factories of the
 * error class build the payload, and describe turns it into text.
 */
#pragma once
// Failures of the Nemotron-3 diarizer; what() is the user-facing description.
#include "Vocalith/Shared/Error.hpp"

#include <string>
#include <variant>

namespace vocalith {

struct Nemotron3ErrorCases {
    enum class Case { modelLoadFailed, inferenceFailed, invalidState };
    // The case is part of the type, so three structs with the same single string stay distinct
    // alternatives and std::get can pick them by type.
    template <Case C>
    struct Message {
        static constexpr Case errorCase = C;
        std::string message;
    };
    using ModelLoadFailed = Message<Case::modelLoadFailed>;
    using InferenceFailed = Message<Case::inferenceFailed>;
    using InvalidState = Message<Case::invalidState>;
    using Payload = std::variant<ModelLoadFailed, InferenceFailed, InvalidState>;
    static std::string describe(const Payload& payload);
};

class Nemotron3Error : public CaseError<Nemotron3ErrorCases> {
public:
    using CaseError::CaseError;
    static Nemotron3Error modelLoadFailed(std::string m) { return Nemotron3Error(ModelLoadFailed{std::move(m)}); }
    static Nemotron3Error inferenceFailed(std::string m) { return Nemotron3Error(InferenceFailed{std::move(m)}); }
    static Nemotron3Error invalidState(std::string m) { return Nemotron3Error(InvalidState{std::move(m)}); }
};

}  // namespace vocalith
