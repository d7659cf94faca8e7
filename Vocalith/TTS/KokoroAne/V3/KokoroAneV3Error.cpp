/*
 * Each factory wraps its text in the payload struct of its case, and one generic visitor reads it
 * back, so a new case compiles only if its struct has a text member too.
 */
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Error.hpp"

#include <utility>

namespace vocalith {

std::string KokoroAneV3ErrorCases::describe(const Payload& payload) {
    return std::visit([](const auto& value) { return value.text; }, payload);
}

KokoroAneV3Error KokoroAneV3Error::invalidInput(std::string text) {
    return KokoroAneV3Error(InvalidInput{std::move(text)});
}
KokoroAneV3Error KokoroAneV3Error::missingOutput(std::string text) {
    return KokoroAneV3Error(MissingOutput{std::move(text)});
}
KokoroAneV3Error KokoroAneV3Error::missingModel(std::string text) {
    return KokoroAneV3Error(MissingModel{std::move(text)});
}

}  // namespace vocalith
