#pragma once
// The NeuTTS prompt: the reference transcript and the text between the text-prompt markers, then
// the speech-start marker and the reference recording's codes as speech tokens; and the way back
// from generated speech tokens to codec codes. Also the speaker-reference record of
// "samples/<speaker>.json".
#include "Vocalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

struct SpeakerReference {
    std::vector<std::int64_t> codes;  // each in 0...65535
    std::string text;

    bool operator==(const SpeakerReference&) const = default;
};

namespace NeuTtsPrompt {

// The object {"codes": [...], "text": "..."}, codes first.
std::string referenceJson(const SpeakerReference& reference);
// Both members required, other members ignored. Throws what readHubJson throws (filesystem_error,
// HubFileError beyond the cap, nlohmann::json::parse_error) and nlohmann::json::type_error or
// out_of_range for a missing member, a member of another type, or a code outside 0...65535 (which
// would otherwise become a text token's id).
SpeakerReference readReference(const std::filesystem::path& file);

// The id of a special token: the added tokens first, then the vocabulary. PromptError
// missingSpecialToken when neither has it.
std::int64_t specialTokenId(const NeuTtsBpeTokenizer& tokenizer, std::string_view token);

// Curly single and double quotes made straight, then NFKC.
std::string normalizedText(std::string_view text);

// Throws PromptError: unknownEmotion (exact case), missingSpecialToken (the emotion tag, then
// "<|speech_0|>", "<|TEXT_PROMPT_START|>", "<|TEXT_PROMPT_END|>", "<|SPEECH_GENERATION_START|>"),
// promptTooLong beyond 768 ids, in that order. A speech id beyond 64 bits saturates.
std::vector<std::int64_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                                   const SpeakerReference& reference, std::string_view emotion);

// id − s for every id within s ... s + 65535 (s the "<|speech_0|>" id), in order; the rest is
// dropped. Throws PromptError missingSpecialToken.
std::vector<std::int64_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer, std::span<const std::int64_t> ids);

}  // namespace NeuTtsPrompt
}  // namespace vocalith
