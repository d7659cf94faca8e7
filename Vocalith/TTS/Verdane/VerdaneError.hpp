/*
 * Models each failure as a small struct holding just what its message needs, gathered in one
 * variant. VerdaneErrorCases bundles the enum, the payloads and the wording, and is the template
 * argument CaseError takes as base of the exception class. Callers throw through the named
 * factories of VerdaneError, which fill the payload for them.
 */
#pragma once
// The one error of the Verdane engine; what() is the user-facing message.
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace vocalith {

struct VerdaneErrorCases {
    // Listed in the order of the Payload alternatives. A new failure needs an enumerator, a struct
    // with its errorCase, a place in Payload, an overload in the describe visitor and a factory.
    enum class Case {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        phonemizationFailed,
        inputProcessingFailed,
        durationOverflow,
        predictionFailed,
        notInitialized,
    };

    struct DownloadFailed {
        // Ties the payload type to its enumerator at compile time, so the case follows from the
        // type held and needs no stored field.
        static constexpr Case errorCase = Case::downloadFailed;
        std::string detail;
    };
    struct ModelFileNotFound {
        static constexpr Case errorCase = Case::modelFileNotFound;
        std::string name;
    };
    struct CorruptedModel {
        static constexpr Case errorCase = Case::corruptedModel;
        std::string name;
        std::string underlying;
    };
    struct PhonemizationFailed {
        static constexpr Case errorCase = Case::phonemizationFailed;
        std::string detail;
    };
    struct InputProcessingFailed {
        static constexpr Case errorCase = Case::inputProcessingFailed;
        std::string detail;
    };
    struct DurationOverflow {
        static constexpr Case errorCase = Case::durationOverflow;
        std::int64_t frames;
        std::int64_t maxFrames;
    };
    struct PredictionFailed {
        static constexpr Case errorCase = Case::predictionFailed;
        std::string detail;
    };
    // Carries no data: its message is fixed text.
    struct NotInitialized {
        static constexpr Case errorCase = Case::notInitialized;
    };

    using Payload = std::variant<DownloadFailed, ModelFileNotFound, CorruptedModel, PhonemizationFailed,
                                 InputProcessingFailed, DurationOverflow, PredictionFailed, NotInitialized>;
    static std::string describe(const Payload& payload);
};

class VerdaneError : public CaseError<VerdaneErrorCases> {
public:
    using CaseError::CaseError;

    static VerdaneError downloadFailed(std::string detail);
    static VerdaneError modelFileNotFound(std::string name);
    static VerdaneError corruptedModel(std::string name, std::string underlying);
    static VerdaneError phonemizationFailed(std::string detail);
    static VerdaneError inputProcessingFailed(std::string detail);
    static VerdaneError durationOverflow(std::int64_t frames, std::int64_t maxFrames);
    static VerdaneError predictionFailed(std::string detail);
    static VerdaneError notInitialized();
};

}  // namespace vocalith
