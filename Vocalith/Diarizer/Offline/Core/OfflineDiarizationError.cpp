/*
 * An error payload is turned into readable text by a visitor with one overload per case: a fixed
 * prefix followed by the message the case carries, or a fixed sentence where no speech was
 * detected.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

namespace vocalith {
namespace {

struct Describe {
    std::string operator()(const OfflineDiarizationError::ModelNotLoaded& c) const {
        return "Model not loaded: " + c.message;
    }
    std::string operator()(const OfflineDiarizationError::InvalidConfiguration& c) const {
        return "Invalid configuration: " + c.message;
    }
    std::string operator()(const OfflineDiarizationError::InvalidBatchSize& c) const {
        return "Invalid batch size: " + c.message;
    }
    std::string operator()(const OfflineDiarizationError::ProcessingFailed& c) const {
        return "Processing failed: " + c.message;
    }
    std::string operator()(const OfflineDiarizationError::ExportFailed& c) const {
        return "Failed to export data: " + c.message;
    }
    std::string operator()(const OfflineDiarizationError::InvalidSpan& c) const { return "Invalid span: " + c.message; }
    std::string operator()(const OfflineDiarizationError::NoSpeechDetected&) const {
        return "No speech detected in audio";
    }
};

}  // namespace

// std::visit needs a matching overload for every alternative, so a new case without one in
// Describe does not compile instead of going undescribed.
std::string OfflineDiarizationErrorCases::describe(const Payload& payload) { return std::visit(Describe{}, payload); }

}  // namespace vocalith
