#pragma once
// What the three BPE tokenizers of the token-model engines share around the merge loop of
// Vocalith/Shared/ByteLevelBpe.hpp: the whole-number rule of their JSON files, the cap on those
// files, the merges table of a tokenizer JSON file, the check of their ids against an embedding
// table, added-token splitting, matching the pre-tokenising pattern under a time limit, and the
// punctuation normaliser whose table and end characters each Chatterbox engine gives.
#include "Vocalith/Shared/ByteLevelBpe.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "platform/unicode/Regex.hpp"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vocalith {

// Steps of the expression engine (each about a millisecond) one piece of text may take to find:
// a downloaded pattern that backtracks without end fails the encoding instead of hanging it.
inline constexpr std::int32_t tokenModelMatchTimeLimit = 1'000;

// A JSON whole number: an integer literal without fraction or exponent that fits signed 64 bits
// ("2.0", "2e0" and 2^63 are not).
std::optional<std::int64_t> tokenModelWholeNumber(const nlohmann::json& value);

struct TokenModelTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
// Token text to id, looked up by views.
using TokenIdMap = std::unordered_map<std::string, std::int64_t, TokenModelTextHash, std::equal_to<>>;

struct AddedToken {
    std::string content;
    std::int64_t id = 0;
    bool operator==(const AddedToken&) const = default;
};

// The "model" → "merges" table of a tokenizer JSON file into `ranks`: an entry "left right" or
// ["left", "right"] ranked by its place in the list; an unusable entry still takes its place.
HubJsonTable mergeRankTable(BpeMergeRanks& ranks);

// The first vocabulary id, then added-token id, outside 0..<rows, as "vocab id <id> for '<token>'
// outside 0..<rows" or "added-token id <id> for '<content>' outside 0..<rows"; none when all fit.
std::optional<std::string> idOutsideRows(const TokenIdMap& vocab, const std::vector<AddedToken>& addedTokens,
                                         std::int64_t rows);

// Longest content first by user-perceived characters (grapheme clusters); equal lengths keep their order.
void sortLongestFirst(std::vector<AddedToken>& tokens);

enum class AddedTokenSites {
    bracketOnly,     // tried only at a "[" character
    everyCharacter,  // tried at every character
};

// Cuts `text` (valid UTF-8) at the added tokens, walking its characters: at each site the first
// token of `tokens` whose content equals the next characters wins. Runs of other text go to
// `onText`, matched tokens to `onAdded`, in order.
void splitAddedTokens(std::string_view text, const std::vector<AddedToken>& tokens, AddedTokenSites sites,
                      const std::function<void(std::string_view)>& onText,
                      const std::function<void(std::int64_t)>& onAdded);

// Each match of `pattern` over `text` (valid UTF-8), left to right without overlap, as UTF-8; text
// no match covers is dropped. Throws platform::unicode::RegexTimeLimitExceeded past the limit.
void forEachPiece(const platform::unicode::Regex& pattern, std::string_view text,
                  const std::function<void(std::string_view)>& onPiece);

// `text` (valid UTF-8) cut at the added tokens, whose ids go to `ids`; each run between them cut into
// the pieces of `pattern` for `onPiece`, in order. Throws platform::unicode::RegexTimeLimitExceeded
// past the limit.
void forEachPieceBetweenAddedTokens(std::string_view text, const std::vector<AddedToken>& tokens, AddedTokenSites sites,
                                    const platform::unicode::Regex& pattern, std::vector<std::int64_t>& ids,
                                    const std::function<void(std::string_view)>& onPiece);

// The piece's bytes as the characters of the byte-level table.
std::string byteLevelMapped(std::string_view piece);

struct PunctuationRules {
    std::span<const std::pair<std::string_view, std::string_view>> replacements;
    std::span<const std::string_view> endCharacters;
    bool emptyBecomesFullStop;
};

// The Chatterbox punctuation normaliser: the first character upper-cased when it is lower-case,
// white space collapsed (both ends trimmed), the replacements in order, trailing spaces removed,
// "." appended unless the last character is an end character; the empty text asks for text.
std::string normalizedPunctuation(std::string_view text, const PunctuationRules& rules);

}  // namespace vocalith
