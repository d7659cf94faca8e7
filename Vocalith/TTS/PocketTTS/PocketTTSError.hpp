/*
 * Models the error as a closed set of four payload types, each holding one string and a constant
 * tag for its case. PocketTTSErrorCases supplies the types and their wording, and PocketTTSError
 * plugs them into the shared CaseError template and adds a factory per case.
 */
#pragma once
// The one error of the Pocket engine and of its small packs; what() is the user-facing description.
#include "Vocalith/Shared/Error.hpp"

#include <string>
#include <variant>

namespace vocalith {

// The tag is a static member of the payload type, so it can't disagree with the alternative held.
struct PocketTTSErrorCases {
    enum class Case { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    struct DownloadFailed {
        static constexpr Case errorCase = Case::downloadFailed;
        std::string message;
    };
    struct CorruptedModel {
        static constexpr Case errorCase = Case::corruptedModel;
        std::string message;
    };
    struct ModelNotFound {
        static constexpr Case errorCase = Case::modelNotFound;
        std::string message;
    };
    struct ProcessingFailed {
        static constexpr Case errorCase = Case::processingFailed;
        std::string message;
    };

    using Payload = std::variant<DownloadFailed, CorruptedModel, ModelNotFound, ProcessingFailed>;
    static std::string describe(const Payload& payload);
};

// The factories construct through the inherited CaseError constructors.
class PocketTTSError : public CaseError<PocketTTSErrorCases> {
public:
    using CaseError::CaseError;

    static PocketTTSError downloadFailed(std::string message);
    static PocketTTSError corruptedModel(std::string message);
    static PocketTTSError modelNotFound(std::string message);
    static PocketTTSError processingFailed(std::string message);
};

}  // namespace vocalith
