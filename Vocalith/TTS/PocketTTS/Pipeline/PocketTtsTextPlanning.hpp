#pragma once
// Cutting a text into chunks that fit one conditioning pass of the flow language model, the final
// normalisation of each chunk, and the budget arithmetic around them. Pure functions (only
// embedTokens logs), callable from any thread. Characters are extended grapheme clusters; white
// space is the White_Space property; text enters as UTF-8, invalid bytes reading as U+FFFD.
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsRecords.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vocalith::PocketTtsSynthesizer {

struct NormalizedText {
    std::string text;
    int framesAfterEos = 0;
    bool operator==(const NormalizedText&) const = default;
};

struct ClausePart {
    std::string text;
    bool spaced = false;  // separated from the previous part by white space
    bool operator==(const ClausePart&) const = default;
};

// Lower-case abbreviations after which "." ends no sentence.
const std::unordered_set<std::string>& abbreviations();
const std::unordered_set<std::string>& frenchAbbreviations();

// Trim, fold quotes (for french24L also guillemets and no-break spaces), collapse white space; when
// not mid-sentence also drop trailing clause marks, upper-case a leading letter, end with ".", and
// put eight spaces before a text of fewer than five words (3 frames after the end of speech, else 1).
NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);
std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
std::vector<ClausePart> clauseParts(std::string_view text);

std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                std::int64_t maxTokens, std::optional<std::int64_t> voiceCachePosition,
                                                PocketTtsLanguage language, std::int64_t cacheLen);
std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                               std::int64_t maxTokens, std::optional<std::int64_t> voiceCachePosition,
                                               PocketTtsLanguage language, std::int64_t cacheLen);
std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                             std::int64_t maxTokens, std::optional<std::int64_t> preferredMaxTokens,
                                             std::optional<std::int64_t> voiceCachePosition, PocketTtsLanguage language,
                                             std::int64_t cacheLen);

// min(requested, cacheLen − voiceCachePosition − 1); throws PocketTTSError.processingFailed for a
// requested value below 1, a negative position, or no room left.
std::int64_t effectiveMaxTokensPerChunk(std::int64_t requested, std::int64_t voiceCachePosition, std::int64_t cacheLen);
// The cache positions a voice occupies before the text.
std::int64_t voiceCachePosition(const PocketTtsVoiceData& voice);
// ⌈(0.5 w + 2) × 12.5⌉ frames for w words between white space: never below 25.
std::int64_t estimateRequiredCacheFrames(std::string_view text);
// (w + 2) × 12.5 frames truncated, for w words between single spaces.
std::int64_t estimateMaxFrames(std::string_view text);

// One row of the text-embedding table per id; an id outside the table is clamped after a warning.
// Throws PocketTTSError.processingFailed for a table without one whole row.
std::vector<std::vector<float>> embedTokens(std::span<const int> ids, const PocketTtsConstantsBundle& constants);

}  // namespace vocalith::PocketTtsSynthesizer
