/*
 * Turns each failure case into its message and builds errors from a text. A factory wraps the text
 * in the matching payload struct, and std::visit later picks the DescribeTTSError overload for the
 * alternative held.
 */
#include "Vocalith/TTS/Shared/TTSError.hpp"

namespace vocalith {
namespace {

// Needs one overload per Payload alternative: std::visit does not compile when an alternative has
// none, so a new case also gets its line here.
struct DescribeTTSError {
    std::string operator()(const TTSError::DownloadFailed& c) const { return "Download failed: " + c.text; }
    std::string operator()(const TTSError::CorruptedModel& c) const { return "Model " + c.text + " is corrupted"; }
    std::string operator()(const TTSError::ModelNotFound& c) const { return "Model " + c.text + " not found"; }
    std::string operator()(const TTSError::ProcessingFailed& c) const { return "Processing failed: " + c.text; }
};

}  // namespace

std::string TTSErrorCases::describe(const Payload& payload) { return std::visit(DescribeTTSError{}, payload); }

TTSError TTSError::downloadFailed(std::string text) { return TTSError(DownloadFailed{std::move(text)}); }
TTSError TTSError::corruptedModel(std::string text) { return TTSError(CorruptedModel{std::move(text)}); }
TTSError TTSError::modelNotFound(std::string text) { return TTSError(ModelNotFound{std::move(text)}); }
TTSError TTSError::processingFailed(std::string text) { return TTSError(ProcessingFailed{std::move(text)}); }

}  // namespace vocalith
