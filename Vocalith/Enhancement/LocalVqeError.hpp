/*
 * Models the failures as one exception class over a variant of payloads. Each payload struct holds
 * its own data and the enum value that names its kind. The static functions build a payload and
 * wrap it in the exception, so throwing code states only the failure and its values, and describe
 * supplies the wording.
 */
#pragma once
// Failures of LocalVQE enhancement; what() is the user-facing description.
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace vocalith {

// A new kind needs an enumerator, a payload struct, a place in the variant and an overload where
// describe is defined.
struct LocalVqeErrorCases {
    enum class Case { modelLoadingFailed, lengthMismatch, modelProcessingFailed, notInitialized };

    struct ModelLoadingFailed {
        static constexpr Case errorCase = Case::modelLoadingFailed;
        std::string message;
    };
    struct LengthMismatch {
        static constexpr Case errorCase = Case::lengthMismatch;
        int64_t mic;
        int64_t reference;
    };
    struct ModelProcessingFailed {
        static constexpr Case errorCase = Case::modelProcessingFailed;
        std::string message;
    };
    struct NotInitialized {
        static constexpr Case errorCase = Case::notInitialized;
    };

    using Payload = std::variant<ModelLoadingFailed, LengthMismatch, ModelProcessingFailed, NotInitialized>;
    static std::string describe(const Payload& payload);
};

class LocalVqeError : public CaseError<LocalVqeErrorCases> {
public:
    using CaseError::CaseError;

    static LocalVqeError modelLoadingFailed(std::string message) {
        return LocalVqeError(ModelLoadingFailed{std::move(message)});
    }
    static LocalVqeError lengthMismatch(int64_t mic, int64_t reference) {
        return LocalVqeError(LengthMismatch{mic, reference});
    }
    static LocalVqeError modelProcessingFailed(std::string message) {
        return LocalVqeError(ModelProcessingFailed{std::move(message)});
    }
    static LocalVqeError notInitialized() { return LocalVqeError(NotInitialized{}); }
};

}  // namespace vocalith
