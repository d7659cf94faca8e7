/*
 * Turns each kind of model-loading failure into an error object and back into text. Every factory
 * moves its arguments into one payload struct and wraps that in AsrModelsError, while describe
 * visits the payload variant and builds the sentence for the alternative it holds.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"

namespace vocalith {
namespace {

// There is one overload per alternative and no catch-all, so adding an alternative to the variant
// without its text here makes std::visit fail to compile.
struct DescribeAsrModelsError {
    std::string operator()(const AsrModelsError::ModelNotFound& c) const {
        return "ASR model '" + c.name + "' not found at: " + c.url.string();
    }
    std::string operator()(const AsrModelsError::DownloadFailed& c) const {
        return "Failed to download ASR models: " + c.message;
    }
    std::string operator()(const AsrModelsError::LoadingFailed& c) const {
        return "Failed to load ASR models: " + c.message;
    }
    std::string operator()(const AsrModelsError::ModelCompilationFailed& c) const {
        return "Failed to compile ASR models: " + c.message + ". Try deleting the models and re-downloading.";
    }
};

}  // namespace

std::string AsrModelsErrorCases::describe(const Payload& payload) {
    return std::visit(DescribeAsrModelsError{}, payload);
}

AsrModelsError AsrModelsError::modelNotFound(std::string name, std::filesystem::path url) {
    return AsrModelsError(ModelNotFound{std::move(name), std::move(url)});
}
AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    return AsrModelsError(DownloadFailed{std::move(message)});
}
AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    return AsrModelsError(LoadingFailed{std::move(message)});
}
AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    return AsrModelsError(ModelCompilationFailed{std::move(message)});
}

}  // namespace vocalith
