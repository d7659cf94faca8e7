#include "Vocalith/Diarizer/DiarizerError.hpp"

namespace vocalith {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string DiarizerErrorCases::describe(const Payload& payload) {
    return std::visit(
        Overloaded{
            [](const ProcessingFailed& e) { return "Processing failed: " + e.message; },
            [](const NotInitialized&) {
                return std::string("Diarization system not initialized. Call initialize() first.");
            },
            [](const ModelDownloadFailed&) { return std::string("Failed to download required models."); },
            [](const ModelCompilationFailed&) { return std::string("Failed to compile CoreML models."); },
            [](const EmbeddingExtractionFailed&) {
                return std::string("Failed to extract speaker embedding from audio.");
            },
            [](const InvalidAudioData&) { return std::string("Invalid audio data provided."); },
            [](const MemoryAllocationFailed&) { return std::string("Failed to allocate ANE-aligned memory."); },
            [](const InvalidArrayBounds&) { return std::string("Array bounds exceeded for zero-copy view."); },
        },
        payload);
}

}  // namespace vocalith
