/*
 * Models each failure as its own payload struct, so an error carries just the data its case needs.
 * AsrModelsErrorCases bundles the case names, the variant and the text function, and
 * AsrModelsError plugs that bundle into CaseError and adds one factory per case.
 */
#pragma once
// Errors of loading a recogniser's model set (the Parakeet sets and the CTC set); what() is the
// user-facing description.
#include "Vocalith/Shared/Error.hpp"

#include <filesystem>
#include <string>
#include <variant>

namespace vocalith {

struct AsrModelsErrorCases {
    enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    // errorCase is a static constant, so the link from struct to Case value is fixed at compile
    // time and takes no room in the payload.
    struct ModelNotFound {
        static constexpr Case errorCase = Case::modelNotFound;
        std::string name;
        std::filesystem::path url;
    };
    struct DownloadFailed {
        static constexpr Case errorCase = Case::downloadFailed;
        std::string message;
    };
    struct LoadingFailed {
        static constexpr Case errorCase = Case::loadingFailed;
        std::string message;
    };
    struct ModelCompilationFailed {
        static constexpr Case errorCase = Case::modelCompilationFailed;
        std::string message;
    };

    using Payload = std::variant<ModelNotFound, DownloadFailed, LoadingFailed, ModelCompilationFailed>;
    static std::string describe(const Payload& payload);
};

class AsrModelsError : public CaseError<AsrModelsErrorCases> {
public:
    using CaseError::CaseError;

    static AsrModelsError modelNotFound(std::string name, std::filesystem::path url);
    static AsrModelsError downloadFailed(std::string message);
    static AsrModelsError loadingFailed(std::string message);
    static AsrModelsError modelCompilationFailed(std::string message);
};

}  // namespace vocalith
