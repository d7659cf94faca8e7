#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

namespace vocalith {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string OfflineDiarizationErrorCases::describe(const Payload& payload) {
    return std::visit(Overloaded{
                          [](const ModelNotLoaded& e) { return "Model not loaded: " + e.message; },
                          [](const InvalidConfiguration& e) { return "Invalid configuration: " + e.message; },
                          [](const InvalidBatchSize& e) { return "Invalid batch size: " + e.message; },
                          [](const ProcessingFailed& e) { return "Processing failed: " + e.message; },
                          [](const ExportFailed& e) { return "Failed to export data: " + e.message; },
                          [](const InvalidSpan& e) { return "Invalid span: " + e.message; },
                          [](const NoSpeechDetected&) { return std::string("No speech detected in audio"); },
                      },
                      payload);
}

}  // namespace vocalith
