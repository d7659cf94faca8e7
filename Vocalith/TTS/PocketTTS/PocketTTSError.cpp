/*
 * Turns an error payload into its sentence and wraps a text in the payload struct of its case.
 * `describe` picks the wording by the alternative the variant holds, so the type chosen in a
 * factory settles both the case and the sentence.
 */
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"

#include <utility>

namespace vocalith {
namespace {

// There is no catch-all overload: an alternative added to Payload without a sentence here stops
// std::visit from compiling.
struct DescribePocketTTSError {
    using E = PocketTTSErrorCases;
    std::string operator()(const E::DownloadFailed& c) const { return "Download failed: " + c.message; }
    // The message lands inside the sentence, so "flow" gives "Model flow is corrupted".
    std::string operator()(const E::CorruptedModel& c) const { return "Model " + c.message + " is corrupted"; }
    std::string operator()(const E::ModelNotFound& c) const { return "Model " + c.message + " not found"; }
    std::string operator()(const E::ProcessingFailed& c) const { return "Processing failed: " + c.message; }
};

}  // namespace

std::string PocketTTSErrorCases::describe(const Payload& payload) {
    return std::visit(DescribePocketTTSError{}, payload);
}

PocketTTSError PocketTTSError::downloadFailed(std::string message) {
    return PocketTTSError(DownloadFailed{std::move(message)});
}
PocketTTSError PocketTTSError::corruptedModel(std::string message) {
    return PocketTTSError(CorruptedModel{std::move(message)});
}
PocketTTSError PocketTTSError::modelNotFound(std::string message) {
    return PocketTTSError(ModelNotFound{std::move(message)});
}
PocketTTSError PocketTTSError::processingFailed(std::string message) {
    return PocketTTSError(ProcessingFailed{std::move(message)});
}

}  // namespace vocalith
