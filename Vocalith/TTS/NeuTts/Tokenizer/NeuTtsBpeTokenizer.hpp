#pragma once
// The NeuTTS engine's byte-level BPE tokenizer, read from the "model" vocabulary and merges, the
// added tokens and the pre-tokenizer's "Split" pattern of its "tokenizer.json". Text is cut by the
// pattern, each piece's UTF-8 bytes shown as characters and merged by rank; pieces missing from the
// vocabulary are dropped and added tokens are never matched in text. Immutable once built.
#include "Vocalith/Shared/ByteLevelBpe.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/TokenModelText.hpp"
#include "platform/unicode/Regex.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

class NeuTtsBpeTokenizer {
public:
    // The pattern used when the file names none.
    static const std::u16string_view defaultPattern;

    // Throws what reading throws (std::filesystem::filesystem_error), nlohmann::json::parse_error,
    // TokenizerError ("root is not an object", "missing model.vocab", "missing model.merges", or the
    // reader's text for a file beyond its cap), platform::unicode::RegexSyntaxError.
    explicit NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL);

    // Ill-formed UTF-8 reads as U+FFFD. Throws TokenizerError when the file's pattern runs past its
    // time limit on the text.
    std::vector<std::int64_t> encode(std::string_view text) const;

    const TokenIdMap& vocab() const { return vocab_; }
    const BpeMergeRanks& mergeRank() const { return mergeRank_; }
    const TokenIdMap& addedTokens() const { return addedTokens_; }

private:
    TokenIdMap vocab_;
    TokenIdMap addedTokens_;
    BpeMergeRanks mergeRank_;
    std::optional<platform::unicode::Regex> splitRegex_;
};

}  // namespace vocalith
