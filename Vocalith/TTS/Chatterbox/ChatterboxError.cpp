/*
 * Turns a Chatterbox error payload into the sentence a user reads, and supplies two shorthands for
 * building errors and the check of a language code. describe() hands the variant to a visitor with
 * one overload per alternative, so a new alternative does not compile until it has its text.
 */
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"

#include <algorithm>
#include <utility>

namespace vocalith {
namespace {

struct DescribeChatterboxError {
    using E = ChatterboxErrorCases;
    std::string operator()(const E::DownloadFailed& c) const { return "Chatterbox download failed: " + c.message; }
    std::string operator()(const E::ModelNotFound& c) const { return "Chatterbox model not found: " + c.message; }
    std::string operator()(const E::MalformedAsset& c) const { return "Chatterbox asset is malformed: " + c.message; }
    std::string operator()(const E::UnsupportedLanguage& c) const {
        // Sorts a copy, so the message lists the codes alphabetically while supportedLanguages
        // keeps its own order.
        std::vector<std::string_view> codes(ChatterboxConstants::supportedLanguages.begin(),
                                            ChatterboxConstants::supportedLanguages.end());
        std::sort(codes.begin(), codes.end());
        return "Chatterbox language '" + c.code +
               "' is not yet supported by this engine's text front end "
               "(needs language-specific text preprocessing). Supported: " +
               joined(codes, ", ");
    }
    // In the Nano pipeline max is 511 less the voice's conditioning rows: the start-of-speech
    // token takes one of the 512 prefill rows too.
    std::string operator()(const E::TextTooLong& c) const {
        return "Text tokenizes to " + std::to_string(c.tokens) + " BPE tokens but the usable budget is " +
               std::to_string(c.max) + " (the prefill window minus the voice's conditioning); split the text";
    }
    std::string operator()(const E::GenerationTooLong& c) const {
        // Dividing as double keeps the fraction that the message prints to one place: at 25 tokens
        // a second, a budget of 490 reads 19.6 s.
        const double seconds = static_cast<double>(c.max) / ChatterboxConstants::speechTokensPerSecond;
        return "Generated " + std::to_string(c.tokens) + " speech tokens but the usable budget is " +
               std::to_string(c.max) + " \u2248 " + fixedText(seconds, 1) +
               " s of audio (the flow bucket minus the voice's prompt tokens); split the text "
               "or load ChatterboxNanoOutputCapacity.extended (Nano only)";
    }
    std::string operator()(const E::ProcessingFailed& c) const { return "Chatterbox synthesis failed: " + c.message; }
};

}  // namespace

std::string ChatterboxErrorCases::describe(const Payload& payload) {
    return std::visit(DescribeChatterboxError{}, payload);
}

// Returns the error without raising it, so the call site writes the throw itself.
ChatterboxError ChatterboxError::malformedAsset(std::string message) {
    return ChatterboxError(MalformedAsset{std::move(message)});
}
ChatterboxError ChatterboxError::processingFailed(std::string message) {
    return ChatterboxError(ProcessingFailed{std::move(message)});
}

namespace ChatterboxConstants {
bool isSupportedLanguage(std::string_view code) {
    // The match is exact: a code in another letter case, or with a region added, is refused unless
    // the list holds that very spelling.
    return std::find(supportedLanguages.begin(), supportedLanguages.end(), code) != supportedLanguages.end();
}
}  // namespace ChatterboxConstants

}  // namespace vocalith
