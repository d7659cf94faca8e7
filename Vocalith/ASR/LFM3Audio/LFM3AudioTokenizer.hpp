#pragma once
// The byte-level BPE tokenizer of the audio language model's "tokenizer.json": added tokens matched
// literally anywhere first, the rest split by the pack's pre-tokenising expression, each piece's
// UTF-8 bytes mapped onto printable characters and merged by ranked pairs.
#include "Vocalith/Shared/ByteLevelBpe.hpp"
#include "platform/unicode/Regex.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vocalith {

class LFM3AudioTokenizer {
public:
    // Pieces whose ids are remembered, and the bytes of piece text and ids they may hold in all.
    static constexpr std::size_t cacheLimit = 50'000;
    static constexpr std::size_t cacheByteLimit = std::size_t{16} << 20;
    // Steps of the expression engine (each about a millisecond) one piece may take to find.
    static constexpr std::int32_t matchTimeLimit = 1'000;

    // Throws what reading and parsing report; LFM3AudioError invalidModel ("<file name> is not a BPE
    // tokenizer.json") without a "model" object whose "vocab" maps strings to 32-bit ids, or with an
    // added token of an id beyond 32 bits, and invalidModel with the reader's text for a file beyond
    // its cap; platform::unicode::RegexSyntaxError for an expression that does not compile.
    explicit LFM3AudioTokenizer(const std::filesystem::path& file);

    // Throws LFM3AudioError processingFailed when the expression runs past its time limit on the text.
    std::vector<std::int32_t> encode(std::string_view text);
    // The ids' text; with `skipSpecial` special tokens are left out. Unknown ids are skipped and
    // ill-formed UTF-8 becomes U+FFFD.
    std::string decode(const std::vector<std::int32_t>& ids, bool skipSpecial) const;

    // Pieces remembered so far.
    std::size_t cachedPieces() const { return cache_.size(); }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    using TextMap = std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>>;

    void encodeOrdinary(std::string_view text, std::vector<std::int32_t>& into);
    void bpe(std::string_view mapped, std::vector<std::int32_t>& into);

    TextMap vocab_;
    std::unordered_map<std::int32_t, std::string> idToToken_;
    BpeMergeRanks ranks_;
    std::vector<std::pair<std::string, std::int32_t>> added_;
    std::unordered_set<std::int32_t> addedIds_;
    std::unordered_set<std::int32_t> specialIds_;
    std::optional<platform::unicode::Regex> regex_;
    bool ignoreMerges_ = false;
    std::unordered_map<std::string, std::vector<std::int32_t>, TextHash, std::equal_to<>> cache_;
    std::size_t cacheBytes_ = 0;
};

}  // namespace vocalith
