#pragma once
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vocalith {

// Raised when a caller's variant text would become a file path that leaves its repository
// folder (or names no file at all). Catalogue lookups otherwise never fail.
struct ModelNamesErrorCases {
    enum class Case : std::uint8_t { invalidVariant };

    struct InvalidVariant {
        static constexpr Case errorCase = Case::invalidVariant;
        std::string variant;
    };

    using Payload = std::variant<InvalidVariant>;
    static std::string describe(const Payload& payload);
};

class ModelNamesError : public CaseError<ModelNamesErrorCases> {
public:
    using CaseError::CaseError;
    static ModelNamesError invalidVariant(std::string variant) {
        return ModelNamesError(InvalidVariant{std::move(variant)});
    }
};

// A variant that names a path inside the repository ("v3/fp16/Sortformer_v2.1.mlmodelc"):
// relative, no empty, "." or ".." component, no backslash or control character.
bool isVariantPath(std::string_view variant);
// A variant that becomes one folder or one part of a file name ("gpu", "fp16"): as above,
// and without any "/".
bool isVariantName(std::string_view variant);

// Return the text unchanged, or throw ModelNamesError::invalidVariant.
std::string_view requireVariantPath(std::string_view variant);
std::string_view requireVariantName(std::string_view variant);

}  // namespace vocalith
