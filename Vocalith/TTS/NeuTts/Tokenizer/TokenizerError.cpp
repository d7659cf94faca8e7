/*
 * Builds the tokenizer's error and its user-facing text; describe reads the payload with std::get,
 * which suffices while there is one case.
 */
#include "Vocalith/TTS/NeuTts/Tokenizer/TokenizerError.hpp"

#include <utility>

namespace vocalith {

std::string TokenizerErrorCases::describe(const Payload& payload) {
    return "Malformed tokenizer.json: " + std::get<MalformedTokenizerJson>(payload).message;
}

TokenizerError TokenizerError::malformedTokenizerJson(std::string message) {
    return TokenizerError(MalformedTokenizerJson{std::move(message)});
}

}  // namespace vocalith
