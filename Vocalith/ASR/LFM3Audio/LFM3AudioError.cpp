/*
 * Turns a failure payload into its message text. describe() hands the variant to a visitor with
 * one overload per alternative, so the type held selects the sentence and the fields it carries
 * fill the gaps. No state is kept, and the payload is only read.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"

namespace vocalith {
namespace {

struct DescribeLFM3AudioError {
    std::string operator()(const LFM3AudioError::UnsupportedPlatform& e) const { return e.message; }
    std::string operator()(const LFM3AudioError::ModelNotFound& e) const {
        return "LFM3-Audio model not found: " + e.name;
    }
    std::string operator()(const LFM3AudioError::InvalidModel& e) const {
        return "Invalid LFM3-Audio model: " + e.reason;
    }
    std::string operator()(const LFM3AudioError::ContextFull& e) const {
        return "LFM3-Audio context full: " + std::to_string(e.needed) + " positions needed, " +
               std::to_string(e.available) + " available";
    }
    std::string operator()(const LFM3AudioError::ProcessingFailed& e) const {
        return "LFM3-Audio processing failed: " + e.reason;
    }
    std::string operator()(const LFM3AudioError::LowDiskSpace& e) const {
        // Whole decimal gigabytes, rounded down by integer division: 29,999,999,999 bytes prints
        // as 29, and less than 1,000,000,000 as 0.
        return "LFM3-Audio failed to load with " + std::to_string(e.freeBytes / 1'000'000'000) +
               " GB free disk; the system likely purged Core ML's compile cache mid-load. Free at least 30 GB and "
               "retry: " +
               e.underlying;
    }
    std::string operator()(const LFM3AudioError::SpeechNotLoaded&) const {
        return "LFM3-Audio speech models are not loaded (load with includeSpeech: true)";
    }
    std::string operator()(const LFM3AudioError::LiveSessionActive&) const {
        return "A LFM3-Audio live transcription session is active; finish it first";
    }
    std::string operator()(const LFM3AudioError::NoLiveSession&) const {
        return "No LFM3-Audio live transcription session; call startLiveTranscription() first";
    }
};

}  // namespace

std::string LFM3AudioErrorCases::describe(const Payload& payload) {
    // std::visit needs an overload for each alternative, so a type added to Payload without one
    // above stops the build.
    return std::visit(DescribeLFM3AudioError{}, payload);
}

}  // namespace vocalith
