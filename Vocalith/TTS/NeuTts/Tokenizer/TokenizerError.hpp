#pragma once
// The error of the NeuTTS tokenizer; what() is the user-facing description.
#include "Vocalith/Shared/Error.hpp"

#include <string>
#include <variant>

namespace vocalith {

struct TokenizerErrorCases {
    enum class Case { malformedTokenizerJson };

    struct MalformedTokenizerJson {
        static constexpr Case errorCase = Case::malformedTokenizerJson;
        std::string message;
    };

    using Payload = std::variant<MalformedTokenizerJson>;
    static std::string describe(const Payload& payload);
};

class TokenizerError : public CaseError<TokenizerErrorCases> {
public:
    using CaseError::CaseError;

    static TokenizerError malformedTokenizerJson(std::string message);
};

}  // namespace vocalith
