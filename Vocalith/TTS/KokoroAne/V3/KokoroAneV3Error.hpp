#pragma once
// The error of the v3 pipeline and of its native harmonic source: a plain enumeration whose
// what() is the carried text, without a lead.
#include "Vocalith/Shared/Error.hpp"

#include <string>
#include <variant>

namespace vocalith {

struct KokoroAneV3ErrorCases {
    enum class Case { invalidInput, missingOutput, missingModel };
    struct InvalidInput {
        static constexpr Case errorCase = Case::invalidInput;
        std::string text;
    };
    // The name of the model output a stage did not return.
    struct MissingOutput {
        static constexpr Case errorCase = Case::missingOutput;
        std::string text;
    };
    // A model key, a bundle's base name, or "Static buckets".
    struct MissingModel {
        static constexpr Case errorCase = Case::missingModel;
        std::string text;
    };
    using Payload = std::variant<InvalidInput, MissingOutput, MissingModel>;
    static std::string describe(const Payload& payload);
};

class KokoroAneV3Error : public CaseError<KokoroAneV3ErrorCases> {
public:
    using CaseError::CaseError;

    static KokoroAneV3Error invalidInput(std::string text);
    static KokoroAneV3Error missingOutput(std::string text);
    static KokoroAneV3Error missingModel(std::string text);
};

}  // namespace vocalith
