/*
 * Builds the engine's errors and their messages. Each factory moves its arguments into the
 * matching payload struct and wraps that in a TavomelError; describe() later visits the payload
 * and picks the sentence for its type. The message is thus made from the stored fields, and
 * callers supply just the variable parts.
 */
#include "Vocalith/TTS/Tavomel/TavomelError.hpp"

#include <utility>

namespace vocalith {
namespace {

// Has one overload for each alternative of the payload variant, and std::visit requires that: a
// new alternative without an overload here does not compile.
struct DescribeTavomelError {
    using E = TavomelErrorCases;
    std::string operator()(const E::DownloadFailed& c) const { return "Tavomel model download failed: " + c.detail; }
    std::string operator()(const E::ModelFileNotFound& c) const { return "Tavomel model file not found: " + c.name; }
    std::string operator()(const E::CorruptedModel& c) const {
        return "Tavomel model " + c.name + " failed to load: " + c.underlying;
    }
    std::string operator()(const E::UnsupportedComputeUnits& c) const {
        return "Tavomel does not support compute units " + c.units +
               ": the LSTMs abort on the GPU. Use .cpuOnly or .cpuAndNeuralEngine.";
    }
    std::string operator()(const E::InputProcessingFailed& c) const {
        return "Tavomel input processing failed: " + c.detail;
    }
    // The version is the bare id, giving for instance "Tavomel 1.0 has no voice bm_fable; ...".
    // The voices listed after it are fixed text and must be kept in step with the voice enum.
    std::string operator()(const E::UnsupportedVoice& c) const {
        return "Tavomel " + c.version + " has no voice " + c.voice +
               "; v1.2 has af_heart, bf_isabella, am_puck and bm_fable.";
    }
    // A total of 4123 frames reads "Predicted duration 4123 frames exceeds the model limit (4000);
    // shorten the input."
    std::string operator()(const E::DurationOverflow& c) const {
        return "Predicted duration " + std::to_string(c.frames) + " frames exceeds the model limit (" +
               std::to_string(c.maxFrames) + "); shorten the input.";
    }
    std::string operator()(const E::PredictionFailed& c) const {
        return "Tavomel CoreML prediction failed: " + c.detail;
    }
    std::string operator()(const E::NotInitialized&) const {
        return "Tavomel backend is not initialized; call initialize() first.";
    }
};

}  // namespace

std::string TavomelErrorCases::describe(const Payload& payload) { return std::visit(DescribeTavomelError{}, payload); }

TavomelError TavomelError::downloadFailed(std::string detail) {
    return TavomelError(DownloadFailed{std::move(detail)});
}
TavomelError TavomelError::modelFileNotFound(std::string name) {
    return TavomelError(ModelFileNotFound{std::move(name)});
}
// The first text names what failed to load, the second carries the cause.
TavomelError TavomelError::corruptedModel(std::string name, std::string underlying) {
    return TavomelError(CorruptedModel{std::move(name), std::move(underlying)});
}
TavomelError TavomelError::unsupportedComputeUnits(std::string units) {
    return TavomelError(UnsupportedComputeUnits{std::move(units)});
}
TavomelError TavomelError::inputProcessingFailed(std::string detail) {
    return TavomelError(InputProcessingFailed{std::move(detail)});
}
// Takes the voice first, although the message prints the version first. Both are strings, so
// swapped arguments would compile.
TavomelError TavomelError::unsupportedVoice(std::string voice, std::string version) {
    return TavomelError(UnsupportedVoice{std::move(voice), std::move(version)});
}
// Both numbers have the same type: the predicted total comes first, then the limit.
TavomelError TavomelError::durationOverflow(std::int64_t frames, std::int64_t maxFrames) {
    return TavomelError(DurationOverflow{frames, maxFrames});
}
TavomelError TavomelError::predictionFailed(std::string detail) {
    return TavomelError(PredictionFailed{std::move(detail)});
}
TavomelError TavomelError::notInitialized() { return TavomelError(NotInitialized{}); }

}  // namespace vocalith
