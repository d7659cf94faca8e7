/*
 * Builds the engine's exceptions and words their messages. Each factory moves its arguments into
 * the matching case struct and wraps that in a LuxTtsError; describe() visits the payload and lets
 * the type it holds pick the sentence. No state is shared, so the functions can be called in any
 * order.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"

#include <utility>

namespace vocalith {
namespace {

// std::visit needs an overload for each alternative of Payload, so a case added to the variant
// without one here stops the build instead of giving an empty message.
struct DescribeLuxTtsError {
    using E = LuxTtsErrorCases;
    std::string operator()(const E::DownloadFailed& c) const { return "LuxTTS model download failed: " + c.detail; }
    std::string operator()(const E::ModelFileNotFound& c) const { return "LuxTTS model file not found: " + c.name; }
    std::string operator()(const E::CorruptedModel& c) const {
        return "LuxTTS model " + c.name + " failed to load: " + c.underlying;
    }
    std::string operator()(const E::TokenizerFailed& c) const { return "LuxTTS tokenizer failure: " + c.detail; }
    std::string operator()(const E::InvalidPromptAudio& c) const { return "LuxTTS prompt audio invalid: " + c.detail; }
    std::string operator()(const E::InputTooLong& c) const {
        // Both bounds share one case, so only this test keeps a text refused by the front end from
        // being reported as a shape problem.
        if (c.bound == E::InputTooLong::Bound::textLimit) return "LuxTTS input is too long: " + c.detail;
        return "LuxTTS input exceeds the fixed CoreML shape bucket: " + c.detail;
    }
    // Prints both counts as given and does not compare them, so the caller must have found
    // featuresLength below tokensCount: 80 and 100 read "features length 80 < token count 100".
    std::string operator()(const E::DegenerateDuration& c) const {
        return "LuxTTS duration estimate is degenerate: features length " + std::to_string(c.featuresLength) + " < " +
               "token count " + std::to_string(c.tokensCount) + " yields < 1 frame per token, which would collapse " +
               "every frame onto the pad slot (prompt too short or too many tokens)";
    }
    std::string operator()(const E::InferenceFailed& c) const {
        return "LuxTTS inference failed at " + c.stage + ": " + c.underlying;
    }
    std::string operator()(const E::NotInitialized&) const {
        return "LuxTTS is not initialized. Call initialize() first.";
    }
};

}  // namespace

std::string LuxTtsErrorCases::describe(const Payload& payload) { return std::visit(DescribeLuxTtsError{}, payload); }

LuxTtsError LuxTtsError::downloadFailed(std::string detail) { return LuxTtsError(DownloadFailed{std::move(detail)}); }
LuxTtsError LuxTtsError::modelFileNotFound(std::string name) { return LuxTtsError(ModelFileNotFound{std::move(name)}); }
LuxTtsError LuxTtsError::corruptedModel(std::string name, std::string underlying) {
    return LuxTtsError(CorruptedModel{std::move(name), std::move(underlying)});
}
LuxTtsError LuxTtsError::tokenizerFailed(std::string detail) { return LuxTtsError(TokenizerFailed{std::move(detail)}); }
LuxTtsError LuxTtsError::invalidPromptAudio(std::string detail) {
    return LuxTtsError(InvalidPromptAudio{std::move(detail)});
}
// Leaves `bound` at its default, shapeBucket, so the message speaks of the fixed shapes.
LuxTtsError LuxTtsError::inputTooLong(std::string detail) { return LuxTtsError(InputTooLong{std::move(detail)}); }
// Still the inputTooLong case for code that tests the case; only `bound`, and through it the
// wording, differs.
LuxTtsError LuxTtsError::textOverLimit(std::string refusal) {
    return LuxTtsError(InputTooLong{std::move(refusal), InputTooLong::Bound::textLimit});
}
LuxTtsError LuxTtsError::degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount) {
    return LuxTtsError(DegenerateDuration{featuresLength, tokensCount});
}
LuxTtsError LuxTtsError::inferenceFailed(std::string stage, std::string underlying) {
    return LuxTtsError(InferenceFailed{std::move(stage), std::move(underlying)});
}
LuxTtsError LuxTtsError::notInitialized() { return LuxTtsError(NotInitialized{}); }

}  // namespace vocalith
