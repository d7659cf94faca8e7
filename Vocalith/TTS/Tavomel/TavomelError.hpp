/*
 * Defines the failures the engine can report and the data each one carries. Every failure is a
 * small payload struct tagged with its Case value, and Payload can hold any one of them.
 * TavomelError wraps a payload through the shared CaseError base, and code that throws uses the
 * static factories instead of building payloads itself. Adding a failure means a new Case, a
 * struct, a variant alternative, a message and a factory.
 */
#pragma once
// The one error of the Tavomel engine; what() is the user-facing message.
#include "Vocalith/Shared/Error.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace vocalith {

struct TavomelErrorCases {
    // Lets a handler branch on the kind of failure instead of comparing message text.
    enum class Case {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        unsupportedComputeUnits,
        inputProcessingFailed,
        unsupportedVoice,
        durationOverflow,
        predictionFailed,
        notInitialized,
    };

    struct DownloadFailed {
        // The tag ties the payload type to its Case at compile time, so the two cannot differ
        // between objects.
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
        // The text of the cause, printed after the model name.
        std::string underlying;
    };
    struct UnsupportedComputeUnits {
        static constexpr Case errorCase = Case::unsupportedComputeUnits;
        std::string units;
    };
    struct InputProcessingFailed {
        static constexpr Case errorCase = Case::inputProcessingFailed;
        std::string detail;
    };
    struct UnsupportedVoice {
        static constexpr Case errorCase = Case::unsupportedVoice;
        // The voice and version are kept as id text, such as "bm_fable" and "1.0", not as enum
        // values.
        std::string voice;
        std::string version;
    };
    struct DurationOverflow {
        static constexpr Case errorCase = Case::durationOverflow;
        // The factory fills these by position, so their order must match its arguments.
        std::int64_t frames;
        std::int64_t maxFrames;
    };
    struct PredictionFailed {
        static constexpr Case errorCase = Case::predictionFailed;
        std::string detail;
    };
    // Carries no data; its message is fixed.
    struct NotInitialized {
        static constexpr Case errorCase = Case::notInitialized;
    };

    using Payload =
        std::variant<DownloadFailed, ModelFileNotFound, CorruptedModel, UnsupportedComputeUnits, InputProcessingFailed,
                     UnsupportedVoice, DurationOverflow, PredictionFailed, NotInitialized>;
    static std::string describe(const Payload& payload);
};

class TavomelError : public CaseError<TavomelErrorCases> {
public:
    using CaseError::CaseError;

    static TavomelError downloadFailed(std::string detail);
    static TavomelError modelFileNotFound(std::string name);
    static TavomelError corruptedModel(std::string name, std::string underlying);
    static TavomelError unsupportedComputeUnits(std::string units);
    static TavomelError inputProcessingFailed(std::string detail);
    static TavomelError unsupportedVoice(std::string voice, std::string version);
    static TavomelError durationOverflow(std::int64_t frames, std::int64_t maxFrames);
    static TavomelError predictionFailed(std::string detail);
    static TavomelError notInitialized();
};

}  // namespace vocalith
