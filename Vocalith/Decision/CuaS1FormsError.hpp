/*
 * Gives each failure its own payload type and wraps them all in one exception class.
 * CuaS1FormsErrorCases bundles case tags, payloads and the message function, and CaseError is
 * instantiated with that bundle. Throwing code uses the static factories, which put their argument
 * into the matching payload.
 */
#pragma once
// Failures of CUA-S1-FORMS loading and scoring; what() is the user-facing description. Two errors
// are equal when they have the same case and payload.
#include "Vocalith/Shared/Error.hpp"

#include <string>
#include <variant>

namespace vocalith {

// A new case needs an enumerator, a payload struct with its errorCase, an entry in Payload and an
// overload in the visitor behind describe().
struct CuaS1FormsErrorCases {
    enum class Case { invalidOptionCount, emptyOption, invalidModel, invalidOutput, emptyContext };

    struct InvalidOptionCount {
        static constexpr Case errorCase = Case::invalidOptionCount;
        int count;
        bool operator==(const InvalidOptionCount&) const = default;
    };
    struct EmptyOption {
        static constexpr Case errorCase = Case::emptyOption;
        // Zero-based position in the caller's option list.
        int index;
        bool operator==(const EmptyOption&) const = default;
    };
    struct InvalidModel {
        static constexpr Case errorCase = Case::invalidModel;
        // Completes the sentence that describe() begins, so it is worded as a fragment without a
        // prefix.
        std::string reason;
        bool operator==(const InvalidModel&) const = default;
    };
    struct InvalidOutput {
        static constexpr Case errorCase = Case::invalidOutput;
        std::string reason;
        bool operator==(const InvalidOutput&) const = default;
    };
    struct EmptyContext {
        static constexpr Case errorCase = Case::emptyContext;
        bool operator==(const EmptyContext&) const = default;
    };

    using Payload = std::variant<InvalidOptionCount, EmptyOption, InvalidModel, InvalidOutput, EmptyContext>;
    static std::string describe(const Payload& payload);
};

class CuaS1FormsError : public CaseError<CuaS1FormsErrorCases> {
public:
    using CaseError::CaseError;

    static CuaS1FormsError invalidOptionCount(int count) { return CuaS1FormsError(InvalidOptionCount{count}); }
    static CuaS1FormsError emptyOption(int index) { return CuaS1FormsError(EmptyOption{index}); }
    static CuaS1FormsError invalidModel(std::string reason) { return CuaS1FormsError(InvalidModel{std::move(reason)}); }
    static CuaS1FormsError invalidOutput(std::string reason) {
        return CuaS1FormsError(InvalidOutput{std::move(reason)});
    }
    static CuaS1FormsError emptyContext() { return CuaS1FormsError(EmptyContext{}); }

    // The variant's alternative counts as well as its value: invalidOptionCount(2) and
    // emptyOption(2) differ although both hold 2.
    friend bool operator==(const CuaS1FormsError& a, const CuaS1FormsError& b) { return a.payload() == b.payload(); }
};

}  // namespace vocalith
