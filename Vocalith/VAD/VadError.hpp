/*
 * Defines the detector's failures as a closed set: an enum of cases, one payload struct per case,
 * and a variant over the structs. Code that fails builds an error through a named factory, which
 * wraps the matching payload, and describe turns that payload into text.
 */
#pragma once
// Failures of the Silero voice-activity detector; what() is the user-facing description.
#include "Vocalith/Shared/Error.hpp"

#include <string>
#include <variant>

namespace vocalith {

struct VadErrorCases {
    enum class Case { modelProcessingFailed, notInitialized, modelLoadingFailed };

    struct ModelProcessingFailed {
        // The tag pairs this payload type with its enum value, so the two must change together.
        static constexpr Case errorCase = Case::modelProcessingFailed;
        std::string message;
    };
    struct NotInitialized {
        static constexpr Case errorCase = Case::notInitialized;
    };
    struct ModelLoadingFailed {
        static constexpr Case errorCase = Case::modelLoadingFailed;
    };

    using Payload = std::variant<ModelProcessingFailed, NotInitialized, ModelLoadingFailed>;
    static std::string describe(const Payload& payload);
};

class VadError : public CaseError<VadErrorCases> {
public:
    using CaseError::CaseError;

    static VadError modelProcessingFailed(std::string message) {
        return VadError(ModelProcessingFailed{std::move(message)});
    }
    static VadError notInitialized() { return VadError(NotInitialized{}); }
    static VadError modelLoadingFailed() { return VadError(ModelLoadingFailed{}); }
};

}  // namespace vocalith
