/*
 * Turns a failure's payload into readable text: a prefix fixed per case followed by the message
 * given at the throw site, or one whole sentence for the two cases that carry no message.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"

namespace vocalith {

std::string SortformerErrorCases::describe(const Payload& payload) {
    // The variant's index is taken as the enum value, so a payload out of step with Case would
    // make std::get throw std::bad_variant_access.
    switch (static_cast<Case>(payload.index())) {
        case Case::modelLoadFailed:
            return "Failed to load Sortformer model: " + std::get<ModelLoadFailed>(payload).message;
        case Case::preprocessorFailed: return "Preprocessor failed: " + std::get<PreprocessorFailed>(payload).message;
        case Case::inferenceFailed: return "Inference failed: " + std::get<InferenceFailed>(payload).message;
        case Case::invalidState: return "Invalid state: " + std::get<InvalidState>(payload).message;
        case Case::configurationError: return "Configuration error: " + std::get<ConfigurationError>(payload).message;
        case Case::insufficientChunkLength:
            return "Insufficient chunk length: " + std::get<InsufficientChunkLength>(payload).message;
        case Case::insufficientPredsLength:
            return "Insufficient preds length: " + std::get<InsufficientPredsLength>(payload).message;
        case Case::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
        case Case::invalidAudioData: return "Invalid audio data provided.";
    }
    // Reached when no case matches, as with a valueless variant.
    return {};
}

}  // namespace vocalith
