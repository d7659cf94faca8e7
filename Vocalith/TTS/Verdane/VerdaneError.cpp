/*
 * Builds the exceptions of the engine and words their messages. Each factory fills one payload
 * struct and passes it to the constructor that VerdaneError inherits from CaseError, while
 * describe turns a payload into a sentence by visiting the variant. Throwing code therefore
 * supplies only the detail, and the wording stays in one place.
 */
#include "Vocalith/TTS/Verdane/VerdaneError.hpp"

#include <utility>

namespace vocalith {
namespace {

// One overload per payload type and no generic fallback, so std::visit fails to compile when
// Payload gains a type without a message here.
struct DescribeVerdaneError {
    using E = VerdaneErrorCases;
    std::string operator()(const E::DownloadFailed& c) const { return "Verdane model download failed: " + c.detail; }
    std::string operator()(const E::ModelFileNotFound& c) const { return "Verdane model file not found: " + c.name; }
    std::string operator()(const E::CorruptedModel& c) const {
        return "Verdane model " + c.name + " failed to load: " + c.underlying;
    }
    std::string operator()(const E::PhonemizationFailed& c) const {
        return "Verdane phonemization failed: " + c.detail;
    }
    std::string operator()(const E::InputProcessingFailed& c) const {
        return "Verdane input processing failed: " + c.detail;
    }
    std::string operator()(const E::DurationOverflow& c) const {
        // Frames 2100 with maxFrames 2048 reads: Predicted duration 2100 frames exceeds the
        // largest bucket (2048); shorten the input chunk.
        return "Predicted duration " + std::to_string(c.frames) + " frames exceeds the largest bucket (" +
               std::to_string(c.maxFrames) + "); shorten the input chunk.";
    }
    std::string operator()(const E::PredictionFailed& c) const {
        return "Verdane CoreML prediction failed: " + c.detail;
    }
    std::string operator()(const E::NotInitialized&) const {
        return "Verdane backend is not initialized; call initialize() first.";
    }
};

}  // namespace

std::string VerdaneErrorCases::describe(const Payload& payload) { return std::visit(DescribeVerdaneError{}, payload); }

VerdaneError VerdaneError::downloadFailed(std::string detail) {
    return VerdaneError(DownloadFailed{std::move(detail)});
}
VerdaneError VerdaneError::modelFileNotFound(std::string name) {
    return VerdaneError(ModelFileNotFound{std::move(name)});
}
VerdaneError VerdaneError::corruptedModel(std::string name, std::string underlying) {
    // Both arguments are strings, so a swapped call still compiles: the model's name comes first,
    // the cause second.
    return VerdaneError(CorruptedModel{std::move(name), std::move(underlying)});
}
VerdaneError VerdaneError::phonemizationFailed(std::string detail) {
    return VerdaneError(PhonemizationFailed{std::move(detail)});
}
VerdaneError VerdaneError::inputProcessingFailed(std::string detail) {
    return VerdaneError(InputProcessingFailed{std::move(detail)});
}
VerdaneError VerdaneError::durationOverflow(std::int64_t frames, std::int64_t maxFrames) {
    // Order matters here too: the predicted count, then the limit.
    return VerdaneError(DurationOverflow{frames, maxFrames});
}
VerdaneError VerdaneError::predictionFailed(std::string detail) {
    return VerdaneError(PredictionFailed{std::move(detail)});
}
VerdaneError VerdaneError::notInitialized() { return VerdaneError(NotInitialized{}); }

}  // namespace vocalith
