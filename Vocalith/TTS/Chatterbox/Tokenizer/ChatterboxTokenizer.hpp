#pragma once
// The multilingual Chatterbox engine's grapheme BPE tokenizer, read from one tokenizer JSON file:
// text is lower-cased, decomposed (NFKD), tagged with its language and has its spaces spelled
// "[SPACE]"; added tokens are tried at each "["; words are split into scalars and merged by rank,
// a piece missing from the vocabulary becoming the "[UNK]" id. Immutable once built.
#include "Vocalith/Shared/ByteLevelBpe.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/TokenModelText.hpp"
#include "platform/unicode/Regex.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

class ChatterboxTokenizer {
public:
    // Throws what reading throws (std::filesystem::filesystem_error), nlohmann::json::parse_error,
    // and ChatterboxError malformedAsset: "tokenizer json missing model.vocab", "tokenizer json:
    // non-integer id for vocab entry '<token>'", "tokenizer json: malformed added_tokens entry", or
    // the reader's text for a file beyond its cap.
    explicit ChatterboxTokenizer(const std::filesystem::path& tokenizerJsonURL);

    // Throws ChatterboxError malformedAsset unless every id the tokenizer can emit is below `embeddingRows`.
    void validate(std::int64_t embeddingRows) const;
    // Ill-formed UTF-8 reads as U+FFFD. Throws ChatterboxError processingFailed only when the
    // pattern runs past its time limit.
    std::vector<std::int64_t> encode(std::string_view text, std::string_view languageId) const;
    static std::string puncNorm(std::string_view text);

    const TokenIdMap& vocab() const { return vocab_; }
    const BpeMergeRanks& mergeRank() const { return mergeRank_; }
    const std::vector<AddedToken>& addedTokens() const { return addedTokens_; }
    std::int64_t unkId() const { return unkId_; }

private:
    TokenIdMap vocab_;
    std::vector<AddedToken> addedTokens_;
    BpeMergeRanks mergeRank_;
    std::int64_t unkId_ = 1;
    platform::unicode::Regex splitRegex_;
};

}  // namespace vocalith
