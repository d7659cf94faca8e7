/*
 * Turns the payload of a NeuTTS error into its message. Each describe tests the alternatives of
 * its variant in turn and lets the last one fall through untested, so a new alternative needs a
 * branch before that end.
 */
#include "Vocalith/TTS/NeuTts/NeuTtsErrors.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsConstants.hpp"

#include <vector>

namespace vocalith {
namespace {

// N is deduced, so lists of different lengths share this helper and the messages follow the
// constants.
template <std::size_t N>
std::string neuTtsNameList(const std::array<std::string_view, N>& names) {
    return joined(std::vector<std::string>(names.begin(), names.end()), ", ");
}

}  // namespace

std::string PromptErrorCases::describe(const Payload& payload) {
    if (const auto* p = std::get_if<UnknownSpeaker>(&payload))
        return "Unknown speaker '" + p->name + "'. Available: " + neuTtsNameList(NeuTtsConstants::speakers);
    if (const auto* p = std::get_if<UnknownEmotion>(&payload))
        return "Unknown emotion '" + p->name + "'. Available: " + neuTtsNameList(NeuTtsConstants::emotions);
    if (const auto* p = std::get_if<MissingSpecialToken>(&payload))
        return "Special token " + p->token + " missing from tokenizer vocabulary";
    // For an alternative added without a branch above, std::get would throw
    // std::bad_variant_access instead of giving a message.
    const auto& p = std::get<PromptTooLong>(payload);
    return "Prompt is " + std::to_string(p.count) + " tokens; prefill window is " + std::to_string(p.limit) +
           ". Use shorter text.";
}

std::string SynthesisErrorCases::describe(const Payload& payload) {
    if (const auto* p = std::get_if<MissingOutput>(&payload))
        return "Model output '" + p->name + "' missing or has unexpected type";
    if (const auto* p = std::get_if<InvalidTopK>(&payload))
        return "topK must be at least 1, got " + std::to_string(p->k);
    if (const auto* p = std::get_if<InvalidTemperature>(&payload))
        return "temperature must be a finite number, got " + decimalText(p->temperature);
    // Only NoSpeechGenerated is left here. An alternative added without a branch would silently
    // get this text.
    return "The language model produced no speech tokens";
}

}  // namespace vocalith
