/*
 * Builds an error's text from a fixed prefix for its kind and the message it carries.
 */
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Error.hpp"

namespace vocalith {

std::string Nemotron3ErrorCases::describe(const Payload& payload) {
    // Holds only while Case and the alternatives of Payload keep the same order; std::get throws
    // on a mismatch.
    switch (static_cast<Case>(payload.index())) {
        case Case::modelLoadFailed:
            return "Failed to load Nemotron 3 diarization model: " + std::get<ModelLoadFailed>(payload).message;
        case Case::inferenceFailed:
            return "Nemotron 3 diarization inference failed: " + std::get<InferenceFailed>(payload).message;
        case Case::invalidState:
            return "Invalid Nemotron 3 diarization state: " + std::get<InvalidState>(payload).message;
    }
    return {};
}

}  // namespace vocalith
