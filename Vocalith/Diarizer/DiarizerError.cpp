/*
 * Turns a failure's payload into its message by visiting the variant with a function object that
 * has one overload for each alternative.
 */
#include "Vocalith/Diarizer/DiarizerError.hpp"

namespace vocalith {
namespace {

struct Describe {
    // The only case whose text depends on the payload; the others return fixed sentences.
    std::string operator()(const DiarizerError::ProcessingFailed& c) const { return "Processing failed: " + c.message; }
    std::string operator()(const DiarizerError::NotInitialized&) const {
        return "Diarization system not initialized. Call initialize() first.";
    }
    std::string operator()(const DiarizerError::ModelDownloadFailed&) const {
        return "Failed to download required models.";
    }
    std::string operator()(const DiarizerError::ModelCompilationFailed&) const {
        return "Failed to compile CoreML models.";
    }
    std::string operator()(const DiarizerError::EmbeddingExtractionFailed&) const {
        return "Failed to extract speaker embedding from audio.";
    }
    std::string operator()(const DiarizerError::InvalidAudioData&) const { return "Invalid audio data provided."; }
    std::string operator()(const DiarizerError::MemoryAllocationFailed&) const {
        return "Failed to allocate ANE-aligned memory.";
    }
    std::string operator()(const DiarizerError::InvalidArrayBounds&) const {
        return "Array bounds exceeded for zero-copy view.";
    }
};

}  // namespace

// std::visit needs a match for every alternative, so a case added to Payload does not compile
// until Describe handles it. The visitor holds no state, so a temporary is enough.
std::string DiarizerErrorCases::describe(const Payload& payload) { return std::visit(Describe{}, payload); }

}  // namespace vocalith
