#pragma once
// The Chatterbox Nano engine's byte-level BPE tokenizer in the GPT-2 manner, read from a vocabulary
// JSON object, a merges text file and an added-token JSON object: added tokens are tried at every
// character, words are split into UTF-8 bytes shown as characters and merged by rank, pieces missing
// from the vocabulary are dropped. Immutable once built.
#include "Vocalith/Shared/ByteLevelBpe.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/TokenModelText.hpp"
#include "platform/unicode/Regex.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

class ChatterboxNanoTokenizer {
public:
    // Throws what reading throws (std::filesystem::filesystem_error), nlohmann::json::parse_error,
    // and ChatterboxError malformedAsset: "<file>: not an object", "<file>: non-integer id for
    // '<token>'", "<file>: not UTF-8 text" for the merges, or the reader's text for a file beyond its cap.
    ChatterboxNanoTokenizer(const std::filesystem::path& vocabURL, const std::filesystem::path& mergesURL,
                            const std::filesystem::path& addedTokensURL);

    void validate(std::int64_t embeddingRows) const;
    // Ill-formed UTF-8 reads as U+FFFD. Throws ChatterboxError processingFailed only when the
    // pattern runs past its time limit.
    std::vector<std::int64_t> encode(std::string_view text) const;
    static std::string puncNorm(std::string_view text);

    const TokenIdMap& vocab() const { return vocab_; }
    const BpeMergeRanks& mergeRank() const { return mergeRank_; }
    const std::vector<AddedToken>& addedTokens() const { return addedTokens_; }

private:
    TokenIdMap vocab_;
    std::vector<AddedToken> addedTokens_;
    BpeMergeRanks mergeRank_;
    platform::unicode::Regex splitRegex_;
};

}  // namespace vocalith
